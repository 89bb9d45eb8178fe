#!/usr/bin/python3
# The upgrade program writing a 7 MiB image to the image partition of a
# prepared root (its pauses shortened by ZT_CLOCK_SCALE, in a PID namespace
# of its own), beside dd writing the same payload to the same file in 64 KiB
# pieces with an fsync; the ratio of the two, and the program's peak
# resident size with the 7 MiB image beside a 64 KiB one (one buffer, no
# allocation growing with the image).
#   environment: BENCH_UPGRADER_ROUNDS (default 5)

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

ROUNDS = int(os.environ.get("BENCH_UPGRADER_ROUNDS", "5"))
SCALE = "1000"
# The program's pauses (10, 1, 1, 5, 2, 5 and 5 s) on the scaled clock.
PAUSES = 29 / float(SCALE)


def command(root, image, scale):
    env = root.environment({"ZT_UNIT_NAMESPACE": "1", "ZT_CLOCK_SCALE": scale})
    cmd = ["unshare", "--pid", "--fork", "--mount-proc"] + ([] if IS_ROOT else ["--map-root-user"])
    return cmd + [root("/bin/upgrader"), image], env


def upgrade(root, image):
    """Seconds the program took without its pauses."""
    cmd, env = command(root, image, SCALE)
    began = time.monotonic()
    done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.monotonic() - began - PAUSES
    if done.returncode != 0:
        sys.exit(f"bench-upgrader: the upgrade failed:\n{root.read('/dev/console')}")
    return took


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
    began = time.monotonic()
    subprocess.run(["dd", f"if={payload_path}", f"of={root(UnitRoot.IMAGE_PARTITION)}", "bs=64k",
                    "conv=notrunc,fsync", "status=none"], check=True)
    return time.monotonic() - began


def main():
    root = UnitRoot()
    try:
        root.install_upgrader()
        data = payload(UnitRoot.IMAGE_PARTITION_SIZE)
        big = make_image(root, "big.img", data)
        small = make_image(root, "small.img", data[:65536])
        payload_path = os.path.join(root.workdir, "big.img.payload")
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(upgrade(root, big))
            theirs.append(dd(root, payload_path))
        peaks = {"7 MiB": peak_resident(root, big), "64 KiB": peak_resident(root, small)}
        u, d = statistics.median(ours), statistics.median(theirs)
        print(f"upgrader, 7 MiB image: {u * 1000:.1f} ms (median of {ROUNDS}, pauses left out)")
        print(f"dd bs=64k conv=notrunc,fsync, same payload: {d * 1000:.1f} ms")
        print(f"ratio upgrader/dd: {u / d:.2f}")
        print(f"peak resident size: {peaks['7 MiB']} KiB with the 7 MiB image, {peaks['64 KiB']} KiB with 64 KiB")
    finally:
        root.remove()


if __name__ == "__main__":
    main()
