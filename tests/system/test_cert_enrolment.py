# Certificate enrolment through the "cert" area of the daemon's web server:
# Debian's scepserver in a peer namespace is the CA; curl starts a request
# with the CA's fingerprint and a challenge, the job ends in status 2 with a
# new store whose certificate the CA signed, a request to a server that never
# answers is cancelled and its sscep stopped, and a URL carrying shell syntax
# runs nothing.

import os
import re
import subprocess

import pytest

from harness import IS_ROOT, TIMEOUT, build_path, wait_until
from pages import ADMIN, URL, call, call_page, curl, wait_for_web_server
from peer import IP, Peer

MONITOR = build_path("monitor", "monitor")
SCEPSERVER = "/usr/bin/scepserver"
WORDS = "abcdefghijklmnopqrstu"
CHALLENGE = "Ch4llenge-pw"
CA_URL = "http://10.1.0.1:8080/scep"
# A port that takes connections and never answers.
SILENT_URL = "http://10.1.0.1:8081/scep"


def get(unit, *words):
    return call(unit, "get", WORDS, ("cert",) + words)


def set_(unit, *words):
    return call(unit, "set", WORDS, ("cert",) + words)


def start_words(url, fingerprint_type="0", fingerprint=""):
    # URL, fingerprint type and value, challenge, retry, C ST L O OU CN,
    # alternative name type and value, RA verification, renew days, debug.
    return ("scep", "start", url, fingerprint_type, fingerprint, CHALLENGE, "20", "DE", "", "", "Example", "",
            "unit-1", "2", "unit.example", "0", "30", "1")


def sscep_running(unit):
    return any("scep-client.py" in line for line in unit.run(["ps", "-eo", "args"]).stdout.splitlines())


def finished(unit):
    wait_until(lambda: get(unit, "scep", "last-request-status") not in ("1", ""), timeout=TIMEOUT * 4,
               what="the enrolment's end")
    return get(unit, "scep", "last-request-status"), get(unit, "scep", "last-request-message")


@pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")
@pytest.mark.skipif(not os.path.exists(SCEPSERVER), reason="Debian's scep is not installed")
def test_enrolment_against_scepserver_through_the_cert_area(start_unit, unit_root, tmp_path):
    depot = tmp_path / "depot"
    subprocess.run([SCEPSERVER, "ca", "-init", "-depot", str(depot), "-keySize", "2048"], check=True,
                   capture_output=True)
    ca = str(depot / "ca.pem")
    sha1 = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", ca], check=True,
                          capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    # As an operator might paste it: lower case, in blocks, no colons.
    pasted = " ".join(sha1.replace(":", "").lower()[i:i + 8] for i in range(0, 40, 8))

    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    peer = Peer()
    server_log = open(tmp_path / "scepserver.log", "w")
    try:
        peer.link_to(unit)
        peer.run([IP, "addr", "add", "10.1.0.1/24", "dev", "p0"], check=True)
        peer.run([IP, "link", "set", "p0", "up"], check=True)
        unit.run([IP, "link", "set", "eth0", "up"], check=True)
        unit.run([IP, "addr", "add", "10.1.0.2/24", "dev", "eth0"], check=True)
        peer.spawn([SCEPSERVER, "-depot", str(depot), "-port", "8080", "-challenge", CHALLENGE, "-allowrenew", "0"],
                   server_log)
        peer.spawn(["python3", "-c", "import socket,time\ns=socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind(('10.1.0.1',8081))\n"
                    "s.listen(8)\ntime.sleep(600)\n"], server_log)
        wait_until(lambda: unit.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     CA_URL + "?operation=GetCACaps"]).stdout == "200", what="scepserver")

        assert get(unit, "scep", "last-request-status") == "0"
        # Too few words, or a type out of range: nothing starts.
        assert set_(unit, *start_words(CA_URL)[:-1]) == "Bad parameter"
        assert set_(unit, *start_words(CA_URL, "3")) == "Bad parameter"
        assert get(unit, "scep", "last-request-status") == "0"

        assert set_(unit, *start_words(CA_URL, "1", pasted)) == ""
        try:
            status, message = finished(unit)
        finally:
            print("--- scepserver ---\n" + (tmp_path / "scepserver.log").read_text())
            print("--- records ---\n" + unit_root.read("/var/log/stand-ins.log"))
        assert (status, message) == ("2", "Certificate Loaded")
        assert get(unit, "valid-count") == "1"
        assert get(unit, "enum") == "unit-1:unit-1"
        assert get(unit, "scep-uri", "0") == CA_URL
        assert get(unit, "renew-days", "0") == "30"
        crt = unit_root("/etc/config/client.crt.0")
        verified = subprocess.run(["openssl", "verify", "-CAfile", ca, crt], capture_output=True, text=True)
        assert verified.stdout.strip() == f"{crt}: OK", verified.stdout + verified.stderr
        assert os.stat(unit_root("/etc/config/client.key.0")).st_mode & 0o777 == 0o600
        # The challenge went in the request only: no command line of the
        # daemon's holds it (the test's own curl calls do).
        assert [r for r in unit_root.records() if r[0] in ("sscep", "openssl") and CHALLENGE in " ".join(r)] == []
        assert any(r[0] == "sscep" and r[1] == "enroll" for r in unit_root.records())
        assert not [n for n in os.listdir(unit_root("/tmp")) if n.startswith(("scep.", "tmp.scep."))]

        # Shell syntax in the URL stays inside its word: the job fails, and
        # nothing ran.
        marker = unit_root("/tmp/injected")
        assert set_(unit, *start_words(f"http://10.1.0.1:8080/scep';touch {marker};'$(touch {marker})")) == ""
        assert finished(unit)[0] == "3"
        assert not os.path.exists(marker)

        # A CA that never answers: cancel stops the job and its sscep.
        assert set_(unit, *start_words(SILENT_URL)) == ""
        wait_until(lambda: sscep_running(unit), what="sscep asking the silent server")
        assert set_(unit, *start_words(CA_URL)) == "Request already in progress"
        assert set_(unit, "scep", "cancel") == "1"
        assert get(unit, "scep", "last-request-status") == "3"
        assert get(unit, "scep", "last-request-message") == "Request cancelled"
        wait_until(lambda: not sscep_running(unit), what="sscep stopped")
        assert get(unit, "scep", "last-request-message") == "Request cancelled"
        assert get(unit, "valid-count") == "1"
        assert unit.alive()
    finally:
        peer.stop()
        server_log.close()


def issued(tmp_path, name, ca, start, end):
    """A certificate and key for CN=name issued by the CA (tmp_path/<ca>.crt
    and .key), valid from start to end (YYYYMMDDHHMMSSZ), by openssl ca."""
    d = tmp_path / f"ca-{name}"
    d.mkdir()
    (d / "index.txt").write_text("")
    (d / "serial").write_text("01\n")
    (d / "ca.cnf").write_text(f"[ca]\ndefault_ca = own\n[own]\ndatabase = {d}/index.txt\nserial = {d}/serial\n"
                              f"new_certs_dir = {d}\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n")
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True, timeout=TIMEOUT)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / f"{name}.key"), "-out",
        str(d / "req.pem"), "-subj", f"/CN={name}")
    run("openssl", "ca", "-batch", "-notext", "-config", str(d / "ca.cnf"), "-cert", str(tmp_path / f"{ca}.crt"),
        "-keyfile", str(tmp_path / f"{ca}.key"), "-in", str(d / "req.pem"), "-out", str(tmp_path / f"{name}.crt"),
        "-startdate", start, "-enddate", end)


def test_the_certificate_page_renders_and_saves(start_unit, unit_root, tmp_path):
    # Store 0: a PEM certificate with its key, as an import leaves it.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem"), "-subj", "/O=Example/CN=page-unit", "-days", "30"],
                   check=True, capture_output=True)
    for src, dst in (("c.pem", "client.crt.0"), ("k.pem", "client.key.0")):
        unit_root.write(f"/etc/config/{dst}", (tmp_path / src).read_text())
        os.chmod(unit_root(f"/etc/config/{dst}"), 0o600)
    # Stores 1 and 2 are kept as any store, but their rows warn: an expired
    # certificate of the store's own CA, and a valid one of another CA.
    for ca in ("plant-ca", "other-ca"):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / f"{ca}.key"),
                        "-out", str(tmp_path / f"{ca}.crt"), "-subj", f"/CN={ca}", "-days", "30"],
                       check=True, capture_output=True)
    issued(tmp_path, "old-unit", "plant-ca", "20200701000000Z", "20210701000000Z")
    issued(tmp_path, "foreign-unit", "plant-ca", "20200701000000Z", "20990701000000Z")
    for n, (name, ca) in enumerate([("old-unit", "plant-ca"), ("foreign-unit", "other-ca")], start=1):
        for src, dst in ((f"{name}.crt", f"client.crt.{n}"), (f"{name}.key", f"client.key.{n}"),
                         (f"{ca}.crt", f"ca.crt.{n}")):
            unit_root.write(f"/etc/config/{dst}", (tmp_path / src).read_text())
            os.chmod(unit_root(f"/etc/config/{dst}"), 0o600)
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    page = curl(unit, "-u", ADMIN, f"{URL}/config/cert.asp").stdout
    assert "ASP Error" not in page and "</body></html>" in page, page
    rendered = tmp_path / "cert.html"
    rendered.write_text(page)
    dom = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}/profile",
         "--dump-dom", f"file://{rendered}"],
        capture_output=True, text=True, timeout=TIMEOUT * 2).stdout
    assert '<tr id="store0"><td>page-unit</td>' in dom, dom
    assert 'id="store0-warning"' not in dom, dom
    for n, warning, year in ((1, "expired", "2021"), (2, "not issued by the store's CA certificate", "2099")):
        row = re.search(f'<tr id="store{n}-warning" class="note warn"><td colspan="9">(.*?)</td></tr>', dom)
        assert row, dom
        start, end = get(unit, "start", str(n)).strip(), get(unit, "end", str(n)).strip()
        assert end.endswith(year), end
        assert row.group(1) == f"Warning: this certificate is {warning} (valid from {start} until {end}).", row.group(1)
    assert 'name="c0_renew"' in dom and 'name="url"' in dom and 'name="challenge"' in dom, dom
    assert "Last request: none" in dom, dom

    saved = curl(unit, "-u", ADMIN, "-d", "save=1&c0_renew=12&c0_debug=1", f"{URL}/config/cert.asp").stdout
    assert "<p id=result>Saved.</p>" in saved, saved
    assert get(unit, "renew-days", "0") == "12" and get(unit, "debug", "0") == "1"
    # A type out of range is refused and shown.
    refused = curl(unit, "-u", ADMIN, "-d", "enrol=1&url=http%3A%2F%2Fx&fptype=7&cn=u", f"{URL}/config/cert.asp").stdout
    assert "<p id=result>Not started: Bad parameter</p>" in refused, refused
    deleted = curl(unit, "-u", ADMIN, "-d", "save=1&c0_delete=1", f"{URL}/config/cert.asp").stdout
    assert "<p id=result>Saved.</p>" in deleted, deleted
    assert get(unit, "valid-count") == "2"
    assert not os.path.exists(unit_root("/etc/config/client.crt.0"))
