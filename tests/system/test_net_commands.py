# The network commands of the running daemon in the simulated unit's own
# namespace, over telnet with Debian's client and on the console: the
# interface listing against iproute2's, the routing table and the TCP and UDP
# statistics as Debian's route and netstat print them there, the answers of a
# daemon without start-up network settings, a guest's refused change, and
# Ctrl-C ending a slow tool with the prompt back.

import hashlib
import subprocess
import time

import pexpect

import config_store
from harness import ADMIN_PASSWORD, build_path, wait_until

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
GUEST_PASSWORD = "guest-pw"
PRESS_RETURN = "  Press return to login.\r\n"

# Interfaces, addresses and a route of the unit's namespace for the listings.
NETWORK = """link add zt-v0 type veth peer name zt-v1
link set zt-v0 address 02:5a:54:00:77:01
link set zt-v0 up
link set zt-v1 up
addr add 192.168.77.1/24 broadcast + dev zt-v0
addr add 192.168.77.50/32 dev zt-v0
addr add 10.77.0.1 peer 10.77.0.2 dev zt-v1
route add 10.50.0.0/16 via 192.168.77.2
"""


def started(unit):
    wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :23"]).stdout.strip(), what="port 23 to listen")
    result = unit.run(["ip", "-batch", "-"], input=NETWORK)
    assert result.returncode == 0, result.stderr


def telnet_login(unit, user="admin", password=ADMIN_PASSWORD):
    t = unit.interact(["telnet", "127.0.0.1"], dimensions=(24, 120))
    t.expect_exact("login: ")
    t.send(user + "\r")
    t.expect_exact("Password: ")
    t.send(password + "\r")
    t.expect_exact("] $ ")
    return t


def command(t, line):
    """Runs a shell command; its output lines, without carriage returns (the
    tools' terminal adds its own to the session's)."""
    t.send(line + "\r")
    t.expect_exact(line + "\r\n")
    t.expect_exact("] $ ")
    return t.before.replace("\r", "").split("\n")[:-1]


def mask(prefix):
    bits = (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF if prefix else 0
    return ".".join(str(bits >> s & 255) for s in (24, 16, 8, 0))


def ip_addresses(unit):
    """(name, address, netmask, broadcast) of every IPv4 address, as the
    listing shows them: a peer's address has netmask 0.0.0.0."""
    out = set()
    for line in unit.run(["ip", "-o", "-4", "addr"]).stdout.splitlines():
        words = line.split()
        name = words[1]
        local = words[words.index("inet") + 1]
        peer = words[words.index("peer") + 1] if "peer" in words else None
        broadcast = words[words.index("brd") + 1] if "brd" in words else "0.0.0.0"
        address, _, prefix = local.partition("/")
        out.add((name, address, "0.0.0.0" if peer else mask(int(prefix or 32)), broadcast))
    return out


def ip_link_addresses(unit):
    out = {}
    for line in unit.run(["ip", "-o", "link"]).stdout.splitlines():
        words = line.split()
        name = words[1].rstrip(":").split("@")[0]
        # A TUN device (the hso driver's stand-in) has no link address.
        kinds = [w for w in words if w.startswith("link/") and w != "link/none"]
        if kinds:
            out[name] = words[words.index(kinds[0]) + 1]
    return out


def listed(lines):
    """The ifconfig listing read back: link addresses per name and the
    address tuples."""
    macs, addresses, name = {}, set(), None
    for line in lines:
        if not line.startswith(" "):
            name, rest = line[:8].strip(), line[8:]
        else:
            rest = line[8:]
        words = rest.split()
        if words[0].startswith("address:"):
            macs[name] = words[0][len("address:"):]
        else:
            assert words[0::2] == ["inet", "netmask", "broadcast"], line
            addresses.add((name, words[1], words[3], words[5]))
    return macs, addresses


def check_listings(unit, run):
    """ifconfig and route through the session as the namespace's tools see them."""
    macs, addresses = listed(run("ifconfig"))
    assert addresses == ip_addresses(unit)
    assert ("zt-v1", "10.77.0.1", "0.0.0.0", "0.0.0.0") in addresses
    assert ("zt-v0", "192.168.77.50", "255.255.255.255", "0.0.0.0") in addresses
    assert macs == ip_link_addresses(unit)
    assert macs["zt-v0"] == "02:5a:54:00:77:01"
    table = run("route")
    assert table == unit.run(["route", "-n"]).stdout.splitlines()
    assert any(l.split()[:3] == ["10.50.0.0", "192.168.77.2", "255.255.0.0"] for l in table)


def test_the_commands_show_the_namespaces_own_tables_over_telnet(start_unit, system_log):
    unit = start_unit([MONITOR], console=False)
    started(unit)
    t = telnet_login(unit)
    run = lambda line: command(t, line)
    check_listings(unit, run)

    both = run("netstat -u -t")
    assert both.index("Tcp:") < both.index("Udp:")
    assert "Udp:" not in run("netstat -t") and "Tcp:" in run("netstat")
    assert "Tcp:" not in run("netstat -u") and "Udp:" in run("netstat -s -u")
    assert run("netstat -x") == ["error: invalid option:-x"]

    # By its path: the maintenance commands' help in the base directory comes first.
    help_foo = run("/net/help foo")
    assert help_foo[:3] == ["help: invalid command: foo", "TCP/IP help:", ""]
    assert help_foo[-3:] == [" route       : Routing table.", " routeconfig : Routing rules executed at boot time.",
                             " netstat     : Display TCP/UDP network statistics."]
    # The daemon keeps no start-up network settings of these files.
    assert run("defaultgw") == ["error: Cannot read default gateway."]
    assert run("defaultgw 10.0.0.1") == ["error: Cannot read default gateway."]
    assert run("routeconfig") == ["This command is not supported."]
    assert run("routeconfig add -net 10.1.0.0 netmask 255.255.0.0") == ["This command is not supported."]
    t.send("exit\r")
    t.expect(pexpect.EOF)
    assert unit.alive()


def test_a_guest_may_look_but_not_change_and_ctrl_c_ends_a_slow_tool(start_unit, unit_root, system_log):
    # A guest with a password of its own, in a store saved before.
    digest = hashlib.md5(f"guest:ZT-Alvora:{GUEST_PASSWORD}".encode()).hexdigest()
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"uid-200": digest, "saved-configuration-version": "1"}, 1))
    unit_root.install_stand_in("netstat", body='echo "netstat: counting"\nexec sleep 30')
    unit = start_unit([MONITOR], console=False)
    started(unit)

    t = telnet_login(unit, "guest", GUEST_PASSWORD)
    system_log.wait_for(r"^AUTH: Login for user guest from Telnet \(127\.0\.0\.1\) successful\.$")
    assert command(t, "defaultgw 10.0.0.1") == ["error: Permission denied."]
    assert command(t, "ifconfig zt-v0 10.0.0.1 255.0.0.0") == ["error: Permission denied."]
    assert command(t, "defaultgw") == ["error: Cannot read default gateway."]
    macs, addresses = listed(command(t, "ifconfig"))
    assert addresses == ip_addresses(unit)

    t.send("netstat\r")
    t.expect_exact("netstat: counting")
    wait_until(lambda: "sleep" in unit.run(["ps", "-eo", "comm"]).stdout.split(), what="the slow tool")
    began = time.monotonic()
    t.sendcontrol("c")
    t.expect_exact("] $ ", timeout=15)
    assert time.monotonic() - began < 15
    assert "sleep" not in unit.run(["ps", "-eo", "comm"]).stdout.split()
    assert unit_root.records("netstat") == [["netstat", "-s", "-t", "-n"]]
    # The session goes on.
    assert command(t, "netstat -y") == ["error: invalid option:-y"]
    t.send("exit\r")
    t.expect(pexpect.EOF)


def test_the_console_lists_the_same_tables(start_unit, unit_root, system_log):
    # The console also shows the daemon's own messages; without a radio
    # module none of them come while the listings run.
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "0",
                    "--features", "0x10000"], env=unit_root.environment(), check=True)
    unit = start_unit([MONITOR])
    c = unit.console
    c.expect_exact(PRESS_RETURN)
    started(unit)
    c.send("\r")
    c.expect_exact("login: ")
    c.send("admin\r")
    c.expect_exact("Password: ")
    c.send(ADMIN_PASSWORD + "\r")
    c.expect_exact("] $ ")
    check_listings(unit, lambda line: command(c, line))
    assert command(c, "/net/help ifconfig")[:3] == ["Ifconfig help", "", " ifconfig [<dev> <ip> <mask>]"]
    c.send("exit\r")
    c.expect_exact("Finished")
    assert unit.alive()
