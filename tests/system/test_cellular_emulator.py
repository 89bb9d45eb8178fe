"""The cellular, identification and SMS commands of the serial ports' modem
emulators on the running monitor with module type 5 and the radio module's
model: S1 and S2 in function 2, driven by pexpect on their device ends.
Registration, signal and mode answered from the module's status, a mode
change saved; a text-mode SMS sent that gammu decodes at the model; a
delivered message announced as +CMTI on one port and shown as +CMT on the
other, then listed, read and deleted; the centre's number read while a
chained +CFUN=0 never reaches the model; and the ports' SMS settings kept
across a restart after AT&W."""

import re

import config_store
import subprocess

from harness import build_path, wait_until
from test_cellular_sms import FACTORY_DATA, bodies, deliver, module  # noqa: F401 (fixture)
from test_modem_emulator import Device

MONITOR = build_path("monitor", "monitor")
FAST = {"ZT_CLOCK_SCALE": "10"}
OK = b"\r\nOK\r\n"
ERROR = b"\r\nERROR\r\n"
RECORDS = {"ss-port-config-S1": "f=2", "ss-port-config-S2": "f=2", "wls-3g-params": "o=0;a=1",
           "wls-sms": "f=1;s=0;g=0;m=0"}


def unit_with_ports(root, values):
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "5"],
                   env=root.environment(), check=True)
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(values, 1))


def answer(device, line, until=OK):
    """What the port answers to a line, up to the final result."""
    device.send(line + b"\r")
    return device.expect(until)


def saved(root, key):
    n = config_store.newest(root)
    return None if n is None else dict(n[1]).get(key)


def test_a_port_speaks_cellular_modem(start_unit, unit_root, system_log, module):
    unit_with_ports(unit_root, dict(RECORDS))
    unit = start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"AT SMS Receive: initial poll complete", timeout=180)
    s1 = Device(unit, "S1")
    s2 = Device(unit, "S2")
    wait_until(lambda: b"+CSQ: 20,99" in answer(s1, b"AT+CSQ"), timeout=120, what="the signal")
    wait_until(lambda: b"+CREG: 0,1" in answer(s1, b"AT+CREG?"), timeout=120, what="the registration")
    s1.command(b"AT!MODE?", b"\r\n!MODE: PKT\r\n" + OK)
    brand = answer(s1, b"AT+GMI")
    assert re.fullmatch(rb"AT\+GMI\r\r\n[ -~]+", brand), brand
    serial = answer(s1, b"AT+GSN")
    assert re.fullmatch(rb"AT\+GSN\r\r\n[ -~]+", serial), serial
    s1.command(b"AT$RESET", b"\r\nAT-Command Interpreter ready\r\n")
    assert s1.quiet_for(1)

    # A text-mode SMS reaches the model as a PDU.
    s1.command(b'AT+CMGS="+61400000001"', b"\r\n> ")
    s1.send(b"Hello\x1a")
    got = s1.expect(OK)
    assert re.fullmatch(rb"Hello\x1a\r\n\+CMGS: \d+\r\n", got), got
    wait_until(lambda: bodies(module), timeout=120, what="the SMS at the model")
    assert (bodies(module)[0]["Number"], bodies(module)[0]["Text"]) == ("+61400000001", "Hello")

    # A delivered message: announced on S1, shown on S2.
    s1.command(b"AT+CNMI=2,1", OK)
    s2.command(b"AT+CNMI=2,2", OK)
    module.tell("deliver " + deliver("+61412345678", "Meter 7 alarm"))
    s1.expect(b'\r\n+CMTI: "SM",1\r\n', timeout=120)
    s2.expect(b'\r\n+CMT: "+61412345678",,"21/03/03,10:20:30+08"\r\nMeter 7 alarm\r\n', timeout=120)
    listed = answer(s1, b'AT+CMGL="ALL"')
    assert b'+CMGL: 1,"REC UNREAD","+61412345678",,"21/03/03,10:20:30+08"\r\nMeter 7 alarm' in listed, listed
    read = answer(s1, b"AT+CMGR=1")
    assert b'+CMGR: "REC READ","+61412345678"' in read, read
    s1.command(b"AT+CMGD=1", OK)
    assert 'AT+CPMS="SM";+CMGD=1' in module.lines()
    s1.command(b'AT+CMGL="ALL"', OK)

    # The centre's number. A command that waits for the module ends its
    # line: what is chained behind it never runs.
    s1.command(b"AT+CSCA?", b'\r\n+CSCA: "+61418706700",145\r\n' + OK)
    s1.command(b"AT+CSCA?;+CFUN=0", b'\r\n+CSCA: "+61418706700",145\r\n' + OK)
    s1.command(b'AT+CSCA="+614;+CFUN=0"', ERROR)
    # One more exchange with the module through the port: what the lines
    # above left to run would have reached the module before it.
    s1.command(b"AT+CSCA?", b'\r\n+CSCA: "+61418706700",145\r\n' + OK)
    assert not [line for line in module.lines() if "CFUN=0" in line and "CSCA" in line]
    assert "AT+CFUN=0" not in module.lines()

    # A mode change is saved at once.
    s1.command(b"AT!MODE=CSD", b"\r\n!MODE: CSD\r\n" + OK)
    wait_until(lambda: ";o=1;" in (saved(unit_root, "wls-3g-params") or ""), timeout=60, what="the mode saved")


def test_sms_settings_survive_a_restart_after_at_w(start_unit, unit_root, system_log, module):
    unit_with_ports(unit_root, dict(RECORDS))
    unit = start_unit([MONITOR], console=False, env=FAST)
    s1 = Device(unit, "S1")
    s1.command(b"AT+CMGF?", b"\r\n+CMGF: 1\r\n" + OK)
    s1.command(b'AT+CSCS="IRA"', OK)
    s1.command(b"AT+CNMI=2,2", OK)
    s1.command(b"AT&W", OK)
    # S1 is port 1.
    wait_until(lambda: saved(unit_root, "wls-sms-1") == "a=2;b=2;c=0;d=0;e=1;f=1;g=0;h=0;i=0", timeout=60,
               what="the saved settings")
    s1.close()
    unit.stop()
    unit = start_unit([MONITOR], console=False, env=FAST)
    s1 = Device(unit, "S1")
    s1.command(b"AT+CNMI?", b"\r\n+CNMI: 2,2,0,0,1\r\n" + OK)
    # The character set is not part of the stored settings.
    s1.command(b"AT+CSCS?", b'\r\n+CSCS: "UTF-8"\r\n' + OK)
