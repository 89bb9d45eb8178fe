# The "wls-3g" area of qnvGet/qnvSet and the cellular page on the simulated
# unit with module 5 and the radio module model: curl as the administrator
# and as a guest on test pages and the shipped page, headless Chromium
# rendering the page, and the saved store read back after the commit.

import re
import subprocess
import urllib.parse

import config_store
from harness import wait_until
from pages import ADMIN, URL, call_page, chromium, curl, page_request, wait_for_web_server
from test_cellular_manager import FACTORY_DATA, MONITOR, module  # noqa: F401 (the fixture)
from test_web_service import GUEST, give_guest_a_password, post, prepare, result_of

WORDS = "abcdefgh"
SEEDED = {
    "ppp-prof-entries": "1",
    "ppp-prof-0-apn": "telstra.internet",
    "ppp-prof-0-params": "a=0;d=*99#;v=1",
    "sms-access-entries": "2",
    "sms-access-0": "l=Depot;n=+61400000001;a=1;v=1",
    "sms-access-1": "l=Office;n=+61400000002;a=1;v=1",
}


def qnv(unit, page, words, user):
    query = urllib.parse.urlencode(dict(zip(WORDS, [str(w) for w in words])))
    # Taking a new list entry is a change too.
    changes = "set" in page or "add" in words
    return curl(unit, "--basic", "-u", user, *page_request(f"{URL}/test/{page}", query, changes)).stdout


def get(unit, *words, user=ADMIN):
    return qnv(unit, "qnv-get.asp", ("wls-3g",) + words, user)


def put(unit, *words, user=ADMIN):
    return qnv(unit, "qnv-set.asp", ("wls-3g",) + words, user)


def saved(unit_root):
    newest = config_store.newest(unit_root)
    return dict(newest[1]) if newest else {}


def start(start_unit, unit_root):
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "5"],
                   env=unit_root.environment(), check=True)
    prepare(unit_root)
    unit_root.write("/web/test/qnv-get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/qnv-set.asp", call_page("qnvSet", WORDS))
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(SEEDED, 1))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    return unit


def test_the_cellular_area_reads_the_module_and_saves_what_the_pages_change(start_unit, unit_root, module):
    unit = start(start_unit, unit_root)
    assert get(unit, "label") == "Wireless"
    assert get(unit, "module-id") == "5"
    assert get(unit, "pkt-types") == "HSPA/GPRS"
    assert get(unit, "can", "gps") == "1"
    assert get(unit, "band-group", "jarray").startswith("new Array ([ 0, ")
    # The driver reads the model's signal (20 of 30).
    wait_until(lambda: get(unit, "rf-string") == "20 / 30 (-73 dBm)", timeout=180, what="the signal")
    assert get(unit, "imei") != "N/A"
    assert get(unit, "ppp", "profile", 0, "apn") == "telstra.internet"
    assert get(unit, "sms", "access", "size") == "2"
    assert get(unit, "sms", "access", "number", 1) == "+61400000002"
    assert get(unit, "csd", "summary") == "Port: 1"
    assert get(unit, "csd", "bearer", "speed-select").startswith("0:autobaud,7:V.32 9600bps,")

    # A guest reads, but neither changes nor takes a new entry.
    give_guest_a_password(unit)
    assert get(unit, "label", user=GUEST) == "Wireless"
    assert put(unit, "operating-mode", 1, user=GUEST) == "Access denied"
    assert get(unit, "ppp", "profile", "add", user=GUEST) == "Access denied"
    assert get(unit, "ppp", "profile", "valid-count") == "1"

    # Refused values change nothing.
    assert put(unit, "sim-pin", 0, "pin", "12;o=2") == "0"
    assert get(unit, "sim-pin", 0, "pin-configured") == "0"
    assert put(unit, "ppp", "profile", 0, "apn", 'a"b') == "-10"
    assert put(unit, "operating-mode", 3) == "-10"
    assert put(unit, "sms", "access", "number", 0, "call me") == "-12"
    assert put(unit, "csd", "mode", 4) == "-10"
    assert put(unit, "csd", "ppp-user", "dial;in") == "-10"
    assert put(unit, "csd", "ppp-local-addr", "router.example") == "-10"

    assert put(unit, "operating-mode", 1) == "0"
    assert put(unit, "ppp", "profile", 0, "apn", "vodafone.au") == "0"
    assert put(unit, "sms", "access", "number", 0, "0412 345 678") == "0"
    assert put(unit, "sms", "trigger", "querystat", "Status please") == "0"
    assert put(unit, "csd", "mode", 2) == "0"
    assert put(unit, "csd", "ppp-pass", "dial secret") == "0"
    assert get(unit, "csd", "summary") == "Local IP: 10.100.100.1, authentication: on"
    assert get(unit, "csd", "ppp-pass") == "1"
    # Nothing is saved before the commit.
    assert saved(unit_root).get("ppp-prof-0-apn") == "telstra.internet"
    assert qnv(unit, "qnv-set.asp", ("commit",), ADMIN) == "0"
    wait_until(lambda: saved(unit_root).get("ppp-prof-0-apn") == "vodafone.au", what="the saved store")
    store = saved(unit_root)
    assert "o=1" in store["wls-3g-params"].split(";")
    assert "s=" in store["wls-3g-params"].split(";"), "the refused PIN was not kept"
    assert "n=+61412345678" in store["sms-access-0"].split(";")
    assert store["sms-access-1"] == "l=Office;n=+61400000002;a=1;v=1"
    assert "t=Status please" in store["wls-sms-trig-querystat"].split(";")
    assert "m=2" in store["csd-config"].split(";")


def test_the_cellular_page_shows_the_module_and_saves_its_form(start_unit, unit_root, module):
    unit = start(start_unit, unit_root)
    wait_until(lambda: get(unit, "rf-string") == "20 / 30 (-73 dBm)", timeout=180, what="the signal")
    r = chromium(unit, "--dump-dom", f"http://{ADMIN}@127.0.0.1/config/cellular.asp")
    assert r.returncode == 0, r.stderr[-2000:]
    dom = r.stdout
    assert "<title>Cellular</title>" in dom
    assert re.search(r'<td id="signal">20 / 30 \(-73 dBm\)</td>', dom), dom
    assert re.search(r'<td id="types">HSPA/GPRS</td>', dom), dom
    assert re.search(r'<tr id="access1"><td>Office</td>', dom), dom
    assert 'value="telstra.internet"' in dom
    assert re.search(r'<td id="csd_summary">Port: 1</td>', dom), dom

    page = post(unit, "/config/cellular.asp", {
        "save": "1", "mode": "0", "apn": "iot.example", "querystat": "Query status",
        "a0_number": "+61400000001", "a1_number": "0400 000 003", "n_label": "Night; shift", "n_number": "0400000004",
        "csd_mode": "1", "csd_user": "dialin",
    })
    assert result_of(page) == "Saved.", page[-2000:]
    wait_until(lambda: saved(unit_root).get("ppp-prof-0-apn") == "iot.example", what="the saved store")
    store = saved(unit_root)
    assert "n=+61400000003" in store["sms-access-1"].split(";")
    assert store["sms-access-2"] == "l=Night shift;n=+61400000004;a=1;v=1"
    assert "m=1" in store["csd-config"].split(";")
    assert store["csd-ppp-userpass"].startswith("u=dialin;")
    # A guest sees the page without its save button.
    give_guest_a_password(unit)
    page = curl(unit, "--basic", "-u", GUEST, f"{URL}/config/cellular.asp").stdout
    assert "Wireless" in page and 'id=save' not in page


def test_the_status_page_shows_the_cellular_link(start_unit, unit_root, module):
    unit = start(start_unit, unit_root)
    wait_until(lambda: get(unit, "rf-string") == "20 / 30 (-73 dBm)", timeout=180, what="the signal")
    page = curl(unit, "-u", ADMIN, f"{URL}/status/index.asp").stdout
    assert "ASP Error" not in page, page[-2000:]
    cell = re.search(r"<section id=cellular-state data-live>(.*?)</section>", page, re.S).group(1)
    assert "cellular-none" not in cell, cell
    assert re.search(r"<td id=cell-module><span class=\"state good\">Answering</span> <span class=code>type 5,", cell), cell
    # 20 of 30 is four bars of five, beside the module's own words.
    assert re.search(r'<td id=cell-signal><span class=bars role=img aria-label="4 of 5 bars">(<i class=on></i>){4}<i></i>'
                     r'</span>20 / 30 \(-73 dBm\)</td>', cell), cell
    assert f"<td id=cell-provider>{get(unit, 'provider')} " in cell, cell
    assert "<td id=cell-reg>" in cell and "<td id=cell-sim>" in cell, cell
    # The packet link's state in words, with its code for support.
    assert re.search(r"<td id=cell-packet><span class=\"state[^\"]*\">[A-Z][a-z][^<]*</span> <span class=code>state \d+",
                     cell), cell
