#!/usr/bin/python3
# The daemon's script functions in its namespaces: a page of "qnvGet brand"
# calls beside a page of the same size written with plain write(), both
# behind the administrator's Basic login, under ab (no keep-alive), as
# requests per second and their ratio; a "commit" (every manager's settings,
# the store's copy, the flash save) beside a cp of the store's copy; and the
# daemon's resident memory over 100 000 qnvGet calls.
#   environment: BENCH_WEB_REQUESTS (ab requests per page, default 5000),
#   BENCH_WEB_CALLS (calls for the memory run, default 100000)
import os
import shutil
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
LOGIN = f"admin:{ADMIN_PASSWORD}"
CALLS_PER_PAGE = 100


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
    unit = UnitProcess(root, [MONITOR], console=False)
    try:
        wait_until(lambda: unit.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", LOGIN,
                                     "http://127.0.0.1/bench/get.asp"]).stdout == "200", what="the web server")
        get_rate = ab(unit, "/bench/get.asp", REQUESTS)
        write_rate = ab(unit, "/bench/write.asp", REQUESTS)
        print(f"page of {CALLS_PER_PAGE} qnvGet brand: {get_rate:.0f} req/s; of write(): {write_rate:.0f} req/s; "
              f"ratio {get_rate / write_rate:.2f}")

        rounds = 20
        started = time.monotonic()
        for _ in range(rounds):
            out = unit.run(["curl", "-s", "-u", LOGIN, "-d", "", "http://127.0.0.1/bench/set.asp"]).stdout
            assert out == "0", out
        commit_ms = (time.monotonic() - started) * 1000 / rounds
        copy = max((os.path.join(root("/etc/config"), n) for n in os.listdir(root("/etc/config"))
                    if n.startswith("qnv.")), key=os.path.getmtime)
        started = time.monotonic()
        for i in range(rounds):
            subprocess.run(["cp", copy, root(f"/tmp/copy-{i}")], check=True)
        cp_ms = (time.monotonic() - started) * 1000 / rounds
        print(f"commit: {commit_ms:.1f} ms (curl included); cp of the store's copy: {cp_ms:.1f} ms")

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
