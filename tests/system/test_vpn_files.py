# Certificate stores and the IKE daemon's files in the simulated unit:
# stores placed in /etc/config load at start (a legacy store under its new
# name, a damaged one left unloaded with its files, CA links to the chain),
# tunnels of the saved store on the LAN give ipsec.conf and ipsec.secrets
# equal to golden files, owner-only, that Debian's libreswan parses, a record
# carrying a line break adds no directive, and a save writes older records
# back in the current form.

import os
import re
import shutil
import stat
import subprocess

import pytest

import config_store
from harness import IS_ROOT, build_path, wait_until
from peer import IP, Peer
from test_monitor_config import command, login, started

MONITOR = build_path("monitor", "monitor")
FAST = {"ZT_CLOCK_SCALE": "20"}
GOLDEN = os.path.join(os.path.dirname(__file__), "golden")
# Keywords of the unit's daemon that Debian's libreswan 4 no longer reads;
# the rest of the file is checked as it stands.
NOT_IN_LIBRESWAN = re.compile(r"^ +(klipsdebug|overridemtu|nat_traversal|keep_alive|disablearrivalcheck|"
                              r"pfsgroup|leftxauthcuser|leftxauthcpass)=.*\n", re.M)


def openssl(*args, env=None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, env=env)


def make_cert(directory, name, subject):
    base = os.path.join(directory, name)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out", base + ".crt",
            "-subj", subject, "-days", "30")
    return base


def test_stores_placed_in_the_configuration_load_at_start(start_unit, unit_root, system_log, tmp_path):
    config = unit_root("/etc/config")
    os.makedirs(config, exist_ok=True)
    leaf = make_cert(tmp_path, "leaf", "/C=DE/O=Example/CN=unit-0")
    ca1 = make_cert(tmp_path, "ca1", "/CN=ca-1")
    ca2 = make_cert(tmp_path, "ca2", "/CN=ca-2")
    shutil.copy(leaf + ".crt", f"{config}/client.crt.0")
    shutil.copy(leaf + ".key", f"{config}/client.key.0")
    shutil.copy(ca1 + ".crt", f"{config}/ca.crt.0")
    shutil.copy(ca2 + ".crt", f"{config}/ca.crt.0.1")
    unit_root.write("/etc/config/client.p12.1", "damaged\n")
    legacy = make_cert(tmp_path, "legacy", "/CN=legacy-2")
    openssl("pkcs12", "-export", "-in", legacy + ".crt", "-inkey", legacy + ".key", "-out", f"{config}/vpn.p12.2",
            "-passout", "pass:")

    unit = start_unit([MONITOR], console=False)
    started(unit)
    # The damaged store is not loaded; its file stays.
    system_log.wait_for(r"^Cert-Parser output file is invalid$")
    assert unit_root.read("/etc/config/client.p12.1") == "damaged\n"
    # The legacy store under its new name, read by the parser.
    assert not os.path.exists(f"{config}/vpn.p12.2")
    assert os.path.exists(f"{config}/client.p12.2")
    assert any(r[0] == "cert-parser" and r[1] == f"{config}/client.p12.2" for r in unit_root.records())
    # The CA links resolve to the chain files.
    for link, target in (("ca.crt.0", "ca.crt.0"), ("ca.crt.0.1", "ca.crt.0.1")):
        path = unit_root(f"/etc/config/cacerts/{link}")
        assert os.path.islink(path)
        assert os.path.realpath(path) == os.path.realpath(f"{config}/{target}")
    assert open(unit_root("/etc/config/cacerts/ca.crt.0.1")).read() == open(ca2 + ".crt").read()
    assert unit.alive()


# A pre-shared-key tunnel on the LAN in group 0, saved in the older form (no
# group label, a second physical layer); group 1's key carries a line break
# and a directive.
STORE = {
    "ipsec-globals": "d=0;e=1;t=1;k=45;m=0",
    "ipsec-conf-tun-selector-0": "p=2;r=600;e=60;h=0",
    "ipsec-conf-tun-physical-0-1": "n=0.0.0.0;t=1;i=0",
    "ipsec-conf-tun-lcl-0": "o=0;n=1;s=1;p=17;r=1701;g=0.0.0.0;v=0.0.0.0;m=-1;e=1",
    "ipsec-conf-tun-rem-0": "d=2;p=17;r=1701;s=192.168.50.0;m=24",
    "ipsec-conf-tun-params-0": "v=1;e=1;u=0;w=0;s=1;a=0;p=0;i=60;k=480;l=1;q=0;d=0;t=0;b=aes;c=sha1;f=modp1024;g=aes;h=sha1;j=",
    "ipsec-conf-tun-params2-0": "r=1;m=10;f=100;o=0;c=;a=0",
    "ipsec-conf-tun-rem-hst-0": "10.1.0.1",
    "ipsec-conf-tun-psk-0": "plant key",
    "ipsec-conf-tun-selector-1": "p=2;l=Depot",
    "ipsec-conf-tun-lcl-1": "o=0;n=1;s=1;e=1",
    "ipsec-conf-tun-params-1": "v=1;e=1;u=0;s=1;l=1;d=10;t=20",
    "ipsec-conf-tun-rem-hst-1": "10.1.0.9",
    "ipsec-conf-tun-psk-1": "k'\n    leftupdown=/tmp/evil",
}


@pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")
def test_tunnels_on_the_lan_give_the_daemons_files(start_unit, unit_root, system_log):
    unit_root.write("/etc/config/qnv.0", "")
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(STORE, 1))
    peer = Peer()
    try:
        unit = start_unit([MONITOR], console=False, env=FAST)
        started(unit)
        peer.link_to(unit)
        peer.run([IP, "addr", "add", "10.1.0.1/24", "dev", "p0"], check=True)
        peer.run([IP, "link", "set", "p0", "up"], check=True)
        unit.run([IP, "link", "set", "eth0", "up"], check=True)
        unit.run([IP, "addr", "add", "10.1.0.2/24", "dev", "eth0"], check=True)

        conf_path = unit_root("/etc/config/ipsec.conf")
        wait_until(lambda: "left=10.1.0.2" in unit_root.read("/etc/config/ipsec.conf"), what="ipsec.conf")
        conf = unit_root.read("/etc/config/ipsec.conf")
        secrets = unit_root.read("/etc/config/ipsec.secrets")
        if os.environ.get("ZT_WRITE_GOLDEN"):
            for name, text in (("ipsec-lan.conf", conf), ("ipsec-lan.secrets", secrets)):
                with open(os.path.join(GOLDEN, name), "w") as f:
                    f.write(text)
        assert conf == open(os.path.join(GOLDEN, "ipsec-lan.conf")).read()
        assert secrets == open(os.path.join(GOLDEN, "ipsec-lan.secrets")).read()
        for path in (conf_path, unit_root("/etc/config/ipsec.secrets")):
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        # Group 1's key would have added a directive: the tunnel is left out.
        assert "evil" not in conf + secrets
        system_log.wait_for(r"^IPSEC: Depot: tunnel IPsec-2 left out")

        # Debian's libreswan reads the file.
        checked = os.path.join(unit_root.workdir, "ipsec-check.conf")
        with open(checked, "w") as f:
            f.write(NOT_IN_LIBRESWAN.sub("", conf))
        check = subprocess.run(["ipsec", "addconn", "--checkconfig", "--config", checked],
                               capture_output=True, text=True, timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr
        parsed = subprocess.run(["ipsec", "readwriteconf", "--config", checked],
                                capture_output=True, text=True, timeout=30).stdout
        for conn in ("conn IPsec-1_IPsec-1_TM0", "conn IPsec-1_IPsec-12_TM0"):
            assert conn in parsed

        # After a save, the older records come back in the current form.
        t = login(unit)
        assert command(t, "save -f") == []
        wait_until(lambda: config_store.version_of(config_store.newest(unit_root)[1]) > 1, what="the saved copy")
        saved = dict(config_store.newest(unit_root)[1])
        assert saved["ipsec-conf-tun-selector-0"].endswith(";l=IPsec-1"), saved["ipsec-conf-tun-selector-0"]
        assert saved["ipsec-conf-tun-params2-0-1"].startswith("l=IPsec-12;")
        assert saved["ipsec-conf-tun-lcl-0-1"].startswith("o=0;")
        assert saved.get("ipsec-conf-tun-physical-0-1", "") == ""
        assert unit.alive()
    finally:
        peer.stop()
