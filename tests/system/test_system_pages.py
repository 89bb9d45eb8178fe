# The system pages' areas through the daemon's web server in the unit's own
# namespaces: curl as the administrator and as a guest reads the features,
# the self test, the power selectors, the identity, uptime and clock, sets
# the host name and reads it back after a save, and runs a ping of the
# loopback from the page; a guest's every set is refused and changes nothing.
# Headless chromium renders the non-volatile log's file table.

import os
import subprocess
import tempfile
import time
import urllib.parse

from harness import ADMIN_PASSWORD, IS_ROOT, TIMEOUT, build_path, wait_until
from pages import ADMIN, URL, call, call_page, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
POWER_CONTROLLER = 0x40000
GUEST_PASSWORD = "Gu3st-system"
GUEST = f"guest:{GUEST_PASSWORD}"
WORDS = "abcdef"


def get(unit, *words, user=ADMIN):
    return call(unit, "get", WORDS, words, user)


def set_(unit, *words, user=ADMIN):
    return call(unit, "set", WORDS, words, user)


def start(start_unit, unit_root):
    # A unit with the power controller and two digital inputs and outputs.
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "0",
                    "--features", str(POWER_CONTROLLER)], env=unit_root.environment(), check=True)
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit_root.write("/web/test/passwd.asp", "<% write(authSet('passwd', u, o, e, n, r)) %>")
    unit_root.write("/web/test/nvtable.asp",
                    "<html><body><table id=logs><% write(qnvGet('internal', 'nv', 'table')) %></table>"
                    "</body></html>")
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    return unit


def test_the_system_areas_read_and_set_through_the_pages(start_unit, unit_root, system_log):
    unit = start(start_unit, unit_root)
    reads = [
        (("capable", "vpn"), "1"),
        (("capable", "nosuch"), "-1"),
        (("capable",), "-122"),
        (("alarms", "post"), None),
        (("power", "support"), "1"),
        (("power", "hours-selector"), "".join(f"{h}:{h}," for h in range(24))),
        (("power", "mins-selector"), "".join(f"{m}:{m}," for m in range(0, 60, 5))),
        (("capable", "gpio"), "1"),
        (("gpio", "count", "in"), "2"),
        (("gpio", "label", "out", "9"), "-100"),
        (("dsl", "x"), "0"),
        (("wls-3g", "rssi"), "0"),
        (("internal", "build"), "-2"),
        (("internal", "build", "kernel"), "-3"),
        (("internal", "nosuch"), "-10"),
    ]
    for words, answer in reads:
        got = get(unit, *words)
        if answer is None:
            assert got in ("0", "1"), (words, got)
        else:
            assert got == answer, words
    assert get(unit, "internal", "build", "app") not in ("", "-1", "-2", "-3")
    assert get(unit, "internal", "uptime").count(":") == 2
    assert len(get(unit, "internal", "sys-time")) == len("hh:mm:ss dd/mm/yyyy")

    # The shipped status page shows the release and the uptime.
    status = curl(unit, "-u", ADMIN, f"{URL}/status/index.asp").stdout
    assert "not available</td></tr>" not in status.split("status-lan")[0], status

    assert set_(unit, "gpio", "sms", "in", "0", "1", "0") == "0"
    assert get(unit, "gpio", "sms", "in", "0", "close") == "1"
    assert get(unit, "gpio", "sms", "in", "0", "open") == "0"
    assert set_(unit, "power", "on-time", "2", "30") == "0"
    assert get(unit, "power", "on-time-hours") == "2" and get(unit, "power", "on-time-mins") == "30"
    assert set_(unit, "internal", "hostname", "  gw-1.site more") == "0"
    assert set_(unit, "commit") == "0"
    assert get(unit, "internal", "hostname") == "gw-1.site"

    # A guest reads; every set is refused and changes nothing.
    query = urllib.parse.urlencode({"u": "guest", "o": ADMIN_PASSWORD, "e": "1", "n": GUEST_PASSWORD,
                                    "r": GUEST_PASSWORD})
    assert curl(unit, "-u", ADMIN, "--data-raw", query, f"{URL}/test/passwd.asp").stdout == "Password changed"
    assert get(unit, "internal", "hostname", user=GUEST) == "gw-1.site"
    assert get(unit, "capable", "vpn", user=GUEST) == "1"
    for words in [("internal", "hostname", "intruder"), ("internal", "reboot", "0"), ("power", "enabled", "1"),
                  ("gpio", "sms-content", "1"), ("dsl", "x"), ("internal", "ping", "start", "p", "0", "127.0.0.1"),
                  ("internal", "nv", "delete")]:
        assert set_(unit, *words, user=GUEST) == "Access denied", words
    assert get(unit, "internal", "hostname") == "gw-1.site"
    assert not os.path.exists(unit_root("/tmp/web-ping"))


def test_a_ping_from_the_page_reports_its_replies_and_finishes_once(start_unit, unit_root):
    unit = start(start_unit, unit_root)
    assert set_(unit, "internal", "ping", "start", "p", "0", "-c1") == "-10"
    assert set_(unit, "internal", "ping", "start", "p", "0", "127.0.0.1") == "0"
    wait_until(lambda: get(unit, "internal", "ping", "inprog") == "0", what="the ping's end")
    result = get(unit, "internal", "ping", "result")
    assert result.startswith("*** Started ping to 127.0.0.1 ***\n"), result
    assert "64 bytes from 127.0.0.1" in result, result
    assert result.endswith("*** Finished ***\n"), result
    assert get(unit, "internal", "ping", "result") == result, "finished once"
    assert "ping -c 10 -- 127.0.0.1" in unit_root.read("/var/log/stand-ins.log")
    assert set_(unit, "internal", "ping", "cancel") == "0"
    assert get(unit, "internal", "ping", "result") == ""


def test_the_log_table_renders_escaped_and_deletes_only_listed_plain_names(start_unit, unit_root, tmp_path):
    unit = start(start_unit, unit_root)
    os.makedirs(unit_root("/home/logs"), exist_ok=True)
    unit_root.write("/home/logs/a.log", "one\n")
    unit_root.write("/home/logs/b.log", "two\n")
    unit_root.write("/home/logs/x<b>y.log", "three\n")
    unit_root.write("/etc/keep", "kept\n")
    os.symlink(unit_root("/etc/keep"), unit_root("/home/logs/link.log"))

    page = curl(unit, "-u", ADMIN, f"{URL}/test/nvtable.asp").stdout
    assert "x&lt;b&gt;y.log" in page and "<b>" not in page, page
    rendered = tmp_path / "table.html"
    rendered.write_text(page)
    dom = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}/profile",
         "--dump-dom", f"file://{rendered}"],
        capture_output=True, text=True, timeout=TIMEOUT * 2)
    assert dom.stdout.count("<tr>") == 4, dom.stdout
    assert dom.stdout.count("type=\"checkbox\"") == 4, dom.stdout
    assert "<b>" not in dom.stdout

    # The boxes checked: a.log and the link; "../etc/keep" is no entry.
    query = urllib.parse.urlencode({"a": "internal", "b": "nv", "c": "delete", "a.log": "1", "link.log": "1",
                                    "../etc/keep": "1"})
    assert curl(unit, "-u", ADMIN, "--data-raw", query, f"{URL}/test/set.asp").stdout == "0"
    assert sorted(os.listdir(unit_root("/home/logs"))) == ["b.log", "x<b>y.log"]
    assert unit_root.read("/etc/keep") == "kept\n"


def test_the_shipped_system_pages_render_and_save(start_unit, unit_root):
    unit = start(start_unit, unit_root)
    for page in ["/config/system.asp", "/config/sys-power.asp", "/config/ping.asp", "/config/gpio.asp",
                 "/status/index.asp"]:
        html = curl(unit, "-u", ADMIN, f"{URL}{page}").stdout
        assert "ASP Error" not in html and "</body></html>" in html, (page, html)
    system = curl(unit, "-u", ADMIN, f"{URL}/config/system.asp").stdout
    assert f"<td id=release>{get(unit, 'internal', 'build', 'app')}</td>" in system, system
    assert "<td id=post>" in system
    power = curl(unit, "-u", ADMIN, f"{URL}/config/sys-power.asp").stdout
    assert "<option value=23>23</select>" in power.replace("\n", ""), power
    assert "power-none" not in power
    # A schedule the controller cannot run is refused with its reason, and
    # the stored one stays.
    schedule = {"save": "1", "f_enabled": "1", "f_cycle": "1440", "f_on_hours": "2", "f_on_mins": "30",
                "f_start_hours": "1", "f_start_mins": "0", "f_error": "5"}
    for change, why in [({"f_cycle": "45"}, "Cycle must be 30, 60, 120, 180, 360, 720 or 1440 minutes."),
                        ({"f_cycle": "-1"}, "Cycle must be 30, 60, 120, 180, 360, 720 or 1440 minutes."),
                        ({"f_on_hours": "24"}, "Time on must be 0 to 23 hours and 0 to 59 minutes."),
                        ({"f_start_hours": "25", "f_start_mins": "61"},
                         "First start must be 0 to 23 hours and 0 to 59 minutes.")]:
        form = urllib.parse.urlencode({**schedule, **change})
        page = curl(unit, "-u", ADMIN, "--data-raw", form, f"{URL}/config/sys-power.asp").stdout
        assert f"<p id=result>Not saved: {why}</p>" in page, (change, page)
    assert get(unit, "power", "cycle-mins") not in ("45", "-1")
    assert get(unit, "power", "start-time-hours") != "25"
    form = urllib.parse.urlencode(schedule)
    page = curl(unit, "-u", ADMIN, "--data-raw", form, f"{URL}/config/sys-power.asp").stdout
    assert "<p id=result>Saved.</p>" in page, page
    assert get(unit, "power", "cycle-mins") == "1440" and get(unit, "power", "start-time-hours") == "1"
    points = curl(unit, "-u", ADMIN, f"{URL}/config/gpio.asp").stdout
    for point in ["in0", "in1", "out0", "out1"]:
        assert f"<tr id={point}>" in points, points
    assert "<tr id=in2>" not in points

    saved = curl(unit, "-u", ADMIN, "-d", "save=1&f_hostname=unit-7&f_domain=plant.example",
                 f"{URL}/config/system.asp").stdout
    assert "<p id=result>Saved.</p>" in saved, saved
    assert get(unit, "internal", "hostname") == "unit-7"
    assert get(unit, "internal", "domain") == "plant.example"
