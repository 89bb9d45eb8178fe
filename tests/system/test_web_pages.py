# The daemon's web pages: monitor serves fixture pages from a fresh unit
# root on port 80 of its own namespace, on its thread "webs". Debian's curl
# logs in as the built-in administrator and as a guest whose password the
# administrator sets from a page; hidden and administrators-only files stay
# out of reach in every spelling of their paths; passwords change from a
# page; headless chromium logs in, renders a page and runs none of the markup
# given to the form controls.

import json
import os
import re
import subprocess
import urllib.parse

import pytest

from harness import ADMIN_PASSWORD, build_path, wait_until
from pages import ADMIN, URL, chromium, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
REALM = "Vortanel Belvin"  # the full name of the simulated unit's product
GUEST_PASSWORD = "Gu3st-pages"

STATUS_PAGE = """<html><head><title>Status</title></head><body>
<% varInclude('/header.asp') %>
<p id=user><% write(authGet('user')) %></p>
<p id=write><% write(authGet('access', 'rw')) %></p>
<p id=guest><% write(authGet('enabled', 'guest')) %></p>
<p id=get><% write(varGet('v')) %></p>
<p id=enum><% write(varEnum(2, '1:Off,2:On')) %></p>
<p id=mode><% write(secSelector('mode', 1, 2, '1:Off,2:On')) %></p>
<p id=box><% write(secTextbox('name', 1, 'a b', 10, 20)) %></p>
<% varInclude('/footer.asp') %>
</body></html>
"""

# Every control gets the same text from the query; the page's own script
# reports what the browser made of each.
CONTROLS_PAGE = """<html><head><title>Controls</title></head><body><form>
<% write(varSelector('vs', 1, 1, '1:' + v)) %>
<% write(secSelector('ss', 1, 1, '1:' + v)) %>
<% write(txtSelector('ts', 1, v, v + ':' + v)) %>
<% write(secCheckbox('cb', 1, v, 1)) %>
<% write(secTextbox('tb', 1, v, 60, 200)) %>
<% write(secTextarea('ta', 1, v, 60, 3)) %>
</form>
<pre id=out></pre>
<script>
var f = document.forms[0];
var seen = [f.vs.options[0].text, f.ss.options[0].text, f.ts.options[0].value, f.ts.options[0].text,
            f.cb.value, f.tb.value, f.ta.value];
document.getElementById('out').textContent = JSON.stringify(seen);
</script>
</body></html>
"""

PAYLOAD = "\"><script>document.title='pwned'</script></textarea>'<b>"


@pytest.fixture
def web_root(unit_root):
    unit_root.write("/web/status/index.asp", STATUS_PAGE)
    unit_root.write("/web/status/controls.asp", CONTROLS_PAGE)
    unit_root.write("/web/status/script.asp", "a<% write('x', 'y'); %>b<% write(1)\n  nosuch(2) %>c")
    unit_root.write("/web/status/passwd.asp", "<% write(authSet('passwd', u, o, e, n, r)) %>")
    unit_root.write("/web/header.asp", "<div id=header>the header</div>")
    unit_root.write("/web/footer.asp", "<div id=footer>the footer</div>")
    unit_root.write("/web/menu.asp", "<div id=menu>the menu</div>")
    unit_root.write("/web/configurationfiles/backup.cfg", "the backup")
    return unit_root


def raw_get(unit, target, user=ADMIN):
    """A request line sent as it stands (curl would mend some paths)."""
    script = ("import base64, socket, sys\n"
              "s = socket.create_connection(('127.0.0.1', 80))\n"
              "auth = base64.b64encode(sys.argv[2].encode()).decode()\n"
              "s.sendall(('GET ' + sys.argv[1] + ' HTTP/1.0\\r\\nAuthorization: Basic ' + auth + '\\r\\n\\r\\n')"
              ".encode('latin-1'))\n"
              "out = b''\n"
              "while True:\n"
              "    d = s.recv(65536)\n"
              "    if not d: break\n"
              "    out += d\n"
              "sys.stdout.write(out.decode('latin-1'))\n")
    return unit.run(["python3", "-c", script, target, user]).stdout


def status_of(response):
    # Text output: the clients' line ends are "\n".
    return response.split("\n", 1)[0]


def element(html, ident):
    m = re.search(r"<p id=%s>(.*?)</p>" % ident, html, re.S)
    assert m, (ident, html)
    return m.group(1)


def start_daemon(start_unit, env=None):
    unit = start_unit([MONITOR], env=env)
    # Answered once the server listens (401: no credentials).
    wait_for_web_server(unit)
    return unit


def passwd(unit, credentials, user, old, new, again, enable="1"):
    query = urllib.parse.urlencode({"u": user, "o": old, "e": enable, "n": new, "r": again})
    return curl(unit, "-u", credentials, "--data-raw", query, f"{URL}/status/passwd.asp").stdout


def auth_lines(system_log):
    return [m for m in system_log.messages() if m.startswith("AUTH: Login for user ")]


def test_the_daemon_serves_its_pages_from_the_thread_webs(start_unit, web_root, system_log):
    unit = start_daemon(start_unit, env={"ZT_THREAD_TRACE": "1"})
    system_log.wait_for(r"^INSERTING: \[0x[0-9a-f]+\] webs:\d+ priority:120, stack:65536,")

    page = curl(unit, "-u", ADMIN, f"{URL}/status/index.asp?v=%3Cb%3Ebold%3C/b%3E").stdout
    assert element(page, "user") == "admin"
    assert element(page, "write") == "1"
    assert element(page, "guest") == "0", "the built-in guest has no password yet"
    assert element(page, "get") == "<b>bold</b>", "varGet gives the value as it is"
    assert element(page, "enum") == "On"
    assert element(page, "mode") == ('<select name=mode size="1"><option value=1>Off'
                                     '<option value=2 selected>On</select>')
    assert element(page, "box") == '<input type=text name=name value="a&#32;b" size=10 maxlength=20>'
    assert "<div id=header>the header</div>" in page and "<div id=footer>the footer</div>" in page
    # The default page.
    assert curl(unit, "-L", "-u", ADMIN, f"{URL}/").stdout == page.replace("<b>bold</b>", "bad var")

    r = curl(unit, "-i", f"{URL}/status/index.asp").stdout
    assert status_of(r) == "HTTP/1.1 401 Unauthorized"
    assert f'\nWWW-Authenticate: Basic realm="{REALM}"\n' in r
    assert "<p>Access to this document requires a User ID</p>" in r
    r = curl(unit, "-i", "-u", "admin:wrong", f"{URL}/status/index.asp").stdout
    assert status_of(r) == "HTTP/1.1 401 Unauthorized"
    assert "<p>Access Denied\nInvalid username / password</p>" in r
    system_log.wait_for(r"^AUTH: Login for user admin from web \(127\.0\.0\.1\) failed\.$")

    script = curl(unit, "-u", ADMIN, f"{URL}/status/script.asp").stdout
    assert script == ("ax yb1<h2><b>ASP Error: Undefined procedure nosuch\n At line 2, line => \n\n  nosuch(2)\n"
                      "</b></h2>\n<pre>write(1)\n  nosuch(2) </pre></body></html>\n")


def test_hidden_pages_answer_404_in_every_spelling(start_unit, web_root):
    unit = start_daemon(start_unit)
    for target in ["/menu.asp", "/header.asp", "/footer.asp", "//menu.asp", "/x/../menu.asp", "\\menu.asp",
                   "/./menu.asp", "/menu.asp/"]:
        r = raw_get(unit, target)
        assert status_of(r) == "HTTP/1.1 404 Site or Page Not Found", target
        assert "<p>Page Not Found</p>" in r and "the menu" not in r, target
    # Decoded once only: another name, which no file has.
    r = raw_get(unit, "/%256Denu.asp")
    assert status_of(r) == "HTTP/1.1 400 Page not found" and "the menu" not in r


def test_a_guest_gets_read_only_controls_and_no_administrators_files(start_unit, web_root, system_log):
    unit = start_daemon(start_unit)
    assert passwd(unit, ADMIN, "guest", "", GUEST_PASSWORD, GUEST_PASSWORD) == "Password changed"
    guest = f"guest:{GUEST_PASSWORD}"
    page = curl(unit, "-u", guest, f"{URL}/status/index.asp?v=1").stdout
    assert element(page, "user") == "guest"
    assert element(page, "write") == "0"
    assert element(page, "guest") == "1"
    assert element(page, "mode") == "On"
    assert element(page, "box") == "a&#32;b"

    assert curl(unit, "-u", ADMIN, f"{URL}/configurationfiles/backup.cfg").stdout == "the backup"
    for target in ["/configurationfiles/backup.cfg", "\\configurationfiles\\backup.cfg",
                   "/configurationfiles/./backup.cfg", "/x/../configurationfiles/backup.cfg",
                   "//configurationfiles//backup.cfg", "/configurationfiles%2Fbackup.cfg",
                   "/%63onfigurationfiles/backup.cfg", "/configurationfiles/x/../backup.cfg"]:
        r = raw_get(unit, target, guest)
        assert status_of(r) == "HTTP/1.1 403 Forbidden", target
        assert "Access Denied\nInsufficient Permissions" in r and "the backup" not in r, target
    r = raw_get(unit, "/%2563onfigurationfiles/backup.cfg", guest)
    assert status_of(r) == "HTTP/1.1 400 Page not found" and "the backup" not in r


def test_passwords_change_from_a_page_and_cached_logins_skip_the_user_store(start_unit, web_root, system_log):
    unit = start_daemon(start_unit)
    page = f"{URL}/status/index.asp"
    assert curl(unit, "-u", ADMIN, page).returncode == 0
    assert curl(unit, "-u", ADMIN, page).returncode == 0
    system_log.wait_for(r"^AUTH: Login for user admin from web \(127\.0\.0\.1\) successful\.$")
    assert len(auth_lines(system_log)) == 1, "the second request came from the cache"
    assert curl(unit, "--interface", "127.0.0.2", "-u", ADMIN, page).returncode == 0
    system_log.wait_for(r"^AUTH: Login for user admin from web \(127\.0\.0\.2\) successful\.$")
    assert len(auth_lines(system_log)) == 2

    old = ADMIN_PASSWORD
    assert passwd(unit, ADMIN, "admin", old, "abc", "abc") == "New password too short"
    assert passwd(unit, ADMIN, "admin", old, "New-pass1", "New-pass2") == "New passwords don't match"
    assert passwd(unit, ADMIN, "admin", "wrong", "New-pass1", "New-pass1") == "Password change failed"
    assert passwd(unit, ADMIN, "admin", old, "New-pass1", "New-pass1") == "Password changed"
    before = len(auth_lines(system_log))
    r = curl(unit, "-o", "/dev/null", "-w", "%{http_code}", "-u", ADMIN, page)
    assert r.stdout == "401", "the old password no longer logs in"
    page_text = curl(unit, "-u", "admin:New-pass1", page).stdout
    assert element(page_text, "user") == "admin"
    wait_until(lambda: len(auth_lines(system_log)) == before + 2, what="both logins checked")
    assert auth_lines(system_log)[-2:] == ["AUTH: Login for user admin from web (127.0.0.1) failed.",
                                           "AUTH: Login for user admin from web (127.0.0.1) successful."]


def test_chromium_logs_in_and_markup_in_controls_stays_text(start_unit, web_root):
    unit = start_daemon(start_unit)
    query = urllib.parse.urlencode({"v": PAYLOAD})
    url = f"http://{ADMIN}@127.0.0.1/status/controls.asp?{query}"
    r = chromium(unit, "--dump-dom", url)
    assert r.returncode == 0, r.stderr[-2000:]
    dom = r.stdout
    assert "<title>Controls</title>" in dom, "no script of the text ran"
    m = re.search(r'<pre id="out">(.*?)</pre>', dom, re.S)
    assert m, dom
    seen = m.group(1).replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")

    assert json.loads(seen) == [PAYLOAD] * 7, "each control shows the text as typed"

    # The pages as the browser shows them (kept where ZT_SCREENSHOT_DIR says).
    shots = os.environ.get("ZT_SCREENSHOT_DIR") or unit.root.workdir
    for name, page in [("web-status.png", f"http://{ADMIN}@127.0.0.1/status/index.asp"), ("web-controls.png", url)]:
        shot = os.path.join(shots, name)
        r = chromium(unit, f"--screenshot={shot}", "--window-size=800,600", page)
        assert r.returncode == 0 and os.path.getsize(shot) > 1000, r.stderr[-2000:]
