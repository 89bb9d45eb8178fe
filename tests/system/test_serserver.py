# The serial server module on a unit of its own: Debian's telnet drives its
# shell, socat joins a TCP peer to the serial port's device end both ways,
# and a listening server with a peer address refuses every other peer.

import os
import select
import socket

import pytest

from harness import build_path, wait_until

UNIT = build_path("tests", "system", "zt-serserver-unit")
PROMPT = "serserver> "


def listening(unit, port):
    return unit.run(["ss", "-Hltn", f"sport = :{port}"]).stdout.strip()


def shell(unit):
    wait_until(lambda: listening(unit, 23), what="port 23 to listen")
    t = unit.interact(["telnet", "127.0.0.1"], dimensions=(24, 160))
    t.expect_exact(PROMPT)
    return t


def command(t, line):
    """What one command line prints, with the session's line ends as \\n."""
    t.send(line + "\r")
    t.expect_exact(line)
    t.expect_exact(PROMPT)
    return t.before.replace("\r\n", "\n").lstrip("\n")


def tcp_peer(unit, root, name, port, source="127.0.0.1"):
    """A TCP client of the unit's port from `source`, reached here through a
    socat joining a socket file to it; the connected socket."""
    path = root(f"/tmp/{name}.sock")
    unit.spawn(["socat", f"UNIX-LISTEN:{path}", f"TCP:127.0.0.1:{port},bind={source}"])
    return connect_to_socat(path, f"socat for {name}")


def connect_to_socat(path, what):
    """A connection to the socket file a socat listens on. socat binds the
    file before it listens, so the file can stand there refusing for a moment:
    the connection is made once socat takes it."""
    def attempt():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            return None
    return wait_until(attempt, what=what)


def receive(fd_or_sock, n, timeout=10):
    got = b""
    read = (lambda: fd_or_sock.recv(4096)) if isinstance(fd_or_sock, socket.socket) \
        else (lambda: os.read(fd_or_sock, 4096))
    while len(got) < n:
        r, _, _ = select.select([fd_or_sock], [], [], timeout)
        if not r:
            break
        chunk = read()
        if not chunk:
            break
        got += chunk
    return got


def closed(sock, timeout=10):
    r, _, _ = select.select([sock], [], [], timeout)
    return bool(r) and sock.recv(1) == b""


COMMANDS = [
    # (line, what it prints)
    ("serial S1 14400", "error: Invalid baud rate.\n"),
    ("serial S1 9600 9", "error: Invalid argument.\n"),
    ("serial", "error: Insufficient arguments.\n       Try 'help serial'.\n"),
    ("serial S7 9600", "error: Invalid argument.\n       Valid serial server names are: S1, S2\n"),
    ("net S1 l 0.0.0.0 70000", "error: Invalid argument.\n"),
    ("enable S2 y", "error: Couldn't start serial server S2\n       Verify network and serial settings.\n"),
    ("enable S2 n", ""),
    ("serial S1 115200 8 1 n n", ""),
    ("options S1 accept-new n", ""),
    ("net S1 l 0.0.0.0 4001", ""),
    ("enable S1 y", ""),
    ("serial S1 9600",
     "error: Server S1 is currently started.\n"
     "       Use 'enable S1 no' to stop the server before editing settings.\n"),
    ("save", "Settings written sucessfully.\n"),
]


def test_shell_commands_and_bytes_both_ways(start_unit, unit_root):
    unit = start_unit([UNIT, "S1=/dev/ttyS1", "S2=/dev/ttyS2"], console=False)
    t = shell(unit)
    for line, output in COMMANDS:
        assert command(t, line) == output, line
    status = command(t, "status")
    assert "SERIAL SERVER 'S1'\nEnabled : yes\n" in status
    assert "Server : started\nNetwork : waiting...\n" in status
    assert "SERIAL SERVER 'S2'\nEnabled : no\n" in status
    saved = unit_root.read("/etc/config/serserver.0") + unit_root.read("/etc/config/serserver.1")
    assert "b=115200;d=8;s=1;p=0;f=0;t=0;m=1" in saved
    assert "l=1;a=0.0.0.0;p=4001" in saved

    device = unit.ports["ttyS1"].open_device()
    peer = tcp_peer(unit, unit_root, "first", 4001)
    wait_until(lambda: "Network : connected" in command(t, "status"), what="the connection")
    peer.sendall(b"network to serial\x00\xff")
    assert receive(device, 19) == b"network to serial\x00\xff"
    os.write(device, b"serial to network")
    assert receive(peer, 17) == b"serial to network"
    status = command(t, "status")
    assert "From : 127.0.0.1\n" in status
    assert "Ser bytes rx : 17\n" in status and "Net bytes rx : 19\n" in status
    peer.close()
    os.close(device)
    wait_until(lambda: "Network : waiting..." in command(t, "status"), what="the server to wait again")
    t.close()


def test_a_peer_address_refuses_other_peers(start_unit, unit_root, system_log):
    unit = start_unit([UNIT, "S1=/dev/ttyS1"], console=False)
    t = shell(unit)
    assert command(t, "net S1 l 127.0.0.2 4002") == ""
    assert command(t, "enable S1 y") == ""
    wait_until(lambda: listening(unit, 4002), what="port 4002 to listen")
    stranger = tcp_peer(unit, unit_root, "stranger", 4002, "127.0.0.1")
    assert closed(stranger)
    system_log.wait_for(r"serserver S1: refused a connection from 127\.0\.0\.1\.")
    device = unit.ports["ttyS1"].open_device()
    expected = tcp_peer(unit, unit_root, "expected", 4002, "127.0.0.2")
    expected.sendall(b"hello")
    assert receive(device, 5) == b"hello"
    expected.close()
    os.close(device)
    t.close()


def test_a_read_only_session_looks_but_does_not_change(start_unit, unit_root):
    unit = start_unit([UNIT, "--read-only", "S1=/dev/ttyS1"], console=False)
    t = shell(unit)
    assert command(t, "serial S1 9600") == "error: Permission denied.\n"
    assert command(t, "save") == "error: Permission denied.\n"
    assert "Enabled : no" in command(t, "status")
    t.close()


def test_a_client_server_calls_its_peer(start_unit, unit_root):
    unit = start_unit([UNIT, "S1=/dev/ttyS1"], console=False)
    t = shell(unit)
    # socat takes the test's connection first, then waits for the unit's call.
    path = unit_root("/tmp/called.sock")
    unit.spawn(["socat", f"UNIX-LISTEN:{path}", "TCP-LISTEN:5000,bind=127.0.0.1,reuseaddr"])
    peer = connect_to_socat(path, "socat for the called peer")
    wait_until(lambda: listening(unit, 5000), what="the called peer to listen")
    assert command(t, "net S1 c 127.0.0.1 5000") == ""
    assert command(t, "enable S1 y") == ""
    wait_until(lambda: "Network : connected" in command(t, "status"), what="the call")
    device = unit.ports["ttyS1"].open_device()
    peer.sendall(b"called")
    assert receive(device, 6) == b"called"
    os.write(device, b"answered")
    assert receive(peer, 8) == b"answered"
    assert "enable S1 no" in command(t, "clear S1")
    assert command(t, "enable S1 n") == ""
    assert closed(peer)
    os.close(device)
    t.close()
