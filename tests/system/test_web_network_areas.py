# The network areas through the daemon's web server in the unit's own
# namespaces, with Debian's programs behind the stand-ins: curl as the
# administrator builds a port forward that iptables-save then shows as a
# DNAT, and a guest's "add" is refused with the list unchanged; a fixed lease
# typed into the DHCP page reaches dhcpd.conf, which ISC dhcpd -t accepts; a
# routing daemon's file round-trips with its final line feed and FRR's ripd
# -C accepts it; VRRP "configure" starts vrrpd (keepalived) with the id and
# priority given; one-off poll tests of the loopback by ICMP and of a socat
# listener by TCP reach "Success". Headless chromium renders both pages.

import os
import urllib.parse

import pytest

from harness import ADMIN_PASSWORD, IS_ROOT, wait_until
# network is a fixture.
from network_unit import FAST, LAN_HOST, MONITOR, WAN_ADDRESS, prepare, network
from pages import ADMIN, URL, call, call_page, chromium, curl, wait_for_web_server

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="moving veth ends into the unit's namespace needs root")

GUEST_PASSWORD = "Gu3st-network"
GUEST = f"guest:{GUEST_PASSWORD}"
WORDS = "abcdefghijklmnop"
FIXED_MAC = "02:5a:54:00:20:01"


def get(unit, *words, user=ADMIN):
    # Taking a new list entry is a change too.
    return call(unit, "get", WORDS, words, user, changes="add" in words)


def set_(unit, *words, user=ADMIN):
    return call(unit, "set", WORDS, words, user)


def start(start_unit, unit_root, network):
    prepare(unit_root, {"dhcp-server": "e=0;s=192.168.1.100;n=192.168.1.150;d=60;m=120"})
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit_root.write("/web/test/passwd.asp", "<% write(authSet('passwd', u, o, e, n, r)) %>")
    unit = start_unit([MONITOR], console=False, env=FAST)
    net = network(unit)
    wait_for_web_server(unit)
    query = urllib.parse.urlencode({"u": "guest", "o": ADMIN_PASSWORD, "e": "1", "n": GUEST_PASSWORD,
                                    "r": GUEST_PASSWORD})
    assert curl(unit, "-u", ADMIN, "--data-raw", query, f"{URL}/test/passwd.asp").stdout == "Password changed"
    return unit, net


def nat_rules(unit):
    return unit.run(["iptables-save", "-t", "nat"]).stdout


def test_a_port_forward_from_the_page_reaches_the_nat_table(start_unit, unit_root, system_log, network):
    unit, _ = start(start_unit, unit_root, network)
    size = get(unit, "firewall", "port-fwd", "size")
    # A guest may read, not take a new entry.
    assert get(unit, "firewall", "port-fwd", "add", user=GUEST) == "Access denied"
    assert get(unit, "firewall", "port-fwd", "size", user=GUEST) == size

    k = get(unit, "firewall", "port-fwd", "add")
    assert k == size
    for words, answer in [
        (("match", k, "inc-iface", "5", "1"), "0"),
        (("match", k, "proto", "6", "1"), "0"),
        (("match", k, "dest-port", "8022", "1"), "0"),
        (("dest-addr", k, LAN_HOST), "0"),
        (("dest-port", k, "22"), "0"),
        (("enabled", k, "1"), "0"),
        (("validate", k), "0"),
    ]:
        assert set_(unit, "firewall", "port-fwd", *words) == answer, words
    assert set_(unit, "firewall", "port-fwd", "dest-port", k) == "-122"
    assert set_(unit, "commit") == "0"
    assert set_(unit, "firewall", "queued-reload") == "0"
    wait_until(lambda: f"--dport 8022 -j DNAT --to-destination {LAN_HOST}:22" in nat_rules(unit),
               what="the forward's DNAT", timeout=60)
    line = [l for l in nat_rules(unit).splitlines() if f"{LAN_HOST}:22" in l and "DNAT" in l][0]
    assert "-p tcp" in line, line
    assert get(unit, "firewall", "port-fwd", "match", k, "dest-port") == "8022"
    assert get(unit, "firewall", "port-fwd", "size", user=GUEST) == str(int(size) + 1)

    # The page lists it, as the browser shows it.
    r = chromium(unit, "--dump-dom", f"http://{ADMIN}@127.0.0.1/config/firewall.asp")
    assert r.returncode == 0, r.stderr[-2000:]
    assert f'value="{LAN_HOST}"' in r.stdout and 'value="8022"' in r.stdout, r.stdout[-3000:]
    # As the browser shows it (kept where ZT_SCREENSHOT_DIR says).
    shot = os.path.join(os.environ.get("ZT_SCREENSHOT_DIR") or unit_root.workdir, "web-firewall.png")
    r = chromium(unit, f"--screenshot={shot}", "--window-size=800,600", f"http://{ADMIN}@127.0.0.1/config/firewall.asp")
    assert r.returncode == 0 and os.path.getsize(shot) > 1000, r.stderr[-2000:]


def test_services_from_the_pages_reach_their_daemons(start_unit, unit_root, system_log, network):
    unit, _ = start(start_unit, unit_root, network)
    before = get(unit, "services", "dhcpd", "static", "size")
    assert get(unit, "services", "dhcpd", "static", "add", user=GUEST) == "Access denied"
    assert get(unit, "services", "dhcpd", "static", "size") == before
    assert get(unit, "services", "zebra", "conf-file", "ripd", user=GUEST) == "Access denied"

    # A fixed lease typed into the DHCP page, saved from there.
    form = {"save": "1", "enabled": "1", "start": "192.168.1.100", "end": "192.168.1.150", "def_lease": "60",
            "max_lease": "120", "n_label": "panel", "n_mac": FIXED_MAC.upper(), "n_ip": "192.168.1.77",
            "rip_version": "2", "dyn_domain": "unit.example.org", "dyn_user": "operator", "dyn_pass": "S3cret-dyn"}
    page = curl(unit, "-u", ADMIN, "--data", urllib.parse.urlencode(form), f"{URL}/config/services.asp").stdout
    assert "<p id=result>Saved.</p>" in page, page[-2000:]
    wait_until(lambda: "fixed-address 192.168.1.77;" in unit_root.read("/etc/config/dhcpd.conf"),
               what="the fixed lease in dhcpd.conf", timeout=60)
    conf = unit_root.read("/etc/config/dhcpd.conf")
    assert f"hardware ethernet {FIXED_MAC};" in conf, conf
    check = unit.run(["/usr/sbin/dhcpd", "-4", "-t", "-q", "-cf", unit_root("/etc/config/dhcpd.conf")])
    assert check.returncode == 0, check.stderr
    # A MAC that is not six hex pairs is refused and takes no entry in use.
    # The dynamic-DNS password is kept, never shown; an empty one keeps it.
    assert get(unit, "services", "dyndns", "user") == "operator"
    assert get(unit, "services", "dyndns", "passwd") == ""
    assert get(unit, "services", "zebra", "rip-version") == "2"
    # A pool address that does not parse and a lease dhcpd cannot take are
    # refused with their reason; the stored values stay.
    for change, why in [({"start": "garbage"}, "First address must be an IPv4 address, for instance 192.168.1.100."),
                        ({"max_lease": "4294967295"}, "Longest lease must be 1 to 35791394 minutes."),
                        ({"def_lease": "-1"}, "Lease must be 1 to 35791394 minutes.")]:
        page = curl(unit, "-u", ADMIN, "--data", urllib.parse.urlencode({**form, "n_mac": "", "n_ip": "", **change}),
                    f"{URL}/config/services.asp").stdout
        assert f"<span class=err>{why}</span>" in page, (change, page[-2000:])
    assert get(unit, "services", "dhcpd", "start") == "192.168.1.100"
    assert get(unit, "services", "dhcpd", "def-lease") == "60"
    assert get(unit, "services", "dhcpd", "max-lease") == "120"
    form.update({"n_label": "bad", "n_mac": "02:5a:54:00:20:01\nhost x {", "n_ip": "192.168.1.78"})
    page = curl(unit, "-u", ADMIN, "--data", urllib.parse.urlencode(form), f"{URL}/config/services.asp").stdout
    assert "new lease: MAC address must be six pairs of hexadecimal digits" in page, page[-2000:]
    r = chromium(unit, "--dump-dom", f"http://{ADMIN}@127.0.0.1/config/services.asp")
    assert r.returncode == 0, r.stderr[-2000:]
    assert "<td>192.168.1.77</td>" in r.stdout and f"<td>{FIXED_MAC}</td>" in r.stdout, r.stdout[-3000:]
    assert "S3cret-dyn" not in r.stdout and 'value="operator"' in r.stdout
    shot = os.path.join(os.environ.get("ZT_SCREENSHOT_DIR") or unit_root.workdir, "web-services.png")
    r = chromium(unit, f"--screenshot={shot}", "--window-size=800,600", f"http://{ADMIN}@127.0.0.1/config/services.asp")
    assert r.returncode == 0 and os.path.getsize(shot) > 1000, r.stderr[-2000:]

    # A routing daemon's file, written and read back with its final line feed.
    text = "hostname unit\nrouter rip\n version 2\n network eth0"
    assert set_(unit, "services", "zebra", "conf-file", "ripd", text) == "0"
    assert unit_root.read("/etc/config/ripd.conf") == text + "\n"
    assert get(unit, "services", "zebra", "conf-file", "ripd") == text + "\n"
    assert set_(unit, "services", "zebra", "conf-file", "../qnv", "x") == ""
    check = unit.run(["/usr/lib/frr/ripd", "-C", "-f", unit_root("/etc/config/ripd.conf")])
    assert check.returncode == 0 and "No such command" not in check.stdout + check.stderr, check

    # VRRP on the LAN with the id and priority the page gives.
    words = ["services", "vrrpd", "configure", "1", "7", "150", "1", "192.168.1.200", "0", "0", "0", "0", "0",
             "0", "127.0.0.1"]
    assert set_(unit, *words[:-1]) == "-123"
    assert set_(unit, *words) == "0"
    assert set_(unit, "commit") == "0"
    assert get(unit, "services", "vrrpd", "id") == "7"
    r = chromium(unit, "--dump-dom", f"http://{ADMIN}@127.0.0.1/config/services.asp")
    assert '<td id="vrrp-id">7</td>' in r.stdout and '<td id="vrrp-prio">150</td>' in r.stdout, r.stdout[-3000:]
    wait_until(lambda: any(r[:1] == ["vrrpd"] and "-v" in r and r[r.index("-v") + 1] == "7" and
                           r[r.index("-p") + 1] == "150" for r in unit_root.records("vrrpd")),
               what="vrrpd with the page's settings", timeout=60)
    wait_until(lambda: os.path.exists(unit_root("/var/run/vrrpd/keepalived-eth0-7.conf")),
               what="keepalived's settings")
    keepalived = unit_root.read("/var/run/vrrpd/keepalived-eth0-7.conf")
    assert "virtual_router_id 7\n" in keepalived and "priority 150\n" in keepalived, keepalived

    # One-off poll tests: ICMP to the loopback, TCP to a listener.
    listener = unit.spawn(["socat", "TCP-LISTEN:7070,reuseaddr,fork", "SYSTEM:true"])
    try:
        for protocol, address in (("1", "127.0.0.1"), ("2", "127.0.0.1:7070")):
            # A time-out long on the unit's fast clock: the finished test is
            # still there to be asked.
            test = set_(unit, "services", "vrrpd", "poll-test", "new", protocol, address, "600")
            assert test.isdigit(), test
            status = wait_until(lambda: get(unit, "services", "vrrpd", "poll-test", test, "status") == "1" and "1",
                                what=f"the poll test of {address}", timeout=60)
            assert get(unit, "services", "vrrpd", "poll-test", "status-enum-str", status) == "Success"
        assert set_(unit, "services", "vrrpd", "poll-test", "new", "1", "127.0.0.1;reboot", "10") == "-50"
    finally:
        listener.stop()
