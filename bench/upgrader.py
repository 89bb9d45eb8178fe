#!/usr/bin/python3
# The upgrade program writing a 7 MiB image to the image partition of a
# prepared root (its pauses shortened by ZT_CLOCK_SCALE, in a PID namespace
# of its own), beside dd writing the same payload to the same file in 64 KiB
# pieces with an fsync, and beside the same dd after an md5sum of the whole
# image (what checking the file before writing it adds, as the program's
# first digest does), each started the same way; the rounds rotate which
# goes first, each after a sync of its own, so that none pays for what
# other programs on the host left unwritten (the program syncs every file
# system before it stops the processes). The medians, their ratios, and the
# program's peak resident size with the 7 MiB image beside a 64 KiB one
# (one buffer, no allocation growing with the image).
#   environment: BENCH_UPGRADER_ROUNDS (default 9)

import os
import statistics
import subprocess
import sys
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

from harness import IS_ROOT, UnitRoot, children_of  # noqa: E402
from test_upgrader import make_image, payload  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_UPGRADER_ROUNDS", "9"))
SCALE = "100000"
# The program's pauses (10, 1, 1, 5, 2, 5 and 5 s) on the scaled clock.
PAUSES = 29 / float(SCALE)


def namespace():
    return ["unshare", "--pid", "--fork", "--mount-proc"] + ([] if IS_ROOT else ["--map-root-user"])


def command(root, image, scale):
    env = root.environment({"ZT_UNIT_NAMESPACE": "1", "ZT_CLOCK_SCALE": scale})
    return namespace() + [root("/bin/upgrader"), image], env


def timed(cmd, env=None):
    """Wall seconds and processor seconds (user and system, the namespace's
    processes included) of one run after a sync, and its exit status."""
    os.sync()
    began = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - began, usage.ru_utime + usage.ru_stime, p.returncode


def upgrade(root, image):
    """Seconds the program took without its pauses, and its processor time."""
    cmd, env = command(root, image, SCALE)
    took, cpu, status = timed(cmd, env)
    if status != 0:
        sys.exit(f"bench-upgrader: the upgrade failed:\n{root.read('/dev/console')}")
    return took - PAUSES, cpu


def peak_resident(root, image):
    """The program's high-water resident size in KiB, read from its status
    until it ends (its last pauses, on a slower clock, leave time to)."""
    cmd, env = command(root, image, "10")
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    program = root("/bin/upgrader")
    peak = 0
    while p.poll() is None:
        for pid in children_of(p.pid):
            try:
                if os.readlink(f"/proc/{pid}/exe") != program:
                    continue
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
        time.sleep(0.01)
    return peak


def dd(root, payload_path):
    took, cpu, status = timed(namespace() + ["dd", f"if={payload_path}", f"of={root(UnitRoot.IMAGE_PARTITION)}",
                                             "bs=64k", "conv=notrunc,fsync", "status=none"])
    if status != 0:
        sys.exit("bench-upgrader: dd failed")
    return took, cpu


def checked_dd(root, image, payload_path):
    script = 'md5sum "$1" > /dev/null && exec dd if="$2" of="$3" bs=64k conv=notrunc,fsync status=none'
    took, cpu, status = timed(namespace() + ["sh", "-c", script, "sh", image, payload_path,
                                             root(UnitRoot.IMAGE_PARTITION)])
    if status != 0:
        sys.exit("bench-upgrader: md5sum and dd failed")
    return took, cpu


def main():
    root = UnitRoot()
    try:
        root.install_upgrader()
        data = payload(UnitRoot.IMAGE_PARTITION_SIZE)
        big = make_image(root, "big.img", data)
        small = make_image(root, "small.img", data[:65536])
        payload_path = os.path.join(root.workdir, "big.img.payload")
        runs = {"ours": [], "dd": [], "checked": []}
        steps = [("ours", lambda: upgrade(root, big)), ("dd", lambda: dd(root, payload_path)),
                 ("checked", lambda: checked_dd(root, root(big), payload_path))]
        for i in range(ROUNDS):
            for name, run in steps[i % len(steps):] + steps[:i % len(steps)]:
                runs[name].append(run())
        peaks = {"7 MiB": peak_resident(root, big), "64 KiB": peak_resident(root, small)}
        (u, uc), (d, dc), (k, kc) = ((statistics.median(t for t, _ in runs[n]), statistics.median(c for _, c in runs[n]))
                                     for n in ("ours", "dd", "checked"))
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
        print(f"upgrader, 7 MiB image: {u * 1000:.1f} ms, processor {uc * 1000:.1f} ms "
              f"(median of {ROUNDS}, pauses left out)")
        print(f"dd bs=64k conv=notrunc,fsync, same payload, same namespace: {d * 1000:.1f} ms, processor {dc * 1000:.1f} ms")
        print(f"ratio upgrader/dd: {u / d:.2f} (processor time {uc / dc:.2f})")
        print(f"md5sum of the image, then the same dd: {k * 1000:.1f} ms, processor {kc * 1000:.1f} ms; "
              f"ratio to dd {k / d:.2f}, upgrader/that {u / k:.2f}")
        print(f"peak resident size: {peaks['7 MiB']} KiB with the 7 MiB image, {peaks['64 KiB']} KiB with 64 KiB")
    finally:
        root.remove()


if __name__ == "__main__":
    main()
