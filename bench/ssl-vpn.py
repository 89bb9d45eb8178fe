#!/usr/bin/python3
# TCP throughput through the simulated unit's SSL VPN (the daemon's openvpn,
# started from its saved settings, to an openvpn server in a peer
# namespace) beside the same openvpn pair configured by hand between two
# namespaces of the bench's own; both carry the same bytes through socat,
# and the ratio of the two rates is printed.
#   environment: BENCH_SSL_VPN_MIB (default 64), BENCH_SSL_VPN_ROUNDS (default 3)

import os
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

import config_store  # noqa: E402
from harness import IS_ROOT, UnitProcess, UnitRoot, wait_until  # noqa: E402
from peer import IP, Peer  # noqa: E402
from test_monitor_config import started  # noqa: E402
from test_ssl_vpn import OPENVPN, SERVER_CONF, STORE, make_pki  # noqa: E402

MIB = int(os.environ.get("BENCH_SSL_VPN_MIB", "64"))
ROUNDS = int(os.environ.get("BENCH_SSL_VPN_ROUNDS", "3"))
PORT = 5001

CLIENT_CONF = """client
remote 10.1.0.1 1194
proto udp
dev tun
nobind
ca {d}/ca.crt
cert {d}/client.crt
key {d}/client.key
keepalive 10 60
tun-mtu 1500
cipher AES-256-CBC
verb 1
"""


def rate(sender, receiver):
    """MiB/s of MIB MiB from sender's namespace to receiver's 10.8.0.1."""
    results = []
    for _ in range(ROUNDS):
        sink = subprocess.Popen(receiver(["socat", "-u", f"TCP4-LISTEN:{PORT},reuseaddr", "OPEN:/dev/null"]))
        time.sleep(0.5)
        began = time.monotonic()
        subprocess.run(sender(["sh", "-c", f"head -c {MIB}M /dev/zero | socat -u - TCP4:10.8.0.1:{PORT}"]),
                       check=True)
        sink.wait(60)
        results.append(MIB / (time.monotonic() - began))
    return statistics.median(results)


def tunnel_up(run):
    return "inet 10.8.0." in run([IP, "-4", "addr", "show", "dev", "tun0"]).stdout


def main():
    if not IS_ROOT or not os.path.exists(OPENVPN):
        print("bench-ssl-vpn: needs root and Debian's openvpn; skipped")
        return
    work = tempfile.mkdtemp(prefix="bench-ssl-vpn-")
    make_pki(work)
    with open(os.path.join(work, "server.conf"), "w") as f:
        f.write(SERVER_CONF.format(d=work))
    with open(os.path.join(work, "client.conf"), "w") as f:
        f.write(CLIENT_CONF.format(d=work))

    # The unit's tunnel.
    root = UnitRoot()
    for src, dst in (("ca.crt", "ca.crt.0"), ("client.crt", "client.crt.0"), ("client.key", "client.key.0")):
        root.write(f"/etc/config/{dst}", open(os.path.join(work, src)).read(), mode=0o600)
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(STORE, 1))
    unit = UnitProcess(root, [os.path.join(BUILD, "monitor", "monitor")], console=False)
    peer = Peer()
    try:
        # After start-up has addressed eth0 as the LAN.
        started(unit)
        peer.link_to(unit)
        peer.run([IP, "addr", "add", "10.1.0.1/24", "dev", "p0"], check=True)
        peer.run([IP, "link", "set", "p0", "up"], check=True)
        unit.run([IP, "link", "set", "eth0", "up"], check=True)
        unit.run([IP, "addr", "add", "10.1.0.2/24", "dev", "eth0"], check=True)
        peer.spawn([OPENVPN, "--config", os.path.join(work, "server.conf")], subprocess.DEVNULL)
        try:
            wait_until(lambda: tunnel_up(unit.run), what="the unit's tunnel", timeout=180)
        except AssertionError:
            print(root.read("/var/log/stand-ins.log")[-3000:])
            print(root.read("/var/log/openvpn.log")[-3000:])
            raise
        unit_rate = rate(lambda argv: ["nsenter", f"--net=/proc/{unit.init_pid}/ns/net", "--"] + argv,
                         peer._enter)
    finally:
        peer.stop()
        unit.stop()

    # The same pair by hand.
    server, client = Peer(), Peer()
    try:
        client.run([IP, "link", "add", "c0", "type", "veth", "peer", "name", "p0", "netns", str(server.pid)],
                   check=True)
        server.run([IP, "addr", "add", "10.1.0.1/24", "dev", "p0"], check=True)
        server.run([IP, "link", "set", "p0", "up"], check=True)
        client.run([IP, "addr", "add", "10.1.0.2/24", "dev", "c0"], check=True)
        client.run([IP, "link", "set", "c0", "up"], check=True)
        server.spawn([OPENVPN, "--config", os.path.join(work, "server.conf")], subprocess.DEVNULL)
        client.spawn([OPENVPN, "--config", os.path.join(work, "client.conf")], subprocess.DEVNULL)
        wait_until(lambda: tunnel_up(client.run), what="the hand-made tunnel", timeout=60)
        hand_rate = rate(client._enter, server._enter)
    finally:
        client.stop()
        server.stop()

    print(f"bench-ssl-vpn: {MIB} MiB over TCP through the tunnel, median of {ROUNDS}")
    print(f"  unit's openvpn   {unit_rate:8.1f} MiB/s")
    print(f"  openvpn by hand  {hand_rate:8.1f} MiB/s")
    print(f"  ratio            {unit_rate / hand_rate:8.2f}")


if __name__ == "__main__":
    main()
