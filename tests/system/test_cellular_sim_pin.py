"""A SIM PIN the SIM refuses, on the running monitor (module 10) and the
radio module's model, whose SIM counts wrong PINs and locks itself after
three: the PIN is entered once, and never again through module restarts and
the unit's reboots until the operator sets a PIN; the page and the shell
say why; a PIN the SIM takes then brings it on the network."""

import re

import config_store
from harness import ADMIN_PASSWORD, wait_until
from pages import ADMIN, URL, curl
from test_cellular_at import Module
from test_cellular_manager import FAST, MONITOR, bl2w
from test_maintenance import started, telnet
from test_web_service import post, prepare, result_of

REFUSED = "SIM PIN refused: change the PIN setting"


def flash_record(root, key):
    """A record of the store that flatfsd keeps in flash."""
    newest = config_store.newest(root, root.FLASH_COPY + "/qnv")
    return dict(newest[1]).get(key) if newest else None


def test_a_refused_pin_is_entered_once_through_restarts_and_reboots(start_unit, unit_root, system_log):
    module = Module(unit_root)
    try:
        # The SIM wants 1234 (the model's PIN) and has its PIN lock on; the
        # unit holds 0000, in the older form of the settings.
        module.tell("set sim pin")
        prepare(unit_root)
        bl2w(unit_root, {"wls-3g-params": "o=0;p=1;s=0000"})
        unit = start_unit([MONITOR], console=False, env=FAST)
        system_log.wait_for(r"WLS-3G: SIM 1: " + re.escape(REFUSED), timeout=180)
        assert module.lines().count("AT+CPIN=0000") == 1
        # Saved where the next start reads it.
        wait_until(lambda: (flash_record(unit_root, "wls-3g-sim-0") or "").endswith(";r=1"), timeout=120,
                   what="the refusal in flash")
        assert "0000" not in flash_record(unit_root, "wls-3g-params")

        # Five module restarts: the module stops answering until the driver
        # gives up on it.
        for n in range(1, 6):
            module.tell("silent on")
            system_log.wait_for(r"WLS-3G: restart RF module, total restarts %d," % n, timeout=180)
            module.tell("silent off")
            asked = module.lines().count("AT+CPIN?")
            wait_until(lambda: module.lines().count("AT+CPIN?") >= asked + 2, timeout=120, what="polling again")

        # Two reboots of the unit, from what the flash kept.
        for _ in range(2):
            unit.stop()
            unit.release_ports()
            unit_root.restart_from_flash()
            unit = start_unit([MONITOR], console=False, env=FAST)
            asked = module.lines().count("AT+CPIN?")
            wait_until(lambda: module.lines().count("AT+CPIN?") >= asked + 3, timeout=180, what="polling after the reboot")

        assert module.lines().count("AT+CPIN=0000") == 1
        # The SIM is not locked: two attempts left, no PUK wanted.
        assert " sim 1 puk" not in unit_root.read("/var/log/radio-module.log")
        assert sum(REFUSED in m for m in system_log.messages()) == 1

        # The page and the shell say why.
        wait_until(lambda: curl(unit, "-o", "/dev/null", "-w", "%{http_code}", f"{URL}/").stdout == "401",
                   what="the web server")
        page = curl(unit, "-u", ADMIN, f"{URL}/config/cellular.asp").stdout
        assert re.search(r"<td id=sim_pin>" + re.escape(REFUSED) + "</td>", page), page[-2000:]
        started(unit)
        admin = telnet(unit, "admin", ADMIN_PASSWORD)
        assert "SIM 1: " + REFUSED in admin.command("cellular")

        # The operator sets the right PIN: entered once, the SIM is ready.
        page = post(unit, "/config/cellular.asp", {"save": "1", "mode": "0", "apn": "", "querystat": "Query status",
                                                   "sim_pin": "1234"})
        assert result_of(page) == "Saved.", page[-2000:]
        wait_until(lambda: "AT+CPIN=1234" in module.lines(), timeout=120, what="the new PIN entered")
        wait_until(lambda: REFUSED not in curl(unit, "-u", ADMIN, f"{URL}/config/cellular.asp").stdout,
                   timeout=60, what="the page without the refusal")
        assert module.lines().count("AT+CPIN=1234") == 1
        assert REFUSED not in "\n".join(admin.command("cellular"))
        wait_until(lambda: (flash_record(unit_root, "wls-3g-sim-0") or "") == "e=1;p=1234;r=0", timeout=60,
                   what="the new PIN saved")
    finally:
        module.stop()
