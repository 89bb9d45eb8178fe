# The hardware layer in the simulated unit: the board its factory data names
# selected and started (the register window dev/mem shows the line directions
# and port power), the status LED showing the power-on result once the unit
# runs, a unit of an unknown platform on the placeholder board; and the
# product's serial ports on pseudo-terminals made by socat, their control
# lines from the driver's status file and the console port's RI output.

import os
import subprocess
import time

from harness import TIMEOUT, UnitRoot, build_path, wait_until

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
PROBE = build_path("tests", "system", "zt-board-probe")
PRESS_RETURN = "  Press return to login.\r\n"
FAST = {"ZT_CLOCK_SCALE": "10"}

STATUS_A, STATUS_B, SIGNAL_A, SIGNAL_B = 14, 15, 6, 7
LEDS = {STATUS_A, STATUS_B, SIGNAL_A, SIGNAL_B}
LAN_PAIR = (1 << 20) | (1 << 4)
WAN_DOWN = 1 << 4


def factory_data(root, *args):
    subprocess.run([FACTORY_DATA, *args], env=root.environment(), check=True)


def status_led_steady(root, lit, dark):
    """Waits until the status LED shows one colour on consecutive looks a
    tick apart: the start-up alternation is over and the running unit shows
    its power-on result."""
    def steady():
        for _ in range(3):
            high = root.gpio_high()
            if lit not in high or dark in high:
                return False
            time.sleep(0.13)
        return True
    wait_until(steady, what=f"status LED line {lit} lit alone")


def test_simulated_unit_selects_its_board_and_starts_its_hardware(start_unit, unit_root):
    unit = start_unit([MONITOR], env=FAST)
    c = unit.console
    c.expect_exact(PRESS_RETURN)
    assert "Unable to select board" not in c.before
    assert "board revision" not in c.before
    # The Belvin's third revision: LED lines, the console's RI and DCD, the
    # module lines are outputs; the reset switch (line 2) stays an input.
    assert unit_root.gpio_outputs() == LEDS | {4, 5, 12, 13, 10}
    assert 2 in unit_root.gpio_high()
    assert unit_root.register(UnitRoot.LAN_POWER_1) == LAN_PAIR
    assert unit_root.register(UnitRoot.LAN_POWER_2) == 0
    assert unit_root.register(UnitRoot.WAN_POWER) == WAN_DOWN
    # Its cellular module is powered and its ports found (the module's model
    # runs beside the unit): the power-on check passed, and the status LED
    # shows the A colour.
    status_led_steady(unit_root, STATUS_A, STATUS_B)
    assert unit.alive()


def test_unit_whose_power_on_check_passes_shows_the_status_leds_a_colour(start_unit, unit_root):
    factory_data(unit_root, "--product", "belvin-pair", "--variant", "3", "--module", "0")
    unit = start_unit([MONITOR], env=FAST)
    unit.console.expect_exact(PRESS_RETURN)
    assert "POST:" not in unit.console.before
    status_led_steady(unit_root, STATUS_A, STATUS_B)


def test_unknown_platform_runs_on_the_placeholder_board(start_unit, unit_root):
    factory_data(unit_root, "--platform", "0", "--product", "belvin-pair", "--variant", "3")
    unit = start_unit([MONITOR], env=FAST)
    c = unit.console
    c.expect_exact("Unknown board revision\r\n")
    c.expect_exact("Unable to select board\r\n")
    c.expect_exact(PRESS_RETURN)
    # Only the two LEDs: no console port, module or switch lines.
    assert unit_root.gpio_outputs() == LEDS
    assert unit_root.register(UnitRoot.LAN_POWER_1) == LAN_PAIR
    assert unit_root.register(UnitRoot.WAN_POWER) == WAN_DOWN
    # No board selected: the power-on check failed.
    status_led_steady(unit_root, STATUS_B, STATUS_A)
    assert unit.alive()


class Ptys:
    """socat joining two pseudo-terminals linked at unit paths."""

    def __init__(self, root, a, b):
        self.links = [root(a), root(b)]
        self.proc = subprocess.Popen(
            ["socat", f"PTY,link={self.links[0]},rawer", f"PTY,link={self.links[1]},rawer"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: all(os.path.islink(l) for l in self.links), what="socat's pseudo-terminals")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(TIMEOUT)
        for l in self.links:
            if os.path.lexists(l):
                os.unlink(l)


def probe(root, *args):
    r = subprocess.run([PROBE, *args], env=root.environment(), capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.splitlines()


def test_serial_ports_on_pseudo_terminals_with_lines_from_the_status_file(unit_root):
    # The simulated unit's product: S0 on /dev/ttyAM0, S1 on /dev/ttyS1 and
    # S2 on /dev/ttyS0.
    console_and_s2 = Ptys(unit_root, "/dev/ttyAM0", "/dev/ttyS0")
    s1 = Ptys(unit_root, "/dev/ttyS1", "/dev/ttyS1-peer")
    try:
        unit_root.write("/proc/tty/driver/serial",
                        "serinfo:1.0 driver revision:\n"
                        "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0 RTS|DTR\n"
                        "1: uart:16550A port:000002F8 irq:3 tx:17 rx:5 CTS|DSR|CD|RI\n")
        unit_root.write("/proc/tty/driver/serial_ks8695",
                        "serinfo:1.0 driver revision:\n0: uart:KS8695 mmio:0x03FFE000 irq:29 tx:0 rx:0 RTS|CTS\n")
        # RTS CTS DTR DSR DCD RI; the console's DCD and RI are its outputs,
        # which the started board leaves inactive (high).
        probe(unit_root, "dcd", "off", "ri", "off")
        assert probe(unit_root, "ports") == [
            "0 S0 /dev/ttyAM0 post=1 fault=0 lines=110000",
            "1 S1 /dev/ttyS1 post=1 fault=0 lines=010111",
            "2 S2 /dev/ttyS0 post=1 fault=0 lines=101000",
        ]
        # The lines follow the file.
        unit_root.write("/proc/tty/driver/serial",
                        "serinfo:1.0 driver revision:\n"
                        "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0 DSR\n"
                        "1: uart:16550A port:000002F8 irq:3 tx:17 rx:5\n")
        # A port whose device is gone fails its test.
        s1.stop()
        assert probe(unit_root, "ports") == [
            "0 S0 /dev/ttyAM0 post=1 fault=0 lines=110000",
            "1 S1 /dev/ttyS1 post=0 fault=1 lines=000000",
            "2 S2 /dev/ttyS0 post=1 fault=0 lines=000100",
        ]
        # RI on drives line 4 low in the register window; off high again.
        probe(unit_root, "ri", "on")
        assert 4 not in unit_root.gpio_high()
        assert probe(unit_root, "ports")[0] == "0 S0 /dev/ttyAM0 post=1 fault=0 lines=110001"
        probe(unit_root, "ri", "off", "dcd", "on")
        assert 4 in unit_root.gpio_high() and 5 not in unit_root.gpio_high()
    finally:
        s1.stop()
        console_and_s2.stop()
