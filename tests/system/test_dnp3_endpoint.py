# The unit's own DNP3 outstation with a scripted master: `monitor` in its
# namespaces on a saved store, frames made with crcmod's CRC-16/DNP through
# socat over TCP and UDP 20000; link status, a class 0 poll, noise on one
# session while another is served, a fifth master closed; an input's event
# read and confirmed, a latch-on command from the configured master setting
# the output in the GPIO device file while another link address is refused;
# the dial-out to a socat master in mode 2; the listener moved by the web
# area's "listen-port" and "restart". tshark reads every frame the unit sent
# without a check-value complaint.

import struct
import subprocess
import urllib.parse

from dnp3_master import assert_clean, confirm, link_status, read_frame, request, response, tshark, user_data
from harness import ADMIN_PASSWORD, wait_until
from serial_peers import Capture, Socat, listening, start
from test_cellular_manager import module  # noqa: F401 (the fixture)


def test_masters_get_link_status_and_a_class_zero_poll_and_noise_or_a_fifth_leave_the_others_served(
        start_unit, unit_root):
    unit = start(start_unit, unit_root, {"dnp3-os-config": "m=1;t=600"})
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 listener")
    dump = Capture(unit, unit_root, "dnp3-endpoint", (20000,))
    masters = [Socat(unit, "TCP:127.0.0.1:20000") for _ in range(4)]
    first = masters[0]
    first.send(link_status())
    status = read_frame(first)
    assert status[3] & 0x0F == 0x0B, status.hex()  # LINK STATUS
    # Class 0 poll: a response with the same sequence.
    first.send(request(b"\xc1\x01\x3c\x01\x06"))
    poll = user_data(read_frame(first))
    assert poll[1:3] == b"\xc1\x81", poll.hex()
    # Noise and a bad header check on another session; it and the first
    # are served afterwards.
    noisy = masters[1]
    noisy.send(b"\x00\x11\x05\x64\x05\xc9\x0a\x00\x00\x04\x00\x00" + b"\xff" * 40)
    noisy.send(link_status())
    assert read_frame(noisy)[3] & 0x0F == 0x0B
    # The other two hold their sessions before a fifth comes.
    for m in masters[2:]:
        m.send(link_status())
        assert read_frame(m)[3] & 0x0F == 0x0B
    fifth = Socat(unit, "TCP:127.0.0.1:20000")
    assert fifth.closed()
    for m in masters:
        m.send(link_status())
        assert read_frame(m)[3] & 0x0F == 0x0B
    for m in masters:
        m.stop()
    dump.stop()
    assert_clean(dump, 7)


GPIO = "/dev/qnvgpio"
# Latch on (3), once, 100 ms on, output 0.
LATCH_ON_0 = bytes.fromhex("0c011701000301640000000000000000")
GPIO_RECORDS = {"gpio-input-0": "l=Input-1;e=1;d=0;t=0;s=0;x=3;y=0",
                "gpio-output-0": "l=Output-1;e=1;d=0;t=0;s=0;x=0;y=0"}


def gpio_words(unit_root):
    """The inputs and outputs words of the GPIO device file."""
    with open(unit_root(GPIO), "rb") as f:
        data = f.read(8).ljust(8, b"\0")
    return struct.unpack("=II", data)


def set_inputs(unit_root, word):
    with open(unit_root(GPIO), "r+b") as f:
        f.write(struct.pack("=I", word))


def test_an_input_change_is_read_as_an_event_and_confirmed_and_only_the_configured_master_latches_an_output(
        start_unit, unit_root):
    records = {"dnp3-os-config": "m=1;t=600", "dnp3-os-mast-0": "e=1;i=127.0.0.1;p=0;d=1024;u=0", **GPIO_RECORDS}
    unit = start(start_unit, unit_root, records)
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 listener")
    dump = Capture(unit, unit_root, "dnp3-events", (20000,))
    master = Socat(unit, "TCP:127.0.0.1:20000")
    # Class 0: eight binary inputs (POST, five cellular, the two inputs,
    # packet registration), the temperature and RF level and the two outputs.
    master.send(request(b"\xc1\x01\x3c\x01\x06"))
    poll = response(master)
    assert poll[:2] == b"\xc1\x81", poll.hex()
    assert b"\x01\x02\x00\x00\x07" in poll and b"\x1e\x01\x00\x00\x01" in poll, poll.hex()
    assert b"\x0a\x02\x00\x00\x01" in poll, poll.hex()

    # Input 0 closes: a class 1 read brings its event with a confirm asked;
    # after the confirm the next read has no event.
    set_inputs(unit_root, 0x1)
    sequence = [2]

    def events():
        seq = sequence[0] & 0x0F
        sequence[0] += 1
        master.send(request(bytes([0xC0 | seq]) + b"\x01\x3c\x02\x06"))
        got = response(master)
        assert got[0] & 0x0F == seq and got[1] == 0x81, got.hex()
        return got if len(got) > 4 else None

    got = wait_until(events, what="the input's event")
    assert got[0] & 0x20, got.hex()  # CON
    assert got[4:6] == b"\x02\x02", got.hex()  # binary input event with time
    master.send(request(bytes([0xC0 | (got[0] & 0x0F)]) + b"\x00"))
    assert events() is None

    # Another link address from the master's IP: select and operate answer
    # without the objects and the output stays open.
    other = Socat(unit, "TCP:127.0.0.1:20000")
    for seq, function in ((4, 3), (5, 4)):
        other.send(request(bytes([0xC0 | seq, function]) + LATCH_ON_0, source=1025))
        refused = response(other)
        assert refused[0] & 0x0F == seq and len(refused) == 4, refused.hex()
    assert gpio_words(unit_root)[1] & 1 == 0
    # The configured master: the command echoed, the output closes in the
    # device file.
    for seq, function in ((6, 3), (7, 4)):
        master.send(request(bytes([0xC0 | seq, function]) + LATCH_ON_0))
        done = response(master)
        assert done[0] & 0x0F == seq and done[4:] == LATCH_ON_0, done.hex()
    wait_until(lambda: gpio_words(unit_root)[1] & 1, what="output 0 closed in the device file")
    master.stop()
    other.stop()
    dump.stop()
    assert_clean(dump, 6)


def test_a_master_reads_the_point_map_with_the_cellular_points_and_their_events(start_unit, unit_root, module):
    # Registration changes raise DNP3 events both ways.
    records = {"dnp3-os-config": "m=1;t=600", "event-gen-wls-event-0": "a=0;b=3;c=0;d=0", **GPIO_RECORDS}
    unit = start(start_unit, unit_root, records)
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 listener")
    dump = Capture(unit, unit_root, "dnp3-point-map", (20000,))
    master = Socat(unit, "TCP:127.0.0.1:20000")
    answers = []

    def ask(fragment):
        seq = len(answers) & 0x0F
        master.send(request(bytes([0xC0 | seq]) + fragment))
        got = response(master)
        assert got[0] & 0x0F == seq and got[1] == 0x81, got.hex()
        answers.append(got)
        return got

    # Once the module is registered with the model's signal: RF level 20 at
    # analogue input 1 (group 30 variation 1, flags and 32 bits).
    def registered():
        got = ask(b"\x01\x3c\x01\x06")
        at = got.find(b"\x1e\x01\x00\x00\x01")
        rf = struct.unpack("<i", got[at + 11:at + 15])[0] if at > 0 else None
        return len(answers) - 1 if rf == 20 else None

    class0 = wait_until(registered, timeout=180, what="the module's registration and signal in class 0")

    def cellular_events():
        got = ask(b"\x01\x3c\x02\x06")
        if len(got) <= 4:
            return None
        master.send(confirm(got[0] & 0x0F))
        return len(answers) - 1

    # The network drops the unit, then takes it back: the events of both
    # registration inputs, each time.
    module.tell("set creg 0")
    module.tell("set cgreg 0")
    lost = wait_until(cellular_events, timeout=180, what="the registration events")
    module.tell("set creg 1")
    module.tell("set cgreg 1")
    back = wait_until(cellular_events, timeout=180, what="the registration events once back")
    master.stop()
    dump.stop()
    assert_clean(dump, len(answers))

    # tshark's reading of each answer, in the order they came.
    fields = ["dnp3.al.obj", "dnp3.al.range.stop", "dnp3.al.index", "dnp3.al.biq.b7", "dnp3.al.ana.int",
              "dnp3.al.cnt", "dnp3.al.boq.b7"]
    rows = tshark(dump.path, "tcp.srcport == 20000 && dnp3.al.func == 129", fields)
    assert len(rows) == len(answers), rows
    objects, stops, _, states, analog, counters, outputs = rows[class0]
    assert objects == "0x0102,0x1e01,0x0a02,0x1401", objects
    assert stops == "7,1,1,2", stops
    # POST, circuit registration, CSD mode, packet session, CSD online, the
    # two inputs, packet registration.
    assert states == "1,1,0,0,0,0,0,1", states
    assert analog.split(",")[1] == "20", analog
    assert counters == "0,0,0" and outputs == "0,0", (counters, outputs)
    for answer, state in ((lost, "0"), (back, "1")):
        objects, _, indexes, states = rows[answer][:4]
        assert objects == "0x0202,0x0202", objects
        assert indexes == "1,7" and states == f"{state},{state}", (indexes, states)


def test_a_udp_master_in_mode_3_gets_link_status_and_a_class_zero_poll(start_unit, unit_root):
    unit = start(start_unit, unit_root, {"dnp3-os-config": "m=3;t=600"})
    wait_until(lambda: ":20000 " in listening(unit, tcp=False), what="the DNP3 UDP socket")
    assert ":20000 " not in listening(unit)
    master = Socat(unit, "UDP:127.0.0.1:20000")
    master.send(link_status())
    assert read_frame(master)[3] & 0x0F == 0x0B
    master.send(request(b"\xc1\x01\x3c\x01\x06"))
    assert response(master)[:2] == b"\xc1\x81"
    master.stop()


def test_mode_2_dials_its_unsolicited_master_with_an_unsolicited_response(start_unit, unit_root):
    records = {"dnp3-os-config": "m=2;n=1;t=600;c=5", "dnp3-os-mast-0": "e=1;i=127.0.0.2;p=20200;d=1024;u=1",
               **GPIO_RECORDS}
    unit = start(start_unit, unit_root, records)
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 listener")
    # socat takes one connection: the unit's dial (a dial before it listens
    # is refused and tried again).
    master = Socat(unit, "TCP-LISTEN:20200,bind=127.0.0.2,reuseaddr")
    set_inputs(unit_root, 0x1)
    # Unsolicited responses, each confirmed, until the input's event.
    for _ in range(5):
        unsolicited = user_data(read_frame(master))[1:]
        assert unsolicited[1] == 0x82, unsolicited.hex()  # UNSOLICITED RESPONSE
        assert unsolicited[0] & 0x10, unsolicited.hex()  # UNS
        master.send(request(bytes([0xD0 | (unsolicited[0] & 0x0F), 0x00])))
        if len(unsolicited) > 4:
            break
    assert unsolicited[4:6] == b"\x02\x02", unsolicited.hex()  # the input's event, with its time
    master.stop()


def test_the_web_areas_listen_port_and_restart_move_the_listener(start_unit, unit_root):
    unit_root.install_web_root()
    unit_root.write("/web/test/set.asp", "<% if (varCheck('c')) { write(qnvSet(a, b, c)); } "
                                         "else { write(qnvSet(a, b)); } %>")
    unit = start(start_unit, unit_root, {"dnp3-os-config": "m=1;t=600"})
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 listener")

    def set_(*words):
        query = urllib.parse.urlencode(dict(zip("abc", words)))
        return unit.run(["curl", "-s", "-u", f"admin:{ADMIN_PASSWORD}", "--data-raw", query,
                         "http://127.0.0.1/test/set.asp"]).stdout

    wait_until(lambda: set_("dnp3", "listen-port", "20001") == "0", what="the web server")
    assert ":20000 " in listening(unit)
    assert set_("dnp3", "restart") == "0"
    wait_until(lambda: ":20001 " in listening(unit) and ":20000 " not in listening(unit), what="the moved listener")
    master = Socat(unit, "TCP:127.0.0.1:20001")
    master.send(link_status())
    assert read_frame(master)[3] & 0x0F == 0x0B
    master.stop()


def test_the_dnp3_page_renders_and_its_save_restarts_the_outstation_on_the_new_port(start_unit, unit_root, tmp_path):
    unit_root.install_web_root()
    unit = start(start_unit, unit_root, {"dnp3-os-config": "m=1;t=600",
                                         "dnp3-os-mast-1": "e=1;i=127.0.0.1;p=20100;d=1025;u=0"})
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 listener")
    admin = f"admin:{ADMIN_PASSWORD}"

    def page(*args):
        return unit.run(["curl", "-s", "-u", admin, *args, "http://127.0.0.1/config/dnp3.asp"]).stdout

    def render(html):
        """The page's document as headless chromium builds it."""
        assert "ASP Error" not in html and "</body></html>" in html, html
        rendered = tmp_path / "dnp3.html"
        rendered.write_text(html)
        return subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                               f"--user-data-dir={tmp_path}/profile", "--dump-dom", f"file://{rendered}"],
                              capture_output=True, text=True, timeout=120).stdout

    html = wait_until(lambda: (lambda p: p if "</body></html>" in p else None)(page()), what="the DNP3 page")
    dom = render(html)
    assert '<option value="1" selected="">TCP</option>' in dom, dom
    assert 'name="f_port" value="20000"' in dom, dom
    for row in range(4):
        assert f'<tr id="m{row}">' in dom, dom
    assert 'name="m1_ip" value="127.0.0.1"' in dom and 'name="m1_dnp" value="1025"' in dom, dom
    assert 'name="m0_ip" value=""' in dom, dom

    form = {"save": "1", "f_mode": "1", "f_address": "10", "f_def_master": "1", "f_port": "20002",
            "f_keepalive": "600", "f_confirm_timeout": "30", "f_confirm_resends": "3", "f_local_time": "1",
            "m0_ip": "127.0.0.1", "m0_port": "", "m0_dnp": "1024", "m1_ip": "127.0.0.1", "m1_port": "20100",
            "m1_dnp": "1025", "m1_delete": "1", "m2_ip": "", "m3_ip": ""}
    # A master address that does not parse is refused with its reason; the
    # master stays (it was unconfigured before).
    kept = {k: v for k, v in form.items() if k != "m1_delete"}
    refused = page("-d", urllib.parse.urlencode({**kept, "f_port": "20000", "m1_ip": "300.1.1.1"}))
    assert "<span class=err>Master 2: Address must be an IPv4 address or a host name, for instance 10.0.0.5.</span>" \
        in refused, refused
    assert 'name="m1_ip" value="127.0.0.1"' in render(refused)
    saved = page("-d", urllib.parse.urlencode(form))
    assert "<p id=result>Saved.</p>" in saved, saved
    wait_until(lambda: ":20002 " in listening(unit) and ":20000 " not in listening(unit), what="the moved listener")
    dom = render(saved)
    assert 'name="f_port" value="20002"' in dom, dom
    assert 'name="m0_ip" value="127.0.0.1"' in dom and 'name="m0_dnp" value="1024"' in dom, dom
    assert 'name="m1_ip" value=""' in dom, dom
    master = Socat(unit, "TCP:127.0.0.1:20002")
    master.send(link_status())
    assert read_frame(master)[3] & 0x0F == 0x0B
    master.stop()
