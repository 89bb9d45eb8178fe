# The status SMS and the status e-mail of a unit with its cellular module
# (the radio module's model), an IPsec tunnel and the SSL VPN installed:
# the reply to "Query status", read by Debian's python3-gammu, carries the
# module's status, the LAN line and the IPsec status, and the SSL VPN's
# once "VPN start SSL" has started it ("VPN stop SSL" takes it away again);
# the status e-mail of a cellular event, at Debian's aiosmtpd, carries the
# signal, registration and mode lines, the LAN line and the tunnel's line.

import re

from harness import build_path, wait_until
from test_cellular_sms import LISTED, FAST, bodies, deliver, module, unit_with_module_5  # noqa: F401
from test_email_alerts import SmtpServer, email_settings
from test_ipsec_runtime import STORE as IPSEC

MONITOR = build_path("monitor", "monitor")
OPS = "+61412345678"


def replies(module):
    """The texts of the SMS the unit sent so far."""
    return [b["Text"] for b in bodies(module)]


def query(module, seen):
    """Sends "Query status"; the text of the reply (its two SMS joined by
    ", " when it did not fit one: the tunnel's status always ends it)."""
    module.tell("deliver " + deliver(OPS, "Query status"))
    wait_until(lambda: "IPsec" in " ".join(replies(module)[seen:]), timeout=120, what="the status SMS")
    return ", ".join(replies(module)[seen:]), len(replies(module))


def test_the_status_sms_carries_the_lan_line_and_the_vpns_and_vpn_control_reaches_the_ssl_vpn(
        start_unit, unit_root, system_log, module):
    unit_with_module_5(unit_root, {**LISTED, **IPSEC})
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)

    text, seen = query(module, 0)
    assert re.fullmatch(r"Host:[^,]*, Uptime:\d+, (Temp:[^,]+, )?RSSI:\d+, Mode:Pkt, State:[^,]+, LAN:Down, "
                        r"IPsec: Site_IPsec-1:Down", text), text

    module.tell("deliver " + deliver(OPS, "VPN start SSL"))
    system_log.wait_for(r"SMS matched trigger vpnctl", timeout=120)
    text, seen = query(module, seen)
    assert re.fullmatch(r"Host:[^,]*, Uptime:\d+, (Temp:[^,]+, )?RSSI:\d+, Mode:Pkt, State:[^,]+, LAN:Down, "
                        r"SSL VPN:Down, IPsec: Site_IPsec-1:Down", text), text

    module.tell("deliver " + deliver(OPS, "VPN stop SSL"))
    wait_until(lambda: sum("SMS matched trigger vpnctl" in m for m in system_log.messages()) == 2, timeout=120,
               what="the second VPN command")
    text, seen = query(module, seen)
    assert "SSL VPN" not in text and ", LAN:Down, IPsec: Site_IPsec-1:Down" in text, text


def test_the_status_email_of_a_cellular_event_carries_the_cellular_lan_and_vpn_lines(
        start_unit, unit_root, system_log, module):
    values = {**email_settings([("Operator", "ops@example.net", True)]), **IPSEC,
              "event-gen-wls-event-0": "a=0;b=0;c=0;d=3"}
    unit_with_module_5(unit_root, values)
    unit = start_unit([MONITOR], console=False, env=FAST)
    server = SmtpServer(unit, unit_root)
    try:
        system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
        module.tell("set creg 0")
        module.tell("set cgreg 0")
        mail = wait_until(lambda: next((m for m in server.messages()
                                        if m["Subject"] == "unit-7 - Network registration - Lost"), None),
                          timeout=180, what="the status e-mail")
        body = mail.get_payload()
        assert re.fullmatch(r"Hostname: unit-7\nUptime: [^\n]+\nSystem time: [^\n]+\n(Temperature: [^\n]+\n)?"
                            r"RSSI: 20\nRegistration: No\nMode: Packet\nRegistration: No\nState: [^\n]+\n"
                            r"LAN: Down\nSite_IPsec-1: Down\n\n+", body), body
    finally:
        server.stop()
