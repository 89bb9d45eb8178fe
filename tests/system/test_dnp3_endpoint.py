# The unit's own DNP3 outstation with a scripted master: `monitor` in its
# namespaces on a saved store in mode 1, frames made with crcmod's
# CRC-16/DNP through socat over TCP 20000; link status, a class 0 poll,
# noise on one session while another is served, a fifth master closed;
# tshark reads every frame the unit sent without a check-value complaint.

import struct
import subprocess

import crcmod.predefined

from harness import wait_until
from serial_peers import Capture, Socat, listening, start

DNP_CRC = crcmod.predefined.mkCrcFun("crc-16-dnp")
OUTSTATION = 10
MASTER = 1024


def checked(block):
    return block + struct.pack("<H", DNP_CRC(block))


def dnp_frame(user_data, control=0xC4, destination=OUTSTATION, source=MASTER):
    header = checked(struct.pack("<BBBBHH", 0x05, 0x64, len(user_data) + 5, control, destination, source))
    return header + b"".join(checked(user_data[i:i + 16]) for i in range(0, len(user_data), 16))


def request(fragment):
    """One request fragment in one unconfirmed frame (transport FIR|FIN)."""
    return dnp_frame(b"\xc0" + fragment)


def link_status():
    return dnp_frame(b"", control=0xC9)


def user_data(frame):
    """The frame's user data without its block checks."""
    length = frame[2] - 5
    body, out = frame[10:], b""
    while length > 0:
        n = min(16, length)
        out += body[:n]
        body, length = body[n + 2:], length - n
    return out


def read_frame(master):
    head = master.receive(10)
    assert len(head) == 10 and head[:2] == b"\x05\x64", head
    length = head[2] - 5
    rest = length + 2 * ((length + 15) // 16)
    return head + master.receive(rest)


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
    fifth = Socat(unit, "TCP:127.0.0.1:20000")
    assert fifth.closed()
    for m in masters:
        m.send(link_status())
        assert read_frame(m)[3] & 0x0F == 0x0B
    for m in masters:
        m.stop()
    dump.stop()
    decode = ["-d", "tcp.port==20000,dnp3"]
    sent = subprocess.run(["tshark", "-r", dump.path, *decode, "-Y", "dnp3 && tcp.srcport == 20000", "-T", "fields",
                           "-e", "frame.number"], capture_output=True, text=True, check=True, timeout=60).stdout
    assert len(sent.split()) >= 7, sent
    bad = subprocess.run(["tshark", "-r", dump.path, *decode, "-Y",
                          "tcp.srcport == 20000 && (dnp3.hdr.CRC.incorrect || dnp3.data_chunk.CRC.incorrect || "
                          "_ws.malformed || _ws.expert.severity >= warning)",
                          "-T", "fields", "-e", "frame.number"],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    assert bad.strip() == "", bad
