# PPTP and L2TP client tunnels of the simulated unit against a peer
# namespace running Debian's pptpd and xl2tpd as the servers. This kernel has
# no PPP: the control connections are real, the PPP sessions behind them are
# not (the peer's pppd is a placeholder that holds its terminal). From the
# saved settings the unit's pptp opens a control connection to the peer's
# port 1723 and its l2tpd sets up a tunnel with the LNS; the pppd stand-in's
# simulated link brings the PPTP tunnel up with its name servers; texts with line
# breaks never reach a file; curl drives the "pptp" and "vpn" areas, and
# the passwords read back empty.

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
WORDS = "abcdefghijkl"
UNIT, PEER = "10.5.0.2", "10.5.0.1"
STORE = {
    "pptp-conf-other-0": "v=1;e=1;l=office;t=0;m=1400;w=0",
    "pptp-conf-host-dom-0": f"h={PEER};d=CORP",
    "pptp-conf-user-pass-0": "u=alice;p=pa;ss",
    "pptp-conf-other-1": "v=1;e=1;l=lab;t=1;m=1400;w=0",
    "pptp-conf-host-dom-1": f"h={PEER};d=",
    "pptp-conf-user-pass-1": "u=bob;p=s3cret",
}


def get(unit, area, *words):
    return call(unit, "get", WORDS, (area,) + words)


def set_(unit, area, *words):
    return call(unit, "set", WORDS, (area,) + words)


def servers(peer, tmp_path):
    """pptpd and an xl2tpd LNS in the peer, each in a mount namespace of its
    own where pppd is a placeholder that holds its terminal open, and in a
    PID namespace of its own, so that the end of the server (when the test
    stops unshare) ends the call processes it forked too."""
    fake = tmp_path / "pppd"
    fake.write_text("#!/bin/sh\nexec sleep 86400\n")
    fake.chmod(0o755)
    (tmp_path / "pptpd.conf").write_text(f"option {tmp_path}/pptpd-options\nlocalip 192.168.90.1\n"
                                         "remoteip 192.168.90.100-110\n")
    (tmp_path / "pptpd-options").write_text("name pptpd\n")
    (tmp_path / "xl2tpd.conf").write_text(f"[global]\nlisten-addr = {PEER}\n[lns default]\n"
                                          "ip range = 192.168.91.100-192.168.91.110\nlocal ip = 192.168.91.1\n"
                                          f"pppoptfile = {tmp_path}/pptpd-options\n")
    os.makedirs(tmp_path / "xl2tpd", exist_ok=True)
    bind = f"mount --bind {fake} /usr/sbin/pppd && exec "
    peer.spawn(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--", "sh", "-c",
                bind + f"/usr/sbin/pptpd -f -c {tmp_path}/pptpd.conf -p {tmp_path}/pptpd.pid -l {PEER}"],
               open(tmp_path / "pptpd.log", "w"))
    peer.spawn(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--", "sh", "-c",
                bind + f"/usr/sbin/xl2tpd -D -c {tmp_path}/xl2tpd.conf -p {tmp_path}/xl2tpd.pid "
                f"-C {tmp_path}/xl2tpd/control"],
               open(tmp_path / "xl2tpd.log", "w"))


@pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")
@pytest.mark.skipif(not os.path.exists("/usr/sbin/pptpd") or not os.path.exists("/usr/sbin/xl2tpd"),
                    reason="needs Debian's pptpd, pptp-linux and xl2tpd")
def test_saved_tunnels_open_control_connections_to_the_servers(start_unit, unit_root, tmp_path):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(STORE, 1))
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    # The PPP link the pppd stand-in simulates once pptp runs: the addresses
    # and the name servers the server would give.
    unit_root.write("/var/lib/pppd/link", "192.168.90.100 192.168.90.1 10.0.0.53 10.0.0.54\n")
    peer = Peer()
    try:
        unit = start_unit([MONITOR], console=False)
        started(unit)
        peer.link_to(unit)
        peer.run([IP, "addr", "add", f"{PEER}/24", "dev", "p0"], check=True)
        peer.run([IP, "link", "set", "p0", "up"], check=True)
        unit.run([IP, "link", "set", "eth0", "up"], check=True)
        unit.run([IP, "addr", "add", f"{UNIT}/24", "dev", "eth0"], check=True)
        servers(peer, tmp_path)

        # The option files as the unit wrote them, owner-only.
        wait_until(lambda: unit_root.records("pptp") and unit_root.records("l2tpd"), what="pptp and l2tpd started",
                   timeout=TIMEOUT * 2)
        pptp_options = unit_root.read("/tmp/config/pptp.0")
        assert "name CORP\\\\alice\nremotename 10.5.0.1\n" in pptp_options, pptp_options
        assert "mppe-stateful\n+mppe-128\n+mppe-40\n" in pptp_options
        assert "[lac l2tp.1]\nlns=10.5.0.1\n" in unit_root.read("/tmp/config/l2tpd.conf")
        for f in ("/tmp/config/pptp.0", "/tmp/config/l2tp.1", "/tmp/config/l2tpd.conf", "/etc/config/chap-secrets"):
            assert os.stat(unit_root(f)).st_mode & 0o777 == 0o600, f
        assert '"CORP\\\\alice" "10.5.0.1" "pa;ss" *' in unit_root.read("/etc/config/chap-secrets")

        # PPTP: a control connection from the unit to the peer's port 1723.
        def pptp_connected():
            out = peer.run(["ss", "-Htn", "state", "established", "( sport = :1723 )"]).stdout
            return f"{UNIT}:" in out
        wait_until(pptp_connected, what="the PPTP control connection", timeout=TIMEOUT * 3)
        # L2TP: the LNS sets up the tunnel with the unit's l2tpd.
        wait_until(lambda: "Connection established to 10.5.0.2" in (tmp_path / "xl2tpd.log").read_text(),
                   what="the L2TP tunnel", timeout=TIMEOUT * 3)

        # The PPTP tunnel's link: ppp20 up with its address, the ip-up
        # script's resolver file, and the tunnel up on the page.
        wait_until(lambda: "192.168.90.100 peer 192.168.90.1" in unit.run([IP, "addr", "show", "ppp20"]).stdout,
                   what="ppp20's address")
        wait_until(lambda: get(unit, "pptp", "connected", "0") == "1", what="the tunnel up", timeout=TIMEOUT * 2)
        # The ip-up script runs once the link is up, so its file may come
        # after the page has seen the tunnel up.
        resolv = "\nnameserver 10.0.0.53\nnameserver 10.0.0.54\n"
        wait_until(lambda: unit_root.read("/var/run/ppp20.resolv") == resolv, what="the ip-up script's resolver file")
        assert get(unit, "pptp", "connected", "1") == "0"
    finally:
        peer.stop()


def test_curl_drives_the_areas_and_passwords_read_back_empty(start_unit, unit_root):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(STORE, 1))
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    assert get(unit, "pptp", "valid-count") == "2"
    assert get(unit, "pptp", "next-free") == "2"
    assert get(unit, "pptp", "label", "0") == "office"
    assert get(unit, "pptp", "username", "0") == "alice"
    assert get(unit, "pptp", "password", "0") == ""
    assert get(unit, "pptp", "if-key", "2") == "22"
    # A user or host with a line break never reaches a file.
    assert set_(unit, "pptp", "username", "2", "eve\nplugin x.so") == "-125"
    assert set_(unit, "pptp", "label", "2", "third") == "0"
    assert set_(unit, "pptp", "remote-host", "2", "10.5.0.9") == "0"
    assert set_(unit, "pptp", "username", "2", "carol") == "0"
    assert set_(unit, "pptp", "password", "2", "secret-3") == "0"
    assert set_(unit, "pptp", "validate", "2") == "0"
    assert set_(unit, "pptp", "password", "2", "") == "0"
    assert set_(unit, "commit") == "0"
    assert get(unit, "pptp", "valid-count") == "3"
    assert get(unit, "pptp", "password", "2") == ""
    assert get(unit, "pptp", "label", "9") == "-10"

    assert set_(unit, "vpn", "user", "dave") == "0"
    assert set_(unit, "vpn", "pass", "vpn-pass") == "0"
    assert set_(unit, "vpn", "loopback", "1") == "0"
    assert set_(unit, "vpn", "remote-addr", "5", "x") == "-10"
    assert get(unit, "vpn", "user") == "dave"
    assert get(unit, "vpn", "pass") == ""
    assert get(unit, "vpn", "loopback") == "1"
    assert get(unit, "vpn", "uptime") == ""

    # The pages render.
    for name in ("config/pptp.asp", "config/vpn.asp"):
        page = curl(unit, "-u", ADMIN, f"{URL}/{name}").stdout
        assert "ASP Error" not in page and "</body></html>" in page, page
        assert "secret-3" not in page and "vpn-pass" not in page
    page = curl(unit, "-u", ADMIN, f"{URL}/config/pptp.asp").stdout
    assert re.search(r'id="tunnel2"><td>[^<]*</td><td>ppp22</td>', page), page


def test_the_pages_render_in_a_browser_and_the_tunnel_form_saves(start_unit, unit_root, tmp_path):
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    form = ["-d", "save=1", "-d", "t0_label=Depot", "-d", "t0_enabled=1", "-d", "t0_type=1", "-d",
            "t0_remote-host=10.6.0.1", "-d", "t0_domain=", "-d", "t0_username=erin", "-d", "t0_password=pw",
            "-d", "t0_mtu=1400"]
    page = curl(unit, "-u", ADMIN, *form, f"{URL}/config/pptp.asp").stdout
    assert "ASP Error" not in page and "<p id=result>Saved.</p>" in page, page
    assert get(unit, "pptp", "label", "0") == "Depot"
    assert get(unit, "pptp", "type", "0") == "1"
    # Values the programs refuse are refused with their reason beside them,
    # and the stored ones stay.
    bad_mtu = [w if w != "t0_mtu=1400" else "t0_mtu=70000" for w in form]
    page = curl(unit, "-u", ADMIN, *bad_mtu, f"{URL}/config/pptp.asp").stdout
    assert "<p id=result>Not saved: correct the tunnels marked below.</p>" in page, page
    assert "<span class=err>MTU must be 128 to 16384 bytes.</span>" in page, page
    assert get(unit, "pptp", "mtu", "0") == "1400"
    vpn = ["-d", "save=1", "-d", "tun-mtu=99999999", "-d", "user=eve;p=guess", "-d", "static-address=10.8.0.x",
           "-d", "static-netmask=255.255.255.0"]
    page = curl(unit, "-u", ADMIN, *vpn, f"{URL}/config/vpn.asp").stdout
    assert "<p id=result>Not saved: correct the fields marked below.</p>" in page, page
    for why in ["Tunnel MTU must be 0 or 100 to 65535 bytes.",
                "User may not hold a semicolon, an equals sign or control characters.",
                "Address and netmask must be IPv4 addresses, for instance 10.8.0.2 and 255.255.255.0."]:
        assert f"<span class=err>{why}</span>" in page, (why, page)
    assert get(unit, "vpn", "tun-mtu") != "99999999"
    assert get(unit, "vpn", "user") == ""
    assert get(unit, "vpn", "use-static-address") == "0"
    for name in ("config/pptp.asp", "config/vpn.asp"):
        page = curl(unit, "-u", ADMIN, f"{URL}/{name}").stdout
        rendered = tmp_path / name.replace("/", "-").replace(".asp", ".html")
        rendered.write_text(page)
        dom = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}/profile",
             "--dump-dom", f"file://{rendered}"],
            capture_output=True, text=True, timeout=TIMEOUT * 2).stdout
        if name == "config/pptp.asp":
            assert '<tr id="tunnel0"><td>Depot</td><td>ppp20</td><td>L2TP</td><td><span class="state bad">Down</span>' \
                in dom, dom
        else:
            assert '<p id="state">State: <span class="state">Off</span> <span class="code">state 0</span></p>' \
                in dom, dom
