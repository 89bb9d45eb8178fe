# Digest logins against the web server object with the daemon's accounts
# (web-test-server), in the core library's realm: Debian's curl logs in with
# --digest and gets the user's own rights; the same Authorization sent
# again, or for another URL, or once its nonce is over 300 s old on a faster
# clock, is refused, while the next count of a nonce is taken.

import hashlib
import re
import tempfile
import time

from harness import IS_ROOT, build_path
from pages import URL, curl

SERVER = build_path("zlb", "web", "web-test-server")
ADMIN = "admin:Adm1n:default"  # the accounts of zlb/acl/acl-test-support.h
GUEST = "guest:Gu3st-pass"
CLOCK_SCALE = 30  # 300 s of the server's clock pass in 10 s


def test_digest_logins_hold_to_their_url_and_a_recent_nonce(start_unit, unit_root):
    unit_root.write("/web/digest/who.asp", "<% write(authGet('user'), authGet('access', 'rw')) %>")
    unit_root.write("/web/digest/other.asp", "other")
    server = start_unit([SERVER, unit_root("/web")], env={"ZT_CLOCK_SCALE": str(CLOCK_SCALE)})
    server.console.expect("listening")

    r = curl(server, "-i", f"{URL}/digest/who.asp").stdout
    assert r.startswith("HTTP/1.1 401 Unauthorized")
    assert 'WWW-Authenticate: Digest realm="ZT-Alvora",qop="auth", nonce="' in r
    assert curl(server, "--digest", "-u", ADMIN, f"{URL}/digest/who.asp").stdout == "admin 1"
    assert curl(server, "--digest", "-u", GUEST, f"{URL}/digest/who.asp").stdout == "guest 0"
    wrong = curl(server, "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "admin:wrong",
                 f"{URL}/digest/who.asp")
    assert wrong.stdout == "401"

    # The Authorization curl sent, sent again: refused with a fresh nonce.
    r = curl(server, "-v", "--digest", "-u", ADMIN, f"{URL}/digest/who.asp?x=1")
    assert r.stdout == "admin 1"
    sent = re.findall(r"^> (Authorization: Digest .*?)\r?$", r.stderr, re.M)
    assert sent, r.stderr
    answer = sent[-1]
    made = time.monotonic()
    r = curl(server, "-i", "-H", answer, f"{URL}/digest/who.asp?x=1").stdout
    assert r.startswith("HTTP/1.1 401 Unauthorized")
    assert 'stale="TRUE"' in r
    assert param(r, "nonce") != param(answer, "nonce")
    for other in ["/digest/other.asp", "/digest/who.asp?x=2"]:
        r = curl(server, "-i", "-H", answer, f"{URL}{other}").stdout
        assert r.startswith("HTTP/1.1 401 Unauthorized"), other
        assert "Access Denied\nInvalid username / password" in r

    # A client that goes on with the nonce counts up: each count once.
    def with_count(nc):
        return curl(server, "-o", "/dev/null", "-w", "%{http_code}", "-H", recount(answer, nc),
                    f"{URL}/digest/who.asp?x=1").stdout
    assert [with_count(nc) for nc in ["00000002", "00000002", "00000001", "00000009"]] == \
        ["200", "401", "401", "200"]

    # Over 300 s of the server's clock later: a fresh nonce, the old one stale.
    while time.monotonic() - made < 300 / CLOCK_SCALE + 0.5:
        time.sleep(0.2)
    r = curl(server, "-i", "-H", recount(answer, "0000000a"), f"{URL}/digest/who.asp?x=1").stdout
    assert r.startswith("HTTP/1.1 401 Unauthorized")
    assert 'stale="TRUE"' in r
    # curl takes the fresh nonce by itself.
    assert curl(server, "--digest", "-u", ADMIN, f"{URL}/digest/who.asp").stdout == "admin 1"


def test_a_digest_answer_without_qop_logs_in_once(start_unit, unit_root):
    unit_root.write("/web/digest/who.asp", "<% write(authGet('user')) %>")
    server = start_unit([SERVER, unit_root("/web")])
    server.console.expect("listening")
    challenge = curl(server, "-i", f"{URL}/digest/who.asp").stdout
    user, password = ADMIN.split(":", 1)
    nonce = param(challenge, "nonce")
    ha1 = md5(f"{user}:ZT-Alvora:{password}")
    response = md5(f"{ha1}:{nonce}:{md5('GET:/digest/who.asp')}")
    header = (f'Authorization: Digest username="{user}", realm="ZT-Alvora", nonce="{nonce}", '
              f'uri="/digest/who.asp", response="{response}", opaque="{param(challenge, "opaque")}"')
    assert curl(server, "-H", header, f"{URL}/digest/who.asp").stdout == "admin"
    r = curl(server, "-i", "-H", header, f"{URL}/digest/who.asp").stdout
    assert r.startswith("HTTP/1.1 401 Unauthorized")


def test_chromium_logs_in_with_digest_and_its_next_request_is_taken(start_unit, unit_root):
    # The page asks for a second page of the same realm, which the browser
    # answers from what it keeps of the first login.
    unit_root.write("/web/digest/who.asp", "<% write(authGet('user')) %>")
    unit_root.write("/web/digest/page.asp",
                    "<html><body><p id=first><% write(authGet('user')) %></p><script>"
                    "var x = new XMLHttpRequest(); x.open('GET', '/digest/who.asp?x=2', false); x.send();"
                    "document.body.insertAdjacentHTML('beforeend', '<p id=second>' + x.status + ' ' + x.responseText"
                    " + '</p>');</script></body></html>")
    server = start_unit([SERVER, unit_root("/web")])
    server.console.expect("listening")
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.root.workdir)
    cmd = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"]
    if IS_ROOT:
        cmd.append("--no-sandbox")
    user, password = ADMIN.split(":", 1)
    password = password.replace(":", "%3A")
    r = server.run(cmd + ["--dump-dom", f"http://{user}:{password}@127.0.0.1/digest/page.asp"], timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "<p id=\"first\">admin</p>" in r.stdout, r.stdout
    assert "<p id=\"second\">200 admin</p>" in r.stdout, r.stdout


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def param(text, name):
    found = re.search(rf'\b{name}="?([^",\r\n]*)', text)
    assert found, (name, text)
    return found.group(1)


def recount(authorization, nc):
    """The Authorization line with the count nc and the response made for it."""
    user, password = ADMIN.split(":", 1)
    ha1 = md5(f"{user}:{param(authorization, 'realm')}:{password}")
    ha2 = md5(f"GET:{param(authorization, 'uri')}")
    response = md5(f"{ha1}:{param(authorization, 'nonce')}:{nc}:{param(authorization, 'cnonce')}:"
                   f"{param(authorization, 'qop')}:{ha2}")
    line = re.sub(r"\bnc=[0-9a-fA-F]+", f"nc={nc}", authorization)
    return re.sub(r'\bresponse="[0-9a-f]+"', f'response="{response}"', line)
