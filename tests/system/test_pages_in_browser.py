# Every management page as an operator's browser shows it: headless
# Chromium walks the menu at 1280 and at 400 pixels wide, as the
# administrator and as a guest, and on every page finds no script error, no
# request that failed, no control without a label, nothing wider than the
# screen and no record key as a label; the menu holds every page README
# lists; the screenshots are kept under the build tree (screenshots/pages).
# The status page lists the tunnels and brings itself up to date without a
# reload; the ping page streams its lines; a firmware upload shows its
# progress and then the unit's verdict.

import os
import re
import subprocess

import pytest

from browser import Browser
from harness import ADMIN_PASSWORD, BUILD_DIR, SOURCE_DIR, build_path, wait_until
from pages import URL, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
# The factory feature bit of the power controller.
POWER_CONTROLLER = 0x40000
GUEST_PASSWORD = "Gu3st-pages"
SHOTS = os.path.join(BUILD_DIR, "screenshots", "pages")

# Controls without a label, as the page's own script finds them; hidden
# fields and buttons label themselves.
UNLABELLED = """[...document.querySelectorAll('input, select, textarea')]
  .filter(e => !['hidden', 'submit', 'button', 'reset', 'image'].includes(e.type))
  .filter(e => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.getAttribute('aria-labelledby'))
  .map(e => e.outerHTML.slice(0, 120))"""

# The texts that name a field or a column.
LABELS = """[...document.querySelectorAll('#content label, #content th, #content .label')]
  .map(e => e.textContent.trim()).filter(t => t)"""

MENU = "[...document.querySelectorAll('#menu a')].map(a => [a.textContent.trim(), a.getAttribute('href')])"


@pytest.fixture
def unit(start_unit, unit_root):
    # A unit with the power controller and two digital inputs and outputs.
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "0",
                    "--features", str(POWER_CONTROLLER)], env=unit_root.environment(), check=True)
    unit_root.install_web_root()
    unit_root.write("/web/test/passwd.asp", "<% write(authSet('passwd', u, o, e, n, r)) %>")
    # The non-volatile log's page is served when the boot loader says so.
    unit_root.write_boot_environment(dict(unit_root.BOOT_ENVIRONMENT, nvshow="1"))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    r = curl(unit, "-u", f"admin:{ADMIN_PASSWORD}", "--data-raw",
             f"u=guest&o={ADMIN_PASSWORD}&e=1&n={GUEST_PASSWORD}&r={GUEST_PASSWORD}", f"{URL}/test/passwd.asp")
    assert r.stdout == "Password changed", r.stdout
    return unit


def readme_pages():
    """The page names of README's list of shipped pages."""
    text = open(os.path.join(SOURCE_DIR, "README.md")).read()
    m = re.search(r"^- The shipped pages, by the menu's names: (.*?)\.$", text, re.M)
    assert m, "README lists the shipped pages"
    return [name.strip() for name in m.group(1).split(",")]


def record_key(label):
    """Whether a label reads like a stored key rather than words."""
    return bool(re.search(r"\b[a-z]+[A-Z]\w*|\w+_\w+|^[a-z]+(-[a-z]+)+$", label))


def walk(browser, width, user):
    browser.width(width)
    browser.open(URL + "/")
    menu = browser.eval(MENU)
    assert len(menu) >= 20, menu
    seen = {}
    for name, href in menu:
        browser.open(URL + href)
        where = f"{href} at {width} px as {user}"
        assert not browser.problems, (where, browser.problems)
        assert browser.eval("document.querySelector('#menu a[aria-current]') !== null"), where
        assert browser.eval("document.querySelector('h1') !== null"), where
        assert browser.eval(UNLABELLED) == [], where
        keys = [label for label in browser.eval(LABELS) if record_key(label)]
        assert keys == [], (where, keys)
        # Nothing but a table's own scroller is wider than the screen.
        assert browser.eval("document.documentElement.scrollWidth") <= width, where
        os.makedirs(os.path.join(SHOTS, f"{user}-{width}"), exist_ok=True)
        page = href.strip("/").replace("/", "-").replace(".asp", "")
        browser.screenshot(os.path.join(SHOTS, f"{user}-{width}", page + ".png"))
        seen[name] = href
    return seen


def test_every_page_of_the_menu_in_chromium_at_both_widths(unit):
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        for width in (1280, 400):
            seen = walk(browser, width, "admin")
            missing = [name for name in readme_pages() if name not in seen]
            assert missing == [], (missing, sorted(seen))
        # On a phone the menu opens from its button.
        browser.open(URL + "/config/time.asp")
        assert browser.eval("getComputedStyle(document.getElementById('menu')).display") == "none"
        browser.eval("document.getElementById('menu-button').click()")
        assert browser.eval("getComputedStyle(document.getElementById('menu')).display") == "block"
    with Browser(unit, "guest", GUEST_PASSWORD) as browser:
        for width in (1280, 400):
            walk(browser, width, "guest")


LAN_ADDRESS = "10.10.10.10"
# Posts come from a LAN peer: the engine reads no body of a POST from the
# unit itself.
LAN_URL = f"http://{LAN_ADDRESS}"


def lan_peer(unit):
    unit.run(["ip", "addr", "add", LAN_ADDRESS + "/32", "dev", "lo"], check=True)


def test_the_status_page_shows_the_tunnels_and_keeps_itself_current(unit):
    lan_peer(unit)
    r = curl(unit, "-u", f"admin:{ADMIN_PASSWORD}", "--interface", LAN_ADDRESS, "-d",
             "save=1&n_label=Depot&n_enabled=1&n_local=10.4.0.2&n_remote=10.4.0.1&n_address=172.18.0.1&n_bits=24"
             "&n_peer=", f"{LAN_URL}/config/gre.asp")
    assert "<p id=result>Saved.</p>" in r.stdout, r.stdout[-2000:]
    # The tunnels are read once the reload that starts the new one has let
    # go of them (a page waiting past its time limit shows an error).
    wait_until(lambda: "<tr id=vpn-gre0>" in curl(unit, "-u", f"admin:{ADMIN_PASSWORD}",
                                                  f"{URL}/status/index.asp").stdout,
               what="the tunnel on the status page", timeout=120)
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(1280)
        # Opened again while a reload held the tunnels past the page's limit.
        for _ in range(5):
            browser.open(URL + "/status/index.asp")
            if "Page ran too long" not in browser.eval("document.body.textContent"):
                break
        assert browser.eval("document.getElementById('vpn-gre0') !== null"), browser.eval("document.body.textContent")
        assert not browser.problems, browser.problems
        text = lambda which: browser.eval(f"document.getElementById('{which}').textContent")  # noqa: E731
        assert "Depot" in text("vpn-gre0") and "GRE" in text("vpn-gre0"), text("tunnels")
        assert text("cellular-none") == "This unit has no cellular module."
        assert "S0" in text("serial0") and "Off" in text("serial0")
        # The page stays (its own variable survives) while its parts change.
        browser.eval("window.kept = 1")
        before = text("status-uptime")
        browser.pump(lambda: text("status-uptime") != before, timeout=120)
        assert browser.eval("window.kept") == 1
        assert text("live-state").startswith("Updated")
        assert not browser.problems, browser.problems


def test_ping_streams_its_lines_and_an_upload_shows_its_progress(unit, unit_root):
    lan_peer(unit)
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(400)
        browser.open(LAN_URL + "/config/ping.asp")
        browser.eval("document.getElementById('f_target').value = '127.0.0.1'")
        mark = browser.mark()
        browser.eval("document.getElementById('start').click()")
        browser.wait_for("Page.loadEventFired", since=mark)
        browser.pump(lambda: browser.eval("document.readyState") == "complete")
        browser.eval("window.kept = 1")
        out = lambda: browser.eval("document.getElementById('output').textContent")  # noqa: E731
        assert out().startswith("*** Started ping to 127.0.0.1 ***"), out()
        # The lines arrive without a reload, to the end of the command.
        browser.pump(lambda: "*** Finished ***" in out(), timeout=120)
        assert browser.eval("window.kept") == 1 and "64 bytes from 127.0.0.1" in out(), out()
        assert "Not running" in browser.eval("document.getElementById('inprog').textContent")

        # A firmware image the unit refuses, sent with its progress shown.
        image = os.path.join(unit_root.workdir, "not-an-image.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(256 * 1024))
        browser.open(LAN_URL + "/config/backup.asp")
        browser.eval("""(function () {
          var send = XMLHttpRequest.prototype.send;
          XMLHttpRequest.prototype.send = function (body) {
            this.upload.addEventListener('progress', function () {
              sessionStorage.setItem('progress', document.querySelector('#firmware .progress-text').textContent);
            });
            return send.call(this, body);
          };
        })()""")
        node = browser.call("DOM.querySelector", nodeId=browser.call("DOM.getDocument")["root"]["nodeId"],
                            selector="#upload-file")["nodeId"]
        browser.call("DOM.setFileInputFiles", nodeId=node, files=[image])
        mark = browser.mark()
        browser.eval("document.getElementById('upload').click()")
        browser.wait_for("Page.loadEventFired", since=mark)
        browser.pump(lambda: browser.eval("document.readyState") == "complete")
        assert browser.eval("sessionStorage.getItem('progress')").startswith("Sending: ")
        state = browser.eval("document.getElementById('upgrade-state').textContent")
        assert state == "The image was refused InvalidFile", state
        assert browser.eval("document.getElementById('fail-reason').textContent") != ""
