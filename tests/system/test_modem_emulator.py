# The modem emulator of the simulated unit with real peers: `monitor` in its
# namespaces with function 2 on its three ports S0 (dev/ttyAM0, the console
# port in the DCE role, its RI and DCD outputs on GPIO lines), S1 (dev/ttyS1)
# and S2 (dev/ttyS0), set in a saved store the test writes; the devices are
# the socat pairs' other ends, driven by Debian's chat and by pexpect. Calls
# between two ports, from and to socat, through the phone book, and beside a
# DNS server that never answers; the stored profile across a restart; a
# custom command and the phone book's CSV export in modem-test-server.

import csv
import os
import random
import subprocess
import threading
import time

import pexpect.fdpexpect

import config_store
from harness import TIMEOUT, build_path, wait_until
from serial_peers import PRESS_RETURN, Socat, listening
from test_serial_service import RI_LINE, DCD_LINE, STATUS_8250

MONITOR = build_path("monitor", "monitor")
SERVER = build_path("zlb", "serial", "modem-test-server")
TTY = {"S0": "ttyAM0", "S1": "ttyS1", "S2": "ttyS0"}
MODEMS = {f"ss-port-config-{p}": "f=2" for p in TTY}
# Ten times the host's clock where no ring or guard time is watched.
FAST = {"ZT_CLOCK_SCALE": "10"}
OK = b"\r\nOK\r\n"
CONNECT = b"\r\nCONNECT\r\n"
NO_CARRIER = b"\r\nNO CARRIER\r\n"
RING = b"\r\nRING\r\n"
BULK = 1024 * 1024


def start(start_unit, unit_root, records, env=None, **kw):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({**MODEMS, **records}, 1))
    unit = start_unit([MONITOR], env=env, **kw)
    unit.console.expect_exact(PRESS_RETURN)
    return unit


class Device:
    """A port's device end, under pexpect."""

    def __init__(self, unit, port):
        self.fd = unit.ports[TTY[port]].open_device()
        self.p = pexpect.fdpexpect.fdspawn(self.fd, timeout=TIMEOUT)
        self.ready()

    def ready(self):
        """Once the port's line is open, "AT" is answered (verbose or not)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.send(b"AT\r")
            try:
                self.p.expect_exact([OK, b"0\r"], timeout=0.5)
                break
            except pexpect.TIMEOUT:
                assert time.monotonic() < deadline, "the port does not answer AT"
        self.drain()

    def drain(self):
        """Reads whatever is still coming."""
        while not self.quiet_for(0.3):
            pass

    def send(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def expect(self, data, timeout=TIMEOUT):
        """Waits for the bytes; returns what came before them."""
        self.p.expect_exact(data, timeout=timeout)
        return self.p.before

    def command(self, line, answer):
        """A command line typed, its echo and the answer, nothing else."""
        self.send(line + b"\r")
        assert self.expect(line + b"\r" + answer) == b""

    def quiet_for(self, seconds):
        """Nothing arrives for that long."""
        try:
            self.p.expect(r"[\s\S]", timeout=seconds)
        except pexpect.TIMEOUT:
            return True
        return False

    def close(self):
        os.close(self.fd)


def call(caller, callee, number):
    """The caller dials, the callee answers at the first RING: CONNECT on
    both sides."""
    caller.send(b"ATD" + number + b"\r")
    callee.expect(RING)
    callee.send(b"ATA\r")
    callee.expect(CONNECT)
    caller.expect(CONNECT)


def escape(device):
    """ "+++" between two guard times (1 s of silence each)."""
    time.sleep(1.5)
    device.send(b"+++")
    device.expect(OK, timeout=5)


def drop_dtr(unit_root, entry):
    """The device drops DTR: the driver status entry without it."""
    lines = unit_root.read(STATUS_8250).splitlines()
    for i, line in enumerate(lines):
        if line.startswith(f"{entry}:"):
            words = line.split()
            if "|" in words[-1] or words[-1] in ("RTS", "DTR"):
                kept = [t for t in words.pop().split("|") if t != "DTR"]
                words.append("|".join(kept))
            lines[i] = " ".join(w for w in words if w)
    unit_root.write(STATUS_8250, "\n".join(lines) + "\n")


def test_chat_and_pexpect_get_the_tabled_answers_and_the_profile_survives_a_restart(start_unit, unit_root):
    unit = start(start_unit, unit_root, {}, env=FAST)
    s1, s2 = Device(unit, "S1"), Device(unit, "S2")
    # Debian's chat on S1 (expect, then send): every answer comes, and
    # ERROR aborts.
    script = ["", "AT", "OK", "ATI", "Serial Modem", "ATS0?", "002", "AT S0 = 3", "OK", "ATS0?", "003", "ATX4L2M1",
              "OK", "ATS13?", "002"]
    done = subprocess.run(["chat", "-V", "-t", "10", "ABORT", "ERROR", *script],
                          stdin=s1.fd, stdout=s1.fd, timeout=TIMEOUT)
    assert done.returncode == 0
    for bad in (b"ATB", b"ATS14?", b"ATS7=", b"ATE2"):
        s1.drain()
        done = subprocess.run(["chat", "-t", "10", "ABORT", "ERROR", "", bad.decode(), "OK"],
                                            stdin=s1.fd, stdout=s1.fd, timeout=TIMEOUT)
        assert done.returncode == 4, bad  # the first ABORT string
    s1.close()

    # pexpect on S2, byte for byte.
    s2.command(b"at i", b"\r\nSerial Modem\r\n" + OK)
    s2.command(b"ATS0=7;S0?", b"\r\n007\r\n" + OK)
    s2.command(b"XT", b"")
    s2.send(b"AB")  # abandoned: A/ repeats the line executed before
    s2.expect(b"AB")
    s2.send(b"A/")
    assert s2.expect(b"A/\r\n007\r\n" + OK) == b""
    s2.command(b"ATE0 V0", b"0\r")
    s2.send(b"ATS14?\r")
    assert s2.expect(b"4\r") == b""
    # Saved with AT&W: the monitor writes the store.
    s2.send(b"ATS13=4&W\r")
    assert s2.expect(b"0\r") == b""
    wait_until(lambda: dict((config_store.newest(unit_root) or (0, []))[1]).get("ss-modem-em-serial-S2")
               == "m=0;r=4;c=1;d=2;v=1", what="the profile saved")
    s2.close()
    unit.stop()

    # After a restart the profile is back: no echo, numeric results, S0 = 4.
    unit = start_unit([MONITOR], env=FAST)
    unit.console.expect_exact(PRESS_RETURN)
    s2 = Device(unit, "S2")
    s2.send(b"ATS0?\r")
    assert s2.expect(b"\r\n004\r\n0\r") == b""
    s2.close()


def test_one_port_calls_another_rings_passes_a_megabyte_each_way_escapes_and_hangs_up(start_unit, unit_root):
    # S0 never answers by itself (r=0); S1 dials the address it is given.
    unit = start(start_unit, unit_root, {"ss-modem-em-serial-S0": "m=5;r=0;c=1;d=2;v=1",
                                         "ss-modem-em-net-S1": "d=1"})
    s0, s1 = Device(unit, "S0"), Device(unit, "S1")
    wait_until(lambda: ":6001 " in listening(unit), what="S0 listening")
    # &C0 on S0 first: DCD (active low) is on while idle; then &C1.
    s0.command(b"AT&C0", OK)
    wait_until(lambda: DCD_LINE not in unit_root.gpio_high(), what="DCD on with &C0")
    s0.command(b"AT&C1", OK)
    wait_until(lambda: DCD_LINE in unit_root.gpio_high(), what="DCD off while idle with &C1")

    s1.send(b"ATD127.0.0.1:6001\r\n")
    for _ in range(2):
        s0.expect(RING)
        # RI (active low) for about a second after each RING.
        wait_until(lambda: RI_LINE not in unit_root.gpio_high(), timeout=3, what="RI on after RING")
        wait_until(lambda: RI_LINE in unit_root.gpio_high(), timeout=3, what="RI off again")
    s0.send(b"ATA\r")
    s0.expect(CONNECT)
    s1.expect(CONNECT)
    wait_until(lambda: DCD_LINE not in unit_root.gpio_high(), what="DCD on while connected")

    # A megabyte each way at once, intact.
    up, down = random.randbytes(BULK), random.randbytes(BULK)
    got = {}

    def receive(device, name):
        data = b""
        deadline = time.monotonic() + 120
        while len(data) < BULK and time.monotonic() < deadline:
            try:
                data += device.p.read_nonblocking(65536, timeout=1)
            except pexpect.TIMEOUT:
                pass
        got[name] = data

    readers = [threading.Thread(target=receive, args=(s0, "s0")), threading.Thread(target=receive, args=(s1, "s1"))]
    for r in readers:
        r.start()
    writers = [threading.Thread(target=lambda: s1.send(up)), threading.Thread(target=lambda: s0.send(down))]
    for w in writers:
        w.start()
    for t in writers + readers:
        t.join(180)
    assert got["s0"] == up and got["s1"] == down

    # The caller escapes to command mode and back; the call stays up.
    escape(s1)
    s1.command(b"ATO", CONNECT)
    s0.send(b"still there")
    s1.expect(b"still there")
    # Its hang-up is NO CARRIER on the far side.
    escape(s1)
    s1.command(b"ATH", OK)
    s0.expect(NO_CARRIER)
    wait_until(lambda: DCD_LINE in unit_root.gpio_high(), what="DCD off after the call")

    # With &D2 (the default) the caller's device dropping DTR hangs up.
    call(s1, s0, b"127.0.0.1:6001")
    drop_dtr(unit_root, 1)
    s1.expect(NO_CARRIER)
    s0.expect(NO_CARRIER)


def test_socat_rings_a_port_the_handshake_waits_for_the_answer_and_a_delay_holds_connect(start_unit, unit_root):
    unit = start(start_unit, unit_root, {
        # S1 answers only when told (r=0); S0 and S1 exchange the handshake.
        "ss-modem-em-serial-S1": "m=5;r=0;c=1;d=2;v=1",
        "ss-modem-em-net-S0": "d=1;s=1",
        "ss-modem-em-net-S1": "s=1",
        # S2 connects 5 s after the connection is up.
        "ss-modem-em-net-S2": "d=1;b=5",
    })
    s0, s1, s2 = Device(unit, "S0"), Device(unit, "S1"), Device(unit, "S2")
    # socat calls S1: RING, ATA, then data both ways; S1 sends the handshake
    # byte first, as the answering side.
    wait_until(lambda: ":6002 " in listening(unit), what="S1 listening")
    peer = Socat(unit, "TCP:127.0.0.1:6002")
    s1.expect(RING)
    s1.send(b"ATA\r")
    s1.expect(CONNECT)
    assert peer.receive(1) == b"\x01"
    peer.send(b"from socat")
    s1.expect(b"from socat")
    s1.send(b"to socat")
    assert peer.receive(8) == b"to socat"
    peer.stop()
    s1.expect(NO_CARRIER)

    # S0 calls S1: CONNECT waits for S1's answer; the byte is not data.
    s0.send(b"ATD127.0.0.1:6002\r")
    s0.expect(b"ATD127.0.0.1:6002\r")
    s1.expect(RING)
    assert s0.quiet_for(1.5), "CONNECT before the far device answered"
    s1.send(b"ATA\r")
    s1.expect(CONNECT)
    assert s0.expect(CONNECT) == b""
    s1.send(b"hello")
    assert s0.expect(b"hello") == b""
    escape(s0)
    s0.command(b"ATH", OK)
    s1.expect(NO_CARRIER)

    # S2 with b=5: CONNECT comes 5 s after socat took the connection.
    server = Socat(unit, "TCP-LISTEN:7200,reuseaddr")
    wait_until(lambda: ":7200 " in listening(unit), what="socat listening")
    server.send(b"early")
    s2.send(b"ATD127.0.0.1:7200\r")
    s2.expect(b"ATD127.0.0.1:7200\r")
    assert s2.quiet_for(3), "CONNECT before the connect delay"
    assert s2.expect(CONNECT + b"early") == b""
    server.stop()


def test_the_phone_book_fails_over_and_a_silent_dns_server_delays_only_its_call(start_unit, unit_root, system_log,
                                                                                 tmp_path):
    book = "ss-modem-em-net-S0"
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    unit = start(start_unit, unit_root, {
        "ss-modem-em-net-S1": "d=2", "ss-modem-em-net-S2": "d=2",
        f"{book}-pb-sz": "2",
        f"{book}-pb-0": "d=100;c=127.0.0.1;p=7301;v=1;e=Head office",
        f"{book}-pb-0-a-sz": "3",
        f"{book}-pb-0-a-0": "c=127.0.0.1;p=7301;d=first",
        f"{book}-pb-0-a-1": "c=127.0.0.1;p=7302;d=second",
        f"{book}-pb-0-a-2": "c=127.0.0.1;p=7303;d=third",
        f"{book}-pb-1": "d=200;c=peer.example.test;p=7304;v=1;e=Far",
        f"{book}-pb-1-a-sz": "1",
        f"{book}-pb-1-a-0": "c=peer.example.test;p=7304;d=named",
    }, bind=(str(resolv), "/etc/resolv.conf"))
    s1, s2 = Device(unit, "S1"), Device(unit, "S2")
    # The unit's own forwarder may hold port 53 on every address already;
    # the swallower takes 127.0.0.1 beside it.
    swallower = Socat(unit, "UDP-RECV:53,bind=127.0.0.1,reuseaddr", verbose=True, options=["-U"])
    answering = Socat(unit, "TCP-LISTEN:7303,reuseaddr")
    wait_until(lambda: ":7303 " in listening(unit), what="socat listening")
    # S2's number names a host behind the silent server: its call waits.
    s2.send(b"ATD200\r")
    s2.expect(b"ATD200\r")
    wait_until(lambda: swallower.transfers(), timeout=60, what="a query for the host")
    # S1's call meanwhile: the first two refuse, the third answers.
    s1.send(b"ATD100\r")
    s1.expect(CONNECT)
    for n, (text, port) in enumerate((("first", 7301), ("second", 7302), ("third", 7303))):
        system_log.wait_for(rf"Modem Emulator S1: Connecting to phone book address Head office:{text} "
                            rf"\(127\.0\.0\.1:{port}\)")
    answering.send(b"answered")
    s1.expect(b"answered")
    # The other call still waits for its look-up (given up after 5 s).
    assert s2.quiet_for(0.2)
    # The look-up is given up: S2's only destination is a failed try.
    s2.expect(NO_CARRIER, timeout=60)
    system_log.wait_for(r"Modem Emulator S2: Cannot connect to phone book address Far:named \(peer\.example\.test\)")
    assert unit.alive()
    answering.stop()
    swallower.stop()


def test_a_custom_command_and_the_phone_books_csv_export(start_unit, unit_root):
    unit = start_unit([SERVER])
    unit.console.expect_exact("modem test server running")
    s1 = Device(unit, "S1")
    s1.command(b"AT+TEST", b"\r\n+TEST: S1\r\n" + OK)
    # Pending until Ctrl-Z: every byte echoed and counted.
    s1.command(b"AT+TEST=1", b"\r\n> ")
    s1.send(b"some text\r\x1a")
    assert s1.expect(b"\r\n+TEST: 10 bytes\r\n" + OK) == b"some text\r\x1a"
    s1.command(b"ATI", b"\r\nSerial Modem\r\n" + OK)
    s1.close()

    for line in ("book 100|Office \"main\"", "address 100|10.0.0.1|6001|first", "address 100|host.example|6002|say \"hi\"",
                 "address 200|10.0.0.3|6003|", "book 300|"):
        unit.console.sendline(line)
        unit.console.expect(r"(book|address) done")
    unit.console.sendline("csv /tmp/book.csv")
    unit.console.expect_exact("csv written")
    path = unit_root("/tmp/book.csv")
    assert os.stat(path).st_mode & 0o777 == 0o600
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    assert rows == [
        ["Dial String", "Connect Address", "Connect Port", "Description"],
        ["100", "", "", 'Office "main"'],
        ["100", "10.0.0.1", "6001", "first"],
        ["100", "host.example", "6002", 'say "hi"'],
        ["200", "10.0.0.3", "6003", ""],
        ["300", "", "", ""],
    ]
    with open(path) as f:
        assert '"Office ""main"""' in f.read()
