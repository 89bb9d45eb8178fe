# The reset button of the simulated BL-2W: the test holds its switch line
# (2) low in the register window, timing the hold from the responder's first
# LED change. A tap gives the LAN the brand's default address through
# /sbin/ifconfig; 5 s does nothing; held into its third second, the unit asks
# its power chip for a one-minute sleep, and when the power stays on the
# fall-back ends the monitor, the watchdog restarts the unit and the daemon
# ends.

import os
import struct
import subprocess
import time

from harness import TIMEOUT, UnitRoot, build_path, wait_until

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
PRESS_RETURN = "  Press return to login.\r\n"
SWITCH = 2
STATUS_A, STATUS_B, SIGNAL_A, SIGNAL_B = 14, 15, 6, 7
DEFAULT_ADDRESS = ["ifconfig", "eth0", "add", "10.10.10.10", "netmask", "255.255.255.0"]
# The monitor notices a release at its next tick, at most about 2 s later.
MONITOR_TICK = 2.5


class Leds:
    """The status and signal LEDs as the register window shows them: "A",
    "B" or "-" each."""

    def __init__(self, root):
        self.fd = os.open(root(UnitRoot.REGISTER_FILE), os.O_RDONLY)

    def __call__(self):
        data = struct.unpack("<I", os.pread(self.fd, 4, UnitRoot.GPIO_DATA))[0]

        def led(a, b):
            return "A" if data >> a & 1 else "B" if data >> b & 1 else "-"
        return led(STATUS_A, STATUS_B) + led(SIGNAL_A, SIGNAL_B)

    def close(self):
        os.close(self.fd)


def added(root):
    """The default address's ifconfig calls (the interface registry runs its
    own)."""
    return [r for r in root.records("ifconfig") if r == DEFAULT_ADDRESS]


def bl2w_whose_checks_pass(root):
    # The running unit's status LED shows A until the responder changes it.
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "0"],
                   env=root.environment(), check=True)


def watch(leds, shown, what, timeout=TIMEOUT):
    """Waits until the LEDs show the given pair; looks often, since on the
    faster clock a tick lasts 10 ms."""
    deadline = time.monotonic() + timeout
    while leds() != shown:
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.0005)


def press(root, leds):
    """Holds the button until the responder's first tick shows B on both LEDs."""
    root.set_gpio_input(SWITCH, False)
    watch(leds, "BB", "the responder's first LED change")


def hold(root, leds, seconds):
    press(root, leds)
    time.sleep(seconds)
    root.set_gpio_input(SWITCH, True)


def test_a_tap_sets_the_default_address_and_five_seconds_do_nothing(start_unit, unit_root, system_log):
    bl2w_whose_checks_pass(unit_root)
    unit = start_unit([MONITOR])
    c = unit.console
    c.expect_exact(PRESS_RETURN)
    leds = Leds(unit_root)
    try:
        wait_until(lambda: leds()[0] == "A", what="the status LED's A colour")
        hold(unit_root, leds, 0.5)
        c.expect_exact("RESET-BUTTON: /sbin/ifconfig eth0 add 10.10.10.10 netmask 255.255.255.0\r\n")
        unit_root.wait_for_record(lambda r: r == DEFAULT_ADDRESS)
        time.sleep(MONITOR_TICK)
        # A long hold: past the shutdown's arming (B at 4 s, the
        # fortieth tick) until the LEDs show A again, the level that does
        # nothing; counted in the responder's ticks, however slow they come.
        press(unit_root, leds)
        watch(leds, "AA", "the default address armed")
        watch(leds, "BB", "the shutdown armed")
        watch(leds, "AA", "nothing armed")
        time.sleep(0.5)
        unit_root.set_gpio_input(SWITCH, True)
        time.sleep(MONITOR_TICK)
        # A tap after it: once its address is set the long hold is over, and
        # it set nothing.
        hold(unit_root, leds, 0.5)
        c.expect_exact("RESET-BUTTON: /sbin/ifconfig eth0 add")
        wait_until(lambda: len(added(unit_root)) == 2, what="the second tap's address")
        time.sleep(0.5)
        assert len(added(unit_root)) == 2
        said = system_log.messages()
        assert not [m for m in said if m.startswith("RESET-BUTTON: shutdown") or m.startswith("POWER:")], said
    finally:
        leds.close()
    assert unit.alive()


def test_three_seconds_power_the_unit_down_and_the_fall_back_restarts_it(start_unit, unit_root):
    bl2w_whose_checks_pass(unit_root)
    unit = start_unit([MONITOR], env={"ZT_CLOCK_SCALE": "10"})
    c = unit.console
    c.expect_exact(PRESS_RETURN)
    leds = Leds(unit_root)
    try:
        wait_until(lambda: leds()[0] == "A", what="the status LED's A colour")
        # On the faster clock a tick is 10 ms: the LEDs tell the armed action
        # (after the first tick's B, A and off alternate until B at 2 s arms
        # the shutdown), and the button is let go once it is armed.
        press(unit_root, leds)
        watch(leds, "AA", "the default address armed", timeout=5)
        watch(leds, "BB", "the shutdown armed", timeout=5)
        unit_root.set_gpio_input(SWITCH, True)
    finally:
        leds.close()
    c.expect_exact("RESET-BUTTON: shutdown for 1 minute\r\n")
    c.expect_exact("POWER: unit will enter sleep mode in 60 seconds for 60 seconds.\r\n")
    assert unit_root.read("/sys/bus/i2c/devices/0-0022/control") == "020000003c"
    assert unit_root.read("/sys/class/rtc/rtc0/device/sqwfreq") == "1\n"
    assert added(unit_root) == []
    # The chip does not power the simulated unit down: after 300 s the
    # monitor ends, and the watchdog restarts the unit.
    c.expect_exact("zt::alvr::monitor: finished.\r\n", timeout=120)
    c.expect_exact("WATCHDOG: MON died, rebooting.\r\n", timeout=TIMEOUT)
    assert unit.wait(timeout=TIMEOUT) == 0
    assert unit_root.records("flatfsd") == [["flatfsd", "-b"]]
    assert unit_root.read("/var/log/platform.log").splitlines()[-1] == "reboot"
