"""The cellular packet-data link in the running monitor, on the simulated
radio module (module 10, driven by the hso driver): the session configures
the module on its control port, the call comes up, hso0 gets the address the
module reports and the unit the module's name servers, the keep-alive ping
runs over the link, a dropped call is hung up and configured anew, and a
write of the store keeps the link's records and its interface-up script."""

import os
import subprocess

import config_store
from harness import ADMIN_PASSWORD, wait_until
from test_cellular_at import Module
from test_cellular_manager import MONITOR, FAST, bl2w
from test_maintenance import started, telnet

APN = "internet.example"
# What the model reports for the call: the address, then the name servers.
ADDRESS = "10.64.1.7"
SERVERS = ["10.11.12.13", "10.11.12.14"]
PING_HOST = "10.64.64.64"
SETTINGS = {
    "wls-3g-params": "o=0",
    "ppp-params": "e=1;m=1;c=0",
    "ppp-maint-params": f"l=1;x=1;a={PING_HOST}",
    "ppp-prof-entries": "1",
    "ppp-prof-0-apn": APN,
    "ppp-prof-0-params": "a=0;d=*99#;v=1",
    "ppp-sim-to-profile": "a=0",
}
CONFIGURATION = ["AT", "AT", "AT_OWANCALLUNSOL=1", "AT_OWANCALL=1,0,1", f'AT+CGDCONT=1,"IP","{APN}"',
                 "AT$QCPDPP=1,0", "AT_OWANCALL=1,1,1"]


def control_lines(module):
    return [r[3] for r in module.records() if r[1] == "Control"]


def configurations(module):
    """The complete configuration sequences the control port has seen."""
    lines = control_lines(module)
    n = len(CONFIGURATION)
    return sum(1 for i in range(len(lines) - n + 1) if lines[i:i + n] == CONFIGURATION)


def hso0_addresses(unit):
    out = unit.run(["/bin/ip", "-4", "-o", "addr", "show", "dev", "hso0"]).stdout
    return [w.split("/")[0] for line in out.splitlines() for w in line.split()[3:4]]


def test_the_packet_session_connects_keeps_alive_reconnects_and_keeps_its_records(start_unit, unit_root,
                                                                                   system_log):
    bl2w(unit_root, SETTINGS)
    module = Module(unit_root)
    try:
        unit = start_unit([MONITOR], console=False, env=FAST)

        # The module is configured on its control port, in this order, and
        # the call comes up with the address it reports.
        wait_until(lambda: configurations(module) >= 1, timeout=180, what="the module's configuration")
        system_log.wait_for(r"WLS-3G / PKT: initiating connection\.")
        wait_until(lambda: ADDRESS in hso0_addresses(unit), timeout=120, what="hso0's address")
        resolv = unit_root.read("/var/run/hso0.resolv")
        assert [line.split()[1] for line in resolv.splitlines() if line.startswith("nameserver")] == SERVERS
        assert "AT$QCPDPP=1,0" in control_lines(module)

        # The keep-alive ping runs to its host, over the link, as one call.
        wait_until(lambda: any(r[1:] == ["-c", "10", "-i", "1", PING_HOST] for r in unit_root.records("ping")),
                   timeout=120, what="the keep-alive ping")

        # The module drops the call: it is hung up and configured anew.
        module.tell("send @Control _OWANCALL: 1, 0")
        system_log.wait_for(r"HSO Packet: Connection lost\.", timeout=120)
        wait_until(lambda: any(r[1:] == ["hso0", "down"] for r in unit_root.records("ifconfig")),
                   timeout=60, what="hso0 taken down")
        wait_until(lambda: configurations(module) >= 2, timeout=180, what="a new configuration")

        # A write of the store: the three records in their forms, and the
        # interface-up script writes no empty name server.
        started(unit)
        admin = telnet(unit, "admin", ADMIN_PASSWORD)
        assert admin is not None
        # The operator's save finalises every manager, then writes the store
        # (/config/write alone writes the store as it stands).
        admin.command("save -f")
        records = wait_until(lambda: (lambda n: dict(n[1]) if n and "ppp-est-params" in dict(n[1]) else None)(
            config_store.newest(unit_root)), what="a written store")
        assert records["ppp-params"] == "e=1;m=1;c=0;t=10;r=30;d=0"
        assert records["ppp-est-params"].startswith("n=120;t=45;")
        assert records["ppp-est-params"].endswith(";r=3;b=12;c=0;d=15")
        assert records["ppp-maint-params"].endswith(f";l=1;x=1;a={PING_HOST}")
        script = unit_root("/tmp/ppp-if-up")
        assert os.path.exists(script)
        env = dict(os.environ, DNS1="", DNS2="192.0.2.53")
        subprocess.run(["dash", script], env=env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        written = unit_root.read("/var/run/ppp0.resolv")
        assert "nameserver 192.0.2.53" in written
        assert "nameserver \n" not in written and not written.rstrip().endswith("nameserver")
    finally:
        print("--- system log ---\n" + "\n".join(str(m) for m in system_log.messages()))
        module.stop()
        print("--- module ---\n" + unit_root.read("/var/log/radio-module.log"))
