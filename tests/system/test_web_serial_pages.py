# The serial-port control pages of the simulated unit: "serCtlGet" and
# "serCtlSet" through test pages in its web root, curl as the administrator
# and as a guest, socat, Debian's telnet and mbpoll as the network peers of
# the ports moved by the pages, stty on the port's end of the line, and
# headless chromium rendering the serial page with its baud selector and
# saving its form as an operator does.

import os
import re
import subprocess
import urllib.parse

import config_store
from browser import Browser
from harness import TIMEOUT, wait_until
from pages import ADMIN, URL, call_page, chromium, curl, page_request, wait_for_web_server
from serial_peers import FAST, MONITOR, PRESS_RETURN, Socat, connect, device, listening, read_fd, start
from test_serial_gateways import RTU_SLAVE, Slave, mbpoll
from test_web_service import GUEST, LAN_ADDRESS, give_guest_a_password, post, prepare, result_of

WORDS = "abcdefgh"


def ser_get(unit, *words, user=ADMIN):
    query = urllib.parse.urlencode(dict(zip(WORDS, [str(w) for w in words])))
    return curl(unit, "-u", user, f"{URL}/test/ser-get.asp?{query}").stdout


def ser_set(unit, *words, user=ADMIN):
    query = urllib.parse.urlencode(dict(zip(WORDS, [str(w) for w in words])))
    return curl(unit, "-u", user, *page_request(f"{URL}/test/ser-set.asp", query, True)).stdout


def set_all(unit, chan, page, pairs, user=ADMIN):
    for key, value in pairs:
        assert ser_set(unit, "chan", chan, *page, key, value, user=user) == "0", (page, key, value)


def start_with_pages(start_unit, unit_root, records):
    prepare(unit_root)
    unit_root.write("/web/test/ser-get.asp", call_page("serCtlGet", WORDS, without_words=True))
    unit_root.write("/web/test/ser-set.asp", call_page("serCtlSet", WORDS, without_words=True))
    unit = start(start_unit, unit_root, records)
    wait_for_web_server(unit)
    return unit


def closed(unit, port):
    return f":{port} " not in listening(unit)


def both_ways(client, line):
    client.send(b"to the device")
    assert read_fd(line, 13, TIMEOUT) == b"to the device"
    os.write(line, b"to the client")
    assert client.receive(13) == b"to the client"


def test_channels_connections_and_ports_moved_by_the_pages(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {
        "ss-port-config-S0": "f=5",
        "ss-port-config-S1": "f=1", "serser-raw-net-S1": "s=1;d=1;m=5101",
        "ss-port-config-S2": "f=4",
    })
    assert ser_get(unit, "count") == "3"
    names = [ser_get(unit, "chan", i, "name") for i in range(3)]
    assert all(n not in ("", "-10") for n in names) and len(set(names)) == 3, names
    assert [ser_get(unit, "chan", i, "func") for i in range(3)] == ["5", "1", "4"]
    assert ser_get(unit, "chan", 3, "name") == "-10"
    assert ser_get(unit, "chan", 1, "serial", "raw", "x") == "-25"
    assert ser_get(unit, "chan", 1, "nosuch") == "-50"
    assert ser_get(unit, "chan", 1) == "-122"
    assert ser_get(unit, "chan", 1, "net", "summary") == "Accept: 5101"
    assert ser_get(unit, "chan", 0, "net", "summary") == "Accept: 502"
    assert ser_get(unit, "chan", 2, "net", "summary") == "Accept: 7003"

    # A connected client: its state, address and time.
    assert ser_get(unit, "chan", 1, "net", "data", "state") == "0"
    assert ser_get(unit, "chan", 1, "net", "data", "remote-addr") == ""
    client = connect(unit, 5101)
    wait_until(lambda: ser_get(unit, "chan", 1, "net", "data", "state") == "2", what="the connection")
    assert re.fullmatch(r"127\.0\.0\.1:\d+", ser_get(unit, "chan", 1, "net", "data", "remote-addr"))
    assert re.fullmatch(r"\d\d:\d\d:\d\d", ser_get(unit, "chan", 1, "net", "data", "uptime"))
    line = device(unit, "ttyS1")
    both_ways(client, line)

    # Raw: a new listening port and a restart.
    assert ser_set(unit, "chan", 1, "net", "raw", "listen-port", "70000") == "-1"
    assert ser_get(unit, "chan", 1, "net", "raw", "listen-port") == "5101"
    set_all(unit, 1, ("net", "raw"), [("listen-port", "5111")])
    assert ser_set(unit, "chan", 1, "restart") == "0"
    wait_until(lambda: closed(unit, 5101), what="the old port to close")
    assert client.closed()
    client = connect(unit, 5111)
    both_ways(client, line)
    client.stop()

    # Raw UDP to a fixed destination: socat sends from that port.
    set_all(unit, 1, ("net", "raw"), [("net-type", "2"), ("connect-addr", "127.0.0.1"), ("connect-port", "5202"),
                                      ("reply-to-last-source", "0")])
    assert ser_set(unit, "chan", 1, "net", "raw", "connect-addr", "127.0.0.1\nx") == "-1"
    assert ser_get(unit, "chan", 1, "net", "summary") == "Receive: 5111, Send: 127.0.0.1:5202"
    assert ser_set(unit, "chan", 1, "restart") == "0"
    wait_until(lambda: ":5111 " in listening(unit, tcp=False) and closed(unit, 5111), what="the UDP port")
    client = Socat(unit, "UDP:127.0.0.1:5111,sourceport=5202")
    both_ways(client, line)
    client.stop()
    os.close(line)

    # Telnet: Debian's client on the new port.
    set_all(unit, 2, ("net", "telnet"), [("listen-port", "7013")])
    assert ser_get(unit, "chan", 2, "net", "telnet", "conn-retry") == "-10"
    assert ser_set(unit, "chan", 2, "restart") == "0"
    wait_until(lambda: ":7013 " in listening(unit) and closed(unit, 7003), what="the telnet server to move")
    telnet = unit.interact(["telnet", "127.0.0.1", "7013"])
    telnet.expect_exact("Connected to 127.0.0.1")
    line = device(unit, "ttyS0")
    os.write(line, b"from the device\r\n")
    telnet.expect_exact("from the device")
    telnet.send("typed")
    assert read_fd(line, 5, TIMEOUT) == b"typed"
    telnet.sendcontrol("]")
    telnet.expect_exact("telnet>")
    telnet.sendline("quit")
    telnet.close()
    # pyserial's RFC 2217 client sets the line through the moved server.
    client = ("import serial\n"
              "p = serial.serial_for_url('rfc2217://127.0.0.1:7013', baudrate=4800, timeout=5)\n"
              "p.write(b'rfc'); p.flush(); p.close()\n")
    r = unit.run(["python3", "-c", client])
    assert r.returncode == 0, r.stderr
    assert read_fd(line, 3, TIMEOUT) == b"rfc"
    wait_until(lambda: "serial ttyS0 settings 4800 8N1" in unit_root.read("/var/log/platform.log"),
               what="the client's speed on the line")
    os.close(line)

    # Modbus: mbpoll against an RTU slave on the new port.
    set_all(unit, 0, ("net", "modbus"), [("listen-port", "1502")])
    assert ser_set(unit, "chan", 0, "restart") == "0"
    wait_until(lambda: ":1502 " in listening(unit) and closed(unit, 502), what="the gateway to move")
    slave = Slave(unit_root, "ttyAM0", [RTU_SLAVE], 1)
    try:
        assert mbpoll(unit, 1502, "-a", "1", "-t", "4", "-r", "1", "-c", "2")[0] == {1: 100, 2: 101}
    finally:
        slave.stop()


def stty(unit_root, tty):
    return subprocess.run(["stty", "-a", "-F", unit_root(f"/dev/{tty}")], capture_output=True, text=True,
                          timeout=TIMEOUT, check=True).stdout


def test_line_settings_a_function_switched_on_and_a_guest_who_changes_nothing(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {
        "ss-port-config-S1": "f=1", "serser-raw-net-S1": "s=1;d=1;m=5101",
    })
    give_guest_a_password(unit)
    # A guest reads but changes nothing, restart included.
    for words in [("chan", 1, "serial", "port", "baud", "9600"), ("chan", 1, "restart"), ("chan", 2, "func", "1"),
                  ("chan", 1, "net", "raw", "listen-port", "5120"), ("commit",)]:
        assert ser_set(unit, *words, user=GUEST) == "access denied", words
    assert ser_get(unit, "chan", 1, "serial", "port", "baud", user=GUEST) == "19200"
    # Nor does another site's page, whoever is logged in.
    query = urllib.parse.urlencode(dict(zip(WORDS, ["chan", "1", "func", "0"])))
    assert curl(unit, "-u", ADMIN, "-H", "Origin: http://evil.example", "-o", "/dev/null", "-w", "%{http_code}",
                *page_request(f"{URL}/test/ser-set.asp", query, True)).stdout == "403"
    # And a GET changes nothing, its words or not.
    assert curl(unit, "-u", ADMIN, f"{URL}/test/ser-set.asp?{query}").stdout == "Method Not Allowed"
    assert ser_get(unit, "chan", 1, "func") == "1"
    assert ser_get(unit, "chan", 2, "func", user=GUEST) == "0"
    assert ser_get(unit, "chan", 1, "net", "raw", "listen-port", user=GUEST) == "5101"
    assert ":5101 " in listening(unit)

    # Baud, data bits and parity, then a restart: the line takes them.
    set_all(unit, 1, ("serial", "port"), [("baud", "9600"), ("bits", "7"), ("parity", "2"), ("baud", "1800"),
                                          ("bits", "9")])
    assert ser_get(unit, "chan", 1, "serial", "port", "summary") == "9600 7E1"
    assert ser_set(unit, "chan", 1, "restart") == "0"
    client = connect(unit, 5101)
    wait_until(lambda: ser_get(unit, "chan", 1, "serial", "port", "running") == "1", what="the line to open")
    settings = stty(unit_root, "ttyS1")
    assert "speed 9600 baud" in settings, settings
    # A pseudo-terminal keeps no character size or parity: the platform
    # records what the line was given.
    wait_until(lambda: "serial ttyS1 settings 9600 7E1" in unit_root.read("/var/log/platform.log"),
               what="the line's settings")
    client.stop()

    # A function switched on and saved starts listening.
    assert ser_set(unit, "chan", 2, "func", "1") == "0"
    assert curl(unit, "-u", ADMIN, "--data-raw", "a=commit", f"{URL}/test/set.asp").stdout == "0"
    wait_until(lambda: ser_get(unit, "chan", 2, "curr-func") == "1", what="the function to apply")
    wait_until(lambda: ":5003 " in listening(unit), what="port 2's raw listener")
    records = dict(config_store.newest(unit_root)[1])
    assert "b=9600" in records["async-port-S1"] and "d=7" in records["async-port-S1"], records["async-port-S1"]
    assert "p=2" in records["async-port-S1"], records["async-port-S1"]
    assert "f=1" in records["ss-port-config-S2"]

    # They hold across a restart of the daemon.
    unit.stop()
    unit = start_unit([MONITOR], env=FAST)
    unit.console.expect_exact(PRESS_RETURN)
    wait_for_web_server(unit)
    assert ser_get(unit, "chan", 1, "serial", "port", "summary") == "9600 7E1"
    assert ser_get(unit, "chan", 2, "func") == "1"
    wait_until(lambda: ":5003 " in listening(unit), what="port 2's raw listener after the restart")


def test_the_serial_page_in_a_browser_shows_the_ports_and_their_baud_selector(start_unit, unit_root, tmp_path):
    unit = start_with_pages(start_unit, unit_root, {
        "ss-port-config-S1": "f=1", "serser-raw-net-S1": "s=1;d=1;m=5101",
    })
    selector = ser_get(unit, "chan", 1, "serial", "port", "baud-selector", "b", "1200", "9600")
    assert selector == ('<select name=b size=1><option value="1200">1200<option value="2400">2400'
                        '<option value="4800">4800<option value="9600">9600</select>')
    assert ser_get(unit, "chan", 1, "serial", "port", "baud-selector", "b x", "1200", "9600") == "-3"
    r = chromium(unit, "--dump-dom", f"http://{ADMIN}@127.0.0.1/config/serial.asp")
    dom = r.stdout
    assert "id=\"chan1\"" in dom, dom[-3000:]
    assert "Accept: 5101" in dom
    assert re.search(r'<select name="b1" size="1">.*?<option value="19200" selected="">19200</option>', dom, re.S), \
        dom[-3000:]
    assert dom.count("<option value=\"300\">300</option>") == 3, "one box per port, every rate offered"
    shot = str(tmp_path / "serial.png")
    chromium(unit, f"--screenshot={shot}", "--window-size=1200,500", f"http://{ADMIN}@127.0.0.1/config/serial.asp")
    assert os.path.getsize(shot) > 0
    print("serial page screenshot:", shot)

    # The page's form: a guest saves nothing, the administrator switches a
    # port on and sets a line.
    fields = {"save": "1"}
    for i, func in enumerate(["0", "1", "1"]):
        fields.update({f"f{i}": func, f"b{i}": "19200", f"d{i}": "8", f"p{i}": "0", f"s{i}": "1"})
    fields.update({"b1": "38400", "p1": "1"})
    give_guest_a_password(unit)
    assert result_of(post(unit, "/config/serial.asp", fields, user=GUEST)).startswith("Not saved: Access denied")
    assert ser_get(unit, "chan", 2, "func") == "0"
    assert result_of(post(unit, "/config/serial.asp", fields)) == "Saved."
    assert ser_get(unit, "chan", 1, "serial", "port", "summary") == "38400 8O1"
    wait_until(lambda: ser_get(unit, "chan", 2, "curr-func") == "1", what="port 2's function")
    wait_until(lambda: ":5003 " in listening(unit), what="port 2's raw listener")


def line_settings(unit_root):
    """The settings the platform recorded for S1's line, last first."""
    return [line for line in reversed(unit_root.read("/var/log/platform.log").splitlines())
            if line.startswith("serial ttyS1 settings ")]


def test_a_line_saved_on_the_serial_page_reaches_the_port_closed_or_open(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {
        "ss-port-config-S1": "f=1", "serser-raw-net-S1": "s=1;d=1;m=5101",
    })
    # The browser as a LAN peer of the unit's address (the engine reads no
    # body of a POST from the unit itself).
    unit.run(["ip", "addr", "add", LAN_ADDRESS + "/32", "dev", "lo"], check=True)
    # Before any peer connects the line idles at its settings, never at the
    # B0 the pseudo-terminal pair was made with, which hangs a modem up.
    wait_until(lambda: "speed 19200 baud" in stty(unit_root, "ttyS1"), what="S1 at its speed")
    assert ser_get(unit, "chan", 1, "serial", "port", "running") == "0"

    def save_line(speed, bits, parity):
        with Browser(unit, *ADMIN.split(":", 1)) as b:
            assert b.open(f"http://{LAN_ADDRESS}/config/serial.asp") == 200
            b.fill("b1", speed)
            b.fill("d1", bits)
            b.fill("p1", parity)
            assert b.click("#save") == 200
            assert b.text("#result") == "Saved.", b.html()[-2000:]
            assert (b.value("b1"), b.value("d1"), b.value("p1")) == (speed, bits, parity), b.html()[-3000:]

    # Closed: the saved change reaches the line at once.
    save_line("9600", "7", "2")
    wait_until(lambda: "speed 9600 baud" in stty(unit_root, "ttyS1"), what="S1 at 9600")
    wait_until(lambda: line_settings(unit_root)[:1] == ["serial ttyS1 settings 9600 7E1"], what="9600 7E1 recorded")
    assert ser_get(unit, "chan", 1, "serial", "port", "running") == "0"

    # Open (a raw TCP peer connected): the line opens at its settings and
    # a saved change reopens it with the new ones.
    client = connect(unit, 5101)
    wait_until(lambda: ser_get(unit, "chan", 1, "serial", "port", "running") == "1", what="the line to open")
    assert "speed 9600 baud" in stty(unit_root, "ttyS1")
    save_line("38400", "8", "1")
    wait_until(lambda: "speed 38400 baud" in stty(unit_root, "ttyS1"), what="S1 at 38400")
    wait_until(lambda: line_settings(unit_root)[:1] == ["serial ttyS1 settings 38400 8O1"], what="38400 8O1 recorded")
    assert not any(" settings 0 " in line for line in line_settings(unit_root)), line_settings(unit_root)
    client.stop()
