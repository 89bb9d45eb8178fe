# DNP3 frames and transport segments made by the stack (zlb/dnp3), read by
# peers nobody here wrote: tshark decodes the writer's capture of one
# conversation over TCP port 20000 as DNP3 with good CRCs and reassembles
# the responses cut over several frames, and crcmod's CRC-16/DNP checks
# every header and block of every frame on the wire.

import subprocess

import crcmod.predefined

from harness import build_path

WRITER = build_path("zlb", "dnp3", "dnp3-pcap-writer")
DNP_CRC = crcmod.predefined.mkCrcFun("crc-16-dnp")
DECODE = ["-d", "tcp.port==20000,dnp3"]


def tshark(path, display, fields):
    argv = ["tshark", "-r", path, *DECODE, "-Y", display, "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def capture(tmp_path):
    path = str(tmp_path / "dnp3.pcap")
    subprocess.run([WRITER, path], check=True, timeout=60)
    return path


def frames_of(payload):
    """Splits a TCP payload into whole DNP3 frames; fails on anything left."""
    frames = []
    while payload:
        assert payload[:2] == b"\x05\x64", payload.hex()
        n = payload[2] - 5
        size = 10 + n + 2 * ((n + 15) // 16)
        frames.append(payload[:size])
        assert len(frames[-1]) == size, payload.hex()
        payload = payload[size:]
    return frames


def crc_ok(block):
    return int.from_bytes(block[-2:], "little") == DNP_CRC(block[:-2])


def test_tshark_reads_every_frame_as_dnp3_with_good_crcs_and_no_complaint(tmp_path):
    pcap = capture(tmp_path)
    rows = tshark(pcap, "dnp3", ["frame.number", "dnp.hdr.CRC.status", "dnp.data_chunk.CRC.status", "dnp3.len"])
    # Master requests and outstation answers: 15 TCP segments carry DNP3.
    assert len(rows) == 15, rows
    for number, header, chunks, lengths in rows:
        assert set(header.split(",")) == {"1"}, (number, header)
        assert chunks == "" or set(chunks.split(",")) == {"1"}, (number, chunks)
        assert all(5 <= int(n) <= 255 for n in lengths.split(",")), (number, lengths)
    assert not tshark(pcap, "_ws.malformed || _ws.expert.severity >= warning || dnp3.hdr.CRC.incorrect"
                            " || dnp3.data_chunk.CRC.incorrect", ["frame.number"])


def test_crcmod_checks_every_header_and_block_on_the_wire(tmp_path):
    pcap = capture(tmp_path)
    payloads = [bytes.fromhex(r[0]) for r in tshark(pcap, "tcp.len > 0", ["tcp.payload"])]
    frames = [f for p in payloads for f in frames_of(p)]
    # Six link frames, the 611-byte response twice in three frames with the
    # ACK before the second, the five-point response, the unsolicited
    # response and the two read requests and the confirm.
    assert len(frames) == 18
    for f in frames:
        assert crc_ok(f[:10]), f.hex()
        for at in range(10, len(f), 18):
            assert crc_ok(f[at:at + 18]), f.hex()
    assert max(len(f) for f in frames) == 10 + 234 + 2 * 15


def test_link_answers_and_responses_split_over_three_frames_are_reassembled(tmp_path):
    pcap = capture(tmp_path)
    # The outstation's link answers: ACK to the reset and to each confirmed
    # frame, LINK STATUS to the request.
    # The last ACK shares its TCP segment with a response's three frames.
    answers = tshark(pcap, "dnp3.ctl.prm == 0", ["dnp3.ctl.secfunc", "dnp3.ctl.prm", "dnp3.src", "dnp3.dst"])
    assert answers == [["0", "0", "1", "1024"], ["11", "0", "1", "1024"], ["0", "0", "1", "1024"],
                       ["0", "0,1,1,1", "1,1,1,1", "1024,1024,1024,1024"]], answers
    # Both class 0 responses (611 bytes) come in three segments, FIR and
    # sequence 0 first, and are decoded whole: 600 binary inputs.
    whole = tshark(pcap, "dnp3.al.fragment.count == 3",
                   ["dnp3.al.func", "dnp3.al.range.stop", "dnp3.al.fragment.reassembled.length", "dnp3.al.iin.rst"])
    assert whole == [["129", "599", "611", "1"]] * 2, whole
    firsts = tshark(pcap, "dnp3.tr.fir == 1 && dnp3.src == 1 && dnp3.tr.fin == 0", ["dnp3.tr.seq"])
    assert firsts == [["0"], ["0,1,2"]], firsts
    # The one-frame response, the unsolicited response and its confirm.
    assert tshark(pcap, "dnp3.al.func == 129 && dnp3.al.fragment.count == 1", ["dnp3.al.range.stop"]) == [["4"]]
    assert tshark(pcap, "dnp3.al.func == 130", ["dnp3.al.con", "dnp3.al.uns"]) == [["1", "1"]]
    assert tshark(pcap, "dnp3.al.func == 0", ["dnp3.al.uns"]) == [["1"]]
