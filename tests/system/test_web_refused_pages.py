# Pages that answer "Not saved" change nothing: the RADIUS page with a port
# of 99999 (its form filled in and saved in headless Chromium) and the DNP3
# page with a listen port of 99999 (posted as its form posts) leave every
# value they had set before the refusal as it was, and the next save, from
# another page, holds none of it, also after a restart.

import re
import urllib.parse

from browser import Browser
from config_store import newest
from harness import ADMIN_PASSWORD, build_path
from pages import ADMIN, URL, wait_for_web_server

MONITOR = build_path("monitor", "monitor")


def curl(unit, *args):
    return unit.run(["curl", "-s", "-u", ADMIN, *args]).stdout


def get(unit, *words):
    return curl(unit, f"{URL}/test/get.asp?" + urllib.parse.urlencode(dict(zip("abcd", words))))


def post(unit, page, fields):
    return curl(unit, "--data-raw", urllib.parse.urlencode(fields), f"{URL}{page}")


def result_of(html):
    m = re.search(r"<p id=\"?result\"?>(.*?)</p>", html, re.S)
    assert m, html[-3000:]
    return m.group(1)


def saved(unit_root, key):
    copy = newest(unit_root)
    return dict(copy[1]).get(key) if copy else None


def start(start_unit):
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    return unit


def values(unit):
    return [get(unit, "sec", "enabled"), get(unit, "sec", "server"), get(unit, "sec", "server-port"),
            get(unit, "sec", "def-group"), get(unit, "dnp3", "mode"), get(unit, "dnp3", "address"),
            get(unit, "dnp3", "listen-port"), get(unit, "dnp3", "master", "ip-addr", "0")]


# The RADIUS form as an operator fills it in: on, a server, a port, a group.
RADIUS_FORM = """(function () {
  document.getElementById('f_enabled').checked = true;
  document.getElementById('f_server').value = '%s';
  document.getElementById('f_port').value = '%s';
  document.getElementById('f_secret').value = 'k3y';
  document.getElementById('f_group').value = '201';
})()"""


def save_radius_in_browser(unit, port, server="192.0.2.9"):
    """The page's answer and the field errors it shows."""
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.open(URL + "/config/radius.asp")
        browser.eval(RADIUS_FORM % (server, port))
        mark = browser.mark()
        browser.eval("document.getElementById('save').click()")
        browser.wait_for("Page.loadEventFired", since=mark)
        browser.pump(lambda: browser.eval("document.readyState") == "complete")
        return (browser.eval("document.getElementById('result').textContent"),
                browser.eval("[...document.querySelectorAll('.err')].map(e => e.textContent)"))


def test_refused_pages_leave_every_value_and_the_next_save_holds_none(start_unit, unit_root, system_log):
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", "<% if (varCheck('c')) { write(qnvGet(a, b, c, d)); } "
                                         "else { write(qnvGet(a, b)); } %>")
    unit_root.write("/web/test/set.asp", "<% write(qnvSet(a)) %>")
    unit = start(start_unit)
    assert post(unit, "/test/set.asp", {"a": "commit"}) == "0"
    radius, dnp3 = saved(unit_root, "raddb-config"), saved(unit_root, "dnp3-os-config")
    before = values(unit)
    assert before[0] == "0" and before[4] == "0"

    # RADIUS on with a server and the administrators' group, but a port of
    # 99999: the page says why, and nothing of it stays.
    result, errors = save_radius_in_browser(unit, "99999")
    assert result.startswith("Not saved"), result
    assert errors == ["Server must be an IPv4 address, and Port 1 to 65535."], errors
    system_log.wait_for(r"^WEB: not saved \(-11\): put back sec$")
    # On without a server: the page refuses it before it sets anything.
    result, errors = save_radius_in_browser(unit, "1812", server="")
    assert result.startswith("Not saved"), result
    assert errors == ["Server is needed while RADIUS logins are on."], errors
    assert values(unit) == before
    # DNP3 over TCP at another address with a master, but a port of 99999.
    fields = {"save": "1", "f_mode": "1", "f_address": "77", "f_def_master": "3", "f_port": "99999",
              "f_keepalive": "30", "f_confirm_timeout": "30", "f_confirm_resends": "3",
              "m0_ip": "192.0.2.7", "m0_port": "", "m0_dnp": "3"}
    for i in range(1, 4):
        fields[f"m{i}_ip"] = ""
    page = post(unit, "/config/dnp3.asp", fields)
    assert result_of(page).startswith("Not saved"), page[-3000:]
    system_log.wait_for(r"^WEB: not saved \(-20\): put back dnp3$")

    assert values(unit) == before
    # Another page's save writes nothing of them, and the unit starts again
    # with the values it had.
    assert post(unit, "/test/set.asp", {"a": "commit"}) == "0"
    assert saved(unit_root, "raddb-config") == radius
    assert saved(unit_root, "dnp3-os-config") == dnp3
    unit.stop()
    unit = start(start_unit)
    assert values(unit) == before

    # The same pages with every value right still save.
    result, errors = save_radius_in_browser(unit, "1812")
    assert result == "Saved." and errors == [], (result, errors)
    assert get(unit, "sec", "enabled") == "1" and get(unit, "sec", "server") == "192.0.2.9"
    assert saved(unit_root, "raddb-config").startswith("e=1;s=192.0.2.9;p=1812;g=201;")
    fields["f_port"] = "20001"
    page = post(unit, "/config/dnp3.asp", fields)
    assert result_of(page) == "Saved.", page[-3000:]
    assert get(unit, "dnp3", "listen-port") == "20001" and get(unit, "dnp3", "address") == "77"
