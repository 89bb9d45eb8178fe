"""Debian's SMS tools on the serial ports' modem emulators of the running
monitor with module type 5 and the radio module's model (S1 and S2 in
function 2), on the ports' device ends from the host side as a terminal
program would be.

The emulators offer SMS in text mode only (+CMGF 1, +CMGS with a quoted
number and typed text). smsd (smstools 3) sends and reads in PDU mode only:
it gets its modem checks answered (PIN, signal, registration), and its
PDU-mode send is refused with nothing reaching the module; the same port
then sends a text-mode message that reaches the module as a PDU. Reading,
smsd finds a delivered message through +CPMS? and +CMGR, cannot decode the
text-mode answer as a PDU, and deletes the message at the module. gammu's
connection start ends at AT+CFUN=1, which the emulators do not offer, so
neither --identify nor --getallsms gets past it; what it probed on the way
is checked."""

import os
import signal
import subprocess
import time

import pytest

from harness import TIMEOUT, wait_until
from test_cellular_emulator import FAST, MONITOR, OK, RECORDS, answer, unit_with_ports
from test_cellular_sms import bodies, deliver, module  # noqa: F401 (fixture)
from test_modem_emulator import TTY, Device

SPOOL = ("outgoing", "checked", "failed", "incoming", "sent")


def device_path(unit, port):
    """The pseudo-terminal of a port's device end, as the host names it."""
    return os.path.realpath(unit.ports[TTY[port]].device)


def smsd_config(spool, device, incoming="no"):
    """smsd with one modem on `device` that keeps the emulator in its own
    (text) mode: smsd selects PDU mode otherwise."""
    for d in SPOOL:
        os.makedirs(os.path.join(spool, d), exist_ok=True)
    path = os.path.join(spool, "smsd.conf")
    with open(path, "w") as f:
        f.write("devices = GSM1\n" + "".join(f"{d} = {spool}/{d}\n" for d in SPOOL) +
                f"logfile = {spool}/smsd.log\nloglevel = 7\n"
                f"infofile = {spool}/smsd.working\npidfile = {spool}/smsd.pid\n\n"
                f"[GSM1]\ndevice = {device}\nbaudrate = 19200\nincoming = {incoming}\n"
                "select_pdu_mode = no\nsend_retries = 1\n")
    return path


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_smsd_is_answered_up_to_its_pdu_mode_send(start_unit, unit_root, system_log, module, tmp_path):
    unit_with_ports(unit_root, dict(RECORDS))
    unit = start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    spool = str(tmp_path / "sms")
    conf = smsd_config(spool, device_path(unit, "S2"))
    with open(os.path.join(spool, "outgoing", "meter"), "w") as f:
        f.write("To: 61400000002\n\nFrom smsd\n")
    smsd = subprocess.Popen(["smsd", "-t", "-c" + conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(spool, "smsd.log")
    try:
        wait_until(lambda: "The modem answer was not OK: ERROR" in read(log), timeout=120, what="smsd's send")
    finally:
        smsd.send_signal(signal.SIGTERM)
        smsd.wait(TIMEOUT)
        print("--- smsd ---\n" + read(log))
    text = read(log)
    for seen in ("<- +CPIN: READY OK", "<- +CSQ: 20,99 OK", "Modem is registered to the network"):
        assert seen in text, seen
    # The message's PDU length, which a text-mode +CMGS does not take.
    assert "-> AT+CMGS=22" in text
    time.sleep(1)
    assert not bodies(module)
    assert not [line for line in module.lines() if "CMGS" in line]

    # The port smsd left (with its echo off) still sends in text mode.
    s2 = Device(unit, "S2")
    s2.send(b"ATE1\r")
    s2.expect(OK)
    s2.command(b'AT+CMGS="+61400000002"', b"\r\n> ")
    s2.send(b"From pexpect\x1a")
    s2.expect(OK)
    wait_until(lambda: bodies(module), timeout=120, what="the SMS at the model")
    assert (bodies(module)[0]["Number"], bodies(module)[0]["Text"]) == ("+61400000002", "From pexpect")


def test_smsd_reads_and_deletes_a_delivered_message(start_unit, unit_root, system_log, module, tmp_path):
    unit_with_ports(unit_root, dict(RECORDS))
    unit = start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    module.tell("deliver " + deliver("+61412345678", "Meter 7 alarm"))
    # Listed once here, so read when smsd comes.
    s2 = Device(unit, "S2")
    wait_until(lambda: b"Meter 7 alarm" in answer(s2, b'AT+CMGL="ALL"'), timeout=120, what="the message listed")
    s2.close()
    spool = str(tmp_path / "sms")
    conf = smsd_config(spool, device_path(unit, "S2"), incoming="yes")
    smsd = subprocess.Popen(["smsd", "-t", "-c" + conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(spool, "smsd.log")
    try:
        wait_until(lambda: 'AT+CPMS="SM";+CMGD=1' in module.lines(), timeout=120, what="the message deleted")
    finally:
        smsd.send_signal(signal.SIGTERM)
        smsd.wait(TIMEOUT)
        print("--- smsd ---\n" + read(log))
    text = read(log)
    assert '<- +CPMS: "SM",1,30,"SM",1,30,"SM",1,30 OK' in text
    assert '<- +CMGR: "REC READ","+61412345678",,"21/03/03,10:20:30+08" Meter 7 alarm OK' in text
    files = os.listdir(os.path.join(spool, "incoming"))
    assert len(files) == 1, files
    stored = read(os.path.join(spool, "incoming", files[0]))
    assert stored.startswith("Error: Cannot decode PDU") and "PDU: Meter 7 alarm" in stored, stored


@pytest.fixture
def gammurc(tmp_path):
    def make(device):
        path = tmp_path / "gammurc"
        path.write_text(f"[gammu]\ndevice = {device}\nconnection = at19200\n"
                        f"logformat = textall\nlogfile = {tmp_path / 'gammu.log'}\n")
        return str(path), tmp_path / "gammu.log"
    return make


def test_gammu_probes_the_port_and_stops_at_power_on(start_unit, unit_root, system_log, module, gammurc):
    unit_with_ports(unit_root, dict(RECORDS))
    unit = start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    conf, log = gammurc(device_path(unit, "S1"))
    module.tell("deliver " + deliver("+61412345678", "Meter 7 alarm"))
    # The message is there to be listed before gammu asks.
    s1 = Device(unit, "S1")
    wait_until(lambda: b"Meter 7 alarm" in answer(s1, b'AT+CMGL="ALL"'), timeout=120, what="the message listed")
    s1.close()
    for command in ("--identify", "--getallsms"):
        r = subprocess.run(["gammu", "-c", conf, command], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=120)
        dialogue = log.read_text(errors="replace")
        print(f"--- gammu {command} ---\n{r.stdout}{r.stderr}\n{dialogue}")
        assert (r.returncode, r.stdout.strip()) == (127, "Unknown error."), command
        # What it probed on the way: the model's name, the character sets,
        # and the manufacturer and firmware from ATI when +CGMI and +CGMR
        # are refused.
        for seen in ('[Connected model  - "Belvin"]', '"+CSCS: ("IRA","UTF-8")"', '1 "AT+CGMI"\n2 "ERROR"',
                     '1 "AT+CGMR"\n2 "ERROR"', '[Firmware version - "Serial Modem"]',
                     '1 "AT+CFUN=1"\n2 "ERROR"', "Init:Phone->SetPower failed"):
            assert seen in dialogue, (command, seen)
        assert "+CMGL" not in dialogue and "+CMGR" not in dialogue
    # None of gammu's probes reaches the module.
    assert not [line for line in module.lines() if "CFUN" in line or "SYNCML" in line or "CPROT" in line]
    s1 = Device(unit, "S1")
    s1.command(b"AT+CSQ", b"\r\n+CSQ: 20,99\r\n" + OK)
