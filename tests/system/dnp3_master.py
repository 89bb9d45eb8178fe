# A scripted DNP3 master's frames: link frames made with crcmod's
# CRC-16/DNP, requests in one unconfirmed frame, and the outstation's frames
# and application fragments read back from a socat peer.

import struct
import subprocess

import crcmod.predefined

DNP_CRC = crcmod.predefined.mkCrcFun("crc-16-dnp")
OUTSTATION = 10
MASTER = 1024


def checked(block):
    return block + struct.pack("<H", DNP_CRC(block))


def dnp_frame(user_data, control=0xC4, destination=OUTSTATION, source=MASTER):
    header = checked(struct.pack("<BBBBHH", 0x05, 0x64, len(user_data) + 5, control, destination, source))
    return header + b"".join(checked(user_data[i:i + 16]) for i in range(0, len(user_data), 16))


def request(fragment, source=MASTER):
    """One request fragment in one unconfirmed frame (transport FIR|FIN)."""
    return dnp_frame(b"\xc0" + fragment, source=source)


def confirm(sequence, unsolicited=False, source=MASTER):
    """The application confirm of the response with that sequence number."""
    return request(bytes([(0xD0 if unsolicited else 0xC0) | (sequence & 0x0F), 0x00]), source=source)


def link_status(source=MASTER):
    return dnp_frame(b"", control=0xC9, source=source)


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


def response(master):
    """The application bytes of a one-frame response: control, function,
    two IIN bytes, the objects."""
    return user_data(read_frame(master))[1:]


def read_fragment(master):
    """One application fragment, joined from its transport segments (FIR
    to FIN, sequence numbers one apart); returns it and its segment count."""
    fragment, segments, expected = b"", 0, None
    while True:
        data = user_data(read_frame(master))
        if not data:
            continue
        header, payload = data[0], data[1:]
        sequence = header & 0x3F
        if header & 0x40:
            fragment, segments = b"", 0
        else:
            assert expected is not None and sequence == expected, (hex(header), expected)
        fragment += payload
        segments += 1
        expected = (sequence + 1) & 0x3F
        if header & 0x80:
            return fragment, segments


def tshark(path, display, fields, port=20000):
    """The rows of tshark's fields for the packets shown, DNP3 on the port."""
    argv = ["tshark", "-r", path, "-d", f"tcp.port=={port},dnp3", "-Y", display, "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=120).stdout
    return [line.split("\t") for line in out.splitlines()]


def assert_clean(dump, at_least, port=20000):
    """tshark decodes at least that many DNP3 frames from the outstation,
    none with a check-value, malformed or warning complaint."""
    assert getattr(dump, "dropped", 0) == 0, f"the capture lost {dump.dropped} packets"
    sent = tshark(dump.path, f"dnp3 && tcp.srcport == {port}", ["frame.number"], port)
    assert len(sent) >= at_least, sent
    bad = tshark(dump.path, f"tcp.srcport == {port} && (dnp3.hdr.CRC.incorrect || dnp3.data_chunk.CRC.incorrect || "
                 "_ws.malformed || _ws.expert.severity >= warning)", ["frame.number", "_ws.expert.message"], port)
    assert bad == [], bad
