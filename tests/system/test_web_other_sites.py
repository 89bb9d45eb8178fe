# A browser logged in to the unit visits pages of another site, served from a
# second address of the unit's network: headless chromium follows a link that
# would save the system page by GET, submits a form to the RADIUS page by
# itself, from a sandboxed frame (Origin "null") and by fetch with no
# referrer. None of it changes a setting or the saved store, each post is
# logged once, and the unit's own page, posted by its own form in the same
# browser, saves.

import os
import tempfile
import urllib.parse

from config_store import newest, version_of
from harness import IS_ROOT, build_path, wait_until
from pages import ADMIN, URL, call, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
# The other site: another address of the unit's own loopback.
SITE = "127.0.0.2"
SITE_PORT = 8080
SITE_URL = f"http://{SITE}:{SITE_PORT}"
GET_PAGE = "<% write(qnvGet(a, b)) %>"

# What another site's pages do with the operator's login.
ATTACKS = {
    "navigate.html": """<html><head><meta name="referrer" content="no-referrer"></head><body><script>
location.href = "http://127.0.0.1/config/system.asp?save=1&f_hostname=navhost&f_domain=nav.example";
</script></body></html>""",
    "form.html": """<html><body>
<form id=f method=post action="http://127.0.0.1/config/radius.asp">
<input name=save value=1><input name=f_enabled value=1><input name=f_server value=10.9.9.9>
<input name=f_port value=1812><input name=f_secret value=stolen><input name=f_group value=201>
</form><script>document.getElementById('f').submit();</script></body></html>""",
    "sandboxed.html": """<html><body><iframe sandbox="allow-forms allow-scripts" srcdoc="
<form id=f method=post action='http://127.0.0.1/config/system.asp'>
<input name=save value=1><input name=f_hostname value=nullhost><input name=f_domain value=null.example>
</form><script>document.getElementById('f').submit();</script>"></iframe></body></html>""",
    "fetch.html": """<html><body><p id=state>waiting</p><script>
fetch("http://127.0.0.1/config/system.asp", {method: "POST", mode: "no-cors", credentials: "include",
      referrerPolicy: "no-referrer",
      body: new URLSearchParams({save: "1", f_hostname: "fetchhost", f_domain: "fetch.example"})})
  .then(() => { document.getElementById('state').textContent = 'sent'; },
        () => { document.getElementById('state').textContent = 'failed'; });
</script></body></html>""",
}

# The unit's own page in a frame of a page of the unit: its form, filled in
# and posted as the operator would, then the page's answer copied out.
OWN_FORM = """<html><body><p id=outcome>waiting</p>
<iframe id=page src="/config/system.asp"></iframe><script>
var loads = 0;
document.getElementById('page').onload = function () {
  var d = this.contentDocument;
  if (++loads == 1) {
    d.querySelector('input[name=f_hostname]').value = 'ownhost';
    d.getElementById('save').click();
  } else {
    document.getElementById('outcome').textContent = d.getElementById('result').textContent;
  }
};
</script></body></html>"""


def get(unit, area, key):
    return call(unit, "get", "ab", (area, key))


def chromium(unit, url):
    """The document chromium shows once the page and what it started are
    done, the operator logged in to the unit first (the login is the first
    page's, and the browser keeps it for the unit's other pages)."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=unit.root.workdir)
    cmd = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
           "--virtual-time-budget=10000"]
    if IS_ROOT:
        cmd.append("--no-sandbox")
    user, password = ADMIN.split(":", 1)
    login = f"http://{user}:{urllib.parse.quote(password, safe='')}@127.0.0.1"
    r = unit.run(cmd + ["--dump-dom", f"{login}/test/visit.html#{url}"], timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    return r.stdout


def test_pages_of_another_site_change_nothing_and_the_units_own_form_saves(start_unit, unit_root, system_log,
                                                                          tmp_path):
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", GET_PAGE)
    # The operator's page on the unit, which opens the page it is given.
    unit_root.write("/web/test/visit.html", "<html><body><script>"
                                            "location.href = decodeURIComponent(location.hash.substring(1));"
                                            "</script></body></html>")
    unit_root.write("/web/test/own.html", OWN_FORM)
    site = tmp_path / "site"
    site.mkdir()
    for name, text in ATTACKS.items():
        (site / name).write_text(text)
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    server = unit.spawn(["python3", "-m", "http.server", str(SITE_PORT), "--bind", SITE, "--directory", str(site)])
    try:
        wait_until(lambda: curl(unit, "-o", "/dev/null", "-w", "%{http_code}",
                                f"{SITE_URL}/form.html").stdout == "200", what="the other site")
        hostname = get(unit, "internal", "hostname")
        assert hostname not in ("", "navhost")
        radius_server = get(unit, "sec", "server")
        assert radius_server != "10.9.9.9"
        saved = newest(unit_root)
        before = None if saved is None else version_of(saved[1])

        # A link followed: a GET, which saves nothing whatever its query.
        dom = chromium(unit, f"{SITE_URL}/navigate.html")
        assert '<p id="result">Not saved' in dom, dom[-2000:]
        wait_until(lambda: "WEB: qnvSet refused: a change takes a POST" in system_log.messages(),
                   what="the GET's refusal")

        # A form that submits itself, from the site and from a sandboxed frame.
        dom = chromium(unit, f"{SITE_URL}/form.html")
        assert "Access Denied" in dom and "another site" in dom, dom[-2000:]
        system_log.wait_for(r"^WEB: POST /config/radius.asp refused: sent by another site's page "
                            rf"\(Origin {SITE_URL}\)$")
        null_refusal = ("WEB: POST /config/system.asp refused: sent by another site's page (Origin null)")
        chromium(unit, f"{SITE_URL}/sandboxed.html")
        wait_until(lambda: system_log.messages().count(null_refusal) == 1, what="the sandboxed frame's refusal")

        # A fetch without a referrer still carries the site's Origin.
        dom = chromium(unit, f"{SITE_URL}/fetch.html")
        assert '<p id="state">sent</p>' in dom, dom[-2000:]
        system_log.wait_for(r"^WEB: POST /config/system.asp refused: sent by another site's page "
                            rf"\(Origin {SITE_URL}\)$")

        assert get(unit, "internal", "hostname") == hostname
        assert get(unit, "sec", "enabled") == "0"
        assert get(unit, "sec", "server") == radius_server
        saved = newest(unit_root)
        assert (None if saved is None else version_of(saved[1])) == before, "nothing saved"

        # The unit's own form, in the same browser, saves.
        dom = chromium(unit, f"{URL}/test/own.html")
        assert '<p id="outcome">Saved.</p>' in dom, dom[-2000:]
        assert get(unit, "internal", "hostname") == "ownhost"
        saved = newest(unit_root)
        assert saved is not None and version_of(saved[1]) != before
        assert dict(saved[1])["dns-conf"].startswith("h=ownhost;")
    finally:
        server.stop()
