#!/usr/bin/python3
# The daemon's start to its console's login prompt, with every firewall list
# full (150 port forwards, custom filters, MAC filters and custom NAT
# entries, all in use) beside the start with the lists empty, in the unit's
# namespaces where the stand-ins run Debian's iptables. The LAN and the WAN
# are dummy devices made before the daemon starts, so its first rebuild
# sees both up. The first rebuild runs before the console, telnet and web.
#   environment: BENCH_FIREWALL_START_ROUNDS (default 5)

import os
import statistics
import sys
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

from harness import IS_ROOT, UnitProcess, UnitRoot  # noqa: E402
from network_unit import LAN_ADDRESS, MONITOR, WAN_ADDRESS, WAN_DEVICE, prepare  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_FIREWALL_START_ROUNDS", "5"))
ENTRIES = 150
PROMPT = "Press return to login."


def full_lists():
    s = {}
    for name in ("port-fwd-entries", "custom-filter-entries", "mac-filter-entries", "custom-nat-entries"):
        s[name] = str(ENTRIES)
    for i in range(ENTRIES):
        s[f"port-fwd-{i}"] = f"a=69;b=5;d=6;k={10000 + i};o=1;z=1;p=192.168.1.{10 + i % 200};q=22"
        s[f"custom-filter-{i}"] = f"a=13;b=5;d=6;e=203.0.113.{1 + i % 250};o=1;z=1;q=1;p=1"
        s[f"mac-filter-{i}"] = f"a=129;b=0;m=02:00:00:00:{i // 256:02x}:{i % 256:02x};o=1;z=1;p=1;q=0"
        s[f"custom-nat-{i}"] = (f"a=101;b=5;d=6;i={WAN_ADDRESS};k={20000 + i};o=1;z=1;q=1;x=0;p=50;"
                                f"r=192.168.1.20;t=80;d=1")
    return s


def start(settings):
    """Seconds from the start to the prompt, and the rules the first
    rebuild loaded."""
    root = UnitRoot()
    prepare(root, settings)
    links = "; ".join(f"ip link add {d} type dummy && ip addr add {a}/24 dev {d} && ip link set {d} up"
                      for d, a in (("eth0", LAN_ADDRESS), (WAN_DEVICE, WAN_ADDRESS)))
    began = time.monotonic()
    unit = UnitProcess(root, ["/bin/sh", "-c", f"{links}; exec {MONITOR}"])
    try:
        unit.console.expect_exact(PROMPT, timeout=120)
        took = time.monotonic() - began
        kept = [r[1] for r in root.records("iptables-restore-file")][:3]
        rules = sum(1 for k in kept for line in open(root(k)).read().splitlines() if line.startswith("-A "))
        return took, rules
    finally:
        unit.stop()
        root.remove()


def main():
    if not IS_ROOT:
        print("firewall start bench: needs root (the unit's devices in its namespace)")
        return
    cases = {"empty lists": {}, "full lists": full_lists()}
    times = {name: [] for name in cases}
    rules = {}
    # Interleaved, so that a change in the machine's load falls on both.
    for _ in range(ROUNDS):
        for name, settings in cases.items():
            took, rules[name] = start(settings)
            times[name].append(took)
    print(f"start to the login prompt, medians of {ROUNDS} rounds, Debian's iptables in the unit's namespace")
    for name in cases:
        print(f"  {name:12} {statistics.median(times[name]):7.3f} s  "
              f"(first rebuild loaded {rules[name]} rules with the layout)")
    added = statistics.median(times["full lists"]) - statistics.median(times["empty lists"])
    print(f"goal: full lists within 1 s of empty ones: {added:+.3f} s ({'met' if added <= 1.0 else 'NOT met'})")


if __name__ == "__main__":
    main()
