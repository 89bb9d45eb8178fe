# The Belvin3 unit and its two co-processor models: a radio co-processor of
# another firmware version is reprogrammed at start from /etc/3g.hex, made
# here from a binary by Debian's objcopy and srec_cat, until its flash holds
# the binary page for page; a damaged file leaves it untouched; and the
# monitor's LED modes reach both models.

import os
import subprocess

import pytest

from harness import TIMEOUT, build_path, wait_until

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
PRESS_RETURN = "  Press return to login.\r\n"
FAST = {"ZT_CLOCK_SCALE": "10"}

MAINBOARD, RADIO = "/dev/varnomb", "/dev/varno3g"
RESET_SWITCH = 10
# Where the programmer writes an image from, and where the image carries its
# version (the last byte of its first page).
IMAGE_ADDRESS, VERSION_OFFSET, PAGE = 0x0580, 0x3F, 64


def image(size, version=2):
    data = bytearray((i * 37 + 11) & 0xFF for i in range(size))
    data[VERSION_OFFSET] = version
    return bytes(data)


def make_hex(root, data, tool):
    """/etc/3g.hex of the unit, made from the binary at the image address."""
    binary = os.path.join(root.workdir, "radio.bin")
    with open(binary, "wb") as f:
        f.write(data)
    out = root("/etc/3g.hex")
    if tool == "objcopy":
        cmd = ["objcopy", "-I", "binary", "-O", "ihex", f"--change-addresses=0x{IMAGE_ADDRESS:x}", binary, out]
    else:
        cmd = ["srec_cat", binary, "-binary", "-offset", f"0x{IMAGE_ADDRESS:x}", "-o", out, "-intel",
               "-Output_Block_Size", "32"]
    subprocess.run(cmd, check=True, timeout=TIMEOUT)
    return open(out).read()


def belvin3(root, radio_version):
    subprocess.run([FACTORY_DATA, "--product", "belvin3", "--module", "0"], env=root.environment(), check=True)
    root.set_coprocessor(MAINBOARD, version=1, led=9)
    root.set_coprocessor(RADIO, version=radio_version, mode=2, led=9)


def flash_of(state, size):
    """The flash from the image address on, erased bytes as 0xff."""
    out = bytearray()
    for page in range(IMAGE_ADDRESS, IMAGE_ADDRESS + size, PAGE):
        out += state["pages"].get(page, b"\xff" * PAGE)
    return bytes(out[:size])


@pytest.mark.parametrize("tool", ["objcopy", "srec_cat"])
def test_radio_coprocessor_is_upgraded_from_the_hex_file(start_unit, unit_root, tool):
    data = image(1000)
    text = make_hex(unit_root, data, tool)
    # The two tools write records of their own sizes.
    assert (":10" if tool == "objcopy" else ":20") in text
    belvin3(unit_root, 1)
    # On the unit's own clock: the reset button's ticks below last 100 ms.
    unit = start_unit([MONITOR])
    c = unit.console
    c.expect_exact("Upgrading RF Atmel to version 2\r\n")
    c.expect_exact("RF Atmel upgrade successful\r\n")
    c.expect_exact(PRESS_RETURN)
    assert "Unable to select board" not in c.before
    radio = unit_root.coprocessor(RADIO)
    assert (radio["version"], radio["mode"]) == (2, 2)
    assert flash_of(radio, len(data)) == data
    # Nothing written before the image, and every page after it erased.
    assert min(radio["pages"]) == IMAGE_ADDRESS
    assert max(radio["pages"]) < IMAGE_ADDRESS + len(data)
    # The LEDs: the running unit whose checks passed shows the status LED's
    # A colour, the main board's word 0x20; a press of the reset button (line
    # 10) shows the B colour on both, 0x10 and the radio's mode 2.
    wait_until(lambda: unit_root.coprocessor(MAINBOARD)["led"] == 0x20, what="the status LED's A colour")
    unit_root.set_gpio_input(RESET_SWITCH, False)
    try:
        wait_until(lambda: (unit_root.coprocessor(MAINBOARD)["led"], unit_root.coprocessor(RADIO)["led"]) == (0x10, 2),
                   what="the reset button's first tick on both LEDs")
    finally:
        unit_root.set_gpio_input(RESET_SWITCH, True)
    assert unit.alive()


def test_a_damaged_hex_file_leaves_the_coprocessor_untouched(start_unit, unit_root):
    text = make_hex(unit_root, image(1000), "objcopy").splitlines()
    # A checksum digit of a record in the middle of the image.
    bad = text[20][:-1] + ("0" if text[20][-1] != "0" else "1")
    unit_root.write("/etc/3g.hex", "\n".join(text[:20] + [bad] + text[21:]) + "\n")
    belvin3(unit_root, 1)
    unit = start_unit([MONITOR], env=FAST)
    c = unit.console
    c.expect_exact("Upgrading RF Atmel to version 2\r\n")
    c.expect_exact("RF Atmel upgrade failed\r\n")
    c.expect_exact(PRESS_RETURN)
    radio = unit_root.coprocessor(RADIO)
    assert (radio["version"], radio["mode"], radio["pages"]) == (1, 2, {})
    assert not any(r.startswith("varno3g ") for r in unit_root.read("/var/log/platform.log").splitlines())
    assert unit.alive()
