# Masters' sessions with the DNP3 outstation (zlb/dnp3), as captured by the
# session writer, read by tshark: every frame decodes as DNP3 with good CRCs
# and no complaint, and the application layer says what each session did.

import subprocess

import pytest

from harness import build_path

WRITER = build_path("zlb", "dnp3", "dnp3-session-writer")
DECODE = ["-d", "tcp.port==20000,dnp3"]
SESSIONS = ["class0", "events", "unsolicited", "select-operate", "freeze", "class-assignment"]
COMPLAINTS = ("_ws.malformed || _ws.expert.severity >= warning || dnp3.hdr.CRC.incorrect"
              " || dnp3.data_chunk.CRC.incorrect")


def tshark(path, display, fields):
    argv = ["tshark", "-r", path, *DECODE, "-Y", display, "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    out = tmp_path_factory.mktemp("dnp3-sessions")
    subprocess.run([WRITER, str(out)], check=True, timeout=60)
    return {name: str(out / (name + ".pcap")) for name in SESSIONS}


@pytest.mark.parametrize("session", SESSIONS)
def test_every_frame_decodes_as_dnp3_with_good_crcs_and_no_complaint(captures, session):
    pcap = captures[session]
    rows = tshark(pcap, "dnp3", ["frame.number", "dnp.hdr.CRC.status", "dnp.data_chunk.CRC.status"])
    assert rows, session
    for number, header, chunks in rows:
        assert set(header.split(",")) == {"1"}, (number, header)
        assert chunks == "" or set(chunks.split(",")) == {"1"}, (number, chunks)
    assert not tshark(pcap, COMPLAINTS, ["frame.number"])


# (session, [(function, sequence, CON, UNS, object types)] in order)
CONVERSATIONS = [
    # Class 0: every kind in order, then the freezable counter's frozen group.
    ("class0", [("1", "0", "0", "0", "0x3c01"),
                ("129", "0", "0", "0", "0x0102,0x1e01,0x0a02,0x2801,0x1401,0x1501")]),
    # Class 1-3 events in the points' event variations, CON set, confirmed.
    ("events", [("1", "0", "0", "0", "0x3c01"),
                ("129", "0", "0", "0", "0x0102,0x1e01,0x0a02,0x2801,0x1401,0x1501"),
                ("1", "1", "0", "0", "0x3c02,0x3c03,0x3c04"),
                ("129", "1", "1", "0", "0x0202,0x2003,0x1605"),
                ("0", "1", "0", "0", "")]),
    # Three sends of one unsolicited response, one sequence, then its confirm.
    ("unsolicited", [("20", "0", "0", "0", "0x3c02"), ("129", "0", "0", "0", "")]
     + [("130", "1", "1", "1", "0x0202")] * 3 + [("0", "1", "0", "1", "")]),
    # The control blocks echoed to the select and to the operate.
    ("select-operate", [("3", "0", "0", "0", "0x0c01"), ("129", "0", "0", "0", "0x0c01"),
                        ("4", "1", "0", "0", "0x0c01"), ("129", "1", "0", "0", "0x0c01")]),
    ("freeze", [("7", "0", "0", "0", "0x1400"), ("129", "0", "0", "0", ""),
                ("1", "1", "0", "0", "0x1505,0x1401"), ("129", "1", "0", "0", "0x1505,0x1401")]),
    # Binary inputs moved to class 3: their event answers the class 3 read.
    ("class-assignment", [("22", "0", "0", "0", ""), ("129", "0", "0", "0", ""),
                          ("1", "1", "0", "0", "0x3c04"), ("129", "1", "1", "0", "0x0202"),
                          ("0", "1", "0", "0", "")]),
]


@pytest.mark.parametrize("session,expected", CONVERSATIONS, ids=[c[0] for c in CONVERSATIONS])
def test_the_application_layer_of_each_session(captures, session, expected):
    rows = tshark(captures[session], "dnp3.al.func",
                  ["dnp3.al.func", "dnp3.al.seq", "dnp3.al.con", "dnp3.al.uns", "dnp3.al.obj"])
    assert [tuple(r) for r in rows] == expected


def test_the_frozen_counter_carries_the_time_of_its_freeze(captures):
    # Frozen value 100000 stamped at the freeze (the unit's clock: 1800000000),
    # then the running counters.
    rows = tshark(captures["freeze"], "dnp3.al.func == 129 && dnp3.al.obj",
                  ["dnp3.al.cnt", "dnp3.al.timestamp"])
    assert len(rows) == 1, rows
    counts, stamp = rows[0]
    assert counts == "100000,42,100500"
    assert stamp.startswith("Jan 15, 2027 08:00:00"), stamp


def test_the_control_block_is_echoed_as_the_master_sent_it(captures):
    rows = tshark(captures["select-operate"], "dnp3.al.obj", ["dnp3.al.index", "dnp3.al.ctrlstatus"])
    assert [r[0] for r in rows] == ["1"] * 4, rows
    assert len({r[1] for r in rows}) == 1, rows
