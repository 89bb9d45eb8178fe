# The serial server's core with real peers: serial-test-server runs the
# controller with three ports on socat pseudo-terminal pairs linked at
# dev/ttyAM0, dev/ttyS1 and dev/ttyS0 of the test's root (port1, port2,
# port3), each a TCP server on 5001 + its index through pass-through
# handlers, in network and PID namespaces of its own. Devices are the
# pairs' other ends (picocom, or the test itself); network peers are socat.

import hashlib
import os
import re
import select
import signal
import subprocess
import threading
import time

import pexpect
import pytest

from harness import TIMEOUT, PtyPair, build_path, children_of, process_alive, wait_until

SERVER = build_path("zlb", "serial", "serial-test-server")
TTYS = {"port1": "ttyAM0", "port2": "ttyS1", "port3": "ttyS0"}
TCP_PORTS = {"port1": 5001, "port2": 5002, "port3": 5003}
ALL_ON = [f"ss-port-config-{p}=f=10" for p in TTYS]
BULK = 10 * 1024 * 1024
# Generous: the verdict never hangs on timing, but nothing waits for ever.
BULK_TIMEOUT = 180

STATUS_FILES = {
    "/proc/tty/driver/serial": "serinfo:1.0 driver revision:\n"
    "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0 fe:0 pe:0 brk:0 oe:0 CTS|DSR\n"
    "1: uart:16550A port:000002F8 irq:3 tx:0 rx:0 fe:0 pe:0 brk:0 oe:0 CTS|DSR\n",
    "/proc/tty/driver/serial_ks8695": "serinfo:1.0 driver revision:\n"
    "0: uart:KS8695 port:00000000 irq:9 tx:0 rx:0 fe:0 pe:0 brk:0 oe:0 CTS|DSR\n",
}


@pytest.fixture
def pairs(unit_root):
    for path, content in STATUS_FILES.items():
        unit_root.write(path, content)
    made = {port: PtyPair(unit_root, name) for port, name in TTYS.items()}
    yield made
    for p in made.values():
        p.kill()


def start_server(start_unit, *records, env=None):
    unit = start_unit([SERVER, *ALL_ON, *records], env=env)
    unit.console.expect_exact("serial test server running")
    return unit


def command(unit, line, answer):
    unit.console.sendline(line)
    unit.console.expect_exact(answer)


class Peer:
    """socat as a TCP client of a port inside the unit's namespaces, its
    standard streams on pipes; `pid` is socat's own (for signals)."""

    def __init__(self, unit, port):
        self.popen = subprocess.Popen(unit._nsenter(["socat", "-b", "65536", "-t", "600", "STDIO",
                                                     f"TCP:127.0.0.1:{TCP_PORTS[port]},shut-none"]),
                                      env=unit.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        self.pid = wait_until(lambda: (children_of(self.popen.pid) or [None])[0], what="socat to start")
        self.drainer = None

    def send(self, data):
        self.popen.stdin.write(data)
        self.popen.stdin.flush()

    def receive(self, size, timeout=TIMEOUT):
        out = b""
        deadline = time.monotonic() + timeout
        fd = self.popen.stdout.fileno()
        while len(out) < size and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, min(size - len(out), 65536))
                if not chunk:
                    break
                out += chunk
        return out

    def start_draining(self):
        """Reads and drops everything from now until socat ends."""
        fd = self.popen.stdout.fileno()

        def drain():
            while os.read(fd, 65536):
                pass

        self.drainer = threading.Thread(target=drain, daemon=True)
        self.drainer.start()

    def pause(self):
        os.kill(self.pid, signal.SIGSTOP)

    def resume(self):
        # nsenter stops itself with the child it waits for: both go on.
        os.kill(self.popen.pid, signal.SIGCONT)
        os.kill(self.pid, signal.SIGCONT)

    def stop(self):
        self.resume()
        if process_alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        self.popen.wait(TIMEOUT)
        # Done before the pipe closes, so that no read meets its number reused.
        if self.drainer:
            self.drainer.join(TIMEOUT)


def connect(unit, port):
    peer = Peer(unit, port)
    unit.console.expect(rf"test-net {port}: connected to 127\.0\.0\.1:\d+")
    return peer


def read_device(fd, size, timeout=TIMEOUT):
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < size and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            out += os.read(fd, min(size - len(out), 65536))
    return out


def move_both_ways(peer, device, size=BULK, timeout=BULK_TIMEOUT):
    """`size` random bytes from the peer to the device and as many back,
    at the same time; both arrive whole and in order."""
    to_line, to_net = os.urandom(size), os.urandom(size)
    got = {}

    def net_writer():
        for at in range(0, size, 65536):
            peer.send(to_line[at:at + 65536])

    def device_writer():
        view = memoryview(to_net)
        while view:
            view = view[os.write(device, view[:65536]):]

    workers = [threading.Thread(target=net_writer, daemon=True),
               threading.Thread(target=device_writer, daemon=True),
               threading.Thread(target=lambda: got.update(device=read_device(device, size, timeout)), daemon=True),
               threading.Thread(target=lambda: got.update(peer=peer.receive(size, timeout)), daemon=True)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout + 10)
    assert len(got.get("device", b"")) == size, "the line did not get everything"
    assert len(got.get("peer", b"")) == size, "the peer did not get everything"
    assert hashlib.sha256(got["device"]).digest() == hashlib.sha256(to_line).digest()
    assert hashlib.sha256(got["peer"]).digest() == hashlib.sha256(to_net).digest()


class Flood:
    """Writes to a device end until stopped, as a device that never pauses."""

    def __init__(self, device):
        os.set_blocking(device, False)
        self.device = device
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        block = b"f" * 4096
        while self.running:
            if select.select([], [self.device], [], 0.1)[1]:
                try:
                    os.write(self.device, block)
                except BlockingIOError:
                    pass
                except OSError:
                    return

    def stop(self):
        self.running = False
        self.thread.join(TIMEOUT)


def listening(unit):
    return unit.run(["ss", "-ltn"]).stdout


def lines_of(entry_file, root, entry):
    for line in root.read(entry_file).splitlines():
        if line.startswith(f"{entry}:"):
            return line.split()[-1]
    return ""


def test_settings_on_the_line_and_ten_megabytes_each_way(start_unit, unit_root, pairs):
    unit = start_server(start_unit, "async-port-port2=b=115200;d=7;p=2;s=2;f=3", "async-port-port1=b=460800")
    peer2 = connect(unit, "port2")
    # The line opens with the connection: stty sees the record's settings.
    wait_until(lambda: "serial ttyS1 settings 115200" in unit_root.read("/var/log/platform.log"),
               what="port2's settings")
    stty = subprocess.run(["stty", "-a", "-F", pairs["port2"].link], capture_output=True, text=True,
                          timeout=TIMEOUT).stdout
    words = stty.split()
    assert "speed 115200 baud;" in stty
    for flag in ("cstopb", "crtscts", "ixon", "ixoff", "-icanon", "-opost", "-echo", "-isig"):
        assert flag in words, f"{flag} not in {stty}"
    # A pseudo-terminal keeps 8 bits and no parity itself; the character size
    # and parity the line was given are in the platform's record.
    assert "serial ttyS1 settings 115200 7E2 crtscts ixon ixoff" in unit_root.read("/var/log/platform.log")
    peer2.stop()

    # A terminal program on the device end and socat on the network end.
    peer = connect(unit, "port1")
    picocom = pexpect.spawn("picocom", ["-b", "460800", "--noreset", "--nolock", pairs["port1"].device],
                            timeout=TIMEOUT, encoding="utf-8", codec_errors="replace")
    picocom.expect_exact("Terminal ready")
    picocom.send("typed on the device")
    assert peer.receive(19) == b"typed on the device"
    peer.send(b"answered from the network")
    picocom.expect_exact("answered from the network")
    picocom.sendcontrol("a")
    picocom.sendcontrol("x")
    picocom.expect(pexpect.EOF)
    picocom.close()

    device = pairs["port1"].open_device()
    move_both_ways(peer, device)
    os.close(device)
    peer.stop()


def test_a_function_changed_and_saved_opens_and_closes_the_listener(start_unit, pairs):
    unit = start_server(start_unit)
    wait_until(lambda: ":5002 " in listening(unit), what="port2's listener")
    command(unit, "set ss-port-config-port2 f=0", "set")
    command(unit, "finalise", "finalised")
    wait_until(lambda: ":5002 " not in listening(unit), what="port2's listener to go")
    assert ":5001 " in listening(unit) and ":5003 " in listening(unit)
    command(unit, "set ss-port-config-port2 f=10", "set")
    command(unit, "finalise", "finalised")
    wait_until(lambda: ":5002 " in listening(unit), what="port2's listener back")


def attempts(unit, port, count):
    """The unit's times (ms) of the next `count` events of a client port."""
    out = []
    for _ in range(count):
        unit.console.expect(rf"test-net {port}: (connecting|failed|connected to \S+|ended) at (\d+)")
        out.append((unit.console.match.group(1).split()[0], int(unit.console.match.group(2))))
    return out


# The latest a 30-s retry may come, in the unit's milliseconds.
LATEST = 45000


def test_a_client_port_dials_again_at_its_cadence(start_unit, pairs):
    # 30 s between attempts, on a clock 20 times the host's.
    unit = start_server(start_unit, "test-net-port3=d=0;c=127.0.0.1;f=6003;t=30",
                        env={"ZT_CLOCK_SCALE": "20"})
    # Refused (nobody listens): each attempt fails, the next 30 s later.
    # Never sooner; later only by what a busy host takes to wake the port's
    # thread (a second of the host's is 20 of the unit's), well short of a
    # cadence twice as long.
    seen = attempts(unit, "port3", 6)
    assert [kind for kind, _ in seen] == ["connecting", "failed"] * 3
    for (_, previous), (_, now) in zip(seen[0::2], seen[2::2]):
        assert 29000 <= now - previous <= LATEST
    # A listener that closes every connection at once: connected, ended, and
    # the next attempt 30 s after the end.
    closer = unit.spawn(["socat", "TCP-LISTEN:6003,reuseaddr,fork", "OPEN:/dev/null"])
    try:
        seen = []
        while [kind for kind, _ in seen[-2:]] != ["connected", "ended"]:
            seen += attempts(unit, "port3", 1)
            assert len(seen) < 20, seen
        ended = seen[-1][1]
        kind, again = attempts(unit, "port3", 1)[0]
        assert kind == "connecting"
        assert 29000 <= again - ended <= LATEST
    finally:
        closer.stop()


def test_a_stalled_peer_holds_back_the_device_through_rts(start_unit, unit_root, pairs):
    unit = start_server(start_unit, "async-port-port1=z=1")
    peer = connect(unit, "port1")
    entry = ("/proc/tty/driver/serial_ks8695", unit_root, 0)
    wait_until(lambda: "RTS" in lines_of(*entry).split("|"), what="RTS up with the line")
    device = pairs["port1"].open_device()
    flood = Flood(device)
    try:
        peer.pause()
        wait_until(lambda: "RTS" not in lines_of(*entry).split("|"), timeout=60, what="RTS dropped")
        assert "DTR" in lines_of(*entry).split("|")
        peer.resume()
        # The peer reads again, the queue drains, RTS comes back.
        peer.start_draining()
        wait_until(lambda: "RTS" in lines_of(*entry).split("|"), timeout=60, what="RTS back")
    finally:
        flood.stop()
        os.close(device)
        peer.stop()
    assert "serial ttyAM0 lines CTS|DTR|DSR" in unit_root.read("/var/log/platform.log")


def test_a_taken_address_is_listened_on_once_freed(start_unit, pairs):
    # The 5 s between attempts to listen, on a clock 10 times the host's.
    unit = start_server(start_unit, "ss-port-config-port2=f=0", env={"ZT_CLOCK_SCALE": "10"})
    holder = unit.spawn(["socat", "TCP-LISTEN:5002,reuseaddr", "OPEN:/dev/null"])
    wait_until(lambda: ":5002 " in listening(unit), what="socat on 5002")
    command(unit, "set ss-port-config-port2 f=10", "set")
    command(unit, "finalise", "finalised")
    unit.console.expect_exact("serserver port2: cannot listen on 0.0.0.0:5002: Address already in use, "
                              "trying again every 5 s")
    # The others pass data meanwhile.
    peer = connect(unit, "port1")
    device = pairs["port1"].open_device()
    peer.send(b"meanwhile")
    assert read_device(device, 9) == b"meanwhile"
    holder.stop()
    # Tried again every 5 s: the port listens once the address is free.
    wait_until(lambda: ":5002 " in listening(unit), what="port2 listening")
    peer2 = connect(unit, "port2")
    device2 = pairs["port2"].open_device()
    os.write(device2, b"freed")
    assert peer2.receive(5) == b"freed"
    # One line, not one per retry.
    unit.console.sendline("no such command")
    unit.console.expect_exact("serial-test-server: unknown command")
    with open(os.path.join(unit.root.workdir, "console.log"), errors="replace") as log:
        assert log.read().count("cannot listen") == 1
    for fd in (device, device2):
        os.close(fd)
    peer.stop()
    peer2.stop()


def test_a_vanished_device_closes_its_line_until_a_new_one_is_linked(start_unit, unit_root, pairs):
    # The 5 s between attempts to reopen, on a clock 10 times the host's.
    unit = start_server(start_unit, env={"ZT_CLOCK_SCALE": "10"})
    peer = connect(unit, "port3")
    device = pairs["port3"].open_device()
    peer.send(b"before")
    assert read_device(device, 6) == b"before"
    os.close(device)
    pairs["port3"].kill()
    unit.console.expect_exact("zlb::serial::async::port: port3:  serial open failed.")
    # The other ports go on.
    peer1 = connect(unit, "port1")
    device1 = pairs["port1"].open_device()
    os.write(device1, b"unaffected")
    assert peer1.receive(10) == b"unaffected"
    pairs["port3"] = PtyPair(unit_root, "ttyS0")
    device = pairs["port3"].open_device()
    # Reopened at its next attempt: the connection still stands, data pass.
    deadline = time.monotonic() + TIMEOUT
    got = b""
    while got != b"after" and time.monotonic() < deadline:
        peer.send(b"after")
        got = read_device(device, 5, timeout=1)
    assert got == b"after"
    os.write(device, b"and back")
    assert peer.receive(8) == b"and back"
    for fd in (device, device1):
        os.close(fd)
    peer.stop()
    peer1.stop()


def test_two_stalled_ports_leave_the_third_its_ten_megabytes(start_unit, pairs):
    unit = start_server(start_unit)
    stalled, floods, devices = [], [], []
    try:
        for port in ("port2", "port3"):
            peer = connect(unit, port)
            peer.pause()
            stalled.append(peer)
            devices.append(pairs[port].open_device())
            floods.append(Flood(devices[-1]))
        peer = connect(unit, "port1")
        device = pairs["port1"].open_device()
        move_both_ways(peer, device)
        os.close(device)
        peer.stop()
    finally:
        for f in floods:
            f.stop()
        for p in stalled:
            p.stop()
        for fd in devices:
            os.close(fd)
