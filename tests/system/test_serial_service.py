# The serial server of the simulated unit with real peers: `monitor` in its
# namespaces, settings from a saved store the test writes, its three ports
# S0 (dev/ttyAM0, the console port in the DCE role), S1 (dev/ttyS1) and S2
# (dev/ttyS0) on the harness's socat pseudo-terminal pairs, whose device ends
# the test opens. Raw TCP servers, clients and on-demand dialling against
# socat; UDP framing seen by socat UDP-RECV; a peer named through a DNS
# server that never answers; the telnet server with pyserial's RFC 2217
# client, Debian's telnet and tshark; the power-on test of a missing port and
# a function the unit does not know.

import json
import os
import re
import select
import subprocess
import textwrap
import time

import pexpect

import config_store
from harness import TIMEOUT, wait_until
from serial_peers import FAST, MONITOR, PRESS_RETURN, Capture, Socat, connect, device, listening, read_fd, start

STATUS_8250 = "/proc/tty/driver/serial"
STATUS_CONSOLE = "/proc/tty/driver/serial_ks8695"
# GPIO lines of the console port's outputs (active low).
RI_LINE, DCD_LINE = 4, 5


def write_lines(unit_root, file, entry, tokens):
    """Sets the driver status entry's input lines (CTS, DSR, CD, RI) as the
    test wants them, keeping RTS and DTR as the port set them."""
    lines = unit_root.read(file).splitlines()
    for i, line in enumerate(lines):
        if line.startswith(f"{entry}:"):
            words = line.split()
            kept = [t for t in words.pop().split("|") if t in ("RTS", "DTR")] if ":" not in words[-1] else []
            lines[i] = " ".join(words + (["|".join(kept + list(tokens))] if kept or tokens else []))
    unit_root.write(file, "\n".join(lines) + "\n")


def entry_lines(unit_root, file, entry):
    for line in unit_root.read(file).splitlines():
        if line.startswith(f"{entry}:"):
            last = line.split()[-1]
            return set(last.split("|")) if ":" not in last else set()
    return set()


# --- raw TCP ---------------------------------------------------------------


def test_raw_tcp_servers_take_over_or_refuse_and_a_client_redials(start_unit, unit_root):
    unit = start(start_unit, unit_root, {
        "ss-port-config-S0": "f=1", "serser-raw-net-S0": "d=1;n=0",
        "ss-port-config-S1": "f=1", "serser-raw-net-S1": "d=1;n=1",
        "ss-port-config-S2": "f=1", "serser-raw-net-S2": "d=0;c=127.0.0.1;f=6003;t=10",
    })
    # A client of 5002 and the device on S1's line, both ways.
    first = connect(unit, 5002)
    line = device(unit, "ttyS1")
    first.send(b"to the device")
    assert read_fd(line, 13, TIMEOUT) == b"to the device"
    os.write(line, b"to the client")
    assert first.receive(13) == b"to the client"
    # n=1: a second client takes over, the first is closed.
    second = Socat(unit, "TCP:127.0.0.1:5002")
    assert first.closed()
    os.write(line, b"to the second")
    assert second.receive(13) == b"to the second"
    second.stop()
    os.close(line)

    # n=0: a second client of 5001 is refused while the first is connected.
    kept = connect(unit, 5001)
    console = device(unit, "ttyAM0")
    kept.send(b"x")
    assert read_fd(console, 1, TIMEOUT) == b"x"
    refused = Socat(unit, "TCP:127.0.0.1:5001")
    assert refused.closed()
    os.write(console, b"still the first")
    assert kept.receive(15) == b"still the first"
    # The console port's line is open: its DCD output is on (low), RI off.
    high = unit_root.gpio_high()
    assert DCD_LINE not in high and RI_LINE in high
    kept.stop()
    os.close(console)

    # Mode 0 dials socat as server, and dials again after t while it is away.
    server = Socat(unit, "TCP-LISTEN:6003,reuseaddr")
    dialled = device(unit, "ttyS0")
    os.write(dialled, b"dialled")
    assert server.receive(7) == b"dialled"
    server.stop()
    time.sleep(0.5)
    server = Socat(unit, "TCP-LISTEN:6003,reuseaddr")
    server.send(b"redialled")
    assert read_fd(dialled, 9, TIMEOUT) == b"redialled"
    server.stop()
    os.close(dialled)


def test_on_demand_dials_for_the_first_packet_and_holds_ten(start_unit, unit_root):
    unit = start(start_unit, unit_root, {
        "ss-port-config-S0": "f=1", "serser-raw-net-S0": "d=2;c=127.0.0.1;f=6001;t=30",
    })
    wait_until(lambda: ":5001 " in listening(unit), what="S0 listening as well")
    line = device(unit, "ttyAM0")
    # Nobody listens yet: the first packet dials and fails; the next ones
    # wait for the redial 30 s (3 on this clock) later, ten at most.
    for i in range(11):
        os.write(line, b"%02d;" % i)
        time.sleep(0.1)
    unit.console.expect_exact("RAW TCP: dropping data due to buffer overflow")
    server = Socat(unit, "TCP-LISTEN:6001,reuseaddr")
    assert server.receive(30) == b"".join(b"%02d;" % i for i in range(10))
    os.write(line, b"then directly")
    assert server.receive(13) == b"then directly"
    server.stop()
    os.close(line)


# --- UDP -------------------------------------------------------------------


def test_udp_datagrams_follow_the_framer_and_reply_to_the_sender(start_unit, unit_root):
    unit = start(start_unit, unit_root, {
        # Size: 8 bytes a datagram.
        "ss-port-config-S0": "f=1", "serser-raw-net-S0": "s=2;c=127.0.0.1;f=6101",
        "ss-basic-framer-S0": "p=8",
        # A line feed ends a datagram; replies go to the last sender.
        "ss-port-config-S1": "f=1", "serser-raw-net-S1": "s=2;c=127.0.0.1;f=6102;r=1",
        "ss-basic-framer-S1": "p=100;o=1;a=10",
        # 200 ms of silence (20 on this clock) ends a datagram.
        "ss-port-config-S2": "f=1", "serser-raw-net-S2": "s=2;c=127.0.0.1;f=6103",
        "ss-basic-framer-S2": "p=100;u=200",
    })
    receivers = {port: Socat(unit, f"UDP-RECV:{port}", verbose=True, options=["-U"]) for port in (6101, 6102, 6103)}
    # socat -U: from the address to standard output only.
    wait_until(lambda: all(f":{p} " in listening(unit, tcp=False) for p in receivers), what="the receivers")
    lines = {tty: device(unit, tty) for tty in ("ttyAM0", "ttyS1", "ttyS0")}
    os.write(lines["ttyAM0"], b"0123456789ABCDEF")
    os.write(lines["ttyS1"], b"one\n")
    time.sleep(0.2)
    os.write(lines["ttyS1"], b"two\n")
    os.write(lines["ttyS0"], b"silence")
    assert receivers[6101].receive(16) == b"0123456789ABCDEF"
    assert receivers[6102].receive(8) == b"one\ntwo\n"
    assert receivers[6103].receive(7) == b"silence"
    wait_until(lambda: receivers[6101].transfers() == [8, 8], what="two datagrams of 8")
    assert receivers[6102].transfers() == [4, 4]
    assert receivers[6103].transfers() == [7]

    # r=1: once a datagram came, the device's data goes to its sender.
    sender = Socat(unit, "UDP:127.0.0.1:5002")
    sender.send(b"hello")
    assert read_fd(lines["ttyS1"], 5, TIMEOUT) == b"hello"
    os.write(lines["ttyS1"], b"answer\n")
    assert sender.receive(7) == b"answer\n"
    assert receivers[6102].transfers() == [4, 4]
    for s in [sender, *receivers.values()]:
        s.stop()
    for fd in lines.values():
        os.close(fd)


# --- names -----------------------------------------------------------------


def test_a_peer_named_through_a_silent_dns_server_stalls_no_other_port(start_unit, unit_root, tmp_path):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    unit = start(start_unit, unit_root, {
        "ss-port-config-S0": "f=1", "serser-raw-net-S0": "d=0;c=peer.example.test;f=6001;t=10",
        "ss-port-config-S1": "f=1", "serser-raw-net-S1": "d=1",
    }, bind=(str(resolv), "/etc/resolv.conf"))
    # A DNS server that takes every query and never answers.
    swallower = Socat(unit, "UDP-RECV:53,bind=127.0.0.1", verbose=True, options=["-U"])
    wait_until(lambda: swallower.transfers(), timeout=60, what="a query for the peer")
    # Meanwhile the other port serves its client at once, again and again.
    peer = connect(unit, 5002)
    line = device(unit, "ttyS1")
    for i in range(5):
        peer.send(b"ping%d" % i)
        assert read_fd(line, 5, 5) == b"ping%d" % i
        os.write(line, b"pong%d" % i)
        assert peer.receive(5, timeout=5) == b"pong%d" % i
        time.sleep(0.3)
    # The look-up is given up and tried again later, never answered.
    wait_until(lambda: len(swallower.transfers()) >= 2, timeout=60, what="the query asked again")
    assert unit.alive()
    peer.stop()
    swallower.stop()
    os.close(line)


# --- telnet ----------------------------------------------------------------

PYSERIAL_CLIENT = textwrap.dedent("""
    import json, sys, serial
    port = serial.serial_for_url("rfc2217://127.0.0.1:7001?poll_modem", baudrate=9600, bytesize=7,
                                 parity="E", stopbits=2, rtscts=True, timeout=5)
    print("open", flush=True)
    for line in sys.stdin:
        word = line.split()
        if word[0] == "dtr":
            port.dtr = word[1] == "1"
        elif word[0] == "rts":
            port.rts = word[1] == "1"
        elif word[0] == "write":
            port.write(bytes.fromhex(word[1]))
            port.flush()
        elif word[0] == "read":
            print(port.read(int(word[1])).hex(), flush=True)
            continue
        elif word[0] == "lines":
            print(json.dumps({"cts": port.cts, "dsr": port.dsr, "ri": port.ri, "cd": port.cd}), flush=True)
            continue
        elif word[0] == "quit":
            port.close()
        print("done", flush=True)
""")


class PySerial:
    """pyserial's RFC 2217 client in the unit's namespaces, driven a command
    a line."""

    def __init__(self, unit):
        self.popen = subprocess.Popen(unit._nsenter(["/usr/bin/python3", "-c", PYSERIAL_CLIENT]), env=unit.env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self._answer() == "open"

    def _answer(self):
        fd = self.popen.stdout
        ready = select.select([fd], [], [], TIMEOUT)[0]
        assert ready, "pyserial did not answer"
        return fd.readline().strip()

    def ask(self, command):
        self.popen.stdin.write(command + "\n")
        self.popen.stdin.flush()
        return self._answer()

    def close(self):
        self.ask("quit")
        self.popen.stdin.close()
        self.popen.wait(TIMEOUT)


def stty(unit_root, tty):
    return subprocess.run(["stty", "-a", "-F", unit_root(f"/dev/{tty}")], capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.split()


def test_telnet_with_rfc2217_for_pyserial_debians_telnet_and_tshark(start_unit, unit_root, tmp_path):
    unit = start(start_unit, unit_root, {
        "ss-port-config-S0": "f=4",
        "ss-port-config-S1": "f=4",
    })
    wait_until(lambda: ":7001 " in listening(unit) and ":7002 " in listening(unit), what="both telnet ports")
    tcpdump = Capture(unit, unit_root, "telnet", (7001,))

    client = PySerial(unit)
    # 9600 7E2 with RTS/CTS on the console port's line.
    words = stty(unit_root, "ttyAM0")
    assert "9600" in words and "cstopb" in words and "crtscts" in words, words
    assert "serial ttyAM0 settings 9600 7E2 crtscts" in unit_root.read("/var/log/platform.log")
    # DTR and RTS follow the client.
    wait_until(lambda: {"DTR"} <= entry_lines(unit_root, STATUS_CONSOLE, 0), what="DTR up")
    assert client.ask("dtr 0") == "done"
    wait_until(lambda: "DTR" not in entry_lines(unit_root, STATUS_CONSOLE, 0), what="DTR down")
    assert client.ask("rts 0") == "done"
    wait_until(lambda: "RTS" not in entry_lines(unit_root, STATUS_CONSOLE, 0), what="RTS down")
    assert client.ask("dtr 1") == "done"
    assert client.ask("rts 1") == "done"
    wait_until(lambda: {"DTR", "RTS"} <= entry_lines(unit_root, STATUS_CONSOLE, 0), what="both up again")
    # The lines the test gives the port reach the client.
    write_lines(unit_root, STATUS_CONSOLE, 0, ["CTS", "DSR", "RI", "CD"])
    wait_until(lambda: json.loads(client.ask("lines")) == {"cts": True, "dsr": True, "ri": True, "cd": True},
               what="the modem lines at the client")
    write_lines(unit_root, STATUS_CONSOLE, 0, ["DSR"])
    wait_until(lambda: json.loads(client.ask("lines")) == {"cts": False, "dsr": True, "ri": False, "cd": False},
               what="the lines dropped at the client")
    # Data both ways, 0xFF included.
    line = device(unit, "ttyAM0")
    assert client.ask("write 41ff42") == "done"
    assert read_fd(line, 3, TIMEOUT) == b"A\xffB"
    os.write(line, b"\xffok")
    assert client.ask("read 3") == "ff6f6b"
    client.close()
    os.close(line)

    tcpdump.stop()
    decoded = subprocess.run(["tshark", "-r", tcpdump.path, "-d", "tcp.port==7001,telnet", "-O", "telnet"],
                             capture_output=True, text=True, timeout=60).stdout
    for seen in ("Will COM Port Control", "Do COM Port Control", "Will Binary Transmission",
                 "Will Suppress Go Ahead", "Server Baud Rate: 9600", "Server Data Size: 7", "Server Parity: Even",
                 "Server Stop: 2", "Server Stop: Output Flow: CTS/RTS", "Server Stop: DTR: OFF",
                 "Server Stop: RTS: ON", "Server Modemstate: DCTS, DDSR, DDCD, CTS, DSR, RI, DCD"):
        assert seen in decoded, seen

    # Debian's telnet on the other port passes data.
    telnet = unit.interact(["telnet", "127.0.0.1", "7002"])
    telnet.expect_exact("Connected to 127.0.0.1")
    line = device(unit, "ttyS1")
    os.write(line, b"from the device\r\n")
    telnet.expect_exact("from the device")
    telnet.send("typed")
    assert read_fd(line, 5, TIMEOUT) == b"typed"
    telnet.sendcontrol("]")
    telnet.expect_exact("telnet>")
    telnet.sendline("quit")
    telnet.expect(pexpect.EOF)
    os.close(line)


# --- the firewall -----------------------------------------------------------


def test_the_firewall_opens_exactly_the_listening_ports(start_unit, unit_root):
    unit = start(start_unit, unit_root, {
        "ss-port-config-S0": "f=1",
        "ss-port-config-S1": "f=4",
        "ss-port-config-S2": "f=1", "serser-raw-net-S2": "s=2",
        # Reached from the interfaces of class 0.
        "fw-srvacs-Serial Server": "0=1;",
    })

    def opened():
        rules = unit.run(["iptables", "-S", "extaccess"]).stdout.splitlines()
        found = set()
        for rule in rules:
            m = re.search(r"-p (tcp|udp) .*--dport (\d+) -j ACCEPT", rule)
            if m:
                found.add((m.group(1), int(m.group(2))))
        return found

    expected = {("tcp", 5001), ("tcp", 7002), ("udp", 5003)}
    wait_until(lambda: opened() == expected, what=f"the openings {expected}, seen {opened()}")


# --- power-on test and unknown functions -----------------------------------


def test_a_missing_port_fails_the_power_on_test_and_an_unknown_function_leaves_a_port_off(start_unit, unit_root):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"ss-port-config-S0": "f=7", "ss-port-config-S2": "f=1"}, 1))
    unit = start_unit([MONITOR], env=FAST, serial=("ttyAM0", "ttyS0"))
    unit.console.expect_exact("POST: serial port initialisation failed.")
    unit.console.expect_exact(PRESS_RETURN)
    wait_until(lambda: ":5003 " in listening(unit), what="S2 listening")
    assert ":5001 " not in listening(unit)
