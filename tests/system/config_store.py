# The configuration store's files as the system tests read and make them:
# 236-byte records (key, CRC-16 checksum, value), plain or behind the
# compressed header (magic, Adler-32, zlib stream). Decoding uses Python's own
# zlib, not the daemon's code.

import os
import re
import zlib

RECORD = 236
KEY_FIELD = 33
VALUE_FIELD = 197
MAGIC = bytes([0xDC, 0xBA, 0x22, 0x88])
CONTROL_KEY = "config-control"


def crc16(data):
    """CRC-16/MCRF4XX: reflected 0x1021 (0x8408), initial 0xFFFF, no final
    exclusive-or."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def record(key, value):
    k, v = key.encode(), value.encode()
    assert len(k) < KEY_FIELD and len(v) < VALUE_FIELD
    checksum = b"%04x" % crc16(k + v)
    return k.ljust(KEY_FIELD, b"\0") + b" " + checksum + b" " + v.ljust(VALUE_FIELD, b"\0")


def parse_records(data):
    """(key, value) of every record of an uncompressed sequence, checking each
    record's checksum."""
    assert len(data) % RECORD == 0, len(data)
    out = []
    for i in range(0, len(data), RECORD):
        r = data[i:i + RECORD]
        key = r[:KEY_FIELD].split(b"\0", 1)[0]
        value = r[39:].split(b"\0", 1)[0]
        assert int(r[34:38], 16) == crc16(key + value), f"bad checksum in record of {key!r}"
        out.append((key.decode(), value.decode()))
    return out


def decode(data):
    """The records of a store file of either format; the compressed one is
    checked against its header's Adler-32."""
    if data[:4] == MAGIC:
        records = zlib.decompress(data[8:])
        assert int.from_bytes(data[4:8], "big") == zlib.adler32(records), "header checksum"
        return parse_records(records)
    return parse_records(data)


def encode(values, version):
    """A compressed store file: the control record with the version, then the
    elements in key order."""
    seq = record(CONTROL_KEY, f"ver={version}") + b"".join(record(k, values[k]) for k in sorted(values))
    return MAGIC + zlib.adler32(seq).to_bytes(4, "big") + zlib.compress(seq)


def version_of(records):
    return int(dict(records)[CONTROL_KEY].split("=", 1)[1])


def copies(root, base="/etc/config/qnv"):
    """The store's copies under a unit root: {copy number: host path}."""
    directory = root(os.path.dirname(base))
    stem = os.path.basename(base)
    out = {}
    for name in os.listdir(directory) if os.path.isdir(directory) else []:
        m = re.fullmatch(re.escape(stem) + r"\.(\d+)", name)
        if m:
            out[int(m.group(1))] = os.path.join(directory, name)
    return out


def newest(root, base="/etc/config/qnv"):
    """(copy number, records) of the copy with the highest version, or None."""
    best = None
    for n, path in copies(root, base).items():
        with open(path, "rb") as f:
            try:
                recs = decode(f.read())
            except (AssertionError, zlib.error):
                continue
        if best is None or version_of(recs) > version_of(best[1]):
            best = (n, recs)
    return best
