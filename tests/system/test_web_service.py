# The daemon's script functions "qnvGet" and "qnvSet" and the management
# pages of the tree, in the unit's own namespaces: curl as the administrator
# and as a guest, openssl s_client over HTTPS, and headless chromium, which
# logs in, shows the status page and posts the e-mail page's form. A guest's
# save and a post from another site's page change nothing; what the pages
# set survives a restart; the log pages show only when the boot loader says
# so.

import html as entities
import os
import re
import subprocess
import urllib.parse

from config_store import newest, version_of
from harness import ADMIN_PASSWORD, TIMEOUT, build_path, wait_until
from pages import ADMIN, URL, chromium, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
GUEST_PASSWORD = "Gu3st-service"
GUEST = f"guest:{GUEST_PASSWORD}"
REALM = "Vortanel Belvin"
LAN_ADDRESS = "10.10.10.10"  # the full name of the simulated unit's product

# Test pages beside the shipped ones: one call of each function with the
# words of the query.
GET_PAGE = ("<% if (varCheck('b')) { write(qnvGet(a, b)); } else if (varCheck('a')) { write(qnvGet(a)); } "
            "else { write(qnvGet()); } %>")
SET_PAGE = ("<% if (varCheck('c')) { write(qnvSet(a, b, c)); } else if (varCheck('b')) { write(qnvSet(a, b)); } "
            "else if (varCheck('a')) { write(qnvSet(a)); } else { write(qnvSet()); } %>")
PASSWD_PAGE = "<% write(authSet('passwd', u, o, e, n, r)) %>"


def start_daemon(start_unit, unit_root):
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    return unit


def prepare(unit_root):
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", GET_PAGE)
    unit_root.write("/web/test/set.asp", SET_PAGE)
    unit_root.write("/web/test/passwd.asp", PASSWD_PAGE)
    unit_root.write("/web/logs/today.txt", "the log\n")


def get(unit, words, user=ADMIN, scheme="http", extra=()):
    query = urllib.parse.urlencode(dict(zip("ab", words)))
    return curl(unit, "-k", "-u", user, *extra, f"{scheme}://127.0.0.1/test/get.asp?{query}").stdout


def set_(unit, words, user=ADMIN, extra=()):
    query = urllib.parse.urlencode(dict(zip("abc", words)))
    return curl(unit, "-u", user, *extra, "--data-raw", query, f"{URL}/test/set.asp").stdout


def give_guest_a_password(unit):
    query = urllib.parse.urlencode({"u": "guest", "o": ADMIN_PASSWORD, "e": "1", "n": GUEST_PASSWORD,
                                    "r": GUEST_PASSWORD})
    assert curl(unit, "-u", ADMIN, "--data-raw", query, f"{URL}/test/passwd.asp").stdout == "Password changed"


def make_certificate(unit_root):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", unit_root("/etc/webserver.key"), "-out", unit_root("/etc/webserver.crt")],
                   check=True, capture_output=True, timeout=TIMEOUT)
    os.link(unit_root("/etc/webserver.crt"), unit_root("/etc/webserver.ca"))


def store_version(unit_root):
    copy = newest(unit_root)
    return None if copy is None else version_of(copy[1])


def test_script_functions_for_administrators_guests_and_other_sites(start_unit, unit_root, system_log):
    prepare(unit_root)
    make_certificate(unit_root)
    unit = start_daemon(start_unit, unit_root)

    assert get(unit, ["product-fullname"]) == REALM
    assert get(unit, ["brand"]) not in ("", "-1")
    assert get(unit, ["is-secure"]) == "0"
    assert get(unit, ["nosuch"]) == "-1"
    # The PPTP/L2TP area (the root has /bin/pptp): a key of the area, and a
    # tunnel key without its tunnel index.
    assert get(unit, ["pptp", "count"]) == "3"
    assert get(unit, ["pptp", "x"]) == "-122"
    assert get(unit, ["email", "smtp-port"]) == "25"
    assert get(unit, ["sec", "shared-sec"]) == ""
    assert get(unit, ["is-secure"], scheme="https") == "1"
    # openssl's own client over 443.
    import base64
    request = (b"GET /test/get.asp?a=is-secure HTTP/1.0\r\nAuthorization: Basic " +
               base64.b64encode(ADMIN.encode()) + b"\r\n\r\n")
    r = subprocess.run(unit._nsenter(["openssl", "s_client", "-connect", "127.0.0.1:443", "-quiet"]),
                       input=request, capture_output=True, timeout=TIMEOUT, env=unit.env)
    assert r.stdout.decode("latin-1").rstrip().endswith("\r\n\r\n1") or \
        r.stdout.decode("latin-1").split("\r\n\r\n", 1)[1] == "1", r.stdout[-500:]

    # The administrator saves: a new copy of the store.
    before = store_version(unit_root)
    assert set_(unit, ["commit"]) == "0"
    saved = store_version(unit_root)
    assert saved is not None and saved != before

    # With a change waiting, a guest reads but saves nothing.
    give_guest_a_password(unit)
    assert set_(unit, ["commit"]) == "0"
    saved = store_version(unit_root)
    assert set_(unit, ["email", "from", "ops@plant.example"]) == "0"
    assert get(unit, ["product-fullname"], user=GUEST) == REALM
    assert get(unit, ["email", "from"], user=GUEST) == "ops@plant.example"
    assert set_(unit, ["commit"], user=GUEST) == "Access denied"
    assert set_(unit, ["sec", "enabled", "1"], user=GUEST) == "Access denied"
    assert get(unit, ["sec", "enabled"]) == "0"
    assert store_version(unit_root) == saved

    # A post from another site's page is refused; the unit's own pages and
    # clients that send neither header are served. A GET changes nothing.
    code = ("-o", "/dev/null", "-w", "%{http_code}")
    assert set_(unit, ["commit"], extra=("-H", "Origin: http://evil.example") + code) == "403"
    assert set_(unit, ["sec", "enabled", "1"], extra=("-H", "Referer: http://evil.example/x.html") + code) == "403"
    system_log.wait_for(r"WEB: POST /test/set.asp refused: sent by another site's page \(Referer ")
    assert curl(unit, "-u", ADMIN, f"{URL}/test/set.asp?a=sec&b=enabled&c=1").stdout == "Method Not Allowed"
    system_log.wait_for(r"WEB: qnvSet refused: a change takes a POST")
    assert get(unit, ["sec", "enabled"]) == "0"
    assert store_version(unit_root) == saved
    assert set_(unit, ["commit"], extra=("-H", "Origin: http://127.0.0.1")) == "0"
    assert store_version(unit_root) != saved
    saved = store_version(unit_root)
    assert set_(unit, ["nosuch"]) == "-1"
    assert set_(unit, []) == "-1"
    assert set_(unit, ["sec", "enabled"]) == "-122"

    # Answered first, saved a second later; the completed request gets no
    # error of the page's failed script.
    assert set_(unit, ["sec", "enabled", "1"]) == "0"
    r = curl(unit, "-u", ADMIN, "-w", "[%{http_code}]", "--data-raw", "a=req-done-and-commit", f"{URL}/test/set.asp")
    assert r.stdout.endswith("[200]") and "Error" not in r.stdout, r.stdout
    wait_until(lambda: store_version(unit_root) != saved, what="the save after the answer")

    # Every shipped page renders for both, in the frame.
    for page in ["/", "/status/index.asp", "/config/email.asp", "/config/time.asp", "/config/radius.asp",
                 "/config/routes.asp"]:
        for user in (ADMIN, GUEST):
            r = curl(unit, "-L", "-u", user, "-w", "[%{http_code}]", f"{URL}{page}")
            assert r.stdout.endswith("[200]") and "ASP Error" not in r.stdout, (page, user, r.stdout[-2000:])
            assert 'id=menu' in r.stdout and 'id=footer' in r.stdout, (page, r.stdout[-2000:])
            assert ('id=save value="Save"' in r.stdout) == (user == ADMIN and page.startswith("/config/")), (page, user)

    # Fragments and hidden pages.
    for path in ["/menu.asp", "/header.asp", "/footer.asp", "/logs/today.txt", "/config/nvlog.asp"]:
        code = curl(unit, "-u", ADMIN, "-o", "/dev/null", "-w", "%{http_code}", f"{URL}{path}").stdout
        assert code == "404", path


def test_log_pages_show_when_the_boot_loader_says_nvshow_1(start_unit, unit_root):
    prepare(unit_root)
    unit_root.write_boot_environment(dict(unit_root.BOOT_ENVIRONMENT, nvshow="1"))
    unit = start_daemon(start_unit, unit_root)
    assert curl(unit, "-u", ADMIN, f"{URL}/logs/today.txt").stdout == "the log\n"
    code = curl(unit, "-u", ADMIN, "-o", "/dev/null", "-w", "%{http_code}", f"{URL}/menu.asp").stdout
    assert code == "404"


def blocked_opening(pid, path):
    """Whether a thread of the process waits in a system call on the host path
    (opening a FIFO that nobody writes): one of its first two arguments
    points at that path."""
    wanted = path.encode() + b"\0"
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        for argument in fields[1:3]:
            try:
                with open(f"/proc/{pid}/mem", "rb") as mem:
                    mem.seek(int(argument, 16))
                    if mem.read(len(wanted)) == wanted:
                        return True
            except (OSError, ValueError, OverflowError):
                continue
    return False


def test_hidden_pages_are_hidden_from_the_first_connection(start_unit, unit_root):
    # The start is held where the web service reads the boot loader's
    # environment: the partition is a FIFO that nobody writes yet.
    prepare(unit_root)
    fifo = unit_root("/dev/mtd0")
    if os.path.lexists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    unit = start_unit([MONITOR], console=False)
    wait_until(lambda: blocked_opening(unit.pid, fifo), what="the start held at the boot environment")
    nvlog = ["-u", ADMIN, "-o", "/dev/null", "-w", "%{http_code}", f"{URL}/config/nvlog.asp"]
    held = curl(unit, *nvlog).stdout
    # Released: the environment cannot be read, so the log pages stay hidden.
    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    assert held in ("000", "404"), "served while the start was held: " + held
    wait_for_web_server(unit)
    assert curl(unit, *nvlog).stdout == "404"


def post(unit, page, fields, user=ADMIN):
    # From a LAN peer: the engine reads no body of a POST from the unit itself.
    args = ["--interface", "127.0.0.2"]
    for k, v in fields.items():
        args += ["--data-urlencode", f"{k}={v}"]
    return curl(unit, "-u", user, *args, f"{URL}{page}").stdout


def field(html, name):
    m = re.search(r'name=%s[^>]*value="([^"]*)"' % re.escape(name), html)
    assert m, (name, html[-3000:])
    return entities.unescape(m.group(1))


def result_of(html):
    m = re.search(r"<p id=\"?result\"?>(.*?)</p>", html, re.S)
    assert m, html[-3000:]
    return m.group(1)


def test_the_pages_in_a_browser_and_settings_that_survive_a_restart(start_unit, unit_root):
    prepare(unit_root)
    unit = start_daemon(start_unit, unit_root)
    # The browser as a LAN peer of the unit's address (the engine reads no
    # body of a POST from the unit itself).
    unit.run(["ip", "addr", "add", LAN_ADDRESS + "/32", "dev", "lo"], check=True)

    # The default page in the frame, as the browser shows it.
    r = chromium(unit, "--dump-dom", f"http://{ADMIN}@127.0.0.1/")
    assert r.returncode == 0, r.stderr[-2000:]
    assert REALM in r.stdout and 'id="menu"' in r.stdout and 'id="status"' in r.stdout, r.stdout[-3000:]
    assert re.search(r'id="user">admin<', r.stdout)
    shots = os.environ.get("ZT_SCREENSHOT_DIR") or unit.root.workdir
    shot = os.path.join(shots, "web-service-status.png")
    r = chromium(unit, f"--screenshot={shot}", "--window-size=900,700", f"http://{ADMIN}@127.0.0.1/status/index.asp")
    assert r.returncode == 0 and os.path.getsize(shot) > 1000, r.stderr[-2000:]
    print("status page screenshot:", shot)

    # The browser posts the e-mail page's own form (same origin), made to
    # submit itself with the values filled in.
    page = curl(unit, "-u", ADMIN, f"{URL}/config/email.asp").stdout
    assert "<form" in page and "f_from" in page
    unit_root.write("/web/config/fill-email.html", """<html><body>
<form method=post action="/config/email.asp">
<input type=hidden name=save value=1>
<input type=hidden name=f_from value="alarms@plant.example">
<input type=hidden name=f_host value="mail.plant.example">
<input type=hidden name=f_port value="2525">
<input type=hidden name=f_auth value="0">
<input type=hidden name=f_user value="">
<input type=hidden name=f_pass value="">
<input type=hidden name=f_tls value="1">
<input type=hidden name=n_label value="Control room">
<input type=hidden name=n_address value="control@plant.example">
<input type=hidden name=n_enabled value="1">
</form>
<script>document.forms[0].submit();</script></body></html>""")
    r = chromium(unit, "--virtual-time-budget=10000", "--dump-dom", f"http://{ADMIN}@{LAN_ADDRESS}/config/fill-email.html")
    assert r.returncode == 0, r.stderr[-2000:]
    assert result_of(r.stdout) == "Saved.", r.stdout[-3000:]
    page = curl(unit, "-u", ADMIN, f"{URL}/config/email.asp").stdout
    assert field(page, "f_from") == "alarms@plant.example"
    assert field(page, "f_port") == "2525"
    assert field(page, "r0_address") == "control@plant.example"
    # A port the mail program cannot reach is refused with its reason; the
    # stored one stays.
    html = post(unit, "/config/email.asp", {"save": "1", "f_from": "alarms@plant.example",
                                            "f_host": "mail.plant.example", "f_port": "99999", "f_auth": "0",
                                            "f_user": "", "f_pass": "", "f_tls": "1",
                                            "r0_label": "Control room", "r0_address": "control@plant.example",
                                            "r0_enabled": "1"})
    assert "<span class=err>Port must be 1 to 65535.</span>" in html, html[-3000:]
    assert field(curl(unit, "-u", ADMIN, f"{URL}/config/email.asp").stdout, "f_port") == "2525"

    # The other areas' pages, posted with curl from the same origin.
    same = {"save": "1"}
    html = post(unit, "/config/radius.asp", dict(same, f_enabled="1", f_server="192.0.2.9", f_port="1812",
                                                 f_secret="k3y", f_group="201"))
    assert result_of(html) == "Saved.", html[-2000:]
    html = post(unit, "/config/time.asp", dict(same, f_source="1", f_zone_set="1", f_zone="60",
                                               f_server="ntp.plant.example"))
    assert result_of(html) == "Saved.", html[-2000:]
    # A guest sees the values but cannot save them.
    give_guest_a_password(unit)
    html = post(unit, "/config/radius.asp", dict(same, f_server="192.0.2.66", f_port="1812", f_secret="",
                                                 f_group="200"), user=GUEST)
    assert result_of(html).startswith("Not saved: Access denied"), html[-2000:]

    unit.stop()
    unit_root.restart_from_flash()
    unit = start_daemon(start_unit, unit_root)
    page = curl(unit, "-u", ADMIN, f"{URL}/config/email.asp").stdout
    assert field(page, "f_from") == "alarms@plant.example"
    assert field(page, "r0_label") == "Control room"
    page = curl(unit, "-u", ADMIN, f"{URL}/config/radius.asp").stdout
    assert field(page, "f_server") == "192.0.2.9"
    assert "k3y" not in page, "the secret never reaches a page"
    assert get(unit, ["sec", "def-group"]) == "201"
    page = curl(unit, "-u", ADMIN, f"{URL}/config/time.asp").stdout
    assert field(page, "f_server") == "ntp.plant.example"
    assert get(unit, ["time-controller", "timezone"]) == "60"
    assert get(unit, ["time-controller", "source"]) == "1"
