# GRE tunnels of the simulated unit against a peer namespace. The kernel has
# no GRE driver: the unit's ip stand-in serves gre1 with the user-space
# encapsulator, the peer runs the same one by hand for its end, and a scapy
# peer answers and sends keepalives. From the saved settings the keepalive
# brings gre1 up with its address, the peer's own keepalive is answered
# with its inner bytes, a ping crosses the tunnel, a silent peer takes the
# link down once, a 20-byte datagram counts one bad packet; curl adds,
# changes and deletes tunnels and reads the counters.

import os
import re
import subprocess

import pytest

import config_store
from harness import IS_ROOT, TIMEOUT, build_path, wait_until
from pages import ADMIN, URL, call, call_page, curl, wait_for_web_server
from peer import IP, Peer
from test_monitor_config import started

MONITOR = build_path("monitor", "monitor")
HERE = os.path.dirname(os.path.abspath(__file__))
ENCAP = os.path.join(HERE, "..", "..", "sim", "bin", "gre-encap")
WORDS = "abcdefghijkl"
UNIT, PEER = "10.2.0.2", "10.2.0.1"
STORE = {
    "gre-count": "1",
    # The operator lets pings in from the GRE interfaces.
    "pkt-filter-cls-4": "z=1;i=1",
    "gre-tunn-0": f"d=1;e=1;l=hq;i=0;r={PEER};a={UNIT};t=172.16.0.1;n=32;p=172.16.0.2;x=64;k=2;m=1",
}


def get(unit, *words):
    # A read waits for the manager while a reload runs its `ip` lines; on a
    # loaded machine that can pass the page's time limit, so such an answer
    # is asked again.
    for _ in range(5):
        answer = call(unit, "get", WORDS, ("gre",) + words)
        if "ASP Error: Page ran too long" not in answer:
            break
    return answer


def set_(unit, *words):
    return call(unit, "set", WORDS, ("gre",) + words)


def count(text):
    """The count of a counter's report ("3&nbsp;(2 sec)")."""
    m = re.match(r"\d+", text)
    assert m, text
    return int(m.group(0))


class ScapyPeer:
    def __init__(self, peer, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.p = subprocess.Popen(peer._enter(["/usr/bin/python3", os.path.join(HERE, "gre_peer.py"), "p0", PEER, UNIT]),
                                  stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT, text=True)
        wait_until(lambda: "ready" in self.lines(), what="the scapy peer")

    def lines(self):
        return open(self.log_path).read().splitlines()

    def say(self, word):
        self.p.stdin.write(word + "\n")
        self.p.stdin.flush()
        wait_until(lambda: f"done {word}" in self.lines(), what=f"the peer's {word}")

    def stop(self):
        self.p.kill()
        self.p.wait()
        self.log.close()


@pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")
def test_keepalives_bring_the_tunnel_up_carry_a_ping_and_a_silent_peer_takes_it_down(
        start_unit, unit_root, system_log, tmp_path):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(STORE, 1))
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    peer = Peer()
    scapy_peer = None
    encap = None
    try:
        unit = start_unit([MONITOR], console=False)
        started(unit)
        peer.link_to(unit)
        peer.run([IP, "addr", "add", f"{PEER}/24", "dev", "p0"], check=True)
        peer.run([IP, "link", "set", "p0", "up"], check=True)
        unit.run([IP, "link", "set", "eth0", "up"], check=True)
        unit.run([IP, "addr", "add", f"{UNIT}/24", "dev", "eth0"], check=True)
        scapy_peer = ScapyPeer(peer, str(tmp_path / "peer.log"))

        # Returned keepalives bring gre1 up with its address.
        wait_until(lambda: "172.16.0.1 peer 172.16.0.2" in unit.run([IP, "addr", "show", "gre1"]).stdout,
                   what="gre1's address", timeout=TIMEOUT * 2)
        system_log.wait_for("GRE hq: interface is up")
        assert get(unit, "service-state", "0") == "1"
        assert count(get(unit, "kaReplies", "0")) >= 1
        assert count(get(unit, "kaSent", "0")) >= 1
        keepalives = [l for l in scapy_peer.lines() if l.startswith("gre 0x0800 48 ")]
        assert keepalives, scapy_peer.lines()
        # The inner packet: from the peer back to the unit, a bare GRE header.
        datagram = keepalives[0].split()[3]
        assert datagram[72:96] == "0a020001" + "0a020002" + "00000000", datagram

        # A ping from the peer's inner address through the tunnel, the
        # peer's end made by hand with the same encapsulator.
        encap = peer.spawn([ENCAP, "grep0", UNIT, PEER, "64"], open(tmp_path / "encap.log", "w"))
        wait_until(lambda: peer.run([IP, "link", "show", "grep0"]).returncode == 0, what="the peer's tunnel")
        peer.run([IP, "addr", "add", "172.16.0.2", "peer", "172.16.0.1", "dev", "grep0"], check=True)
        peer.run([IP, "link", "set", "grep0", "up"], check=True)
        ping = peer.run(["ping", "-c", "3", "-W", "5", "172.16.0.1"], timeout=TIMEOUT * 2)
        assert " 0% packet loss" in ping.stdout or "3 received" in ping.stdout, ping.stdout
        encap.terminate()
        encap.wait()

        # The peer's own keepalive is answered with its inner 24 bytes.
        sent_before = count(get(unit, "kaRepliesSent", "0"))
        scapy_peer.say("keepalive")
        wait_until(lambda: count(get(unit, "kaRepliesSent", "0")) > sent_before, what="the answer")
        answers = [l.split()[3] for l in scapy_peer.lines() if l.startswith("gre 0x0000 24 ")]
        assert answers, scapy_peer.lines()
        # The inner packet of the peer's keepalive, back from the unit to the
        # peer (the kernel fills in the identification and the checksum).
        a = answers[-1]
        assert (a[:8], a[12:20], a[24:]) == ("45000018", "0000ff2f", "0a020002" + "0a020001" + "00000000"), a

        # A 20-byte datagram counts one bad packet; a foreign one nothing.
        bad_before = count(get(unit, "kaBadPacketsReceived", "0"))
        scapy_peer.say("short")
        scapy_peer.say("foreign")
        wait_until(lambda: count(get(unit, "kaBadPacketsReceived", "0")) == bad_before + 1, what="the bad packet")

        # Silence: down after m + 2 periods, one line.
        scapy_peer.say("silent")
        system_log.wait_for("GRE hq: link is down", timeout=TIMEOUT * 2)
        wait_until(lambda: get(unit, "service-state", "0") == "2", what="the link down")
        wait_until(lambda: "state DOWN" in unit.run([IP, "link", "show", "gre1"]).stdout or
                   "UP" not in unit.run([IP, "link", "show", "gre1"]).stdout.split(">")[0], what="gre1 down")
        # Two more periods of silence add no line: the unit goes on sending a
        # keepalive each period, and a line of the second would have come a
        # whole period before the third keepalive.
        def sent():
            return sum(l.startswith("gre 0x0800 48 ") for l in scapy_peer.lines())
        down = sent()
        wait_until(lambda: sent() >= down + 3, timeout=TIMEOUT * 2, what="three more keepalives")
        assert sum("GRE hq: link is down" in m for m in system_log.messages()) == 1
        assert unit.alive()
    finally:
        if scapy_peer is not None:
            scapy_peer.stop()
        peer.stop()


def test_curl_adds_changes_and_deletes_tunnels(start_unit, unit_root):
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    assert get(unit, "size") == "0"
    assert set_(unit, "add", "Branch office", "0", "10.3.0.2", "10.3.0.1", "172.17.0.1", "24", "") == "0"
    assert set_(unit, "add", "b", "0", "10.3.0.2", "10.3.0.9", "172.17.1.1", "24", "") == "1"
    assert get(unit, "label", "0") == "Branch"
    assert set_(unit, "change", "0", "hq", "0", "10.3.0.2", "10.3.0.5", "172.17.0.1", "40", "") == "0"
    assert get(unit, "tunnelRemoteIp", "0") == "10.3.0.5"
    assert get(unit, "interfaceNetmask", "0") == "32"
    assert set_(unit, "ttl", "0", "300") != "0"
    assert set_(unit, "delete", "1") == "0"
    assert get(unit, "size") == "1"
    assert count(get(unit, "kaSent", "0")) == 0
    # The iface area lists the tunnel among the interfaces.
    query = "a=iface&b=list&c=enum&d=all"
    listing = curl(unit, "-u", ADMIN, f"{URL}/test/get.asp?{query}").stdout
    assert "15:hq" in listing, listing
    assert listing.startswith("0:"), listing


def test_the_pages_render_and_the_tunnel_form_adds_a_tunnel(start_unit, unit_root, tmp_path):
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    form = ["-d", "save=1", "-d", "n_label=Depot<b>", "-d", "n_enabled=1", "-d", "n_local=10.4.0.2", "-d",
            "n_remote=10.4.0.1", "-d", "n_address=172.18.0.1", "-d", "n_bits=24", "-d", "n_peer="]
    page = curl(unit, "-u", ADMIN, *form, f"{URL}/config/gre.asp").stdout
    # After the save the page reads the tunnels, which waits while the reload
    # runs the new tunnel's `ip` lines; on a loaded machine that can pass the
    # page's time limit. The reads below show what was saved either way.
    if "ASP Error: Page ran too long" not in page:
        assert "ASP Error" not in page and "<p id=result>Saved.</p>" in page, page
    # The label keeps only name characters.
    assert get(unit, "label", "0") == "Depotb"
    assert get(unit, "tunnelRemoteIp", "0") == "10.4.0.1"
    for name in ("config/gre.asp", "status/interfaces.asp"):
        # Asked again when a reload held the tunnels past the page's limit.
        for _ in range(5):
            page = curl(unit, "-u", ADMIN, f"{URL}/{name}").stdout
            if "ASP Error: Page ran too long" not in page:
                break
        assert "ASP Error" not in page and "</body></html>" in page, page
        rendered = tmp_path / name.replace("/", "-").replace(".asp", ".html")
        rendered.write_text(page)
        dom = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}/profile",
             "--dump-dom", f"file://{rendered}"],
            capture_output=True, text=True, timeout=TIMEOUT * 2).stdout
        if name == "config/gre.asp":
            assert re.search(r'<tr id="tunnel0"><td>Depotb</td><td><span class="state \w+">(Up|Down)</span></td>',
                             dom), dom
        else:
            # By its name, with its state in words.
            assert re.search(r'<tr id="iface15"><td>Depotb</td><td><span class="state \w+">(Up|Down)</span></td>'
                             r'<td>172.18.0.1</td><td>255.255.255.0</td>', dom), dom
