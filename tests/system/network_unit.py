# A simulated unit with its LAN and its WAN port, each joined by a veth pair
# to a peer namespace of the test's own: "eth0" to the LAN peer (a host at
# 192.168.1.10, the LAN's gateway at 192.168.1.254), the WAN device "xxxx"
# to the WAN peer (the WAN's gateway at 198.51.100.1). The unit's addresses
# are set in its namespace as its settings say; the daemon reads them there
# and rebuilds its firewall and routes on the events.

import subprocess
import time

import pytest

import config_store
from harness import build_path, wait_until
from peer import IP, Peer

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
# The unit's checks every half second.
FAST = {"ZT_CLOCK_SCALE": "20"}
# Temperature sensors and the WAN port.
FEATURES = 0x10000 | 0x1000000

LAN_ADDRESS, LAN_HOST, LAN_GATEWAY = "192.168.1.1", "192.168.1.10", "192.168.1.254"
WAN_ADDRESS, WAN_GATEWAY = "198.51.100.2", "198.51.100.1"
WAN_DEVICE = "xxxx"

# Both interfaces static, as the namespace gets them.
INTERFACES = {
    "iface-LAN": f"m=1;d=0;i={LAN_ADDRESS};n=255.255.255.0;g={LAN_GATEWAY};t=1500",
    "iface-WAN": f"m=1;d=0;i={WAN_ADDRESS};n=255.255.255.0;g={WAN_GATEWAY};t=1500",
}


def prepare(root, settings):
    """Factory data with the WAN port, and a saved store of the settings."""
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "0",
                    "--features", hex(FEATURES)], env=root.environment(), check=True)
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({**INTERFACES, **settings}, 1))


class Network:
    """The two peers of a started unit, linked and addressed."""

    def __init__(self, unit):
        self.unit = unit
        self.lan = Peer()
        self.wan = Peer()
        self.lan.link_to(unit, "p0", "eth0")
        self.wan.link_to(unit, "p0", WAN_DEVICE)
        for peer, addresses in ((self.lan, [LAN_HOST, LAN_GATEWAY]), (self.wan, [WAN_GATEWAY])):
            for a in addresses:
                peer.run([IP, "addr", "add", a + "/24", "dev", "p0"], check=True)
            peer.run([IP, "link", "set", "p0", "up"], check=True)
        self.lan.run([IP, "route", "add", "default", "via", LAN_ADDRESS], check=True)
        # A router forwards; the unit's boot scripts say so, not the daemon.
        unit.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"], check=True)
        for device, address in (("eth0", LAN_ADDRESS), (WAN_DEVICE, WAN_ADDRESS)):
            # The daemon's own start-up may have set it first.
            unit.run([IP, "addr", "replace", address + "/24", "dev", device], check=True)
            unit.run([IP, "link", "set", device, "up"], check=True)

    def stop(self):
        self.lan.stop()
        self.wan.stop()


@pytest.fixture
def network():
    """network(unit) links a started unit to its two peers; they go at the
    end of the test."""
    made = []
    yield lambda unit: made.append(Network(unit)) or made[-1]
    for n in made:
        n.stop()


def ruleset(unit):
    """iptables-save of the unit's namespace without comments and counters."""
    out = unit.run(["iptables-save"], check=True).stdout
    lines = []
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        if line.startswith(":"):
            line = line.rsplit(" [", 1)[0]
        lines.append(line)
    return "\n".join(lines) + "\n"


def settled_ruleset(unit, ready, timeout=30):
    """The rule set once the rebuilds after the interface events are over:
    ready(text) holds and two looks a second apart agree. A look that fails
    (iptables-save of a table being replaced at that moment) is no look."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            text = ruleset(unit)
        except subprocess.CalledProcessError as e:
            text = f"(iptables-save failed: {e.stderr})"
            last = None
        else:
            if ready(text) and text == last:
                return text
            last = text if ready(text) else None
        assert time.monotonic() < deadline, f"the rule set did not settle:\n{text}"
        time.sleep(1)


class Capture:
    """tcpdump in a peer: the packets it saw (only those that came to it
    with inbound_only), one line each."""

    def __init__(self, peer, log, expression, inbound_only=False):
        self.log_path = log
        self.out = open(log, "w+")
        direction = ["-Q", "in"] if inbound_only else []
        self.proc = peer.spawn(["tcpdump", "-i", "p0", "-n", "-l", "-q", "-U", *direction, expression], self.out)
        wait_until(lambda: "listening on" in open(log).read(), what="tcpdump to listen")

    def lines(self):
        self.out.flush()
        return [l for l in open(self.log_path).read().splitlines() if " IP " in l or l.startswith("IP ")]
