#!/usr/bin/python3
# Ping round-trip and TCP throughput through the unit's GRE tunnel (the
# daemon in its namespaces, its ip stand-in serving gre1 with the user-space
# encapsulator) beside the same tunnel set up by hand between two namespaces
# with the same encapsulator, as a ratio. The far end is a peer namespace in
# both cases; the TCP sender runs on the near end.
#   environment: BENCH_GRE_MEGABYTES (default 20), BENCH_GRE_PINGS (default 50)

import os
import re
import subprocess
import sys
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

import config_store  # noqa: E402
from harness import IS_ROOT, UnitProcess, UnitRoot, build_path, wait_until  # noqa: E402
from peer import IP, Peer  # noqa: E402

MONITOR = build_path("monitor", "monitor")
ENCAP = os.path.join(SOURCE, "sim", "bin", "gre-encap")
MEGABYTES = int(os.environ.get("BENCH_GRE_MEGABYTES", "20"))
PINGS = int(os.environ.get("BENCH_GRE_PINGS", "50"))
PORT = 5001
SINK = ("import socket\ns = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        f"s.bind(('0.0.0.0', {PORT})); s.listen(1)\n"
        "while True:\n  c, _ = s.accept()\n  while c.recv(65536): pass\n  c.close()\n")
SENDER = ("import socket, sys, time\nc = socket.create_connection((sys.argv[1], %d))\nb = bytes(65536)\n"
          "t = time.monotonic()\nfor _ in range(int(sys.argv[2]) * 16): c.sendall(b)\nc.shutdown(socket.SHUT_WR)\n"
          "c.recv(1)\nprint(time.monotonic() - t)\n" % PORT)


def measure(near_run, far, far_inner):
    """The mean round-trip (ms) and the throughput (MB/s) from near to far."""
    log = open(os.devnull, "w")
    far.spawn(["/usr/bin/python3", "-c", SINK], log)
    time.sleep(0.5)
    ping = near_run(["ping", "-q", "-c", str(PINGS), "-i", "0.02", far_inner])
    m = re.search(r"= [\d.]+/([\d.]+)/", ping.stdout)
    rtt = float(m.group(1)) if m else float("nan")
    sent = near_run(["/usr/bin/python3", "-c", SENDER, far_inner, str(MEGABYTES)])
    took = float(sent.stdout.strip() or "nan")
    return rtt, MEGABYTES / took


def by_hand():
    a, b = Peer(), Peer()
    try:
        a.run([IP, "link", "add", "a0", "type", "veth", "peer", "name", "b0", "netns", str(b.pid)], check=True)
        for p, dev, outer in ((a, "a0", "10.5.0.1"), (b, "b0", "10.5.0.2")):
            p.run([IP, "addr", "add", outer + "/24", "dev", dev], check=True)
            p.run([IP, "link", "set", dev, "up"], check=True)
        log = open(os.devnull, "w")
        for p, local, remote, inner, other in ((a, "10.5.0.1", "10.5.0.2", "172.20.0.1", "172.20.0.2"),
                                               (b, "10.5.0.2", "10.5.0.1", "172.20.0.2", "172.20.0.1")):
            p.spawn([ENCAP, "gre1", remote, local, "64"], log)
            wait_until(lambda: p.run([IP, "link", "show", "gre1"]).returncode == 0, what="the tunnel device")
            p.run([IP, "addr", "add", inner, "peer", other, "dev", "gre1"], check=True)
            p.run([IP, "link", "set", "gre1", "up"], check=True)
        return measure(a.run, b, "172.20.0.2")
    finally:
        a.stop()
        b.stop()


def the_unit():
    root = UnitRoot()
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({
            "pkt-filter-cls-4": "z=1;i=1",
            "gre-count": "1",
            "gre-tunn-0": "d=0;e=1;l=bench;i=0;r=10.6.0.1;a=10.6.0.2;t=172.21.0.1;n=32;p=172.21.0.2;x=64;k=0;m=0",
        }, 1))
    peer = Peer()
    unit = UnitProcess(root, [MONITOR], console=False)
    try:
        wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :23"]).stdout.strip(), what="the unit", timeout=60)
        peer.run([IP, "link", "add", "p0", "type", "veth", "peer", "name", "eth0", "netns", str(unit.init_pid)],
                 check=True)
        peer.run([IP, "addr", "add", "10.6.0.1/24", "dev", "p0"], check=True)
        peer.run([IP, "link", "set", "p0", "up"], check=True)
        unit.run([IP, "link", "set", "eth0", "up"], check=True)
        unit.run([IP, "addr", "add", "10.6.0.2/24", "dev", "eth0"], check=True)
        peer.spawn([ENCAP, "gre1", "10.6.0.2", "10.6.0.1", "64"], open(os.devnull, "w"))
        wait_until(lambda: peer.run([IP, "link", "show", "gre1"]).returncode == 0, what="the peer's tunnel")
        peer.run([IP, "addr", "add", "172.21.0.2", "peer", "172.21.0.1", "dev", "gre1"], check=True)
        peer.run([IP, "link", "set", "gre1", "up"], check=True)
        wait_until(lambda: "172.21.0.1 peer" in unit.run([IP, "addr", "show", "gre1"]).stdout,
                   what="the unit's tunnel", timeout=60)
        return measure(unit.run, peer, "172.21.0.2")
    finally:
        unit.stop()
        peer.stop()
        root.remove()


def main():
    if not IS_ROOT:
        print("gre bench: needs root (veth ends in the namespaces)")
        return
    hand_rtt, hand_rate = by_hand()
    unit_rtt, unit_rate = the_unit()
    print(f"GRE tunnel, {PINGS} pings and {MEGABYTES} MB of TCP, user-space encapsulator at both ends")
    print(f"  by hand   round trip {hand_rtt:7.3f} ms  throughput {hand_rate:7.1f} MB/s")
    print(f"  the unit  round trip {unit_rtt:7.3f} ms  throughput {unit_rate:7.1f} MB/s")
    print(f"  ratio unit/by hand: round trip {unit_rtt / hand_rtt:5.2f}, throughput {unit_rate / hand_rate:5.2f}")


if __name__ == "__main__":
    main()
