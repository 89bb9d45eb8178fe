# The firewall in the simulated unit, between a LAN peer and a WAN peer: a
# full configuration enters the unit's netfilter through Debian's iptables
# (no table refused; iptables-save equals the golden file), a port forward
# carries TCP from the WAN to a socat on the LAN with the sender's address
# kept, the LAN reaches the WAN masqueraded (or not, per its pair row),
# telnet is served only on the port it is redirected from, what nothing
# opens is dropped, and a packet whose policy route marks it is still
# dropped where the inspection forbids it. A table Debian's iptables-restore
# refuses keeps the rules it had, and the line it named is reported.

import os
import re

import pytest

from harness import IS_ROOT, SOURCE_DIR, wait_until
# network is a fixture.
from network_unit import (FAST, LAN_HOST, MONITOR, WAN_ADDRESS, WAN_DEVICE, WAN_GATEWAY,
                          Capture, prepare, settled_ruleset, network)
from peer import IP

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="moving veth ends into the unit's namespace needs root")

GOLDEN = os.path.join(SOURCE_DIR, "tests", "system", "testdata", "firewall-iptables-save.txt")


def settings(napt):
    return {
        # The WAN: flood limits and checks, ICMP, telnet redirected from 2323.
        "pkt-filter-5": "z=1;b=1;c=1;d=1;e=1;f=0;a=80;w=0;h=443;g=1;j=2323;m=0;n=22;i=1;s=0;k=161",
        # Rows: (LAN, WAN), (Loopback, WAN).
        "fw-napt-conf": f"a={napt};b=1;",
        "fw-block-conf": "a=1;b=1;",
        "port-fwd-entries": "2",
        "port-fwd-0": f"a=69;b=5;d=6;k=8022;o=1;z=1;p={LAN_HOST};q=22;r=-1",
        "port-fwd-1": f"a=69;b=5;d=17;k=5000;l=5010;o=1;z=1;p={LAN_HOST}",
        "custom-filter-entries": "2",
        "custom-filter-0": "a=13;b=5;d=6;e=198.51.100.77;o=1;z=1;q=1;p=1",
        "custom-filter-1": "a=37;b=0;d=17;i=192.0.2.53;o=1;z=1;q=0;p=1",
        "mac-filter-entries": "1",
        "mac-filter-0": "a=129;b=0;m=02:00:00:00:00:99;o=1;z=1;p=0;q=0",
        "custom-nat-entries": "3",
        "custom-nat-0": "a=8;e=192.168.2.0;f=24;o=1;z=1;q=0;p=5",
        "custom-nat-1": f"a=101;b=5;d=6;i={WAN_ADDRESS};k=8081;o=1;z=1;q=1;x=0;p=50;r={LAN_HOST};t=81;d=1",
        "custom-nat-2": "a=33;b=5;i=198.51.100.20;o=1;z=1;q=2;p=50;r=192.168.1.20",
        "fw-conntrack-conf": "a=1;",
        # From the WAN's gateway to 203.0.113.5: out through the LAN's gateway.
        "policy-route-entries": "1",
        "policy-route-0": f"a=40;e={WAN_GATEWAY};i=203.0.113.5;o=1;z=1;p=0;r=0",
        "qos-state": "a=1;",
        "qos-rate": "a=2000;",
        "qos-route-entries": "1",
        "qos-route-0": "a=68;d=6;k=22;o=1;z=1;p=0",
        "router-conf": "d=5;e=1;g=0.0.0.0",
        "router-conf-1": "d=0;e=1;g=0.0.0.0",
    }


def built(text):
    """The rebuild after both links came up, policy marks included."""
    return f"-A extredm -d {WAN_ADDRESS}/32 -i {WAN_DEVICE}" in text and "-A polrt_fwd" in text and \
        "-A extredm -i eth0" in text


def connect(peer, address, port, timeout=2):
    """What a TCP client in the peer reads, or how the connection failed."""
    # Telnet's option bytes are not text: everything but printable text and
    # line ends reads as '.'.
    r = peer.run(["sh", "-c", f"{{ socat -T3 -u TCP:{address}:{port},connect-timeout={timeout} - && echo ok >&2; }} | "
                  "tr -c '[:print:]\\n' ."], timeout=15)
    return r.stdout if r.stderr.endswith("ok\n") else "error: " + r.stderr.strip()


def serve(peer, port, text, log):
    return peer.spawn(["socat", f"TCP-LISTEN:{port},reuseaddr,fork", f"SYSTEM:echo {text}"], log)


def test_a_full_configuration_filters_forwards_and_translates(start_unit, unit_root, system_log, network):
    prepare(unit_root, settings(1))
    unit = start_unit([MONITOR], console=False, env=FAST)
    net = network(unit)
    text = settled_ruleset(unit, built)
    if os.environ.get("ZT_UPDATE_GOLDEN") == "1":
        open(GOLDEN, "w").write(text)
    assert text == open(GOLDEN).read()
    # Every rule went in: Debian's iptables-restore refused no table.
    assert [m for m in system_log.messages() if "iptables-restore" in m] == []
    assert ["modprobe", "nf_conntrack_ftp"] in unit_root.records("modprobe")

    log = open(os.path.join(unit_root.workdir, "peers.log"), "ab")
    # A port forward: the LAN host's sshd port from the WAN's 8022; the
    # sender's address is kept.
    serve(net.lan, 22, "forwarded", log)
    seen_on_lan = Capture(net.lan, os.path.join(unit_root.workdir, "lan.pcap.txt"), "tcp dst port 22")
    wait_until(lambda: connect(net.wan, WAN_ADDRESS, 8022) == "forwarded\n", what="the port forward")
    wait_until(lambda: seen_on_lan.lines(), what="tcpdump on the LAN")
    assert all(f"IP {WAN_GATEWAY}." in l and f"> {LAN_HOST}.22:" in l for l in seen_on_lan.lines()), seen_on_lan.lines()

    # The LAN out of the WAN: masqueraded.
    serve(net.wan, 7000, "wan", log)
    seen_on_wan = Capture(net.wan, os.path.join(unit_root.workdir, "wan.pcap.txt"), "tcp dst port 7000")
    wait_until(lambda: connect(net.lan, WAN_GATEWAY, 7000) == "wan\n", what="the LAN reaching the WAN")
    assert sources(seen_on_wan) == {WAN_ADDRESS}

    # Telnet on the port it is redirected from; its own port, and a port no
    # rule opens, dropped (no answer at all), while the LAN is answered.
    assert "login:" in connect(net.wan, WAN_ADDRESS, 2323)
    assert "timed out" in connect(net.wan, WAN_ADDRESS, 23)
    assert "timed out" in connect(net.wan, WAN_ADDRESS, 9999)
    assert "refused" in connect(net.lan, "192.168.1.1", 9999)

    # A packet the policy route marks for its table (table 1, the mark's bit
    # 16) from the WAN into the LAN: the inspection still drops it.
    assert f"201:\tfrom all fwmark 0x10000/0xfff0000 lookup 201" in unit.run([IP, "rule"]).stdout
    net.wan.run([IP, "route", "add", "203.0.113.0/24", "via", WAN_ADDRESS], check=True)
    to_policy = Capture(net.lan, os.path.join(unit_root.workdir, "policy.pcap.txt"), "host 203.0.113.5")
    for _ in range(3):
        net.wan.run(["socat", "-u", "OPEN:/etc/hostname", "UDP-SENDTO:203.0.113.5:9"], check=True)
    wait_until(lambda: marked_packets(unit) >= 3, what="the policy route's mark")
    assert to_policy.lines() == []
    log.close()


def sources(capture):
    """The source addresses of what a capture saw, once it saw something."""
    wait_until(capture.lines, what="tcpdump to see the packets")
    return {l.split(" IP ")[1].split(" > ")[0].rsplit(".", 1)[0] for l in capture.lines()}


def marked_packets(unit):
    out = unit.run(["iptables", "-t", "mangle", "-L", "polrt_fwd", "-v", "-x", "-n"]).stdout
    rows = [l.split() for l in out.splitlines()[2:] if l.strip()]
    return sum(int(r[0]) for r in rows)


def test_without_napt_the_lan_reaches_the_wan_with_its_own_address(start_unit, unit_root, system_log, network):
    prepare(unit_root, settings(0))
    unit = start_unit([MONITOR], console=False, env=FAST)
    net = network(unit)
    settled_ruleset(unit, built)
    log = open(os.path.join(unit_root.workdir, "peers.log"), "ab")
    net.wan.run([IP, "route", "add", "192.168.1.0/24", "via", WAN_ADDRESS], check=True)
    serve(net.wan, 7000, "wan", log)
    seen_on_wan = Capture(net.wan, os.path.join(unit_root.workdir, "wan.pcap.txt"), "tcp dst port 7000")
    wait_until(lambda: connect(net.lan, WAN_GATEWAY, 7000) == "wan\n", what="the LAN reaching the WAN")
    assert sources(seen_on_wan) == {LAN_HOST}
    log.close()


def table(text, name):
    """One table of a rule set's text."""
    return text.split(f"*{name}\n", 1)[1].split("COMMIT\n", 1)[0]


def test_a_refused_table_keeps_its_rules_and_the_line_is_named(start_unit, unit_root, system_log, network):
    prepare(unit_root, settings(1))
    unit = start_unit([MONITOR], console=False, env=FAST)
    # Built before the links come up: the LAN's rules, nothing of the WAN's.
    before = settled_ruleset(unit, lambda t: "-A INPUT -i eth0 -j ACCEPT" in t)
    assert f"-o {WAN_DEVICE} -j MASQUERADE" not in table(before, "nat")
    # The unit's layout now holds a rule iptables-restore refuses in the nat
    # table.
    bad = "-A PREROUTING -p 6 --dport 99999 -j ACCEPT"
    layout = unit_root("/etc/iptables-gw")
    text = open(layout).read()
    assert text.count("-A PREROUTING -j portfwd\n") == 1
    with open(layout, "w") as f:
        f.write(text.replace("-A PREROUTING -j portfwd\n", f"-A PREROUTING -j portfwd\n{bad}\n"))

    network(unit)
    # The links' rebuild: the other tables take the WAN's rules (and the
    # router its marks); the nat table stays as it was, in whole.
    after = settled_ruleset(unit, built)
    assert table(after, "nat") == table(before, "nat")
    assert table(after, "filter") != table(before, "filter")

    said = system_log.wait_for(r"^FIREWALL: iptables-restore refused line \d+ of the nat table, which keeps its rules: ")
    number, line = re.match(r"^FIREWALL: iptables-restore refused line (\d+) of the nat table, which keeps its rules: (.*)$",
                            said).groups()
    assert line == bad
    system_log.wait_for(r"^FIREWALL: iptables-restore said: .*99999")
    # The line named is the one of the loader's input that the kernel refused.
    kept = [r[1] for r in unit_root.records("iptables-restore-file") if r[1].endswith("iptables-nat.rules")]
    inputs = [lines for lines in (open(unit_root(k)).read().splitlines() for k in kept) if bad in lines]
    assert inputs and all(lines[int(number) - 1] == bad for lines in inputs)
    # No other table was refused.
    assert [m for m in system_log.messages() if "iptables-restore refused" in m and " nat table" not in m] == []
