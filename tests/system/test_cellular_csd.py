"""Circuit-switched data in the running monitor on the simulated radio
module: in CSD mode the call pipe takes the module's data port and
initialises it before the first call."""

import os
import re
import subprocess
import time

import pytest

from harness import build_path, wait_until
from serial_peers import device, read_fd
from test_cellular_at import Module
from test_cellular_manager import bl2w

MONITOR = build_path("monitor", "monitor")
FAST = {"ZT_CLOCK_SCALE": "10"}


@pytest.fixture
def module(unit_root):
    m = Module(unit_root)
    yield m
    m.stop()
    print("--- module ---\n" + unit_root.read("/var/log/radio-module.log"))


def call_bytes(root):
    """What the module's far end of a data call has received so far."""
    try:
        with open(root("/var/log/radio-module.data"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def modem_lines(module):
    return [r[3] for r in module.records() if r[1] == "Modem"]


def test_csd_mode_initialises_the_data_port_in_order(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=0;i=0;s=0"})
    start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    lines = modem_lines(module)
    # The escape, two attentions, hang-up, reset and the data settings
    # (module 10: without "&S1").
    start = max(i for i, line in enumerate(lines) if line == "+++")
    assert lines[start:start + 6] == ["+++", "AT", "AT", "ATH0", "ATZ", "ATE1&C1S0=40&D2"]
    assert "WLS-3G / CSD: repeated failed initialisation" not in " ".join(system_log.messages())


def test_a_ring_from_the_module_reaches_the_fixed_port(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=0;i=0;s=0"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    lines = {tty: device(unit, tty) for tty in unit.ports}
    module.tell("send @Modem RING")
    system_log.wait_for(r"WLS-3G / CSD: incoming call", timeout=60)
    seen = {tty: b"" for tty in lines}
    deadline = time.monotonic() + 60
    while not any(b"RING" in s for s in seen.values()) and time.monotonic() < deadline:
        for tty, fd in lines.items():
            seen[tty] += read_fd(fd, 64, 0.2)
    print(seen)
    assert [tty for tty, s in seen.items() if b"RING" in s] == ["ttyAM0"]
    for fd in lines.values():
        os.close(fd)


def test_a_dial_on_the_fixed_port_reaches_the_module_with_the_bearer_first(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=0;i=0;s=0"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    line = device(unit, "ttyAM0")
    # The emulator ends the dial at ";": the module gets "ATD123" after the
    # bearer, and the command after it never.
    os.write(line, b"ATD123;+CFUN=0\r")
    wait_until(lambda: "ATD123" in modem_lines(module), timeout=60, what="the dial at the module")
    lines = modem_lines(module)
    assert lines[lines.index("ATD123") - 1] == "AT+CBST=0,0,1"
    assert [l for l in lines if l.startswith("ATD")] == ["ATD123"]
    assert not any("CFUN" in l for l in lines)
    # The model has no carrier for it: the port hears so.
    assert b"NO CARRIER" in read_until(line, b"NO CARRIER")
    system_log.wait_for(r"WLS-3G / CSD: connect failed: NO CARRIER", timeout=30)
    os.close(line)


def test_an_answered_call_carries_bytes_both_ways_until_the_carrier_goes(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=0;i=0;s=0"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    line = device(unit, "ttyAM0")
    assert b"RING" in ring_until(module, lambda: read_until(line, b"RING", 3))
    os.write(line, b"ATA\r")
    wait_until(lambda: "ATA" in modem_lines(module), timeout=60, what="the answer at the module")
    assert b"CONNECT" in read_until(line, b"CONNECT")
    system_log.wait_for(r"WLS-3G / CSD: online", timeout=30)
    # The caller's bytes reach the port, the port's reach the caller.
    module.tell("call data from the caller\\r\\n")
    assert b"from the caller" in read_until(line, b"from the caller")
    os.write(line, b"from the port")
    wait_until(lambda: b"from the port" in call_bytes(unit_root), timeout=30,
               what="bytes at the caller")
    module.tell("call drop")
    assert b"NO CARRIER" in read_until(line, b"NO CARRIER")
    system_log.wait_for(r"WLS-3G / CSD: offline: duration .*, tx \d+, rx \d+", timeout=30)
    os.close(line)


def test_a_busy_line_reaches_the_port(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=0;i=0;s=0"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    module.tell("call dial busy")
    line = device(unit, "ttyAM0")
    os.write(line, b"ATD123\r")
    wait_until(lambda: "ATD123" in modem_lines(module), timeout=60, what="the dial at the module")
    assert b"BUSY" in read_until(line, b"BUSY")
    os.close(line)


def test_the_mux_answers_the_caller_and_connects_the_port_it_names(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=1;i=0;s=0", "csd-mux-params": "p=1",
                      "csd-port-1": "e=1"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    second = device(unit, "ttyS1")
    # The unit answers by itself and greets the caller with the menu.
    ring_until(module, lambda: "ATA" in modem_lines(module) or time.sleep(3))
    wait_until(lambda: b"\r\nZT Mux > " in call_bytes(unit_root), timeout=60,
               what="the mux prompt at the caller")
    module.tell("call data PORT=2\\r")
    wait_until(lambda: b"Connected to port 2" in call_bytes(unit_root), timeout=60,
               what="the mux's answer")
    # S2's emulator is on: the call rings there.
    assert b"RING" in read_until(second, b"RING")
    os.close(second)


def test_the_ppp_server_answers_a_call_with_options_pppd_accepts(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=2;i=0;s=0", "csd-ppp-userpass": "u=dialin;p=se;cret"})
    start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    ring_until(module, lambda: unit_root.records("pppd") or time.sleep(3))
    assert unit_root.records("pppd")[0][1:] == ["file", "/tmp/config/options.csd"]
    options = unit_root("/tmp/config/options.csd")
    assert os.stat(options).st_mode & 0o777 == 0o600
    text = unit_root.read("/tmp/config/options.csd")
    # CHAP without "a" in the settings; the login stays out of the file.
    assert "require-chap" in text.splitlines()
    assert "dialin" not in text and "se;cret" not in text
    dryrun = subprocess.run(["/usr/sbin/pppd", "file", options, "dryrun"], capture_output=True, text=True,
                            timeout=60)
    # pppd checks the options before the kernel's PPP support: an option it
    # refuses ends it with 2, a host without the driver (as here) with 4.
    assert dryrun.returncode in (0, 4), dryrun.stdout + dryrun.stderr
    if dryrun.returncode == 4:
        assert "/dev/ppp" in dryrun.stderr


def test_dial_out_hands_the_data_port_to_diald_and_follows_its_link(start_unit, unit_root, system_log, module):
    unit_root.write("/var/lib/diald/scenario", "state CONNECT\nsleep 2\nstate UP\nsleep 30\nstate DOWN\n")
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=3;i=0;s=0", "csd-ppp-userpass": "u=dialin;p=se;cret",
                     "diald-WLS-CSD": "m=3", "diald-nums-WLS-CSD": "0123456"})
    start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: unit_root.records("diald"), timeout=180, what="diald started")
    launch = unit_root.records("diald")[0]
    assert launch[1] == "-f" and launch[2].startswith("/tmp/diald.ttyUSB"), launch
    port = launch[2][len("/tmp/diald."):]
    system_log.wait_for(r"/ CSD: online", timeout=120)
    system_log.wait_for(r"/ CSD: offline: duration \d\d:\d\d:\d\d, tx \d+, rx \d+", timeout=120)
    config = unit_root.read(unit_root.records("diald-file")[0][1])
    assert f"device /dev/{port}\n" in config
    options = unit_root.read(f"/tmp/pppd.dialout.{port}")
    assert options.startswith("unit 6\nname dialin\nremotename csddialup\n") and "se;cret" not in options
    # CHAP both ways round, for whichever end asks.
    secrets = unit_root.read("/etc/config/chap-secrets")
    assert '"dialin" "csddialup" "se;cret" *' in secrets and '"csddialup" "dialin" "se;cret" *' in secrets
    # diald has the data port: the call pipe never initialises it.
    assert "ATE1&C1S0=40&D2" not in modem_lines(module)


def ask(fd, command, timeout=60):
    """A command on a port's line and what came back up to its result."""
    os.write(fd, command)
    seen = b""
    deadline = time.monotonic() + timeout
    while not re.search(rb"\r\n(OK|ERROR)\r\n", seen) and time.monotonic() < deadline:
        seen += read_fd(fd, 256, 0.2)
    return seen


def test_the_fixed_port_sets_its_speed_and_the_clock_and_tells_the_bearer(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=1", "csd-config": "m=0;i=0;s=0"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: "ATE1&C1S0=40&D2" in modem_lines(module), timeout=180, what="the data port initialised")
    line = device(unit, "ttyAM0")
    assert b"+CBST: 0,0,1\r\n" in ask(line, b"AT+CBST?\r")
    assert ask(line, b'AT+CCLK="24/02/29,23:59:30+04"\r').endswith(b"OK\r\n")
    # 2024-02-29 23:59:30 UTC.
    wait_until(lambda: any(re.match(r"^settimeofday 1709251170\.", l)
                           for l in unit_root.read("/var/log/platform.log").splitlines()),
               timeout=30, what="the clock set")
    assert ask(line, b"AT+IPR=115200\r").endswith(b"OK\r\n")
    wait_until(lambda: "115200" in subprocess.run(["stty", "-F", unit_root("/dev/ttyAM0")], capture_output=True,
                                                  text=True, timeout=30).stdout.split(),
               timeout=30, what="the line at 115200")
    os.close(line)


def ring_until(module, answered, timeout=90):
    """Rings as a caller's network does, again every few seconds, until
    answered() (which waits a little) is true: what it gave."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        module.tell("send @Modem RING")
        seen = answered()
        if seen:
            return seen
    raise AssertionError("the ring was never answered")


def read_until(fd, text, timeout=60):
    seen = b""
    deadline = time.monotonic() + timeout
    while text not in seen and time.monotonic() < deadline:
        seen += read_fd(fd, 64, 0.2)
    return seen
