# The commands the daemon runs at start-up reach the stand-in launcher as
# command lines in which every value is one shell word: the unit root here
# has a name full of shell syntax.

import os
import shlex
import shutil
import tempfile

import pytest

from harness import UnitRoot, build_path, wait_until

MONITOR = build_path("monitor", "monitor")


@pytest.fixture
def unit_root():
    # A root whose path a shell would split, expand and substitute if it were
    # not quoted.
    base = tempfile.mkdtemp(prefix="zt-q-", dir=os.environ.get("ZT_SYSTEM_TEST_TMP") or "/tmp")
    hostile = os.path.join(base, "it's a $(root) `x`; &")
    os.mkdir(hostile)
    root = UnitRoot(hostile)
    yield root
    print("--- console ---")
    print(open(os.path.join(root.workdir, "console.log"), errors="replace").read()
          if os.path.exists(os.path.join(root.workdir, "console.log")) else "(none)")
    print("--- stand-in records ---")
    print(root.read("/var/log/stand-ins.log") or "(none)")
    shutil.rmtree(base, ignore_errors=True)


def test_start_up_commands_reach_the_launcher_with_every_value_quoted(start_unit, unit_root, system_log):
    # The launcher is up before the daemon, as on the unit.
    launcher = shlex.quote(unit_root("/sbin/proc-launcher"))
    socket = shlex.quote(unit_root("/tmp/proc-skt"))
    unit = start_unit(["/bin/sh", "-c", f"{launcher} </dev/null & while [ ! -S {socket} ]; do sleep 0.05; done; "
                                        f"exec {shlex.quote(MONITOR)}"])
    unit.console.expect_exact("LAN IP address is ")
    drop_caches = unit_root("/proc/sys/vm/drop_caches")
    unit_root.wait_for_record(lambda r: r[:2] == ["proc-launcher", "start"] and r[3].startswith("echo 1"))

    started = [r[3] for r in unit_root.records("proc-launcher") if r[1] == "start"]
    # The firewall's rules come between; their lines are looked at below.
    restore, gw_once, gw = unit_root("/bin/iptables-restore"), unit_root("/etc/iptables-gw-once"), unit_root("/etc/iptables-gw")
    conntrack = unit_root("/sbin/conntrack")
    firewall = [c for c in started if shlex.split(c)[0] in (restore, "sh", "/bin/sh", conntrack)]
    commands = [c for c in started if c not in firewall]
    ifconfig, ip = unit_root("/sbin/ifconfig"), unit_root("/bin/ip")
    # The sim's unit has temperature sensors: their modules, then PPP's; the
    # cellular module's driver and its diagnostic registration; then the
    # interfaces' settings (the LAN's defaults, the Loopback's at start);
    # then start-up's cache drop into the unit's own tunable.
    assert [shlex.split(c) for c in commands] == [
        ["modprobe", "i2c-ks8695"], ["modprobe", "lm73"], ["modprobe", "ppp_async"],
        ["modprobe", "hso", "tty_major=188"], ["qxdm-reg-set"],
        [ifconfig, "eth0", "10.10.10.10", "netmask", "255.255.255.0"], [ifconfig, "eth0", "mtu", "1500"],
        [ip, "addr", "flush", "dev", "lo"], [ifconfig, "lo", "up"],
        [ifconfig, "lo:1", "127.0.0.1", "netmask", "255.0.0.0", "up"], [ifconfig, "lo", "mtu", "1500"],
        ["echo", "1", ">", drop_caches]]
    # The root's path is one single-quoted word of those lines.
    quoted = lambda path: "'" + path.replace("'", "'\\''") + "'"
    assert commands[-1] == "echo 1 > " + quoted(drop_caches)
    assert commands[7] == quoted(ip) + " addr flush dev lo"
    # The firewall's scripts, programs and files are the root's, each one
    # word: the layout, then one loader per table.
    assert firewall[:2] == ["sh " + quoted(gw_once),
                            "/bin/sh " + quoted(gw) + " --print eth0 > " + quoted(unit_root("/tmp/iptables-gw.layout"))]
    # (A loader's line with the root's path three times may not fit the
    # launcher's request and run here instead: its words arrive all the same.)
    assert [r[1:] for r in unit_root.records("iptables-restore")][:4] == [[]] + [
        ["--noflush", unit_root(f"/tmp/iptables-{t}.rules")] for t in ("mangle", "nat", "filter")]
    assert quoted(conntrack) + " -F" in firewall
    # The launcher ran them: the modules were asked for and the tunable written.
    assert [r[1:] for r in unit_root.records("modprobe")] == [["i2c-ks8695"], ["lm73"], ["ppp_async"],
                                                               ["hso", "tty_major=188"]]
    wait_until(lambda: open(drop_caches).read(), what="the tunable to be written")
    assert open(drop_caches).read() == "1\n"
