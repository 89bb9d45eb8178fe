"""The cellular manager in the running monitor, on the simulated radio module:
the module powered through the main board's supply line (a BL-2W with module
10) or the radio co-processor (a Belvin3 with two SIMs), its ports found, the
status-port driver run on them, the bands the module is given, SIM rotation
and the SIM switch, and the disabled mode keeping the module off."""

import os
import socket
import subprocess

import pytest

import config_store
from harness import ADMIN_PASSWORD, build_path, wait_until
from test_cellular_at import Module
from test_maintenance import started, telnet

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
FAST = {"ZT_CLOCK_SCALE": "10"}
RADIO = "/dev/varno3g"
# The defaults of "wls-3g-params" as the manager writes them.
DEFAULT_PARAMS = "d=0;o=0;p=0;s=;a=0;x=3855;y=0;z=0;c=0;r=0;h=0"


def bl2w(root, values=None):
    """A Belvin with the expansion serial board and module 10."""
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "10"],
                   env=root.environment(), check=True)
    if values:
        with open(root("/etc/config/qnv.0"), "wb") as f:
            f.write(config_store.encode(values, 1))


def belvin3(root, values=None, **radio):
    subprocess.run([FACTORY_DATA, "--product", "belvin3", "--module", "10"], env=root.environment(), check=True)
    root.set_coprocessor("/dev/varnomb", version=1, led=9)
    root.set_coprocessor(RADIO, **{"version": 2, "mode": 2, "led": 9, "power": 0, "sim": 0, **radio})
    if values:
        with open(root("/etc/config/qnv.0"), "wb") as f:
            f.write(config_store.encode(values, 1))


def power_events(root):
    return [line.split()[2] for line in root.read("/var/log/radio-module.log").splitlines()
            if line.split()[1:2] == ["power"]]


def saved_params(root):
    """"wls-3g-params" of the newest store copy."""
    newest = config_store.newest(root)
    return dict(newest[1]).get("wls-3g-params") if newest else None


@pytest.fixture
def module(unit_root):
    m = Module(unit_root)
    yield m
    m.stop()
    print("--- module ---\n" + unit_root.read("/var/log/radio-module.log"))


def test_without_ports_the_manager_says_so_and_looks_again_at_the_next_restart(start_unit, unit_root, system_log):
    bl2w(unit_root)
    # A control socket where the module's would be: the harness takes it for
    # a model of the test's own and starts none, so no port ever appears.
    no_module = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    no_module.bind(unit_root("/var/run/radio-module"))
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"WLS-3G: can't find HSO ports", timeout=120)
    system_log.wait_for(r"POST: module initialisation failed\.")
    # The status thread restarts the module and looks for its ports again.
    system_log.wait_for(r"WLS-3G: restart RF module, total restarts 1, uptime \d+", timeout=120)
    system_log.wait_for(r"WLS-3G: RF module failed to come up immediately", timeout=120)
    assert [r[1:] for r in unit_root.records("modprobe") if "hso" in r] == [["hso", "tty_major=188"]]
    assert unit_root.records("qxdm-reg-set") == [["qxdm-reg-set"]]


def test_the_module_is_powered_driven_and_given_the_bands_of_its_group(start_unit, unit_root, system_log, module):
    # Band group 1 ("UMTS 850Mhz") is not selectable on module 10: the
    # manager makes it the Custom group with that band alone.
    bl2w(unit_root, {"wls-3g-params": "o=0;y=1"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    # Off while the board comes up, then on from the power-on checks.
    wait_until(lambda: power_events(unit_root)[-2:] == ["off", "on"], timeout=120, what="the module powered")
    wait_until(lambda: any(l.startswith("AT_OPBM=") for l in module.lines()), timeout=120, what="the band command")
    bands = next(l for l in module.lines() if l.startswith("AT_OPBM="))
    items = dict(item.split("=", 1)[1].replace('"', "").split(",") for item in bands[2:].split(";"))
    assert items.pop("ANY") == "1"
    assert {name for name, on in items.items() if on == "1"} == {"U850"}
    assert "POST: module initialisation failed." not in " ".join(system_log.messages())
    # The saved store holds the record in its form.
    started(unit)
    admin = telnet(unit, "admin", ADMIN_PASSWORD)
    # Saving runs every manager's finalise before the store is written.
    admin.command("save -f")
    wait_until(lambda: saved_params(unit_root) == "d=0;o=0;p=0;s=;a=0;x=1;y=5;z=0;c=0;r=0;h=0",
               what="the saved record")


def test_a_missing_sim_is_passed_over_when_the_driver_rotates(start_unit, unit_root, system_log, module):
    module.tell("set sim1 absent")
    belvin3(unit_root, {"wls-3g-params": "d=1;o=0;r=1"})
    start_unit([MONITOR], console=False, env=FAST)
    # The fourth "+CME ERROR: SIM not inserted" in a row marks SIM 1 not working.
    system_log.wait_for(r"SIM 1: SIM is not working", timeout=180)
    assert module.lines().count("AT+CPIN?") >= 4
    # A module that stops answering: at the driver's response limit it
    # rotates, and the manager selects SIM 2 on the board and restarts the
    # module.
    module.tell("silent on")
    system_log.wait_for(r"AT WLS-3G: module response timeout limit exceeded\.", timeout=180)
    module.tell("silent off")
    system_log.wait_for(r"WLS-3G: activated sim 2", timeout=180)
    system_log.wait_for(r"WLS-3G: restart RF module, total restarts 1, uptime \d+")
    assert unit_root.coprocessor(RADIO)["sim"] == 1
    wait_until(lambda: unit_root.coprocessor(RADIO)["power"] == 1, what="the module on again")


def test_a_switch_press_without_redundancy_makes_sim_2_primary_and_saves(start_unit, unit_root, system_log, module):
    belvin3(unit_root, {"wls-3g-params": "o=0;r=0"}, stored=1)
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"WLS-3G: S switch setting primary SIM to 2", timeout=180)
    wait_until(lambda: (saved_params(unit_root) or "").endswith("c=1;r=0;h=0"), timeout=120, what="the saved SIM")
    system_log.wait_for(r"WLS-3G: activated sim 2", timeout=120)
    assert unit_root.coprocessor(RADIO)["sim"] == 1


def test_disabled_mode_detaches_the_module_and_keeps_it_off(start_unit, unit_root, system_log, module):
    bl2w(unit_root, {"wls-3g-params": "o=2"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    # The module was powered for its checks, then detached and cut off.
    wait_until(lambda: "AT+CFUN=0" in module.lines(), timeout=180, what="the detach")
    wait_until(lambda: power_events(unit_root)[-1:] == ["off"] and "on" in power_events(unit_root), timeout=120,
               what="the module off")
    assert not any(l.startswith("AT_OPBM=") for l in module.lines()), "no driver on a disabled module"
    assert unit.alive()
