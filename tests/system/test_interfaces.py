# The interface registry in the simulated unit, against a peer namespace
# joined by a veth pair (the unit's "eth0"): link and address changes made
# with Debian's ip become the registry's events and "NET: " lines, its byte
# counters follow the kernel's, a static LAN set with ifaces and save is
# applied by Debian's ifconfig (and nothing runs when nothing changed), and a
# DHCP lease from Debian's dnsmasq in the peer reaches the resolver file,
# from which the unit's own dnsmasq answers dig after the registry's SIGHUP.

import json
import os
import time

import pytest

import config_store
from harness import IS_ROOT, build_path, wait_until
from peer import IP, Peer
from test_monitor_config import DebugLog, command, login, started

MONITOR = build_path("monitor", "monitor")
# The periodic check every half second.
FAST = {"ZT_CLOCK_SCALE": "20"}

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")


class NetLog(DebugLog):
    """The debug channel's "NET: " lines, taken in the order they came."""

    def __init__(self, root):
        super().__init__(root)
        self.taken = 0

    def next(self, match=lambda line: line.startswith("NET: interface LAN: "), timeout=30):
        """The next line (after those taken before) for which match holds,
        by default the LAN's; the lines passed over are taken too."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                while self.taken < len(self.lines):
                    line = self.lines[self.taken]
                    self.taken += 1
                    if line.startswith("NET: ") and match(line):
                        return line
                left = deadline - time.monotonic()
                assert left > 0, f"no further NET line; got {self.lines}"
                self.cond.wait(left)


def lan_row(t):
    """The LAN's row of the status table: mode, state, address, netmask,
    bytes received, bytes sent."""
    for line in command(t, "ifaces"):
        words = line.split()
        if words and words[0] == "LAN":
            return words[1], words[2], words[3], words[4], int(words[5]), int(words[6])
    raise AssertionError("no LAN row")


def kernel_bytes(unit):
    stats = json.loads(unit.run([IP, "-s", "-j", "link", "show", "eth0"], check=True).stdout)[0]["stats64"]
    return stats["rx"]["bytes"], stats["tx"]["bytes"]


def addresses(unit):
    out = unit.run([IP, "-o", "-4", "addr", "show", "dev", "eth0"], check=True).stdout
    return [line.split()[3] for line in out.splitlines()]


def tool_records(root):
    """The interfaces' own tools; the router's ip route and ip rule lines,
    which every event's rebuild runs, are left out."""
    return [r for r in root.records() if r[0] in ("ip", "ifconfig", "dhcpcd")
            and not (r[0] == "ip" and len(r) > 1 and r[1] in ("route", "rule"))]


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.stop()


def unit_beside(start_unit, unit_root, peer, peer_address):
    """The daemon started (its debug channel read), then joined to the peer,
    whose end is up with the address."""
    net = NetLog(unit_root)
    unit = start_unit([MONITOR], console=False, env=FAST)
    started(unit)
    peer.link_to(unit)
    peer.run([IP, "addr", "add", peer_address, "dev", "p0"], check=True)
    peer.run([IP, "link", "set", "p0", "up"], check=True)
    return net, unit


def test_link_changes_are_events_and_a_static_lan_is_applied_by_ifconfig(start_unit, unit_root, system_log, peer):
    net, unit = unit_beside(start_unit, unit_root, peer, "10.1.0.1/24")

    # Up: its configured gateway is the LAN's gateway now (the defaults).
    unit.run([IP, "link", "set", "eth0", "up"], check=True)
    assert net.next() == "NET: interface LAN: events SG up"
    unit.run([IP, "addr", "add", "10.1.0.2/24", "dev", "eth0"], check=True)
    assert net.next() == "NET: interface LAN: events AM up"

    # Traffic: the totals are the kernel's.
    t = login(unit)
    peer.run(["socat", "-u", "OPEN:/etc/hostname", "UDP-SENDTO:10.1.0.2:9"], check=True)
    wait_until(lambda: kernel_bytes(unit)[0] > 0, what="traffic")
    rx_before, tx_before = kernel_bytes(unit)
    mode, state, address, netmask, rx, tx = lan_row(t)
    rx_after, tx_after = kernel_bytes(unit)
    assert (mode, state, address, netmask) == ("static", "up", "10.1.0.2", "255.255.255.0")
    assert rx_before <= rx <= rx_after and rx > 0
    assert tx_before <= tx <= tx_after

    # Down: the totals start again from nothing, and follow the kernel once up.
    unit.run([IP, "link", "set", "eth0", "down"], check=True)
    assert net.next() == "NET: interface LAN: events S down"
    assert lan_row(t)[1:] == ("down", "10.1.0.2", "255.255.255.0", 0, 0)
    unit.run([IP, "link", "set", "eth0", "up"], check=True)
    assert net.next() == "NET: interface LAN: events S up"
    assert lan_row(t)[4] == kernel_bytes(unit)[0]

    # A static address set over telnet and saved is applied by ifconfig.
    lines = command(t, "ifaces LAN mode static ip 10.1.0.5 netmask 255.255.255.0")
    assert lines[0] == "Network Interface Status"
    before = len(tool_records(unit_root))
    assert command(t, "save -f") == []
    unit_root.wait_for_record(lambda r: r == ["ifconfig", "eth0", "10.1.0.5", "netmask", "255.255.255.0"])
    wait_until(lambda: addresses(unit) == ["10.1.0.5/24"], what="the new address")
    assert tool_records(unit_root)[before:] == [["ifconfig", "eth0", "10.1.0.5", "netmask", "255.255.255.0"]]
    assert net.next() == "NET: interface LAN: events A up"

    # Saved again unchanged: nothing runs. The save after it, with a change,
    # is applied after the unchanged one.
    assert command(t, "save -f") == []
    command(t, "ifaces LAN netmask 255.255.0.0")
    assert command(t, "save -f") == []
    unit_root.wait_for_record(lambda r: r == ["ifconfig", "eth0", "10.1.0.5", "netmask", "255.255.0.0"])
    assert tool_records(unit_root)[before + 1:] == [["ifconfig", "eth0", "10.1.0.5", "netmask", "255.255.0.0"]]
    wait_until(lambda: addresses(unit) == ["10.1.0.5/16"], what="the new netmask")
    t.sendline("exit")


def test_a_dhcp_lease_reaches_the_resolver_file_and_the_dns_forwarder(start_unit, unit_root, system_log, peer):
    # The LAN's name servers go into the resolver file.
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"iface-LAN": "m=1;d=1;i=10.10.10.10;n=255.255.255.0;g=10.10.10.1;t=1500"}, 1))
    net, unit = unit_beside(start_unit, unit_root, peer, "10.2.0.1/24")
    log = open(os.path.join(unit_root.workdir, "dnsmasq.log"), "ab")
    # The peer: a DHCP server that is also a name server.
    peer.spawn(["dnsmasq", "-k", "-C", "/dev/null", "-u", "root", "--log-facility=-", "--bind-interfaces",
                "--interface=p0", "--except-interface=lo", "--no-resolv", "--no-hosts",
                "--dhcp-range=10.2.0.50,10.2.0.60,255.255.255.0,1h", "--dhcp-option=option:router,10.2.0.1",
                "--dhcp-option=option:dns-server,10.2.0.1", "--domain=test.lan",
                "--address=/probe.test.lan/10.9.9.9", f"--dhcp-leasefile={unit_root.workdir}/peer.leases",
                f"--pid-file={unit_root.workdir}/peer.pid"], log)
    # The unit's own DNS forwarder, which the daemon starts on the
    # registry's resolver file.
    wait_until(lambda: unit_root.read("/var/run/dnsmasq.pid").strip(), what="the forwarder's pid file")

    def dig():
        return unit.run(["dig", "@127.0.0.1", "+short", "+time=1", "+tries=1", "probe.test.lan"]).stdout.strip()

    assert "10.9.9.9" not in dig(), "no upstream server yet"

    t = login(unit)
    command(t, "ifaces LAN mode dhcp")
    assert command(t, "save -f") == []
    unit_root.wait_for_record(lambda r: r[0] == "dhcpcd")
    assert unit_root.records("dhcpcd") == [["dhcpcd", "-R", "-G", "-t", "0", "-c", unit_root("/tmp/dhcp-up.eth0"),
                                            "eth0"]]
    # The lease: the trigger file makes the event, the information file the
    # gateway; the trigger is gone afterwards.
    line = net.next(lambda l: l.startswith("NET: interface LAN: events ") and "E" in l.split()[-2])
    letters = line.split()[-2]
    assert "G" in letters and line.endswith(" up"), line
    assert not os.path.exists(unit_root("/tmp/ifev.eth0"))
    lease = addresses(unit)
    assert len(lease) == 1 and lease[0].startswith("10.2.0.") and lease[0].endswith("/24"), lease
    wait_until(lambda: unit_root.read("/etc/config/resolv.conf") == "search test.lan\nnameserver 10.2.0.1\n",
               what="the resolver file")
    # Told by SIGHUP, the forwarder asks its new upstream.
    wait_until(lambda: dig() == "10.9.9.9", what="an answer through the new upstream")
    assert lan_row(t)[:3] == ("dhcp", "up", lease[0].split("/")[0])
    t.sendline("exit")
    log.close()
