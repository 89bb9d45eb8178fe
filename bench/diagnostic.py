#!/usr/bin/python3
# Diagnostic bridge benchmark: 1 MB from a TCP tool through the unit's bridge
# (port 1500) to the radio module model's diagnostic port, which echoes it,
# and back; beside the same through `socat TCP-LISTEN ... FILE:<the port>`.
# The time of each round trip and their ratio, median of the rounds.
#   environment: BENCH_DIAG_BYTES (default 1048576), BENCH_DIAG_ROUNDS (default 3)

import os
import subprocess
import sys
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

import config_store  # noqa: E402
from harness import UnitProcess, UnitRoot, wait_until  # noqa: E402

MONITOR = os.path.join(BUILD, "monitor", "monitor")
FACTORY_DATA = os.path.join(BUILD, "sim", "zt-factory-data")
BYTES = int(os.environ.get("BENCH_DIAG_BYTES", str(1 << 20)))
ROUNDS = int(os.environ.get("BENCH_DIAG_ROUNDS", "3"))
SOCAT_PORT = 1501

# The tool: writes the bytes while reading the echo; prints the seconds.
TOOL = r"""
import socket, sys, time, selectors
host, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
WINDOW = 16384
data = bytes(i % 251 for i in range(size))
s = socket.create_connection((host, port))
s.setblocking(False)
sel = selectors.DefaultSelector()
sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
sent, got = 0, bytearray()
start = time.monotonic()
while len(got) < size:
    if time.monotonic() - start > 120:
        sys.exit("timed out after %d of %d bytes" % (len(got), size))
    for key, events in sel.select(1):
        if events & selectors.EVENT_READ:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("closed after %d bytes" % len(got))
            got += chunk
        # At most a window in flight, as a diagnostic tool's requests are:
        # the echo must not be left waiting behind a full line.
        if events & selectors.EVENT_WRITE and sent < size and sent - len(got) < WINDOW:
            sent += s.send(data[sent:sent + 4096])
    want = selectors.EVENT_READ | (selectors.EVENT_WRITE if sent < size and sent - len(got) < WINDOW else 0)
    sel.modify(s, want)
elapsed = time.monotonic() - start
if bytes(got) != data:
    sys.exit("the echo differs")
print(elapsed)
"""


def listener(unit, port):
    out = unit.run(["ss", "-Hltn", f"sport = :{port}"]).stdout.split()
    return out[3] if len(out) > 3 else None


def round_trip(unit, address):
    host, port = address.rsplit(":", 1)
    r = unit.run(["/usr/bin/python3", "-c", TOOL, host, port, str(BYTES)], timeout=180)
    if r.returncode != 0:
        raise RuntimeError(f"tool failed: {r.stderr.strip()}")
    return float(r.stdout)


def main():
    root = UnitRoot()
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "5"],
                   env=root.environment(), check=True)
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"wls-3g-params": "o=0;z=1"}, 1))
    unit = UnitProcess(root, [MONITOR], console=False)
    socat = None
    try:
        bridge = wait_until(lambda: listener(unit, 1500), timeout=180, what="the bridge listening")
        device = os.path.realpath(root("/dev/ttyUSB3"))
        bridge_times, socat_times = [], []
        for _ in range(ROUNDS):
            bridge_times.append(round_trip(unit, bridge))
            # The bridge lets the port go within a second of the tool leaving;
            # until then it would read socat's share too.
            time.sleep(3)
            socat = unit.spawn(["socat", f"TCP-LISTEN:{SOCAT_PORT},bind=127.0.0.1,reuseaddr",
                                f"FILE:{device},raw,echo=0"])
            wait_until(lambda: listener(unit, SOCAT_PORT), what="socat listening")
            socat_times.append(round_trip(unit, f"127.0.0.1:{SOCAT_PORT}"))
            socat.stop()
            socat = None
        b = sorted(bridge_times)[len(bridge_times) // 2]
        s = sorted(socat_times)[len(socat_times) // 2]
        mb = BYTES / 1e6
        print(f"diagnostic bridge bench: {BYTES} bytes echoed by the module model, {ROUNDS} rounds")
        print(f"bridge  {b:8.3f} s  {mb / b:8.2f} MB/s")
        print(f"socat   {s:8.3f} s  {mb / s:8.2f} MB/s")
        print(f"ratio bridge/socat time {b / s:.2f}")
    finally:
        if socat is not None:
            socat.stop()
        unit.stop()
        root.remove()


if __name__ == "__main__":
    main()
