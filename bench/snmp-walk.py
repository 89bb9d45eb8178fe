#!/usr/bin/python3
# Walks of the daemon's SNMP agent beside Debian's snmpd, side by side in the
# simulated BL-2W's namespaces (its cellular module's model beside it):
# snmpwalk (one GETNEXT per object) of the interfaces group, which both
# agents serve from the same library code, and of each agent's whole tree,
# and snmpbulkwalk of the same. snmpd serves the same system and interfaces
# modules plus the SNMP and engine statistics, about as many objects as the
# product's own (which the daemon serves beside the library's).
# Rounds alternate the two agents, so that the load of a shared machine
# falls on both alike; both agents and the walks run at a raised priority,
# as on a unit that runs nothing else. Each figure is the median over the
# rounds of the time per object (the walk's client included), and the ratio
# is the daemon's over snmpd's.
# Then, where valgrind is installed, both agents once more under callgrind:
# the instructions their serving thread spends per object over the same
# walks, a count that the machine's load does not change (it leaves out
# time spent waiting, such as another thread's lock).
#   environment: BENCH_SNMP_ROUNDS (default 15), BENCH_SNMP_MONITOR (another
#   build's monitor, to compare two builds), BENCH_SNMP_NICE (default -10;
#   needs root), BENCH_SNMP_CALLGRIND (0: no instruction counts)

import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)
import config_store  # noqa: E402
from harness import UnitProcess, UnitRoot, namespace_pid, snmp_client_env, wait_until  # noqa: E402

MONITOR = os.environ.get("BENCH_SNMP_MONITOR") or os.path.join(BUILD, "monitor", "monitor")
FACTORY_DATA = os.path.join(BUILD, "sim", "zt-factory-data")
ROUNDS = int(os.environ.get("BENCH_SNMP_ROUNDS", "15"))
NICE = int(os.environ.get("BENCH_SNMP_NICE", "-10")) if os.geteuid() == 0 else 0
CALLGRIND = os.environ.get("BENCH_SNMP_CALLGRIND", "1") != "0" and shutil.which("valgrind") is not None
SNMPD_PORT = 1161
SNMPD_MODULES = "system_mib,sysORTable,vacm_conf,ifTable,ifXTable,snmp_mib,snmpEngine,usmStats,snmpMPDStats"
# The product's cellular provider: set once the module's model registered.
PROVIDER = ".1.3.6.1.4.1.99911.1.5.3.4.0"
WALKS = [("interfaces, GETNEXT", "snmpwalk", ".1.3.6.1.2.1.2"),
         ("whole tree, GETNEXT", "snmpwalk", ".1"),
         ("interfaces, GETBULK", "snmpbulkwalk", ".1.3.6.1.2.1.2"),
         ("whole tree, GETBULK", "snmpbulkwalk", ".1")]
CALLGRIND_WALKS = 3

# Runs inside the namespaces, so that only the walk's own process is timed:
# argv is rounds, then tool, port and base of each walk in turn; prints one
# line per walk and round: which, its objects and its seconds.
WALKER = """
import subprocess, sys, time
rounds, jobs = int(sys.argv[1]), sys.argv[2:]
for _ in range(rounds):
    for i in range(0, len(jobs), 3):
        tool, port, base = jobs[i:i + 3]
        argv = [tool, "-v2c", "-c", "bench", "-On", "-r", "1", "-t", "20", "udp:127.0.0.1:" + port, base]
        if tool == "snmpbulkwalk":
            argv[1:1] = ["-Cr25"]
        start = time.monotonic()
        r = subprocess.run(argv, capture_output=True, text=True)
        seconds = time.monotonic() - start
        n = sum(1 for line in r.stdout.splitlines() if line.startswith("."))
        print(i // 3, n if r.returncode == 0 else 0, seconds, flush=True)
"""


def walks(unit, env, jobs, rounds):
    """Each job (tool, port, base) walked `rounds` times in turn: per job,
    the objects of a walk and the seconds of each."""
    argv = ["/usr/bin/python3", "-c", WALKER, str(rounds)]
    for tool, port, base in jobs:
        argv += [tool, str(port), base]
    if NICE:
        argv = ["nice", "-n", str(NICE)] + argv
    r = unit.run(argv, env=env, timeout=7200)
    results = [(0, []) for _ in jobs]
    for line in r.stdout.splitlines():
        i, n, seconds = line.split()
        i, n = int(i), int(n)
        if n == 0:
            sys.exit(f"the walk {jobs[i]} failed")
        results[i] = (n, results[i][1] + [float(seconds)])
    return results


def raise_priority(pid):
    if NICE:
        for tid in os.listdir(f"/proc/{pid}/task"):
            os.setpriority(os.PRIO_PROCESS, int(tid), NICE)


def start(wrap=None):
    """The unit with its community and snmpd beside it, each run under
    `wrap(name)` when given; the unit, snmpd, the clients' environment and
    the root."""
    wrap = wrap or (lambda name: [])
    root = UnitRoot()
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "10"],
                   env=root.environment(), check=True)
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"snmp-conf": "c=Ops;v=1;a=1;b=0;i=0;l=Plant", "snmp-num-communities": "1",
                                     "snmp-communities-0": "i=1;e=1;c=bench;w=0"}, 1))
    unit = UnitProcess(root, wrap("daemon") + [MONITOR], console=False)
    wait_until(lambda: unit.run(["ss", "-Hlun", "sport = :161"]).stdout.strip(), timeout=600,
               what="the agent on UDP 161")
    env = snmp_client_env(unit.env, root("/client"))
    work = root("/bench-snmpd")
    os.makedirs(work, exist_ok=True)
    conf = os.path.join(work, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"agentaddress udp:127.0.0.1:{SNMPD_PORT}\nrocommunity bench 127.0.0.1\n"
                "sysContact Ops\nsysLocation Plant\ndontLogTCPWrappersConnects yes\n")
    snmpd = unit.spawn(wrap("snmpd") + ["snmpd", "-f", "-Lf", "/dev/null", "-C", "-c", conf, "-I", SNMPD_MODULES],
                       env=snmp_client_env(unit.env, work))
    wait_until(lambda: unit.run(["ss", "-Hlun", f"sport = :{SNMPD_PORT}"]).stdout.strip(), timeout=600,
               what="snmpd")
    # The cellular objects hold the model's values once it has registered
    # (a build without them answers that there is no such object).
    wait_until(lambda: re.search(r'"|No Such Object', unit.run(
        ["snmpget", "-v2c", "-c", "bench", "-On", "-r", "1", "-t", "20", "127.0.0.1", PROVIDER], env=env).stdout),
               timeout=600, what="the cellular provider")
    return unit, snmpd, env, root


def stop(unit, snmpd, root):
    snmpd.stop(sig=2, grace=60)
    unit.stop(grace=60)
    root.remove()


def timed():
    unit, snmpd, env, root = start()
    try:
        raise_priority(unit.pid)
        raise_priority(snmpd.pid)
        agents = [("daemon", 161), ("snmpd", SNMPD_PORT)]
        jobs = [(tool, port, base) for _, tool, base in WALKS for _, port in agents]
        results = walks(unit, env, jobs, ROUNDS)
        print(f"SNMP walks, median of {ROUNDS} rounds, microseconds per object (objects per walk), "
              "the walk's client included:")
        for i, (what, *_) in enumerate(WALKS):
            (n1, t1), (n2, t2) = results[2 * i], results[2 * i + 1]
            ours, theirs = statistics.median(t1) / n1 * 1e6, statistics.median(t2) / n2 * 1e6
            print(f"  {what:22} daemon {ours:7.1f} ({n1:4})   snmpd {theirs:7.1f} ({n2:4})   "
                  f"ratio {ours / theirs:.2f}")
    finally:
        stop(unit, snmpd, root)


def serving_instructions(files, function):
    """Instructions of the serving thread in one dump (a file per thread):
    the thread that ran `function`, or the busiest one."""
    best = 0
    for path in files:
        with open(path) as f:
            text = f.read()
        totals = next((int(line.split()[1]) for line in text.splitlines() if line.startswith("totals:")), 0)
        if function and function in text:
            return totals
        best = max(best, totals)
    return best


def counted():
    out = tempfile.mkdtemp(prefix="bench-snmp-callgrind-")
    wrap = (lambda name: ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--separate-threads=yes",
                          f"--callgrind-out-file={out}/{name}.%p"])
    unit, snmpd, env, root = start(wrap)
    try:
        # The daemon's serving thread runs the select pass; snmpd has one.
        agents = [("daemon", 161, unit.pid, "SelectThreadMain"), ("snmpd", SNMPD_PORT, snmpd.pid, None)]
        print(f"instructions of the serving thread per object under callgrind ({CALLGRIND_WALKS} walks each):")
        for what, tool, base in WALKS:
            per_object = {}
            for name, port, pid, function in agents:
                ns_pid = str(namespace_pid(pid))
                walks(unit, env, [(tool, port, base)], 1)
                unit.run(["callgrind_control", "-z", ns_pid])
                unit.run(["callgrind_control", "-i", "on", ns_pid])
                objects = walks(unit, env, [(tool, port, base)], CALLGRIND_WALKS)[0][0] * CALLGRIND_WALKS
                unit.run(["callgrind_control", "-i", "off", ns_pid])
                tag = f"{name}-{len(per_object)}-{tool}-{base.strip('.').replace('.', '_') or 'all'}"
                before = set(glob.glob(f"{out}/{name}.*"))
                unit.run(["callgrind_control", "-d", tag, ns_pid])
                dumps = wait_until(lambda: [p for p in set(glob.glob(f"{out}/{name}.*")) - before
                                            if tag in open(p).read(4096)] or None, what="the dump")
                per_object[name] = serving_instructions(dumps, function) / objects
            print(f"  {what:22} daemon {per_object['daemon']:9.0f}   snmpd {per_object['snmpd']:9.0f}   "
                  f"ratio {per_object['daemon'] / max(per_object['snmpd'], 1):.2f}")
    finally:
        stop(unit, snmpd, root)
        shutil.rmtree(out, ignore_errors=True)


timed()
if CALLGRIND:
    counted()
