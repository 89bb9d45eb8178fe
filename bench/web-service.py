#!/usr/bin/python3
# The daemon's script functions in its namespaces: a page of "qnvGet brand"
# calls beside a page of the same size written with plain write(), both
# behind the administrator's Basic login, under ab (no keep-alive), as
# requests per second and their ratio; a "commit" (every manager's settings,
# the store's copy, the flash save), less the same page answering without
# it, beside a cp of the store's copy: whole, the daemon's own share (the
# flash saver replaced in the root by one that only records the call), and
# the least a shell saver costs (one that records and makes a single cp -a
# of the partition, without putting it in place); and the daemon's resident
# memory over 100 000 qnvGet calls.
#   environment: BENCH_WEB_REQUESTS (ab requests per page, default 5000),
#   BENCH_WEB_CALLS (calls for the memory run, default 100000),
#   BENCH_WEB_COMMITS (commits timed, default 21)
import os
import shutil
import statistics
import subprocess
import sys
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)
from harness import ADMIN_PASSWORD, UnitProcess, UnitRoot, wait_until  # noqa: E402

MONITOR = os.path.join(BUILD, "monitor", "monitor")
REQUESTS = int(os.environ.get("BENCH_WEB_REQUESTS", "5000"))
CALLS = int(os.environ.get("BENCH_WEB_CALLS", "100000"))
ROUNDS = int(os.environ.get("BENCH_WEB_COMMITS", "21"))
LOGIN = f"admin:{ADMIN_PASSWORD}"
CALLS_PER_PAGE = 100
# The flash saver's stand-in reduced to its record: what a commit costs the
# daemon without the copy the saver makes.
RECORDING_SAVER = """#!/bin/sh
root=${ZT_ROOT:-$(cd "${0%/*}/.." && pwd)}
printf 'flatfsd %s\\n' "$*" >> "$root/var/log/stand-ins.log"
"""
# The same and one copy of the partition, the least a saver written in sh
# can add: the stand-in's own copy, without putting it in the flash's place.
COPYING_SAVER = RECORDING_SAVER + """copy="$root/var/lib/flatfsd/bench-copy"
[ ! -e "$copy" ] || /bin/rm -rf "$copy"
/bin/cp -a "$root/etc/config" "$copy"
"""


def install(program, path):
    """The program at path, put in place whole (a shell still reading the
    one before keeps it)."""
    shutil.copy(program, path + ".new")
    os.replace(path + ".new", path)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def newest_copy(root):
    return max((os.path.join(root("/etc/config"), n) for n in os.listdir(root("/etc/config")) if n.startswith("qnv.")),
               key=os.path.getmtime)


def ab(unit, path, requests, concurrency=1):
    r = unit.run(["ab", "-q", "-n", str(requests), "-c", str(concurrency), "-A", LOGIN, f"http://127.0.0.1{path}"],
                 timeout=600)
    for line in r.stdout.splitlines():
        if line.startswith("Requests per second:"):
            return float(line.split()[3])
    raise RuntimeError(r.stdout + r.stderr)


def main():
    if not shutil.which("ab"):
        print("bench-web-service: ab (apache2-utils) is missing")
        return 1
    root = UnitRoot()
    root.install_web_root()
    loop = "<%% var i; for (i = 0; i < %d; i++) { write(%s); } %%>"
    root.write("/web/bench/get.asp", loop % (CALLS_PER_PAGE, "qnvGet('brand')"))
    root.write("/web/bench/write.asp", loop % (CALLS_PER_PAGE, "'Vortanel'"))
    root.write("/web/bench/set.asp", "<% write(qnvSet('commit')); %>")
    root.write("/web/bench/answer.asp", "<% write('0'); %>")
    unit = UnitProcess(root, [MONITOR], console=False)
    try:
        wait_until(lambda: unit.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", LOGIN,
                                     "http://127.0.0.1/bench/get.asp"]).stdout == "200", what="the web server")
        get_rate = ab(unit, "/bench/get.asp", REQUESTS)
        write_rate = ab(unit, "/bench/write.asp", REQUESTS)
        print(f"page of {CALLS_PER_PAGE} qnvGet brand: {get_rate:.0f} req/s; of write(): {write_rate:.0f} req/s; "
              f"ratio {get_rate / write_rate:.2f}")

        # A commit beside the same page answering without one (the client
        # and the web server's share), and beside cp of the store's copy,
        # with the saver of the root, one that only records and one that
        # records and copies; the rounds rotate the order, the medians are
        # compared.
        saver = root("/bin/flatfsd")
        savers = {"commit": os.path.join(root.workdir, "flatfsd")}
        shutil.copy(saver, savers["commit"])
        for name, text in (("own", RECORDING_SAVER), ("copy", COPYING_SAVER)):
            savers[name] = os.path.join(root.workdir, "flatfsd-" + name)
            with open(savers[name], "w") as f:
                f.write(text)
            os.chmod(savers[name], 0o755)
        rounds = ROUNDS
        copy = None
        times = {"commit": [], "own": [], "copy": [], "page": [], "cp": []}
        steps = [("commit", "/bench/set.asp"), ("own", "/bench/set.asp"), ("copy", "/bench/set.asp"),
                 ("page", "/bench/answer.asp"), ("cp", None)]
        for i in range(rounds):
            for name, path in steps[i % len(steps):] + steps[:i % len(steps)]:
                if name == "cp":
                    copy = copy or newest_copy(root)
                    began = time.monotonic()
                    subprocess.run(["cp", copy, root(f"/tmp/copy-{i}")], check=True)
                    times["cp"].append(time.monotonic() - began)
                    continue
                if name in savers:
                    install(savers[name], saver)
                began = time.monotonic()
                out = unit.run(["curl", "-s", "-u", LOGIN, "-d", "", f"http://127.0.0.1{path}"]).stdout
                times[name].append(time.monotonic() - began)
                assert out == "0", out
        install(savers["commit"], saver)
        commit_ms, own_ms, copy_ms, page_ms, cp_ms = (statistics.median(times[k]) * 1000
                                                      for k in ("commit", "own", "copy", "page", "cp"))
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
        print(f"commit: {commit_ms:.1f} ms with curl, the page without it {page_ms:.1f} ms: the commit's own "
              f"{commit_ms - page_ms:.1f} ms; cp of the store's copy: {cp_ms:.1f} ms "
              f"(median of {rounds}); ratio {(commit_ms - page_ms) / cp_ms:.2f}")
        print(f"commit with a saver that only records: {own_ms:.1f} ms, the daemon's own {own_ms - page_ms:.1f} ms; "
              f"ratio to cp {(own_ms - page_ms) / cp_ms:.2f}")
        print(f"commit with a saver that records and makes one cp -a copy: {copy_ms:.1f} ms, "
              f"{copy_ms - page_ms:.1f} ms of its own; ratio to cp {(copy_ms - page_ms) / cp_ms:.2f}")

        before = rss_kib(unit.pid)
        ab(unit, "/bench/get.asp", max(1, CALLS // CALLS_PER_PAGE), concurrency=4)
        middle = rss_kib(unit.pid)
        ab(unit, "/bench/get.asp", max(1, CALLS // CALLS_PER_PAGE), concurrency=4)
        after = rss_kib(unit.pid)
        print(f"RSS over {CALLS} qnvGet calls, twice: {before} KiB -> {middle} KiB -> {after} KiB")
    finally:
        unit.stop()
        root.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
