# The DNP3 and Modbus gateways of the simulated unit (the BL-2W) with real
# peers: `monitor` in its namespaces, settings from a saved store the test
# writes, its ports S0 (dev/ttyAM0), S1 (dev/ttyS1) and S2 (dev/ttyS0) on
# the harness's pseudo-terminal pairs. Modbus: mbpoll as the TCP client of a
# libmodbus RTU slave and of a pymodbus ASCII slave, a stopped slave, a flood
# of pipelined requests, a fixture slave that answers late, garbled or for
# another unit, the idle time-out and a refused second client; tshark reads
# the traffic. DNP3: frames made with crcmod's CRC-16/DNP between socat
# masters and the device end, the client's primary and backup masters, UDP
# with masters only; tshark checks every frame's check values.

import os
import re
import signal
import struct
import subprocess
import time

import crcmod.predefined

from harness import TIMEOUT, build_path, wait_until
from serial_peers import Capture, Socat, connect, device, listening, read_fd, start

RTU_SLAVE = build_path("tests", "system", "zt-modbus-rtu-slave")
ASCII_SLAVE = os.path.join(os.path.dirname(__file__), "modbus_ascii_slave.py")
DNP_CRC = crcmod.predefined.mkCrcFun("crc-16-dnp")
MODBUS_CRC = crcmod.predefined.mkCrcFun("modbus")


def tshark_fields(path, fields, display, decode=()):
    argv = ["tshark", "-r", path, "-Y", display, "-T", "fields"]
    for d in decode:
        argv += ["-d", d]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


# --- Modbus ------------------------------------------------------------------


class Slave:
    """A slave program at a port's device end, until stop()."""

    def __init__(self, unit_root, tty, argv, unit_id):
        self.popen = subprocess.Popen(argv + [unit_root(f"/dev/{tty}.dev"), str(unit_id)], stdout=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True)
        ready = self.popen.stdout.readline().strip()
        assert ready == "ready", ready

    def signal(self, sig):
        os.kill(self.popen.pid, sig)

    def stop(self):
        if self.popen.poll() is None:
            self.popen.kill()
        self.popen.wait(TIMEOUT)


def mbpoll(unit, port, *args):
    """mbpoll once against the unit's gateway; the values it printed by
    reference ({reference: value})."""
    out = unit.run(["mbpoll", "-m", "tcp", "-p", str(port), "-1", "-o", "2", *args, "127.0.0.1"]).stdout
    return {int(r): int(v) for r, v in re.findall(r"^\[(\d+)\]:\s+(-?\d+)", out, re.M)}, out


def mbpoll_write(unit, port, *args):
    out = unit.run(["mbpoll", "-m", "tcp", "-p", str(port), "-1", "-o", "2", *args]).stdout
    assert "Written" in out, out


def mbap(transaction, unit_id, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit_id) + pdu


def read_registers(transaction, unit_id, address, count):
    return mbap(transaction, unit_id, struct.pack(">BHH", 3, address, count))


def rtu(frame):
    return frame + struct.pack("<H", MODBUS_CRC(frame))


def test_mbpoll_reaches_an_rtu_and_an_ascii_slave_and_tshark_reads_every_response(start_unit, unit_root):
    unit = start(start_unit, unit_root, {
        "ss-port-config-S1": "f=5",
        "ss-port-config-S2": "f=5", "serser-modbus-net-S2": "m=503", "ss-modbus-framer-S2": "m=1",
    })
    wait_until(lambda: ":502 " in listening(unit) and ":503 " in listening(unit), what="both gateways")
    dump = Capture(unit, unit_root, "modbus", (502, 503))
    rtu_dev = Slave(unit_root, "ttyS1", [RTU_SLAVE], 1)
    ascii_dev = Slave(unit_root, "ttyS0", ["/usr/bin/python3", ASCII_SLAVE], 2)
    try:
        # RTU: holding and input registers, coils and discrete inputs, read
        # and written.
        assert mbpoll(unit, 502, "-a", "1", "-t", "4", "-r", "1", "-c", "4")[0] == {1: 100, 2: 101, 3: 102, 4: 103}
        assert mbpoll(unit, 502, "-a", "1", "-t", "3", "-r", "5", "-c", "2")[0] == {5: 204, 6: 205}
        assert mbpoll(unit, 502, "-a", "1", "-t", "0", "-r", "1", "-c", "4")[0] == {1: 0, 2: 1, 3: 0, 4: 1}
        assert mbpoll(unit, 502, "-a", "1", "-t", "1", "-r", "1", "-c", "3")[0] == {1: 1, 2: 0, 3: 1}
        mbpoll_write(unit, 502, "-a", "1", "-t", "4", "-r", "2", "127.0.0.1", "4321", "1234")
        mbpoll_write(unit, 502, "-a", "1", "-t", "0", "-r", "1", "127.0.0.1", "1")
        assert mbpoll(unit, 502, "-a", "1", "-t", "4", "-r", "1", "-c", "3")[0] == {1: 100, 2: 4321, 3: 1234}
        assert mbpoll(unit, 502, "-a", "1", "-t", "0", "-r", "1", "-c", "2")[0] == {1: 1, 2: 1}
        # ASCII: pymodbus's registers, read and written.
        assert mbpoll(unit, 503, "-a", "2", "-t", "4", "-r", "1", "-c", "3")[0] == {1: 300, 2: 301, 3: 302}
        mbpoll_write(unit, 503, "-a", "2", "-t", "4", "-r", "3", "127.0.0.1", "777")
        assert mbpoll(unit, 503, "-a", "2", "-t", "4", "-r", "2", "-c", "2")[0] == {2: 301, 3: 777}
    finally:
        rtu_dev.stop()
        ascii_dev.stop()
    dump.stop()
    pcap = dump.path
    # Every segment the gateways sent is a Modbus/TCP response to the
    # client's transaction.
    sent = tshark_fields(pcap, ["tcp.srcport", "mbtcp.trans_id", "modbus.func_code"],
                         "(tcp.srcport == 502 || tcp.srcport == 503) && tcp.len > 0", decode=["tcp.port==503,mbtcp"])
    assert len(sent) == 11, sent
    assert all(row[1] and row[2] and int(row[2]) < 0x80 for row in sent), sent
    assert not tshark_fields(pcap, ["frame.number"], "_ws.malformed || _ws.expert.severity >= error",
                             decode=["tcp.port==503,mbtcp"])


def test_a_stopped_slave_brings_exception_11_and_a_twelfth_held_request_exception_6(start_unit, unit_root):
    # 500 ms (50 on this clock) for an answer, asked three times.
    unit = start(start_unit, unit_root, {
        "ss-port-config-S1": "f=5", "ss-modbus-framer-S1": "r=500;a=2",
    })
    slave = Slave(unit_root, "ttyS1", [RTU_SLAVE], 1)
    try:
        client = connect(unit, 502)
        client.send(read_registers(1, 1, 0, 2))
        assert client.receive(13) == bytes.fromhex("00010000000701030400640065")
        slave.signal(signal.SIGSTOP)
        # Twelve at once: eleven are held, the twelfth is busy at once; the
        # eleven then fail in turn.
        client.send(b"".join(read_registers(100 + i, 1, 0, 1) for i in range(12)))
        answers = client.receive(12 * 9, timeout=60)
        got = [answers[i:i + 9] for i in range(0, len(answers), 9)]
        assert got[0] == mbap(111, 1, bytes([0x83, 6]))
        assert got[1:] == [mbap(100 + i, 1, bytes([0x83, 11])) for i in range(11)]
        slave.signal(signal.SIGCONT)
        # The slave works off what it was sent meanwhile: late answers to
        # reads of holding registers. Asked for input registers until it is
        # heard again, each request gets its own exception 11 or its own
        # answer, never one of those late answers.
        deadline = time.monotonic() + TIMEOUT
        transaction = 200
        while True:
            client.send(mbap(transaction, 1, struct.pack(">BHH", 4, 2, 1)))
            answer = client.receive(9)
            if answer != mbap(transaction, 1, bytes([0x84, 11])):
                break
            assert time.monotonic() < deadline, "the slave was never heard again"
            transaction += 1
        assert answer + client.receive(2) == mbap(transaction, 1, bytes([4, 2, 0, 202]))
        client.stop()
    finally:
        slave.signal(signal.SIGCONT)
        slave.stop()


def test_late_garbled_and_other_units_answers_never_answer_a_request(start_unit, unit_root):
    # One retry; 1 s (100 ms on this clock) for an answer.
    unit = start(start_unit, unit_root, {
        "ss-port-config-S1": "f=5", "ss-modbus-framer-S1": "r=1000;a=1",
    })
    line = device(unit, "ttyS1")
    client = connect(unit, 502)

    def request(expected):
        got = read_fd(line, len(expected))
        assert got == expected, got.hex()

    def answer(unit_id, *values, crc_ok=True):
        frame = rtu(struct.pack(">BBB", unit_id, 3, 2 * len(values)) + b"".join(struct.pack(">H", v) for v in values))
        if not crc_ok:
            frame = frame[:-1] + bytes([frame[-1] ^ 0xFF])
        os.write(line, frame)

    def request_rtu(address, count):
        return rtu(struct.pack(">BBHH", 1, 3, address, count))

    # A late answer: the first request goes unanswered (both sends); its
    # answer comes while the next request is on the line, and is not the
    # next request's.
    client.send(read_registers(1, 1, 0, 1))
    request(request_rtu(0, 1))
    request(request_rtu(0, 1))
    assert client.receive(9) == mbap(1, 1, bytes([0x83, 11]))
    client.send(read_registers(2, 1, 0, 2))
    request(request_rtu(0, 2))
    answer(1, 0xAAAA)
    time.sleep(0.05)
    answer(1, 0x0B0B, 0x0C0C)
    assert client.receive(13) == mbap(2, 1, bytes.fromhex("0304 0b0b 0c0c"))
    # A bad check: the request is sent again and the good answer taken.
    client.send(read_registers(3, 1, 4, 1))
    request(request_rtu(4, 1))
    answer(1, 0x0D0D, crc_ok=False)
    request(request_rtu(4, 1))
    answer(1, 0x0E0E)
    assert client.receive(11) == mbap(3, 1, bytes.fromhex("0302 0e0e"))
    # Another unit's answer: dropped, and the unit's own taken.
    client.send(read_registers(4, 1, 5, 1))
    request(request_rtu(5, 1))
    answer(2, 0x0F0F)
    answer(1, 0x1010)
    assert client.receive(11) == mbap(4, 1, bytes.fromhex("0302 1010"))
    # Nothing else ever came.
    assert client.receive(1, timeout=0.5) == b""
    client.stop()
    os.close(line)


def test_an_idle_client_is_closed_after_k_and_a_second_one_refused_without_take_over(start_unit, unit_root):
    # S1: 30 s idle time-out (3 s on this clock), no take-over; S2 never
    # times out.
    unit = start(start_unit, unit_root, {
        "ss-port-config-S1": "f=5", "serser-modbus-net-S1": "k=30;n=0",
        "ss-port-config-S2": "f=5", "serser-modbus-net-S2": "m=503;k=0",
    })
    first = connect(unit, 502)
    forever = connect(unit, 503)
    # The first is in session once its request has failed (nobody at the
    # line); a second is refused meanwhile.
    first.send(read_registers(9, 1, 0, 1))
    assert first.receive(9) == mbap(9, 1, bytes([0x83, 11]))
    refused = Socat(unit, "TCP:127.0.0.1:502")
    assert refused.closed()
    # Requests keep the first one open past k; then it is left idle, and
    # closed k later.
    for i in range(4):
        first.send(read_registers(i, 1, 0, 1))
        time.sleep(1)
    assert first.popen.poll() is None
    last = time.monotonic()
    assert first.closed()
    assert time.monotonic() - last >= 1.5
    # The one without a time-out is still there.
    assert forever.popen.poll() is None
    forever.stop()


# --- DNP3 --------------------------------------------------------------------


def checked(block):
    return block + struct.pack("<H", DNP_CRC(block))


def dnp_frame(user_data, control=0x44, destination=4, source=1):
    header = checked(struct.pack("<BBBBHH", 0x05, 0x64, len(user_data) + 5, control, destination, source))
    return header + b"".join(checked(user_data[i:i + 16]) for i in range(0, len(user_data), 16))


def corrupted(frame, at):
    return frame[:at] + bytes([frame[at] ^ 0x40]) + frame[at + 1:]


def nothing_more(fd):
    return read_fd(fd, 1, 0.3) == b""


def test_dnp3_frames_pass_whole_or_split_and_nothing_else_does(start_unit, unit_root):
    unit = start(start_unit, unit_root, {"ss-port-config-S0": "f=3"})
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 gateway")
    dump = Capture(unit, unit_root, "dnp3", (20000,))
    master = Socat(unit, "TCP:127.0.0.1:20000")
    line = device(unit, "ttyAM0")
    short = dnp_frame(b"")
    long = dnp_frame(bytes(range(250)))
    middle = dnp_frame(b"\xc0\xc1\x01\x3c\x02\x06")
    # From the master: noise, a frame, a frame with a bad block, a frame in
    # three pieces, a frame with a bad header check, a frame.
    master.send(b"\x00\x05\x05" + short + corrupted(middle, 12))
    time.sleep(0.1)
    master.send(long[:7])
    time.sleep(0.1)
    master.send(long[7:200])
    time.sleep(0.1)
    master.send(long[200:] + corrupted(short, 9) + middle)
    assert read_fd(line, len(short + long + middle)) == short + long + middle
    assert nothing_more(line)
    # From the device, the same the other way.
    os.write(line, b"\x64\xff" + long[:100])
    time.sleep(0.1)
    os.write(line, long[100:] + corrupted(long, 40) + b"\x05\x64\x04" + short)
    time.sleep(0.1)
    os.write(line, middle[:1])
    time.sleep(0.1)
    os.write(line, middle[1:])
    assert master.receive(len(long + short + middle)) == long + short + middle
    assert master.receive(1, timeout=0.3) == b""
    master.stop()
    os.close(line)
    dump.stop()
    pcap = dump.path
    # The frames the unit sent, as tshark reads them: whole, with correct
    # check values (their user data is no application message).
    decode = ["tcp.port==20000,dnp3"]
    sent = tshark_fields(pcap, ["dnp3.len"], "dnp3 && tcp.srcport == 20000", decode)
    assert sorted(int(n) for row in sent for n in row[0].split(",")) == [5, 11, 255], sent
    assert not tshark_fields(pcap, ["frame.number"], "tcp.srcport == 20000 && (dnp3.hdr.CRC.incorrect || "
                             "dnp3.data_chunk.CRC.incorrect)", decode)


def test_a_dnp3_client_calls_the_primary_then_the_backup_gives_up_and_leaves_the_backup(start_unit, unit_root):
    # Periods of 10 s (1 s on this clock), two cycles of attempts, 10 s on
    # the backup without a frame from it.
    unit = start(start_unit, unit_root, {
        "ss-port-config-S1": "f=3",
        "serser-dnp3-net-S1": "o=1;c=127.0.0.2;f=20001;C=127.0.0.3;F=20001;t=10;g=2;h=10;H=2;D=1",
    })
    line = device(unit, "ttyS1")
    first, second, third = dnp_frame(b"\x01"), dnp_frame(b"\x02"), dnp_frame(b"\x03")
    # The primary refuses: the backup takes the call.
    backup = Socat(unit, "TCP-LISTEN:20001,bind=127.0.0.3,reuseaddr")
    os.write(line, first)
    unit.console.expect_exact("DNP3: Connecting to the primary address (127.0.0.2:20001)")
    unit.console.expect_exact("DNP3: Connecting to the backup address (127.0.0.3:20001)")
    assert backup.receive(len(first)) == first
    backup.send(second)
    assert read_fd(line, len(second)) == second
    # Quiet for h: the backup is left, so that the next call is the
    # primary's.
    unit.console.expect_exact("DNP3: Backup hold period has expired")
    assert backup.closed()
    primary = Socat(unit, "TCP-LISTEN:20001,bind=127.0.0.2,reuseaddr")
    os.write(line, second)
    assert primary.receive(len(second)) == second
    primary.stop()
    # Nobody answers: two cycles, then the line, and the frames wait for
    # the next call.
    time.sleep(0.5)
    os.write(line, third)
    unit.console.expect_exact("DNP3: Unable to connect to the master")
    primary = Socat(unit, "TCP-LISTEN:20001,bind=127.0.0.2,reuseaddr")
    os.write(line, first)
    assert primary.receive(len(third + first)) == third + first
    primary.stop()
    os.close(line)


def test_dnp3_over_udp_with_masters_only_ignores_other_senders(start_unit, unit_root):
    unit = start(start_unit, unit_root, {
        "ss-port-config-S2": "f=3",
        "serser-dnp3-net-S2": "o=2;m=20002;c=127.0.0.1;f=20003;b=1;d=1",
    })
    wait_until(lambda: ":20002 " in unit.run(["ss", "-uan"]).stdout, what="the UDP gateway's socket")
    line = device(unit, "ttyS0")
    master = Socat(unit, "UDP:127.0.0.1:20002,bind=127.0.0.1:20003")
    stranger = Socat(unit, "UDP:127.0.0.1:20002,bind=127.0.0.9:20004")
    request, foreign, reply = dnp_frame(b"\xc1\x01"), dnp_frame(b"\xee"), dnp_frame(b"\xc1\x81\x00\x00")
    master.send(request)
    assert read_fd(line, len(request)) == request
    stranger.send(foreign)
    assert nothing_more(line)
    # Replies go to the last sender that counts: the master.
    os.write(line, reply)
    assert master.receive(len(reply)) == reply
    assert stranger.receive(1, timeout=0.3) == b""
    master.stop()
    stranger.stop()
    os.close(line)
