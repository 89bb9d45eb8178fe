#!/usr/bin/python3
# The product MIB of a simulated BL-2W (the daemon in its namespaces, its
# serial and digital-I/O tables included) under snmpbulkwalk, beside Debian's
# snmpd serving the same number of integers from a pass_persist tree in the
# same namespace: walks per second of each and their ratio, and the daemon's
# resident memory after the walks.
#   environment: BENCH_SNMP_WALKS (walks of each agent, default 20)
import os
import struct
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
WALKS = int(os.environ.get("BENCH_SNMP_WALKS", "20"))
PREFIX = ".1.3.6.1.4.1.99911.1.5"
OTHER = ".1.3.6.1.4.1.99999.1"

# The tree snmpd serves beside the daemon (N filled in when written).
with open(os.path.join(SOURCE, "bench", "snmp-pass-persist.py")) as _f:
    PASS_PERSIST = _f.read()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def walk(unit, env, port, base):
    r = unit.run(["snmpbulkwalk", "-v2c", "-c", "bench", "-On", "-Cr50", f"udp:127.0.0.1:{port}", base], env=env)
    return r.stdout.count("\n")


def measure(name, unit, env, port, base):
    lines = walk(unit, env, port, base)
    start = time.monotonic()
    for _ in range(WALKS):
        walk(unit, env, port, base)
    rate = WALKS / (time.monotonic() - start)
    print(f"{name}: {lines} objects per walk, {rate:.1f} walks/s")
    return rate, lines


def main():
    root = UnitRoot()
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "0"],
                   env=root.environment(), check=True)
    with open(root("/dev/qnvgpio"), "wb") as f:
        f.write(struct.pack("=II", 0, 0))
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"snmp-conf": "c=;v=1;a=1;b=0;i=0;l=", "snmp-num-communities": "1",
                                     "snmp-communities-0": "i=1;e=1;c=bench;w=0"}, 1))
    unit = UnitProcess(root, [MONITOR], console=False)
    snmpd = None
    try:
        wait_until(lambda: unit.run(["ss", "-Hlun", "sport = :161"]).stdout.strip(), what="the agent on UDP 161")
        client = root("/client")
        os.makedirs(client, exist_ok=True)
        env = dict(unit.env, SNMPCONFPATH=client, SNMP_PERSISTENT_DIR=client, MIBS="", MIBDIRS="")
        ours, objects = measure("product MIB in the daemon", unit, env, 161, PREFIX)

        work = root("/bench-snmpd")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "tree.py"), "w") as f:
            f.write(PASS_PERSIST % objects)
        conf = os.path.join(work, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(f"agentaddress udp:127.0.0.1:1161\nrocommunity bench 127.0.0.1\n"
                    f"pass_persist {OTHER} /usr/bin/python3 {os.path.join(work, 'tree.py')}\n")
        snmpd = unit.spawn(["snmpd", "-f", "-Lo", "-C", "-c", conf, "-I", "-smux"],
                           env=dict(unit.env, SNMP_PERSISTENT_DIR=work, MIBS="", MIBDIRS=""))
        wait_until(lambda: unit.run(["ss", "-Hlun", "sport = :1161"]).stdout.strip(), what="snmpd")
        theirs, n = measure("snmpd pass_persist", unit, env, 1161, OTHER)
        print(f"ratio (ours / snmpd): {ours / theirs:.2f}")
        print(f"daemon RSS after the walks: {rss_kib(unit.pid)} KiB")
        if n != objects:
            print(f"warning: the walks gave {objects} and {n} objects")
    finally:
        if snmpd is not None:
            snmpd.stop()
        unit.stop()
        root.remove()


main()
