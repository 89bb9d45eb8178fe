#!/usr/bin/python3
# The daemon's SNMP agent (zt-snmp-test-agent with a tree of 1000 integer
# scalars registered through the object layer) beside Debian's snmpd serving
# 1000 integers from a pass_persist tree, in one private network namespace:
# snmpbulkwalk of the tree, walks per second of each and their ratio, and the
# agents' resident memory after the walks.

import os
import subprocess
import sys
import tempfile
import time

AGENT = "@SNMP_TEST_AGENT@"
OBJECTS = 1000
WALKS = 20
BASE = ".1.3.6.1.4.1.99999.1"

# The tree snmpd serves beside the agent, N filled in.
with open(os.path.join("@CMAKE_CURRENT_SOURCE_DIR@", "snmp-pass-persist.py")) as _f:
    PASS_PERSIST = _f.read() % OBJECTS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_port(port):
    for _ in range(200):
        out = subprocess.run(["ss", "-Hlun", f"sport = :{port}"], capture_output=True, text=True).stdout
        if out.strip():
            return
        time.sleep(0.05)
    sys.exit(f"nothing listens on UDP {port}")


def walk(port, env):
    cmd = ["snmpbulkwalk", "-v2c", "-c", "bench", "-On", "-Cr50", f"udp:127.0.0.1:{port}", BASE]
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    return r.stdout.count("\n")


def measure(name, port, pid, env):
    lines = walk(port, env)
    start = time.monotonic()
    for _ in range(WALKS):
        walk(port, env)
    rate = WALKS / (time.monotonic() - start)
    print(f"{name}: {lines} objects per walk, {rate:.1f} walks/s, RSS {rss_kib(pid)} KiB")
    return rate, lines


def main():
    if os.environ.get("ZT_BENCH_NS") != "1":
        cmd = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        env = dict(os.environ, ZT_BENCH_NS="1")
        os.execvpe(cmd[0], cmd + [sys.executable, os.path.abspath(__file__)], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="bench-snmp-")
    client = os.path.join(work, "client")
    os.makedirs(client)
    env = dict(os.environ, SNMPCONFPATH=client, SNMP_PERSISTENT_DIR=client, MIBS="", MIBDIRS="")

    script = os.path.join(work, "tree.py")
    with open(script, "w") as f:
        f.write(PASS_PERSIST)
    conf = os.path.join(work, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"agentaddress udp:127.0.0.1:1161\nrocommunity bench 127.0.0.1\n"
                f"pass_persist {BASE} /usr/bin/python3 {script}\n")
    agent = subprocess.Popen([AGENT, "-c", "bench", "-n", str(OBJECTS)], stdout=subprocess.DEVNULL,
                             env=dict(os.environ, ZT_ROOT=os.path.join(work, "root")))
    snmpd = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", conf, "-I", "-smux"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, SNMP_PERSISTENT_DIR=work, MIBS="", MIBDIRS=""))
    try:
        wait_port(161)
        wait_port(1161)
        ours, n1 = measure("object layer agent", 161, agent.pid, env)
        theirs, n2 = measure("snmpd pass_persist", 1161, snmpd.pid, env)
        print(f"ratio (ours / snmpd): {ours / theirs:.2f}")
        if n1 != OBJECTS or n2 != OBJECTS:
            print(f"warning: walks gave {n1} and {n2} objects, not {OBJECTS}")
    finally:
        for p in (agent, snmpd):
            p.terminate()
            p.wait()
        subprocess.run(["rm", "-rf", work])


main()
