# The IPsec runtime of the simulated unit against Debian's libreswan: the
# unit's stand-in drives a pluto of its own in the unit's namespace, a peer
# namespace runs libreswan as the responder. At start the records show the
# module script, the daemon's restart and the per-connection commands; the
# peer lists an ISAKMP SA with the unit, authenticated by the stored key.
# This kernel has no ESP, so no IPsec SA can install: the established
# tunnel's listing and up/down file come from a test stand-in, and the tunnel
# goes Up and down again with them.

import os
import re
import shutil
import subprocess

import pytest

import config_store
from harness import IS_ROOT, TIMEOUT, build_path, wait_until
from pages import call_page
from peer import IP, Peer
from test_ipsec_web import WORDS, get
from test_monitor_config import started

MONITOR = build_path("monitor", "monitor")
LIB = "/usr/libexec/ipsec"
KEY = "plant key"
TM0 = "Site_IPsec-1_TM0"
STORE = {
    "ipsec-globals": "d=0;e=1;t=1;k=45;m=0",
    "ipsec-conf-tun-selector-0": "p=2;r=600;e=60;h=0;l=Site",
    "ipsec-conf-tun-lcl-0": "o=0;n=1;s=1;p=17;r=1701;g=0.0.0.0;v=0.0.0.0;m=-1;e=1",
    "ipsec-conf-tun-rem-0": "d=2;p=17;r=1701;s=192.168.50.0;m=24",
    "ipsec-conf-tun-params-0": "v=1;e=1;u=0;w=0;s=1;a=0;p=0;i=60;k=480;l=1;q=0;d=0;t=0;b=aes;c=sha1;f=modp2048;g=aes;h=sha1;j=",
    "ipsec-conf-tun-params2-0": "l=IPsec-1;r=1;m=10;f=100;o=0;c=;a=0",
    "ipsec-conf-tun-rem-hst-0": "10.1.0.1",
    "ipsec-conf-tun-psk-0": KEY,
}
PEER_CONF = """config setup
    ikev1-policy=accept
    uniqueids=yes

conn unit
    ikev2=no
    authby=secret
    left=10.1.0.1
    leftsubnet=192.168.50.0/24
    right=10.1.0.2
    rightsubnet=10.1.0.0/24
    ike=aes-sha1-modp2048
    esp=aes-sha1
    pfs=no
    auto=add
"""


class Responder:
    """Debian's pluto in the peer's namespace with files of its own."""

    def __init__(self, peer, directory):
        self.peer = peer
        self.dir = directory
        self.ctl = os.path.join(directory, "pluto.ctl")
        nss = os.path.join(directory, "nss")
        os.makedirs(nss)
        with open(os.path.join(directory, "ipsec.conf"), "w") as f:
            f.write(PEER_CONF)
        secrets = os.path.join(directory, "ipsec.secrets")
        with open(secrets, "w") as f:
            f.write(f'10.1.0.1 10.1.0.2 : PSK "{KEY}"\n')
        os.chmod(secrets, 0o600)
        subprocess.run(["certutil", "-N", "-d", f"sql:{nss}", "--empty-password"], check=True,
                       capture_output=True)
        self.log = open(os.path.join(directory, "pluto.out"), "w")
        peer.spawn([f"{LIB}/pluto", "--nofork", "--config", os.path.join(directory, "ipsec.conf"),
                    "--rundir", directory, "--nssdir", nss, "--secretsfile", secrets, "--ipsecdir", directory,
                    "--logfile", os.path.join(directory, "pluto.log")], self.log)
        wait_until(lambda: os.path.exists(self.ctl), what="the peer's pluto")
        self.whack("--listen")
        peer.run([f"{LIB}/addconn", "--ctlsocket", self.ctl, "--config", os.path.join(directory, "ipsec.conf"),
                  "unit"], check=True)

    def whack(self, *args):
        return self.peer.run([f"{LIB}/whack", "--ctlsocket", self.ctl, *args]).stdout


# The listing the unit's daemon gives of an established tunnel.
ESTABLISHED = f"""000 #7: "Site_IPsec-1":500 STATE_MAIN_I4 (ISAKMP SA established); EVENT_SA_REPLACE in 3330s; newest ISAKMP; lastdpd=-1s(seq in:0 out:0); idle;
000 #8: "{TM0}":500 STATE_QUICK_I2 (sent QI2, IPsec SA established); EVENT_SA_REPLACE in 28500s; newest IPSEC; eroute owner; isakmp#7; idle;
"""
# In front of the unit's stand-in: the listing of the file "listing" under
# the root, every other call passed on.
SERVED = """#!/bin/bash
if [ "$1 $2" = "auto --status" ] && [ -f "$ZT_ROOT/listing" ]; then
  . "$ZT_ROOT/bin/stand-in.sh"
  stand_in_record ipsec "$@"
  exec cat "$ZT_ROOT/listing"
fi
exec "$ZT_ROOT/bin/ipsec.libreswan" "$@"
"""


def flush_pairs(records):
    lines = [" ".join(r) for r in records]
    return sum(1 for a, b in zip(lines, lines[1:]) if (a, b) == ("ip route flush cache", "conntrack -F"))


def ipsec_records(unit_root):
    return [" ".join(r) for r in unit_root.records() if r[0] in ("ipsec", "sh", "conntrack")]


def start_against_responder(start_unit, unit_root, tmp_path, peer, store):
    """The unit on a saved store, linked to the peer, whose libreswan
    answers as the responder of the tunnel "unit"."""
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(store, 1))
    unit = start_unit([MONITOR], console=False)
    started(unit)
    peer.link_to(unit)
    peer.run([IP, "addr", "add", "10.1.0.1/24", "dev", "p0"], check=True)
    peer.run([IP, "link", "set", "p0", "up"], check=True)
    responder = Responder(peer, str(tmp_path / "peer"))
    unit.run([IP, "link", "set", "eth0", "up"], check=True)
    unit.run([IP, "addr", "add", "10.1.0.2/24", "dev", "eth0"], check=True)
    return unit, responder


@pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")
@pytest.mark.skipif(not os.path.exists(f"{LIB}/pluto"), reason="Debian's libreswan is not installed")
def test_the_unit_brings_its_tunnel_up_against_libreswan(start_unit, unit_root, system_log, tmp_path):
    peer = Peer()
    try:
        unit, responder = start_against_responder(start_unit, unit_root, tmp_path, peer, STORE)

        # The start's commands, in their order.
        wait_until(lambda: f"ipsec auto --up {TM0}" in ipsec_records(unit_root), what="the tunnel's up",
                   timeout=TIMEOUT * 4)
        records = ipsec_records(unit_root)
        order = ["sh /etc/insmod-ipsec", "ipsec setup --restart", "ipsec auto --ready", f"ipsec auto --add {TM0}",
                 f"ipsec auto --route {TM0}", f"ipsec auto --up {TM0}"]
        positions = [records.index(r) for r in order]
        assert positions == sorted(positions), records
        assert records.count("sh /etc/insmod-ipsec") == 1
        # The daemon runs under the unit's name for it.
        assert unit.run(["pgrep", "-f", "^/bin/pluto --nofork"]).stdout.strip() != ""

        # Phase 1 with the stored key, negotiated for real.
        wait_until(lambda: "STATE_MAIN_R3" in responder.whack("--status"),
                   what="the peer's ISAKMP SA", timeout=TIMEOUT * 4)
        status = responder.whack("--status")
        with open(tmp_path / "peer-status", "w") as f:
            f.write(status)
        established = [line for line in status.splitlines() if "STATE_MAIN_R3" in line]
        assert established and '"unit"' in established[0], status
        # With the stored key: a wrong one never gets past Main Mode's last
        # exchange.
        assert "IKE SA established {auth=PRESHARED_KEY" in open(tmp_path / "peer" / "pluto.log").read()
        assert KEY not in unit_root.read("/var/log/stand-ins.log")
        assert KEY not in unit.run(["ps", "-eo", "args"]).stdout

        # No ESP here: the listing of an established tunnel and its up/down
        # file come from a test stand-in in front of the unit's.
        unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
        os.rename(unit_root("/bin/ipsec"), unit_root("/bin/ipsec.libreswan"))
        unit_root.write("/bin/ipsec", SERVED)
        os.chmod(unit_root("/bin/ipsec"), 0o755)
        mark = len(unit_root.records())
        unit_root.write("/tmp/ipsec.s." + TM0, "PLUTO_ME: 10.1.0.2\nPLUTO_MY_SOURCEIP: 10.1.0.2\n")
        unit_root.write("/listing", ESTABLISHED)
        wait_until(lambda: get(unit, "group", "0", "status") == "Connected", what="the tunnel up",
                   timeout=TIMEOUT * 4)
        assert not os.path.exists(unit_root("/tmp/ipsec.s." + TM0))
        assert get(unit, "group", "0", "ip-list").startswith("10.1.0.2")
        # The manager's flush, once: the route cache and then connection
        # tracking (the registry flushes too, on its own, for the link).
        wait_until(lambda: flush_pairs(unit_root.records()[mark:]) >= 1, what="the flush")
        # A listing without it takes the tunnel down again.
        down_mark = len(unit_root.records())
        unit_root.write("/listing", "000 Connection list:\n")
        assert flush_pairs(unit_root.records()[mark:down_mark]) == 1
        wait_until(lambda: get(unit, "group", "0", "status") == "Not connected", what="the tunnel down",
                   timeout=TIMEOUT * 4)
        assert get(unit, "group", "0", "ip-list") == "0.0.0.0"
        assert unit.alive()
    finally:
        peer.stop()


# A second tunnel whose stored XAUTH user holds a blank, as a restored
# configuration may bring it: written unquoted, libreswan refused the whole
# file and the first tunnel never came up. It is left out of the file now,
# and the file is checked by libreswan's parser before it is put in place.
ROAD = {
    "ipsec-conf-tun-selector-1": "p=2;r=600;e=60;h=0;l=Road",
    "ipsec-conf-tun-lcl-1": "o=0;n=1;s=1;p=17;r=1701;g=0.0.0.0;v=0.0.0.0;m=-1;e=1",
    "ipsec-conf-tun-rem-1": "d=2;p=17;r=1701;s=192.168.60.0;m=24",
    "ipsec-conf-tun-params-1": "v=1;e=1;u=0;w=1;s=1;a=0;p=0;i=60;k=480;l=1;q=0;d=0;t=0;b=aes;c=sha1;f=modp2048;g=aes;"
                               "h=sha1;j=",
    "ipsec-conf-tun-params2-1": "l=IPsec-2;r=1;m=10;f=100;o=0;c=;a=0",
    "ipsec-conf-tun-rem-hst-1": "10.1.0.9",
    "ipsec-conf-tun-psk-1": "another key",
    "ipsec-conf-tun-xauth-1": "u=road warrior;p=secret",
}


@pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")
@pytest.mark.skipif(not os.path.exists(f"{LIB}/pluto"), reason="Debian's libreswan is not installed")
def test_a_tunnel_the_daemon_could_not_read_leaves_the_other_tunnel_up(start_unit, unit_root, system_log,
                                                                       tmp_path):
    peer = Peer()
    try:
        unit, responder = start_against_responder(start_unit, unit_root, tmp_path, peer, {**STORE, **ROAD})
        system_log.wait_for("^" + re.escape("IPSEC: Road: tunnel IPsec-2 left out of the configuration: "))
        wait_until(lambda: "STATE_MAIN_R3" in responder.whack("--status"),
                   what="the first tunnel's ISAKMP SA", timeout=TIMEOUT * 4)
        conf = unit_root.read("/etc/config/ipsec.conf")
        assert "conn Site_IPsec-1" in conf and "warrior" not in conf and "Road_IPsec-2" not in conf, conf
        # The file in place is one libreswan's parser took.
        checks = [r for r in ipsec_records(unit_root) if r.startswith("ipsec addconn --checkconfig --config ")]
        assert checks, ipsec_records(unit_root)
        assert not os.path.exists(unit_root("/etc/config/ipsec.conf.new"))
        assert unit.alive()
    finally:
        peer.stop()
