# Answers larger than one fragment, from the stack's test outstation
# (dnp3-test-outstation: 2000 analog and 2000 binary inputs on TCP 20000 in
# namespaces of its own) to a scripted master over socat that confirms each
# fragment that asks for it: a class 0 read and a read of 2000 floats come
# whole, in several fragments (FIR on the first, FIN on the last, confirm
# asked on each but the last, sequence numbers counting up), and tshark's
# DNP3 dissector reassembles every fragment from its segments and finds
# every point's value, without a complaint.

import struct

from dnp3_master import assert_clean, confirm, read_fragment, request, tshark
from harness import build_path, wait_until
from serial_peers import Capture, Socat, listening

PROGRAM = build_path("tests", "system", "dnp3-test-outstation")
POINTS = 2000
FIR, FIN, CON = 0x80, 0x40, 0x20


def analog(i):
    return 7 * i - 1000


def answer(master, fragment):
    """Sends the request; confirms each fragment that asks, until the one
    with FIN. Returns the fragments and their segment counts."""
    master.send(request(fragment))
    out = []
    while True:
        got, segments = read_fragment(master)
        assert got[1] == 0x81, got[:4].hex()  # RESPONSE
        out.append((got, segments))
        if got[0] & FIN:
            return out
        assert got[0] & CON, got[:4].hex()
        master.send(confirm(got[0] & 0x0F))


def objects(fragments):
    """(group, variation, index, object bytes) of every object, read from
    range headers (qualifiers 0x00 and 0x01)."""
    sizes = {(30, 1): 5, (30, 5): 5, (1, 2): 1}
    out = []
    for fragment, _ in fragments:
        rest = fragment[4:]
        while rest:
            group, variation, qualifier = rest[0], rest[1], rest[2]
            if qualifier == 0x00:
                start, stop = rest[3], rest[4]
                rest = rest[5:]
            else:
                assert qualifier == 0x01, hex(qualifier)
                start, stop = struct.unpack("<HH", rest[3:7])
                rest = rest[7:]
            size = sizes[(group, variation)]
            for i in range(start, stop + 1):
                out.append((group, variation, i, rest[:size]))
                rest = rest[size:]
    return out


def assert_in_order(fragments, first_sequence):
    """FIR only on the first, FIN only on the last, CON on all but the last
    (no events here), sequence numbers one apart; each fragment within 2048
    bytes and carried in several segments."""
    assert len(fragments) > 1
    for k, (fragment, segments) in enumerate(fragments):
        control = fragment[0]
        assert bool(control & FIR) == (k == 0), (k, hex(control))
        assert bool(control & FIN) == (k == len(fragments) - 1), (k, hex(control))
        assert bool(control & CON) == (k < len(fragments) - 1), (k, hex(control))
        assert control & 0x0F == (first_sequence + k) & 0x0F, (k, hex(control))
        assert len(fragment) <= 2048
        if k < len(fragments) - 1:
            assert segments >= 8, (k, segments)


def test_reads_of_2000_points_come_whole_in_fragments_that_tshark_reassembles(start_unit, unit_root):
    unit = start_unit([PROGRAM, "--points", str(POINTS), "--port", "20000"], console=False)
    wait_until(lambda: ":20000 " in listening(unit), what="the test outstation's listener")
    dump = Capture(unit, unit_root, "dnp3-fragments", (20000,))
    master = Socat(unit, "TCP:127.0.0.1:20000")

    # Class 0: every binary input (flags with the state), then every analog
    # input (flags, 32 bits).
    class0 = answer(master, b"\xce\x01\x3c\x01\x06")
    assert_in_order(class0, 14)
    got = objects(class0)
    assert len(got) == 2 * POINTS
    assert [(g, v, i) for g, v, i, _ in got] == \
        [(1, 2, i) for i in range(POINTS)] + [(30, 1, i) for i in range(POINTS)]
    for group, _, i, data in got:
        if group == 30:
            assert data == b"\x01" + struct.pack("<i", analog(i)), (i, data.hex())
        else:
            assert data == (b"\x81" if i % 3 == 0 else b"\x01"), (i, data.hex())

    # 2000 single-precision floats: group 30 variation 5, start 0, stop 1999.
    floats = answer(master, b"\xc3\x01\x1e\x05\x01" + struct.pack("<HH", 0, POINTS - 1))
    assert_in_order(floats, 3)
    got = objects(floats)
    assert [i for _, _, i, _ in got] == list(range(POINTS))
    for _, _, i, data in got:
        assert data == b"\x01" + struct.pack("<f", analog(i)), (i, data.hex())
    master.stop()
    dump.stop()

    assert_clean(dump, 2 * 8)
    # Each response fragment reassembled from its segments, in the order
    # the master saw them.
    rows = tshark(dump.path, "tcp.srcport == 20000 && dnp3.al.func == 129",
                  ["dnp3.al.fir", "dnp3.al.fin", "dnp3.al.con", "dnp3.al.seq", "dnp3.al.fragment.count"])
    expected = [(f[0] & FIR, f[0] & FIN, f[0] & CON, f[0] & 0x0F, n) for f, n in class0 + floats]
    assert [(r[0] == "1", r[1] == "1", r[2] == "1", int(r[3]), int(r[4] or "1")) for r in rows] == \
        [(bool(a), bool(b), bool(c), d, n) for a, b, c, d, n in expected], rows
    # tshark's own reading of the points: every index, every float.
    values = tshark(dump.path, "tcp.srcport == 20000 && dnp3.al.obj == 0x1e05", ["dnp3.al.ana.float"])
    seen = [float(v) for row in values for v in row[0].split(",") if v]
    assert seen == [float(analog(i)) for i in range(POINTS)]
    ints = tshark(dump.path, "tcp.srcport == 20000 && dnp3.al.obj == 0x1e01", ["dnp3.al.ana.int"])
    assert [int(v) for row in ints for v in row[0].split(",") if v] == [analog(i) for i in range(POINTS)]
