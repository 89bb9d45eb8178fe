#!/usr/bin/python3
"""The SMS codec beside Debian's python3-gammu: 100 000 received PDUs decoded
(ParsePdu against gammu.DecodePDU) and as many SUBMITs built (BuildSMSPdu
against gammu.EncodePDU), with the ratio of their times."""

import binascii
import subprocess
import sys
import time

import gammu

CODEC = "@CMAKE_BINARY_DIR@/bench/bench-sms-codec"
N = int(sys.argv[1]) if len(sys.argv) > 1 else 100000


def ours():
    out = subprocess.run([CODEC, str(N)], check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines()) if k in ("parse", "build")}


def theirs():
    texts = ["Query status %d of the unit's SMS bench" % i for i in range(100)]
    template = {"Number": "+61400000001", "SMSC": {"Location": 0, "Number": "", "Format": "Text", "Validity": "NA",
                "Class": -1, "DefaultNumber": "", "Name": ""}, "Type": "Submit", "Class": -1,
                "Coding": "Default_No_Compression", "Folder": 0, "Location": 0, "InboxFolder": 0, "State": "UnSent",
                "Memory": "SM", "Name": "", "ReplyViaSameSMSC": 0, "RejectDuplicates": 0, "DeliveryReport": "default"}
    messages = [dict(template, Text=t) for t in texts]
    start = time.perf_counter()
    for i in range(N):
        gammu.EncodePDU(messages[i % 100])
    build = time.perf_counter() - start
    deliver = "00040B911614325476F8000012303001020380"
    pdus = []
    for t in texts:
        acc = bits = 0
        data = b""
        for c in t:
            acc |= ord(c) << bits
            bits += 7
            while bits >= 8:
                data += bytes([acc & 0xFF])
                acc >>= 8
                bits -= 8
        if bits:
            data += bytes([acc & 0xFF])
        pdus.append(binascii.unhexlify(deliver + "%02X" % len(t) + data.hex()))
    start = time.perf_counter()
    for i in range(N):
        gammu.DecodePDU(pdus[i % 100])
    return {"parse": time.perf_counter() - start, "build": build}


def main():
    a, b = ours(), theirs()
    for k in ("parse", "build"):
        print("%-6s %d PDUs: ours %.3f s, gammu %.3f s, ratio %.2f" % (k, N, a[k], b[k], b[k] / a[k] if a[k] else 0))


if __name__ == "__main__":
    main()
