# The router in the simulated unit, between a LAN peer and a WAN peer: the
# two default routes at metrics 0 and 2 through the interfaces' gateways,
# metrics 1 and 3 kept free, the WAN's withdrawn when its link goes down; a
# policy route's rule and table, and its traffic leaving by the LAN although
# the main table's default is the WAN; the WAN's queues; and a static route
# whose metric a later change moved, left once in the kernel.

import json
import os

import pytest

from harness import IS_ROOT, build_path, wait_until
# network is a fixture.
from network_unit import (FAST, LAN_GATEWAY, MONITOR, WAN_ADDRESS, WAN_DEVICE, WAN_GATEWAY,
                          Capture, prepare, network)
from peer import IP

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="moving veth ends into the unit's namespace needs root")

ROUTER_JOBS = build_path("tests", "system", "zt-router-jobs")

SETTINGS = {
    "router-conf": "d=5;e=1;g=0.0.0.0",
    "router-conf-1": "d=0;e=1;g=0.0.0.0",
    # The WAN may reach the LAN: forwarded traffic is not held by the
    # inspection.
    "fw-block-conf": "a=0;b=1;",
    "policy-route-entries": "1",
    "policy-route-0": f"a=40;e={WAN_GATEWAY};i=203.0.113.5;o=1;z=1;p=0;r=0",
    "qos-state": "a=1;",
    "qos-rate": "a=2000;",
}


def defaults(unit):
    """The main table's default routes as (metric, gateway, device)."""
    routes = json.loads(unit.run([IP, "-j", "route", "show", "default"], check=True).stdout)
    return sorted((r.get("metric", 0), r.get("gateway"), r["dev"]) for r in routes)


def test_default_policy_and_qos_routes(start_unit, unit_root, system_log, network):
    prepare(unit_root, SETTINGS)
    unit = start_unit([MONITOR], console=False, env=FAST)
    net = network(unit)
    both = [(0, WAN_GATEWAY, WAN_DEVICE), (2, LAN_GATEWAY, "eth0")]
    wait_until(lambda: defaults(unit) == both, what="both default routes")

    # Routes of metrics 1 and 3 are taken out at the next execution (a link
    # that went down and up again).
    unit.run([IP, "route", "add", "default", "via", WAN_GATEWAY, "dev", WAN_DEVICE, "metric", "1"], check=True)
    unit.run([IP, "route", "add", "default", "via", LAN_GATEWAY, "dev", "eth0", "metric", "3"], check=True)
    net.lan.run([IP, "link", "set", "p0", "down"], check=True)
    wait_until(lambda: defaults(unit) == [(0, WAN_GATEWAY, WAN_DEVICE)], what="the LAN's default withdrawn")
    net.lan.run([IP, "link", "set", "p0", "up"], check=True)
    wait_until(lambda: defaults(unit) == both, what="the LAN's default back")

    # The policy route: its rule and table, and its traffic out of the LAN.
    # (The routes of the execution after the LAN came back may still be
    # going in.)
    wait_until(lambda: unit.run([IP, "route", "show", "table", "201"], check=True).stdout ==
               f"default via {LAN_GATEWAY} dev eth0 \n", what="the policy table's route")
    rules = unit.run([IP, "rule"], check=True).stdout.splitlines()
    assert [r for r in rules if "fwmark" in r] == ["201:\tfrom all fwmark 0x10000/0xfff0000 lookup 201"]
    net.wan.run([IP, "route", "add", "203.0.113.0/24", "via", WAN_ADDRESS], check=True)
    out_of_lan = Capture(net.lan, os.path.join(unit_root.workdir, "lan.pcap.txt"), "udp and host 203.0.113.5")
    back_to_wan = Capture(net.wan, os.path.join(unit_root.workdir, "wan.pcap.txt"), "udp and host 203.0.113.5",
                          inbound_only=True)
    net.wan.run(["socat", "-u", "OPEN:/etc/hostname", "UDP-SENDTO:203.0.113.5:9"], check=True)
    wait_until(out_of_lan.lines, what="the policy-routed packet on the LAN")
    assert all(f"IP {WAN_GATEWAY}." in l for l in out_of_lan.lines())
    # Not by the main table's default, back out of the WAN.
    assert back_to_wan.lines() == []

    # The WAN's queues.
    def classes():
        out = unit.run(["tc", "class", "show", "dev", WAN_DEVICE], check=True).stdout
        return sorted(l.split()[2] for l in out.splitlines())
    wait_until(lambda: classes() == ["1:1", "1:10", "1:20", "1:30"], what="the WAN's classes")
    assert "qdisc htb 1: root" in unit.run(["tc", "qdisc", "show", "dev", WAN_DEVICE], check=True).stdout

    # The WAN's link goes down: its default route is withdrawn, the LAN's
    # stays at metric 2.
    net.wan.run([IP, "link", "set", "p0", "down"], check=True)
    wait_until(lambda: defaults(unit) == [(2, LAN_GATEWAY, "eth0")], what="the WAN's default withdrawn")


def test_a_static_route_whose_metric_changed_is_in_the_kernel_once(start_unit, unit_root, system_log, network):
    prepare(unit_root, {"static-route-entries": "1",
                        "static-route-0": "v=1;e=1;t=10.5.0.0;n=255.255.0.0;m=3;i=5;g=0.0.0.0"})
    jobs = start_unit([ROUTER_JOBS, "static-metric", "7"], env=FAST)
    network(jobs)
    jobs.console.expect_exact("done")
    routes = json.loads(jobs.run([IP, "-j", "route", "show", "10.5.0.0/16"], check=True).stdout)
    assert [(r["gateway"], r["dev"], r.get("metric", 0)) for r in routes] == [(WAN_GATEWAY, WAN_DEVICE, 7)]
    assert [r[1:] for r in unit_root.records("route") if "10.5.0.0" in r] == [
        ["add", "-net", "10.5.0.0", "netmask", "255.255.0.0", "gw", WAN_GATEWAY, "dev", WAN_DEVICE, "metric", "3"],
        ["add", "-net", "10.5.0.0", "netmask", "255.255.0.0", "gw", WAN_GATEWAY, "dev", WAN_DEVICE, "metric", "7"],
        ["del", "-net", "10.5.0.0", "netmask", "255.255.0.0", "gw", WAN_GATEWAY, "dev", WAN_DEVICE, "metric", "3"]]
    jobs.console.sendline("")
    jobs.wait()
