# Two simulated units on one host, each in namespaces of its own, both
# running their DNS forwarder: when one unit's LAN comes up it stops and
# restarts its own dnsmasq, while the other's keeps running under the same
# pid, and neither starts a second one or signals the other's.

import os
import time

import pytest

import config_store
from harness import SystemLog, UnitProcess, UnitRoot, build_path, wait_until
from peer import IP
from test_monitor_config import started


MONITOR = build_path("monitor", "monitor")
FAST = {"ZT_CLOCK_SCALE": "20"}


@pytest.fixture
def other_root():
    """A second unit's root beside the test's own."""
    root = UnitRoot(os.environ.get("ZT_SYSTEM_TEST_TMP"))
    log = SystemLog(root)
    yield root
    log.close()
    print("--- the second unit's console and stand-in records ---")
    path = os.path.join(root.workdir, "console.log")
    print(open(path, errors="replace").read() if os.path.exists(path) else "(none)")
    print(root.read("/var/log/stand-ins.log") or "(none)")
    root.remove()


def settings(root, address):
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({
            "iface-LAN": f"m=1;d=1;i={address};n=255.255.255.0;g=10.3.0.254;t=1500",
            "dns-conf": "h=unit;p=10.3.0.2;s=;d=plant.test",
        }, 1))


def forwarder(unit, root):
    """The pid (in the unit's namespace) of the unit's running dnsmasq, as its
    pid file names it; None while there is none."""
    pid = root.read("/var/run/dnsmasq.pid").strip()
    if not pid.isdigit():
        return None
    line = unit.run(["cat", f"/proc/{pid}/cmdline"]).stdout
    return int(pid) if line.startswith("/bin/dnsmasq\0") else None


def lan_comes_up(unit, address):
    """The unit's eth0 with the LAN's address goes down and up: a LAN event
    with the link up. Without one, eth0 is a veth whose other end stays in
    the unit's namespace, up, so that eth0 has its carrier."""
    if unit.run([IP, "link", "show", "eth0"]).returncode != 0:
        unit.run([IP, "link", "add", "eth0", "type", "veth", "peer", "name", "lan0"], check=True)
        unit.run([IP, "link", "set", "lan0", "up"], check=True)
    unit.run([IP, "addr", "replace", address, "dev", "eth0"], check=True)
    unit.run([IP, "link", "set", "eth0", "down"], check=True)
    unit.run([IP, "link", "set", "eth0", "up"], check=True)


def restarted(unit, root, before):
    """The unit's new forwarder once the unit has settled: a link that comes
    up gives the unit more than one event (the link, then its carrier), and
    each may restart the forwarder; the unit has settled when its stand-in
    records stay as they are for 60 s of its clock (3 s here, at 20 times)."""
    wait_until(lambda: forwarder(unit, root) not in (None, before), what="the forwarder's restart", timeout=60)
    quiet = {"records": None, "since": time.monotonic()}

    def settled():
        now = root.read("/var/log/stand-ins.log")
        if now != quiet["records"]:
            quiet.update(records=now, since=time.monotonic())
            return False
        return time.monotonic() - quiet["since"] >= 3 and forwarder(unit, root) is not None

    wait_until(settled, what="the unit to settle", timeout=60)
    return forwarder(unit, root)


def test_each_unit_stops_and_restarts_only_its_own_dns_forwarder(start_unit, unit_root, other_root):
    settings(unit_root, "10.3.0.1")
    settings(other_root, "10.3.0.1")
    a = start_unit([MONITOR], console=False, env=FAST)
    b = UnitProcess(other_root, [MONITOR], console=False, env=FAST)
    try:
        started(a)
        started(b)
        first_a = wait_until(lambda: forwarder(a, unit_root), what="the first unit's forwarder")
        first_b = wait_until(lambda: forwarder(b, other_root), what="the second unit's forwarder")
        first_b = restarted(b, other_root, None)

        starts_b = len(other_root.records("dnsmasq"))
        lan_comes_up(a, "10.3.0.1/24")
        second_a = restarted(a, unit_root, first_a)
        assert forwarder(b, other_root) == first_b, "the second unit's forwarder was stopped"
        assert len(other_root.records("dnsmasq")) == starts_b, other_root.records("dnsmasq")

        # Neither unit starts a forwarder for the other's LAN event.
        starts_a = len(unit_root.records("dnsmasq"))
        lan_comes_up(b, "10.3.0.1/24")
        restarted(b, other_root, first_b)
        assert forwarder(a, unit_root) == second_a, "the first unit's forwarder was stopped"
        assert len(unit_root.records("dnsmasq")) == starts_a, unit_root.records("dnsmasq")
    finally:
        if b.alive():
            b.stop(grace=5)
        b.release_ports()
