#!/usr/bin/python3
# Serial benchmark: the unit's raw TCP server (port S1, no framing) beside
# Debian's ser2net, each on a pseudo-terminal pair of its own in the unit's
# namespaces, and a bare pair as the baseline. The feeder sends timestamped
# records through each, both directions, paced at 921600 bit/s, then flat
# out; then traffic runs on through the unit's port for the soak time while
# monitor's resident memory is sampled. The port runs at 460800 bit/s (the
# speed table's top; a pseudo-terminal moves bytes at any speed), ser2net at
# 921600.
# Every process on the measured paths (the feeder, the pairs' relays,
# monitor, ser2net) runs at the same raised priority, as on a unit that runs
# nothing else, so that the load of a shared machine weighs less on the tails.
#   environment: BENCH_SERIAL_SECONDS (each measurement, default 5),
#   BENCH_SERIAL_ROUNDS (default 3), BENCH_SERIAL_SOAK_MINUTES (default 10),
#   BENCH_SERIAL_NICE (the paths' nice value, default -10; needs root),
#   BENCH_SERIAL_MONITOR (another build's monitor, to compare two builds),
#   BENCH_SERIAL_TRACE (0 leaves out the residence table below)
# Then, where perf is installed (Debian's linux-perf), one more paced run per
# path and direction with `perf trace` on the relay process: how long each
# read of data stays inside monitor or ser2net before the write that passes
# it on. That separates the relay's own delay from the tail the pty pairs and
# the scheduler add on the way, which is most of the end-to-end p99.

import json
import os
import re
import shutil
import tempfile
import signal
import subprocess
import sys
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

import config_store  # noqa: E402
from harness import PtyPair, UnitProcess, UnitRoot, wait_until  # noqa: E402

MONITOR = os.environ.get("BENCH_SERIAL_MONITOR") or os.path.join(BUILD, "monitor", "monitor")
FEEDER = os.path.join(SOURCE, "bench", "serial-feeder.py")
SECONDS = float(os.environ.get("BENCH_SERIAL_SECONDS", "5"))
ROUNDS = int(os.environ.get("BENCH_SERIAL_ROUNDS", "3"))
SOAK_MINUTES = float(os.environ.get("BENCH_SERIAL_SOAK_MINUTES", "10"))
LINE_BITS = 921600
NICE = int(os.environ.get("BENCH_SERIAL_NICE", "-10")) if os.geteuid() == 0 else 0


def raised(argv):
    return ["nice", "-n", str(NICE)] + list(argv) if NICE else list(argv)


def raise_pairs(pairs):
    for pair in pairs:
        if NICE:
            os.setpriority(os.PRIO_PROCESS, pair.proc.pid, NICE)
UNIT_PORT, SER2NET_PORT = 5002, 6002
TRACE = (os.environ.get("BENCH_SERIAL_TRACE", "1") != "0" and shutil.which("perf") is not None
         and os.geteuid() == 0)
TRACED_CALLS = "read,write,readv,writev,recvfrom,sendto,recvmsg,sendmsg"
# perf trace's line: "ts ( dur ms): [comm/tid ]call(fd: N, ...) = ret"; a
# process of one thread is shown without comm/tid.
TRACE_LINE = re.compile(r"^\s*([\d.]+) \(\s*([\d.]+) ms\): (?:\S+/(\d+) )?(\w+)\(fd: (\d+).*= (-?\d+)")
READS = {"read", "readv", "recvfrom", "recvmsg"}
WRITES = {"write", "writev", "sendto", "sendmsg"}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def feed(unit, mode, seconds, write, read):
    r = unit.run(raised(["/usr/bin/python3", FEEDER, mode, str(seconds), write, read]), timeout=seconds + 60)
    if r.returncode != 0:
        raise RuntimeError(f"feeder failed: {r.stderr}")
    return json.loads(r.stdout)


def residence_us(trace_file):
    """The time from the end of each read that returned data to the start of
    the same thread's next write, for the (read fd, write fd) pair that
    carried most of the traffic: a list of microseconds."""
    pending, pairs = {}, {}
    with open(trace_file, errors="replace") as f:
        for line in f:
            m = TRACE_LINE.match(line)
            if not m or int(m.group(6)) <= 0:
                continue
            start, took = float(m.group(1)) * 1000, float(m.group(2)) * 1000
            thread, call, fd = m.group(3) or "0", m.group(4), int(m.group(5))
            if call in READS:
                pending[thread] = (start + took, fd)
            elif call in WRITES and thread in pending:
                read_end, read_fd = pending.pop(thread)
                pairs.setdefault((read_fd, fd), []).append(start - read_end)
    return max(pairs.values(), key=len) if pairs else []


def traced_feed(unit, pid, write, read):
    """One paced run with perf trace attached to pid: (residence list,
    end-to-end latencies)."""
    with tempfile.TemporaryDirectory(prefix="bench-serial-trace-") as work:
        out = os.path.join(work, "trace")
        perf = subprocess.Popen(["perf", "trace", "-p", str(pid), "-e", TRACED_CALLS, "-o", out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # perf attaches before the first record
        try:
            paced = feed(unit, f"paced:{LINE_BITS}", SECONDS, write, read)
        finally:
            perf.send_signal(signal.SIGINT)
            perf.wait(60)
        return residence_us(out), paced["latencies_us"]


def main():
    root = UnitRoot()
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({
            "ss-port-config-S1": "f=1",
            "serser-raw-net-S1": "s=1;d=1;m=5002;n=1;p=1",
            "ss-basic-framer-S1": "p=0",
            "async-port-S1": "b=460800",
        }, 1))
    unit = UnitProcess(root, raised([MONITOR]), console=False)
    extra = {}
    ser2net = None
    try:
        extra = {name: PtyPair(root, name) for name in ("ttyB0", "ttyB1")}
        raise_pairs(list(unit.ports.values()) + list(extra.values()))
        # ser2net's listener wants an address on an interface besides lo.
        for cmd in (["ip", "link", "add", "b0", "type", "veth", "peer", "name", "b1"],
                    ["ip", "addr", "add", "10.254.0.1/24", "dev", "b0"],
                    ["ip", "link", "set", "b0", "up"], ["ip", "link", "set", "b1", "up"]):
            unit.run(cmd, check=True)
        config = root("/etc/ser2net.yaml")
        with open(config, "w") as f:
            f.write(f"connection: &bench\n  accepter: tcp(nodelay),127.0.0.1,{SER2NET_PORT}\n"
                    f"  connector: serialdev,{root('/dev/ttyB0')},{LINE_BITS}n81,local\n"
                    "  options:\n    kickolduser: true\n")
        ser2net = unit.spawn(raised(["ser2net", "-n", "-u", "-c", config, "-P", root("/var/run/ser2net.pid")]),
                             stderr=subprocess.DEVNULL)
        for port in (UNIT_PORT, SER2NET_PORT):
            wait_until(lambda: f":{port} " in unit.run(["ss", "-ltn"]).stdout, what=f"a listener on {port}")

        paths = {
            "bare pair": (root("/dev/ttyB1.dev"), root("/dev/ttyB1")),
            "monitor": (root("/dev/ttyS1.dev"), f"tcp:{UNIT_PORT}"),
            "ser2net": (root("/dev/ttyB0.dev"), f"tcp:{SER2NET_PORT}"),
        }
        # Rounds interleave the paths, so that a change in the machine's load
        # falls on all of them alike; latencies are pooled over the rounds.
        cases = []
        for name, (device, network) in paths.items():
            cases.append((name, "line to net", device, network))
            if name != "bare pair":
                cases.append((name, "net to line", network, device))
        latencies = {(c[0], c[1]): [] for c in cases}
        speeds = {(c[0], c[1]): [] for c in cases}
        sent = {(c[0], c[1]): 0 for c in cases}
        for _ in range(ROUNDS):
            for name, direction, write, read in cases:
                paced = feed(unit, f"paced:{LINE_BITS}", SECONDS, write, read)
                latencies[(name, direction)] += paced["latencies_us"]
                sent[(name, direction)] += paced["sent"] // 32
                speeds[(name, direction)].append(feed(unit, "flat", SECONDS, write, read)["bytes_per_s"])

        def percentile(values, fraction):
            ordered = sorted(values)
            return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] if ordered else 0.0

        p99 = {k: percentile(v, 0.99) for k, v in latencies.items()}
        speed = {k: sorted(v)[len(v) // 2] for k, v in speeds.items()}
        bare = p99[("bare pair", "line to net")]
        print(f"serial bench: records of 32 bytes paced at {LINE_BITS} bit/s, then flat out, "
              f"{ROUNDS} rounds of {SECONDS:g} s each, paths at nice {NICE}")
        print(f"{'path':10} {'direction':12} {'p50 us':>8} {'p99 us':>8} {'added p99':>10} {'lost':>6} {'MB/s':>8}")
        for key in latencies:
            name, direction = key
            print(f"{name:10} {direction:12} {percentile(latencies[key], 0.5):8.0f} {p99[key]:8.0f} "
                  f"{p99[key] - bare:10.0f} {sent[key] - len(latencies[key]):6d} {speed[key] / 1e6:8.2f}")
        for direction in ("line to net", "net to line"):
            ours, theirs = ("monitor", direction), ("ser2net", direction)
            added_ours, added_theirs = p99[ours] - bare, p99[theirs] - bare
            if added_theirs <= 0:
                latency = "not measurable: ser2net adds nothing over the baseline's noise"
            else:
                latency = "met" if added_ours <= 0.5 * added_theirs else "NOT met"
            print(f"goal {direction}: added p99 {added_ours:.0f} us vs ser2net's {added_theirs:.0f} us "
                  f"(at most half: {latency}); throughput {speed[ours] / 1e6:.2f} vs {speed[theirs] / 1e6:.2f} "
                  f"MB/s ({'met' if speed[ours] >= speed[theirs] else 'NOT met'})")

        if TRACE:
            print("inside the relay (perf trace on the process, which slows both alike): from a read of "
                  "data to the write passing it on, beside the same run's end-to-end p99")
            print(f"{'path':10} {'direction':12} {'writes':>7} {'p50 us':>8} {'p99 us':>8} {'p99.9 us':>9} "
                  f"{'end-to-end p99':>15}")
            relays = {"monitor": unit.pid, "ser2net": ser2net.pid}
            for name, direction, write, read in cases:
                if name not in relays:
                    continue
                inside, end_to_end = traced_feed(unit, relays[name], write, read)
                print(f"{name:10} {direction:12} {len(inside):7d} {percentile(inside, 0.5):8.0f} "
                      f"{percentile(inside, 0.99):8.0f} {percentile(inside, 0.999):9.0f} "
                      f"{percentile(end_to_end, 0.99):15.0f}")

        # The soak: paced traffic both ways through the unit's port, memory
        # sampled between rounds.
        samples = [rss_kib(unit.pid)]
        deadline = time.monotonic() + SOAK_MINUTES * 60
        rounds = 0
        while time.monotonic() < deadline:
            left = max(1.0, min(20.0, deadline - time.monotonic()))
            feed(unit, f"paced:{LINE_BITS}", left / 2, *paths["monitor"])
            feed(unit, f"paced:{LINE_BITS}", left / 2, paths["monitor"][1], paths["monitor"][0])
            samples.append(rss_kib(unit.pid))
            rounds += 1
        growth = samples[-1] - samples[1] if len(samples) > 2 else 0
        print(f"monitor RSS over {SOAK_MINUTES:g} min ({rounds} rounds): start {samples[0]} KiB, after the first "
              f"round {samples[1] if len(samples) > 1 else samples[0]} KiB, max {max(samples)} KiB, end "
              f"{samples[-1]} KiB (growth after the first round {growth} KiB: "
              f"{'flat' if growth <= 256 else 'NOT flat'})")
    finally:
        if ser2net is not None:
            ser2net.stop(sig=signal.SIGKILL)
        for pair in extra.values():
            pair.kill()
        unit.stop()
        root.remove()


if __name__ == "__main__":
    main()
