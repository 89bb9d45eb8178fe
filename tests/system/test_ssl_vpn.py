# The SSL VPN of the simulated unit against Debian's openvpn: a peer
# namespace runs an openvpn server with a test CA made by openssl; the
# unit's manager starts its openvpn (through the stand-in, in the unit's
# namespace) from the saved settings and a certificate store, the
# management interface reports CONNECTED, tun0 carries the pushed address
# and a ping crosses the tunnel.

import os
import subprocess

import pytest

import config_store
from harness import IS_ROOT, TIMEOUT, build_path, wait_until
from peer import IP, Peer
from test_monitor_config import DebugLog, started

MONITOR = build_path("monitor", "monitor")
OPENVPN = "/usr/sbin/openvpn"
STORE = {
    "vpn-conf": "e=1;n=0;m=1;p=0;x=0;l=1;v=0;i=10;o=60;c=0;a=5;b=1500;g=0;h=3600;y=0;z=0;f=0",
    "vpn-rem-addr-conf-0": "10.1.0.1",
    "vpn-rem-port-conf": "a=1194;b=1194;",
    "vpn-conf-comm-name": "unit-client",
    # A status log every minute of the unit's clock.
    "sys-nv": "e=1;r=50;i=1",
}
SERVER_CONF = """port 1194
proto udp
dev tun
ca {d}/ca.crt
cert {d}/server.crt
key {d}/server.key
dh none
server 10.8.0.0 255.255.255.0
topology subnet
keepalive 10 60
data-ciphers AES-256-CBC:AES-256-GCM
cipher AES-256-CBC
tun-mtu 1500
verb 3
"""


def openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)


def make_pki(directory):
    openssl(directory, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-subj", "/CN=test-ca", "-days", "30")
    for name, cn in (("server", "test-server"), ("client", "unit-client")):
        openssl(directory, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={cn}")
        openssl(directory, "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.crt", "-days", "30")


@pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")
@pytest.mark.skipif(not os.path.exists(OPENVPN), reason="Debian's openvpn is not installed")
@pytest.mark.skipif(not os.path.exists("/dev/net/tun"), reason="no TUN device")
def test_the_unit_connects_its_ssl_vpn_to_an_openvpn_server(start_unit, unit_root, tmp_path):
    pki = tmp_path / "pki"
    pki.mkdir()
    make_pki(str(pki))
    # Store 0: the client's PEM set.
    for src, dst in (("ca.crt", "ca.crt.0"), ("client.crt", "client.crt.0"), ("client.key", "client.key.0")):
        data = (pki / src).read_bytes()
        unit_root.write(f"/etc/config/{dst}", data.decode())
        os.chmod(unit_root(f"/etc/config/{dst}"), 0o600)
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(STORE, 1))
    (tmp_path / "server.conf").write_text(SERVER_CONF.format(d=pki))

    log = DebugLog(unit_root)
    peer = Peer()
    try:
        # On the unit's own clock: the management replies end by a receive
        # time-out of 5 s of the host's, which a faster clock would make
        # longer than the thread watch allows.
        unit = start_unit([MONITOR], console=False)
        started(unit)
        peer.link_to(unit)
        peer.run([IP, "addr", "add", "10.1.0.1/24", "dev", "p0"], check=True)
        peer.run([IP, "link", "set", "p0", "up"], check=True)
        unit.run([IP, "link", "set", "eth0", "up"], check=True)
        unit.run([IP, "addr", "add", "10.1.0.2/24", "dev", "eth0"], check=True)
        server_log = open(tmp_path / "server.log", "w")
        peer.spawn([OPENVPN, "--config", str(tmp_path / "server.conf")], server_log)

        # Connected as the management interface says, with the pushed address.
        try:
            line = log.wait_for("STATUS: SSL VPN: state up, IP 10.8.0.", timeout=TIMEOUT * 6)
        finally:
            print("--- server ---\n" + (tmp_path / "server.log").read_text())
            print("--- records ---\n" + unit_root.read("/var/log/stand-ins.log"))
            print("--- vpn-conf ---\n" + unit_root.read("/var/run/openvpn/vpn-conf"))
        assert "10.8.0.2" in line, line
        shown = unit.run([IP, "-4", "addr", "show", "dev", "tun0"]).stdout
        assert "inet 10.8.0.2/24" in shown, shown
        ping = unit.run(["ping", "-c", "1", "-W", "5", "10.8.0.1"])
        assert ping.returncode == 0, ping.stdout + ping.stderr

        # The program runs under the unit's name, from the file the manager
        # wrote (owner-only), which the stand-in kept.
        args = unit.run(["ps", "-eo", "args"]).stdout
        assert any(a.startswith("/bin/openvpn --config") for a in args.splitlines()), args
        assert os.stat(unit_root("/tmp/config/vpn-conf")).st_mode & 0o777 == 0o600
        conf = unit_root.read("/tmp/config/vpn-conf")
        assert "remote 10.1.0.1 1194\n" in conf and "management 127.0.0.1 4927\n" in conf, conf
        assert any(r[0] == "openvpn" and r[-1] == unit_root("/tmp/config/vpn-conf") for r in unit_root.records())
        # No key material in the log.
        key = (pki / "client.key").read_text().splitlines()[1]
        assert all(key not in l for l in log.lines)
        assert unit.alive()
    finally:
        peer.stop()
        log.close()


GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "monitor", "vpn", "testdata")


@pytest.mark.skipif(not IS_ROOT, reason="a network namespace of the test's own needs root")
@pytest.mark.skipif(not os.path.exists(OPENVPN), reason="Debian's openvpn is not installed")
def test_openvpn_accepts_every_generated_file(tmp_path):
    pki = tmp_path / "pki"
    pki.mkdir()
    make_pki(str(pki))
    subprocess.run([OPENVPN, "--genkey", "secret", str(pki / "ta.key")], check=True, capture_output=True)
    (tmp_path / "pass.txt").write_text("operator\nsecret\n")
    os.chmod(tmp_path / "pass.txt", 0o600)
    paths = {"/etc/config/ca.crt.0": pki / "ca.crt", "/etc/config/client.crt.0": pki / "client.crt",
             "/etc/config/client.key.0": pki / "client.key", "/etc/config/ta.key.0": pki / "ta.key",
             "/tmp/ov-pass.txt": tmp_path / "pass.txt"}
    goldens = sorted(f for f in os.listdir(GOLDEN) if f.startswith("ssl-vpn-") and f.endswith(".conf"))
    assert goldens
    for name in goldens:
        text = open(os.path.join(GOLDEN, name)).read()
        # The unit's scripts are not here, and its messages go to the output
        # instead of the host's system log; every other line as written.
        lines = [l for l in text.splitlines() if not l.startswith(("up ", "down ")) and l != "syslog"]
        for unit_path, host in paths.items():
            lines = [l.replace(unit_path, str(host)) for l in lines]
        conf = tmp_path / name
        conf.write_text("\n".join(lines) + "\n")
        # In a namespace of its own; option errors end openvpn at once, a
        # good file runs until the time-out ends it.
        run = subprocess.run(["unshare", "--net", "--", "timeout", "3", OPENVPN, "--config", str(conf), "--verb", "3"],
                             capture_output=True, text=True, timeout=TIMEOUT)
        out = run.stdout + run.stderr
        assert "Options error" not in out, (name, out)
        # OpenSSL 3 has no BF-CBC: such a file is taken, but its data channel
        # cannot start.
        if "cipher BF-CBC" not in text:
            assert run.returncode == 124, (name, run.returncode, out)
