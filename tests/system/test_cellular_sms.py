"""SMS on the running monitor with module type 5 and the radio module's
model: a status query from a listed number answered with one SUBMIT that
Debian's python3-gammu reads, an unlisted number dropped, the initial
listing once per start, the shell's sms command over telnet, an unmatched
SMS mailed to Debian's aiosmtpd, a sender name that only looks listed
dropped, and messages in parts and in UCS2 (made by gammu's encoder)
joined and decoded."""

import binascii
import datetime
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


def septets(text):
    """The GSM 7-bit packing of an ASCII text."""
    acc = bits = 0
    data = b""
    for c in text:
        acc |= ord(c) << bits
        bits += 7
        while bits >= 8:
            data += bytes([acc & 0xFF])
            acc >>= 8
            bits -= 8
    return data + (bytes([acc & 0xFF]) if bits else b"")


def deliver(number, text):
    """An SMS-DELIVER in GSM 7-bit from an international number."""
    digits = number.lstrip("+")
    pdu = ("0004%02X91" % len(digits) + semi_octets(digits) + "0000" + "12303001020380" +
           "%02X" % len(text) + septets(text).hex().upper())
    # gammu reads it as sent.
    decoded = gammu.DecodePDU(binascii.unhexlify(pdu))
    assert (decoded["Number"], decoded["Text"]) == (number, text)
    return pdu


def gammu_deliver(text, number="+61412345678", part=None, ucs2=True):
    """An SMS-DELIVER as python3-gammu encodes it; part is (reference,
    count, place) for one part of a concatenated message."""
    when = datetime.datetime(2021, 3, 3, 10, 20, 30)
    sms = {"Number": number, "SMSC": {"Location": 0, "Number": "", "Validity": "NA"}, "Type": "Deliver",
           "Folder": 0, "InboxFolder": 1, "Memory": "SM", "Location": 0, "Name": "", "State": "UnRead",
           "MessageReference": 0, "ReplaceMessage": 0, "RejectDuplicates": False, "ReplyViaSameSMSC": False,
           "DeliveryStatus": 0, "DateTime": when, "SMSCDateTime": when, "Class": -1, "Text": text,
           "Coding": "Unicode_No_Compression" if ucs2 else "Default_No_Compression"}
    if part:
        reference, count, place = part
        sms["UDH"] = {"Type": "ConcatenatedMessages", "Text": bytes([5, 0, 3, reference, count, place]),
                      "ID8bit": reference, "ID16bit": -1, "PartNumber": place, "AllParts": count}
    return binascii.hexlify(gammu.EncodePDU(sms, "Deliver")).decode().upper()


def alphanumeric_deliver(name, text):
    """An SMS-DELIVER from an alphanumeric sender (type 0xD0) in GSM 7-bit."""
    pdu = ("0004%02XD0" % ((len(name) * 7 + 3) // 4) + septets(name).hex().upper() + "0000" + "12303001020380" +
           "%02X" % len(text) + septets(text).hex().upper())
    decoded = gammu.DecodePDU(binascii.unhexlify(pdu))
    assert (decoded["Number"], decoded["Text"]) == (name, text)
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


def test_a_sender_name_that_reads_like_a_listed_number_commands_nothing(start_unit, unit_root, system_log, module):
    unit_with_module_5(unit_root, dict(LISTED))
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    module.tell("deliver " + alphanumeric_deliver("+61412345678", "Reboot"))
    system_log.wait_for(r"WLS-3G: SMS from \+61412345678 \(not a telephone number\): dropped: Reboot", timeout=120)
    wait_until(lambda: 'AT+CPMS="SM";+CMGD=1' in module.lines(), timeout=120, what="the message deleted")
    # The listed number itself still commands: a status query answered.
    module.tell("deliver " + deliver("+61412345678", "Query status"))
    wait_until(lambda: bodies(module), timeout=120, what="the status SMS")
    assert "reboot" not in unit_root.read("/var/log/platform.log").splitlines()
    assert not any("matched trigger reboot" in m for m in system_log.messages())


def test_a_two_part_ucs2_status_query_is_answered_once(start_unit, unit_root, system_log, module):
    unit_with_module_5(unit_root, dict(LISTED))
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    # The second part first, as a network may deliver them.
    module.tell("deliver " + gammu_deliver("status", part=(0x7A, 2, 2)))
    module.tell("deliver " + gammu_deliver("Query ", part=(0x7A, 2, 1)))
    system_log.wait_for(r"WLS-3G: SMS from \+61412345678 \(Ops\): accepted: Query status", timeout=120)
    wait_until(lambda: bodies(module), timeout=120, what="the status SMS")
    reply = bodies(module)[0]
    assert reply["Number"] == "+61412345678" and reply["Text"].startswith("Host:"), reply
    wait_until(lambda: {'AT+CPMS="SM";+CMGD=1', 'AT+CPMS="SM";+CMGD=2'} <= set(module.lines()), timeout=120,
               what="both parts deleted")
    received = [m for m in system_log.messages() if "WLS-3G: SMS from" in m]
    assert received == ["WLS-3G: SMS from +61412345678 (Ops): accepted: Query status"], received
    assert len(bodies(module)) == 1


def test_parts_reach_mail_and_inbox_joined_and_without_control_characters(start_unit, unit_root, system_log,
                                                                           module):
    values = email_settings([("Operator", "ops@example.net", True)])
    # Forwarded to serial clients, the message stays for the inbox.
    values.update({"wls-3g-params": "o=0;a=1", "wls-sms": "f=1;s=0;g=1;m=0"})
    unit_with_module_5(unit_root, values)
    unit = start_unit([MONITOR], console=False, env=FAST)
    server = SmtpServer(unit, unit_root)
    try:
        system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
        module.tell("deliver " + gammu_deliver("Anybody \x1b[2J\x07", part=(0x21, 2, 1)))
        module.tell("deliver " + gammu_deliver("h\u00f6me\x7f?", part=(0x21, 2, 2)))
        mail = server.wait_for(1)[0]
        assert "Content:\nAnybody [2Jh\u00f6me?" in mail.get_payload(decode=True).decode(), mail.get_payload()
        system_log.wait_for(r"WLS-3G: SMS from \+61412345678: accepted: Anybody \[2Jh\\xc3\\xb6me\?")
        started(unit)
        admin = telnet(unit, "admin", ADMIN_PASSWORD)
        # The shell shows what came from outside as printable text.
        assert admin.command("sms list SM") == ["1 +61412345678 21/03/03,10:20:30+00 Unread",
                                                "Anybody [2Jh\\xc3\\xb6me?"]
        assert admin.command("sms read SM 2") == ["No message 2 in receive queue."]
        # Deleting the message deletes both its parts in the module.
        assert admin.command("sms delete SM 1") == []
        wait_until(lambda: 'AT+CPMS="SM";+CMGD=2' in module.lines(), timeout=120, what="the second part deleted")
    finally:
        server.stop()


def test_on_module_10_a_query_that_came_while_the_unit_was_down_is_answered_at_start(start_unit, unit_root,
                                                                                     system_log, module):
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "10"],
                   env=unit_root.environment(), check=True)
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(dict(LISTED), 1))
    # In the SIM before the unit starts, never announced.
    module.tell("store " + deliver("+61412345678", "Query status"))
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    system_log.wait_for(r"WLS-3G: SMS from \+61412345678 \(Ops\): accepted: Query status", timeout=120)
    wait_until(lambda: bodies(module), timeout=120, what="the status SMS")
    assert bodies(module)[0]["Number"] == "+61412345678"
    wait_until(lambda: 'AT+CPMS="SM";+CMGD=1' in module.lines(), timeout=120, what="the query deleted")
    assert sum("SMS from" in m for m in system_log.messages()) == 1
