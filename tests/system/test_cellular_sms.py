"""SMS on the running monitor with module type 5 and the radio module's
model: a status query from a listed number answered with one SUBMIT that
Debian's python3-gammu reads, an unlisted number dropped, the initial
listing once per start, the shell's sms command over telnet, and an
unmatched SMS mailed to Debian's aiosmtpd."""

import binascii
import re
import subprocess
import time

import gammu
import pytest

import config_store
from harness import ADMIN_PASSWORD, build_path, wait_until
from test_cellular_at import Module
from test_email_alerts import SmtpServer, email_settings
from test_maintenance import started, telnet

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
FAST = {"ZT_CLOCK_SCALE": "10"}
LISTED = {"sms-access-entries": "1", "sms-access-0": "l=Ops;n=+61412345678;a=1;v=1"}


def unit_with_module_5(root, values):
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "5"],
                   env=root.environment(), check=True)
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(values, 1))


def semi_octets(digits):
    digits += "F" * (len(digits) % 2)
    return "".join(digits[i + 1] + digits[i] for i in range(0, len(digits), 2))


def deliver(number, text):
    """An SMS-DELIVER in GSM 7-bit from an international number."""
    acc = bits = 0
    data = b""
    for c in text:
        acc |= ord(c) << bits
        bits += 7
        while bits >= 8:
            data += bytes([acc & 0xFF])
            acc >>= 8
            bits -= 8
    if bits:
        data += bytes([acc & 0xFF])
    digits = number.lstrip("+")
    pdu = ("0004%02X91" % len(digits) + semi_octets(digits) + "0000" + "12303001020380" +
           "%02X" % len(text) + data.hex().upper())
    # gammu reads it as sent.
    decoded = gammu.DecodePDU(binascii.unhexlify(pdu))
    assert (decoded["Number"], decoded["Text"]) == (number, text)
    return pdu


def bodies(module):
    """The SUBMITs the module was given, decoded by gammu."""
    out = []
    for line in module.lines():
        if line.startswith("<pdu ") and line.endswith(">"):
            out.append(gammu.DecodePDU(binascii.unhexlify(line[5:-1])))
    return out


@pytest.fixture
def module(unit_root):
    m = Module(unit_root)
    yield m
    m.stop()
    print("--- module ---\n" + unit_root.read("/var/log/radio-module.log"))


def test_a_listed_status_query_is_answered_and_an_unlisted_one_dropped(start_unit, unit_root, system_log, module):
    unit_with_module_5(unit_root, dict(LISTED))
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    module.tell("deliver " + deliver("+61412345678", "Query status"))
    system_log.wait_for(r"WLS-3G: SMS from \+61412345678 \(Ops\): accepted: Query status", timeout=120)
    wait_until(lambda: bodies(module), timeout=120, what="the status SMS")
    reply = bodies(module)[0]
    assert reply["Type"] == "Submit" and reply["Number"] == "+61412345678"
    assert re.fullmatch(r"Host:[^,]*, Uptime:\d+, RSSI:\d+, Mode:Pkt, State:[^,]+(, .*)?", reply["Text"]), reply
    wait_until(lambda: 'AT+CPMS="SM";+CMGD=1' in module.lines(), timeout=120, what="the query deleted")

    module.tell("deliver " + deliver("+61400000009", "Query status"))
    system_log.wait_for(r"WLS-3G: SMS from \+61400000009: dropped: Query status", timeout=120)
    # The store's first slot again.
    wait_until(lambda: module.lines().count('AT+CPMS="SM";+CMGD=1') == 2, timeout=120, what="the dropped one deleted")
    time.sleep(2)
    assert len(bodies(module)) == 1
    assert sum("AT SMS Receive: initial poll complete" in m for m in system_log.messages()) == 1


def test_the_shell_sends_lists_and_deletes(start_unit, unit_root, system_log, module):
    # Forwarded to serial clients, a message stays in the module's store.
    unit_with_module_5(unit_root, {"wls-3g-params": "o=0;a=1", "wls-sms": "f=1;s=0;g=0;m=0"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    module.tell("deliver " + deliver("+61412345678", "Hello there"))
    system_log.wait_for(r"WLS-3G: SMS from \+61412345678: accepted: Hello there", timeout=120)
    started(unit)
    admin = telnet(unit, "admin", ADMIN_PASSWORD)
    assert admin.command("sms send +61400000001 Hello") == ["SMS to +61400000001 queued for sending."]
    wait_until(lambda: bodies(module), timeout=120, what="the SMS sent")
    assert (bodies(module)[0]["Number"], bodies(module)[0]["Text"]) == ("+61400000001", "Hello")
    assert admin.command("sms list SM") == ["1 +61412345678 21/03/03,10:20:30+08 Unread", "Hello there"]
    assert admin.command("sms list SM unread") == []
    assert admin.command("sms list XX") == ["error: invalid location specified"]
    assert admin.command("sms delete SM 1") == []
    assert 'AT+CPMS="SM";+CMGD=1' in module.lines()
    assert admin.command("sms read SM 1") == ["No message 1 in receive queue."]
    assert admin.command("sms send +614") == ["error: usage: sms send <number> <message>", "       Try 'help sms'"]


def test_an_unmatched_sms_is_mailed(start_unit, unit_root, system_log, module):
    values = email_settings([("Operator", "ops@example.net", True)])
    values.update({"wls-3g-params": "o=0;a=1", "wls-sms": "f=0;s=0;g=1;m=0"})
    unit_with_module_5(unit_root, values)
    unit = start_unit([MONITOR], console=False, env=FAST)
    server = SmtpServer(unit, unit_root)
    try:
        system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
        module.tell("deliver " + deliver("+61412345678", "Anybody home"))
        mail = server.wait_for(1)[0]
        assert mail["Subject"] == "unit-7 - received sms from +61412345678"
        assert "Content:\nAnybody home" in mail.get_payload()
        system_log.wait_for(r"WLS-3G: dropping SMS - no serial port recipient")
    finally:
        server.stop()
