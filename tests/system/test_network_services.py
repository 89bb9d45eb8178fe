# The network services of the simulated unit against peers on its LAN: ISC's
# dhcpd (through the unit's stand-in) gives a client namespace's dhclient the
# fixed address of its MAC and a pool address to another, keeps its leases
# over a LAN link that goes down and up; the unit's dnsmasq answers dig from
# the LAN through the resolver file's upstream, also after its restart; the
# unit's FRR zebra and ripd learn a route from a peer's ripd, a failing
# daemon's complaint reaches the system log; the dynamic-DNS client's
# account stays off its command line.

import os
import signal
import stat
import subprocess
import time

import pytest

import config_store
from harness import IS_ROOT, build_path, process_alive, wait_until
from peer import IP, Peer
from test_monitor_config import command, login, started


MONITOR = build_path("monitor", "monitor")
FAST = {"ZT_CLOCK_SCALE": "20"}
SIM_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "bin")

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")

FIXED_MAC = "02:5a:54:00:10:01"
POOL_MAC = "02:5a:54:00:10:02"


def store(unit_root, values):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(values, 1))


def alive_in(unit, pid):
    """Whether the process of that pid in the unit's namespace runs (a zombie
    does not)."""
    stat = unit.run(["cat", f"/proc/{pid}/stat"]).stdout
    return bool(stat) and stat.rsplit(")", 1)[1].split()[0] != "Z"


def addresses(ns, device):
    out = ns.run([IP, "-o", "-4", "addr", "show", "dev", device], check=True).stdout
    return [line.split()[3] for line in out.splitlines()]


@pytest.fixture
def lan():
    """A switch (the bridge br0 of one peer namespace, which also holds the
    upstream name server's address) and a client namespace with two ports
    on it."""
    switch = Peer()
    client = Peer()
    yield switch, client
    client.stop()
    switch.stop()


def wire(unit, switch, client, switch_address, unit_address):
    switch.link_to(unit)
    switch.run([IP, "link", "add", "br0", "type", "bridge"], check=True)
    switch.run([IP, "link", "set", "p0", "master", "br0", "up"], check=True)
    for n, mac in ((0, FIXED_MAC), (1, POOL_MAC)):
        client.run([IP, "link", "add", f"c{n}", "address", mac, "type", "veth", "peer", "name", f"s{n}", "netns",
                    str(switch.pid)], check=True)
        client.run(["sysctl", "-qw", f"net.ipv6.conf.c{n}.disable_ipv6=1"], check=True)
        switch.run([IP, "link", "set", f"s{n}", "master", "br0", "up"], check=True)
        client.run([IP, "link", "set", f"c{n}", "up"], check=True)
    switch.run([IP, "addr", "add", switch_address, "dev", "br0"], check=True)
    switch.run([IP, "link", "set", "br0", "up"], check=True)
    lan_up(unit, unit_address)


def lan_up(unit, address):
    """The unit's eth0 came after start-up had applied the LAN's static
    address: up, with that address, as the settings would have made it."""
    unit.run([IP, "addr", "add", address, "dev", "eth0"], check=True)
    unit.run([IP, "link", "set", "eth0", "up"], check=True)


def dhclient(client, workdir, device, hostname, log):
    """ISC's dhclient on one port: its own lease file and a script that only
    sets the address (the host's resolver file is never touched)."""
    script = os.path.join(workdir, "dhclient-script")
    if not os.path.exists(script):
        with open(script, "w") as f:
            f.write("#!/bin/sh\ncase \"$reason\" in BOUND|RENEW|REBIND|REBOOT)\n"
                    "  ip addr flush dev \"$interface\"\n"
                    "  ip addr add \"$new_ip_address/24\" dev \"$interface\";;\nesac\nexit 0\n")
        os.chmod(script, 0o755)
    conf = os.path.join(workdir, f"dhclient-{device}.conf")
    with open(conf, "w") as f:
        f.write(f'send host-name "{hostname}";\n')
    return client.spawn(["dhclient", "-4", "-d", "-cf", conf, "-sf", script,
                         "-lf", os.path.join(workdir, f"dhclient-{device}.leases"),
                         "-pf", os.path.join(workdir, f"dhclient-{device}.pid"), device], log)


def test_dhcp_server_and_dns_forwarder_serve_the_lan(start_unit, unit_root, system_log, lan):
    switch, client = lan
    store(unit_root, {
        "iface-LAN": "m=1;d=1;i=10.3.0.1;n=255.255.255.0;g=10.3.0.254;t=1500",
        "dns-conf": "h=unit;p=10.3.0.2;s=;d=plant.test",
        "dhcp-server": "e=1;s=10.3.0.50;n=10.3.0.60;d=60;m=120",
        "dhcp-server-lease-entries": "1",
        "dhcp-server-lease-0": f"v=1;e=1;l=panel;m={FIXED_MAC.upper()};i=10.3.0.77",
    })
    unit = start_unit([MONITOR], console=False, env=FAST)
    started(unit)
    log = open(os.path.join(unit_root.workdir, "peers.log"), "ab")
    wire(unit, switch, client, "10.3.0.2/24", "10.3.0.1/24")
    # The upstream name server on the switch, on its address.
    switch.spawn(["dnsmasq", "-k", "-C", "/dev/null", "-u", "root", "--log-facility=-", "--bind-interfaces",
                  "--listen-address=10.3.0.2", "--no-resolv", "--no-hosts", "--address=/probe.plant.test/10.9.9.9",
                  f"--pid-file={unit_root.workdir}/upstream.pid"], log)

    # The server runs once the LAN is up, with the file the unit wrote.
    unit_root.wait_for_record(lambda r: r == ["dhcpd", "eth0"])
    conf = unit_root.read("/etc/config/dhcpd.conf")
    assert "option domain-name \"plant.test\";\n" in conf and "fixed-address 10.3.0.77;\n" in conf
    result = subprocess.run(["/usr/sbin/dhcpd", "-4", "-t", "-q", "-cf", unit_root("/etc/config/dhcpd.conf")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr

    dhclient(client, unit_root.workdir, "c0", "panel", log)
    dhclient(client, unit_root.workdir, "c1", "<b>x", log)
    wait_until(lambda: addresses(client, "c0") == ["10.3.0.77/24"], what="the fixed address", timeout=60)
    wait_until(lambda: addresses(client, "c1") and addresses(client, "c1")[0].startswith("10.3.0.5"),
               what="a pool address", timeout=60)
    pool = addresses(client, "c1")[0].split("/")[0]
    assert 50 <= int(pool.split(".")[3]) <= 60
    wait_until(lambda: 'client-hostname "<b>x";' in unit_root.read("/etc/config/dhcpd.leases"), what="the lease")

    def dig():
        return client.run(["dig", "@10.3.0.1", "+short", "+time=1", "+tries=1", "probe.plant.test"]).stdout.strip()

    wait_until(lambda: dig() == "10.9.9.9", what="an answer through the upstream")
    forwarder = unit_root.read("/var/run/dnsmasq.pid").strip()

    # The LAN link goes down and up: the server is started again and its
    # leases are still there; the forwarder is restarted and answers.
    # The link stays down until the unit has stopped the server, so that its
    # poll sees the loss however late it looks.
    server = unit_root.read("/var/run/dhcpd.pid").strip()
    assert server.isdigit(), server
    starts = len(unit_root.records("dhcpd"))
    unit.run([IP, "link", "set", "eth0", "down"], check=True)
    wait_until(lambda: not alive_in(unit, server), what="the server's stop on the link's loss")
    unit.run([IP, "link", "set", "eth0", "up"], check=True)
    wait_until(lambda: len(unit_root.records("dhcpd")) > starts, what="the server's restart")
    assert unit_root.records("dhcpd")[-1] == ["dhcpd", "eth0"]
    assert f"lease {pool} {{" in unit_root.read("/etc/config/dhcpd.leases")
    wait_until(lambda: unit_root.read("/var/run/dnsmasq.pid").strip() not in ("", forwarder),
               what="the forwarder's restart")
    wait_until(lambda: dig() == "10.9.9.9", what="an answer after the restart")
    log.close()


def frr_peer_daemons(peer, workdir, configs):
    """FRR's zebra and ripd in the peer, through the unit's own stand-ins in a
    root of the peer's."""
    root = os.path.join(workdir, "peer-root")
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    os.makedirs(os.path.join(root, "var", "run"), exist_ok=True)
    os.chmod(workdir, 0o755)
    for name in ("stand-in.sh", "routing-daemon.sh", "zebra", "ripd", "rm"):
        subprocess.run(["cp", os.path.join(SIM_BIN, name), os.path.join(root, "bin", name)], check=True)
    env = ["env", f"ZT_ROOT={root}", "ZT_UNIT_NAMESPACE=1", f"PATH={root}/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
    for name, text in configs:
        conf = os.path.join(root, f"{name}.conf")
        with open(conf, "w") as f:
            f.write(text)
        # The daemon keeps its output open: into a file, not a pipe.
        with open(os.path.join(workdir, f"peer-{name}.log"), "ab") as log:
            result = subprocess.run(peer._enter(env + [os.path.join(root, "bin", name), "-d", "-f", conf, "-i",
                                                       os.path.join(root, "var", "run", f"{name}.pid")]),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=60)
        assert result.returncode == 0, name
    return root


def stop_peer_daemons(root):
    """The peer's daemons outlive its namespace's programs: stopped by their
    pid files."""
    for name in ("ripd", "zebra"):
        pid = pid_of(root, name)
        if pid.isdigit():
            try:
                os.kill(int(pid), signal.SIGTERM)
            except ProcessLookupError:
                pass
            wait_until(lambda: not process_alive(int(pid)), what=f"the peer's {name} to end")


def pid_of(root, name):
    try:
        with open(os.path.join(root, "var", "run", f"{name}.pid")) as f:
            return f.read().strip()
    except OSError:
        return ""


def test_routing_daemons_learn_a_route_from_a_rip_peer(start_unit, unit_root, system_log, lan):
    peer, _ = lan
    store(unit_root, {
        "iface-LAN": "m=1;d=1;i=10.4.0.1;n=255.255.255.0;g=10.4.0.254;t=1500",
        "zebra-conf": "e=1;a=0;v=2;p=0;c=1;b=1;o=0",
    })
    # The operator's BGP file, whose line bgpd refuses.
    unit_root.write("/etc/config/bgpd.conf", "hostname unit\nno such bgp line\n")
    unit = start_unit([MONITOR], console=False, env=FAST)
    started(unit)
    peer.link_to(unit)
    peer.run([IP, "addr", "add", "10.4.0.2/24", "dev", "p0"], check=True)
    peer.run([IP, "link", "set", "p0", "up"], check=True)
    lan_up(unit, "10.4.0.1/24")
    try:
        frr_peer_daemons(peer, unit_root.workdir, [
            ("zebra", "hostname peer\n"),
            ("ripd", "router rip\n version 2\n network p0\n route 10.77.0.0/24\n"),
        ])
        rip_exchange(unit, unit_root, system_log)
    finally:
        stop_peer_daemons(os.path.join(unit_root.workdir, "peer-root"))


def rip_exchange(unit, unit_root, system_log):
    # The unit's zebra puts the route its ripd learned into the kernel.
    def learned():
        return unit.run([IP, "-4", "route", "show", "10.77.0.0/24"]).stdout

    wait_until(lambda: "via 10.4.0.2 dev eth0 proto rip" in learned(), what="the route from RIP", timeout=90)
    # Once the link event is served, the generated file names the interface.
    wait_until(lambda: "interface eth0\n" in unit_root.read("/tmp/config/ripd.conf"), what="ripd's file")
    generated = unit_root.read("/tmp/config/ripd.conf")
    assert " network eth0\n" in generated
    check = subprocess.run(["/usr/lib/frr/ripd", "-C", "-f", "/dev/stdin"], input=generated, capture_output=True,
                           text=True)
    assert check.returncode == 0 and "No such command" not in check.stdout + check.stderr, check

    # bgpd's complaint about its file, in the system log.
    system_log.wait_for(r"^ROUTING: bgpd: .*No such command on config line 2: no such bgp line")

    # The LAN link goes down and up: ripd's generated file changes with it and
    # ripd is restarted; zebra's file stays the same and zebra keeps running.
    zebra = pid_of(unit_root.path, "zebra")
    ripd = pid_of(unit_root.path, "ripd")
    assert zebra and ripd
    starts = len(unit_root.records("ripd"))
    unit.run([IP, "link", "set", "eth0", "down"], check=True)
    wait_until(lambda: "interface eth0" not in unit_root.read("/tmp/config/ripd.conf"), what="ripd's new file")
    unit.run([IP, "link", "set", "eth0", "up"], check=True)
    wait_until(lambda: len(unit_root.records("ripd")) >= starts + 2, what="ripd's restarts")
    assert pid_of(unit_root.path, "zebra") == zebra
    assert len(unit_root.records("zebra")) == 1
    wait_until(lambda: "via 10.4.0.2 dev eth0 proto rip" in learned(), what="the route again", timeout=90)


def test_the_dyndns_account_stays_off_the_command_line(start_unit, unit_root, system_log):
    store(unit_root, {"dyndns-conf": "e=1;s=1;u=plant;p=se;cret pass", "dyndns-dom": "unit-7.example.net"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    started(unit)
    unit_root.wait_for_record(lambda r: r[0] == "inadyn")
    words = unit_root.records("inadyn")[0]
    assert words == ["inadyn", "--syslog", "--period", "3600", "--system", "default@freedns.afraid.org",
                     "--input_file", unit_root("/etc/config/inadyn.conf")]
    assert not any("cret" in w for w in words)
    settings = unit_root("/etc/config/inadyn.conf")
    assert stat.S_IMODE(os.stat(settings).st_mode) == 0o600
    with open(settings) as f:
        assert f.read() == "-u plant\n-p se;cret pass\n-a unit-7.example.net\n"
    # Running, it is left alone.
    time.sleep(2)
    assert len(unit_root.records("inadyn")) == 1

    # Saved and read back, the password keeps its ";".
    t = login(unit)
    assert command(t, "save -f") == []
    t.sendline("exit")
    _, records = config_store.newest(unit_root)
    assert dict(records)["dyndns-conf"] == "e=1;s=1;u=plant;p=se;cret pass"
