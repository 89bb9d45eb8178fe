# The file pages on a running unit, with Debian's curl as the browser: a
# firmware image uploaded, checked and handed to the upgrader; backups that
# only administrators get, fetched once and restored; the system log and the
# support archive downloaded; a PKCS#12 file made by openssl imported; radio
# firmware streamed to its own program; phone books written by Python's csv
# module loaded into port 0's book and kept over a restart. Guests and other
# sites' pages change nothing, and no uploaded file is left behind.

import csv
import glob
import io
import os
import re
import subprocess
import tarfile
import urllib.parse

from config_store import decode, encode, newest, record, version_of
from harness import ADMIN_PASSWORD, TIMEOUT, build_path, wait_until
from pages import call_page, page_request
from test_maintenance import image
from test_web_service import GUEST, MONITOR, give_guest_a_password, prepare, start_daemon

URL = "http://127.0.0.1"
FACTORY_DATA = build_path("sim", "zt-factory-data")
ADMIN = f"admin:{ADMIN_PASSWORD}"


def curl(unit, *args, binary=False):
    r = subprocess.run(unit._nsenter(["curl", "-s", *args]), env=unit.env, timeout=TIMEOUT, capture_output=True)
    return r.stdout if binary else r.stdout.decode("latin-1")


def head_and_body(unit, *args):
    """The status, the headers (lower-case names) and the body."""
    raw = curl(unit, "-i", *args, binary=True)
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def location(unit, *args):
    status, headers, _ = head_and_body(unit, *args)
    assert status == 302, (status, headers)
    return urllib.parse.urlsplit(headers["location"])._replace(scheme="", netloc="").geturl()


def upgrade(unit, *words, user=ADMIN):
    # Starting, cancelling and clearing take a POST; the reads go by GET.
    query = urllib.parse.urlencode(dict(zip("abc", words)))
    changes = words[:1] in (("set",), ("cancel",)) or words[:2] == ("rf", "clear")
    return curl(unit, "-u", user, *page_request(f"{URL}/test/upgrade.asp", query, changes))


def get(unit, *words, user=ADMIN):
    # A backup is made by a POST.
    query = urllib.parse.urlencode(dict(zip("abc", words)))
    return curl(unit, "-u", user, *page_request(f"{URL}/test/get.asp", query, words[:1] == ("backup",)))


def temporary_uploads(unit_root):
    return sorted(glob.glob(unit_root("/tmp/ud*")) + glob.glob(unit_root("/tmp/cgi*")) +
                  glob.glob(unit_root("/tmp/ztqnv.unique.*")))


def start(start_unit, unit_root):
    prepare(unit_root)
    unit_root.write("/web/test/upgrade.asp", call_page("upgrade", "abc", without_words=True))
    unit_root.write("/web/test/get.asp", call_page("qnvGet", "abc"))
    return start_daemon(start_unit, unit_root)


def test_firmware_images_backups_and_downloads(start_unit, unit_root, system_log, tmp_path):
    unit = start(start_unit, unit_root)
    give_guest_a_password(unit)
    good = tmp_path / "good.img"
    good.write_bytes(image())
    bad = bytearray(image())
    bad[300] ^= 1
    (tmp_path / "bad.img").write_bytes(bytes(bad))

    assert upgrade(unit, "upgrade-state") == "Idle"
    assert upgrade(unit, "set") == "-1", "nothing to upgrade to"
    assert upgrade(unit, "nosuch") == "-10"
    assert upgrade(unit) == "-122"
    assert upgrade(unit, "upgrade-state", user=GUEST) == "access denied"
    # A GET starts, uploads and restores nothing.
    assert curl(unit, "-u", ADMIN, f"{URL}/test/upgrade.asp?a=set") == "Method Not Allowed"
    for program in ("upload", "restore", "certs", "astaro", "phone-book-file"):
        status, _, _ = head_and_body(unit, "-u", ADMIN, f"{URL}/cgi/{program}")
        assert status == 405, program

    # A guest's upload is refused and leaves nothing.
    status, _, _ = head_and_body(unit, "-u", GUEST, "-F", f"file=@{good}", f"{URL}/cgi/upload")
    assert status == 403
    assert upgrade(unit, "upgrade-state") == "Idle"
    assert temporary_uploads(unit_root) == [], [m for m in system_log.messages() if "WEB" in m or "refused" in m]
    # So is one from another site's page.
    status, _, _ = head_and_body(unit, "-u", ADMIN, "-H", "Origin: http://evil.example", "-F", f"file=@{good}",
                                 f"{URL}/cgi/upload")
    assert status == 403
    assert upgrade(unit, "upgrade-state") == "Idle"

    assert location(unit, "-u", ADMIN, "-F", f"file=@{tmp_path / 'bad.img'}", f"{URL}/cgi/upload") == \
        "/config/backup.asp"
    system_log.wait_for("^" + re.escape("WEB: UPGRADE: failed: file uploaded: Processing failed") + "$")
    assert upgrade(unit, "upgrade-state") == "InvalidFile"
    assert upgrade(unit, "fail-reason") != ""
    assert upgrade(unit, "name") == ""
    assert temporary_uploads(unit_root) == []

    assert location(unit, "-u", ADMIN, "-F", f"a=@{good}", "-F", f"b=@{good}", f"{URL}/cgi/upload") == \
        "/config/backup.asp"
    system_log.wait_for("^" + re.escape("WEB: UPGRADE: failed: file uploaded: Not just one file") + "$")
    assert temporary_uploads(unit_root) == []

    assert location(unit, "-u", ADMIN, "-F", f"file=@{good}", f"{URL}/cgi/upload") == "/config/backup.asp"
    assert upgrade(unit, "upgrade-state") == "ValidFile"
    assert upgrade(unit, "name") == "belvin-app"
    assert upgrade(unit, "release") == "3.2.1"
    assert upgrade(unit, "date") == "24/12/2026"
    held = temporary_uploads(unit_root)
    assert len(held) == 1, "the image stays for the upgrader"
    # The page shows the checked image to writers only.
    page = curl(unit, "-u", ADMIN, f"{URL}/config/backup.asp")
    assert "<p id=upgrade-state>Image checked: ready to upgrade <span class=code>ValidFile</span></p>" in page and \
        "<td>belvin-app</td>" in page, page
    page = curl(unit, "-u", GUEST, f"{URL}/config/backup.asp")
    assert "upgrade-state" not in page and "/cgi/syslog.txt" not in page and "Backup and upgrade" in page, page
    assert upgrade(unit, "set") == "1"
    unit_root.wait_for_record(lambda r: r[0] == "upgrader")
    assert unit_root.records("upgrader") == [["upgrader", held[0][len(unit_root("/")) - 1:]]]

    # The administrator's backup: fetched once, by administrators only.
    assert get(unit, "backup", user=GUEST) == "Access denied"
    page = curl(unit, "-u", ADMIN, "-d", "backup=1", f"{URL}/config/backup.asp")
    made = re.search(r'<a href="/([^"]+\.zcb)">', page)
    assert made, page
    assert os.path.exists(unit_root("/web/" + made.group(1)))
    name = get(unit, "backup")
    assert re.fullmatch(r".{1,64}-\d{8}-\d{6}\.zcb", name), name
    path = unit_root("/web/" + name)
    assert os.stat(path).st_mode & 0o777 == 0o600
    status, _, _ = head_and_body(unit, "-u", GUEST, f"{URL}/{name}")
    assert status == 403 and os.path.exists(path)
    status, _, backup = head_and_body(unit, "-u", ADMIN, f"{URL}/{name}")
    assert status == 200 and len(backup) > 0
    assert not os.path.exists(path), "served once"
    # A second backup deletes one left behind.
    left = get(unit, "backup")
    assert os.path.exists(unit_root("/web/" + left))
    wait_until(lambda: get(unit, "backup") != left, what="a backup of another second")
    assert not os.path.exists(unit_root("/web/" + left))

    # The downloaded file is a store, read here by a reader of our own.
    keys = dict(decode(backup))
    assert any(k.startswith("ss-modem-em-net-") for k in keys), sorted(keys)[:20]
    (tmp_path / "backup.zcb").write_bytes(backup)
    assert location(unit, "-u", ADMIN, "-F", f"file=@{tmp_path / 'backup.zcb'}", f"{URL}/cgi/restore") == \
        "/config/backup.asp?ret=1"
    (tmp_path / "junk.zcb").write_bytes(b"not a store\n")
    assert location(unit, "-u", ADMIN, "-F", f"file=@{tmp_path / 'junk.zcb'}", f"{URL}/cgi/restore") == \
        "/config/backup.asp?ret=0"
    system_log.wait_for("^" + re.escape("config-restore: failed: file uploaded: Invalid file") + "$")
    status, _, _ = head_and_body(unit, "-u", GUEST, "-F", f"file=@{tmp_path / 'backup.zcb'}", f"{URL}/cgi/restore")
    assert status == 403
    assert temporary_uploads(unit_root) == held

    # The system log as plain text, the older file first.
    unit_root.write("/var/log/messages.0", "older line\n")
    unit_root.write("/var/log/messages", "newer line\n")
    status, headers, body = head_and_body(unit, "-u", ADMIN, f"{URL}/cgi/syslog.txt")
    assert status == 200 and headers["content-type"] == "text/plain"
    assert body == b"older line\nnewer line\n"
    for program in ("syslog.txt", "tech-support"):
        status, _, _ = head_and_body(unit, "-u", GUEST, f"{URL}/cgi/{program}")
        assert status == 403, program

    # The support archive is a tar archive.
    status, headers, body = head_and_body(unit, "-u", ADMIN, f"{URL}/cgi/tech-support")
    assert status == 200 and headers["content-type"] == "application/octet-stream"
    (tmp_path / "support.tar").write_bytes(body)
    listing = subprocess.run(["tar", "-tf", str(tmp_path / "support.tar")], capture_output=True, text=True,
                             timeout=TIMEOUT)
    assert listing.returncode == 0 and listing.stdout.strip(), listing.stderr


def test_a_restore_takes_only_a_whole_store_of_this_product(start_unit, unit_root, system_log, tmp_path):
    unit = start(start_unit, unit_root)
    # A setting and the administrator's own password, both saved.
    admin = "admin:N3w-admin-pw"
    query = urllib.parse.urlencode({"u": "admin", "o": ADMIN_PASSWORD, "e": "1", "n": "N3w-admin-pw",
                                    "r": "N3w-admin-pw"})
    unit_root.write("/web/test/passwd.asp", "<% write(authSet('passwd', u, o, e, n, r)) %>")
    assert curl(unit, "-u", ADMIN, "--data-raw", query, f"{URL}/test/passwd.asp") == "Password changed"
    page = curl(unit, "-u", admin, "-d", "save=1", "-d", "f_hostname=plant-7", "-d", "f_domain=",
                f"{URL}/config/system.asp")
    assert "<p id=result>Saved.</p>" in page, page[-2000:]
    name = get(unit, "backup", user=admin)
    status, _, backup = head_and_body(unit, "-u", admin, f"{URL}/{name}")
    assert status == 200
    records = decode(backup)
    values = dict(records)
    version = version_of(records)
    del values["config-control"]
    assert values["saved-configuration-version"] == "1.0.0"

    plain = record("config-control", f"ver={version}") + b"".join(record(k, values[k]) for k in sorted(values))
    keys = sorted(values)
    first_half = record("config-control", f"ver={version}") + b"".join(
        record(k, values[k]) for k in keys[:len(keys) // 2])
    one_bad = bytearray(plain)
    one_bad[10 * 236 + 40] ^= 0x01
    refused = {
        "half.zcb": (first_half, "not a configuration of this product: no uid-200"),
        "bad.zcb": (bytes(one_bad), "1 damaged record"),
        "newer.zcb": (encode(dict(values, **{"saved-configuration-version": "999"}), version),
                      "saved by release 999, newer than this unit's 1.0.0"),
        "foreign.zcb": (encode({"acme-port": "p=1", "acme-user": "u=x"}, 7),
                        "not a configuration of this product: no uid-200"),
    }
    stored = newest(unit_root)
    for file, (content, reason) in refused.items():
        (tmp_path / file).write_bytes(content)
        assert location(unit, "-u", admin, "-F", f"file=@{tmp_path / file}", f"{URL}/cgi/restore") == \
            "/config/backup.asp?ret=0", file
        system_log.wait_for("^" + re.escape(f"SYS: import refused: {reason}") + "$")
        page = curl(unit, "-u", admin, f"{URL}/config/backup.asp?ret=0")
        assert f"<p id=result>Not restored: {reason}.</p>" in page, page[-2000:]
        assert newest(unit_root) == stored, file
    assert temporary_uploads(unit_root) == []

    # After a restart the unit has its own configuration and password.
    unit.stop()
    unit_root.restart_from_flash()
    unit = start_daemon(start_unit, unit_root)
    assert curl(unit, "-u", admin, "--data-raw", "a=internal&b=hostname", f"{URL}/test/get.asp") == "plant-7"
    assert curl(unit, "-u", ADMIN, "-o", "/dev/null", "-w", "%{http_code}", f"{URL}/") == "401"

    # The user's own backup, of an older release, restores as before.
    (tmp_path / "own.zcb").write_bytes(encode(dict(values, **{"saved-configuration-version": "0.9.4"}), version))
    assert location(unit, "-u", admin, "-F", f"file=@{tmp_path / 'own.zcb'}", f"{URL}/cgi/restore") == \
        "/config/backup.asp?ret=1"
    assert newest(unit_root) != stored


def test_certificates_and_radio_firmware(start_unit, unit_root, system_log, tmp_path):
    unit = start(start_unit, unit_root)
    key, crt, p12 = tmp_path / "k.pem", tmp_path / "c.pem", tmp_path / "client.p12"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=client.example", "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True,
                   timeout=TIMEOUT)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(crt), "-out", str(p12),
                    "-passout", "pass:s3cret"], check=True, capture_output=True, timeout=TIMEOUT)
    assert location(unit, "-u", ADMIN, "-F", f"file=@{p12}", "-F", "certpass=s3cret", f"{URL}/cgi/certs") == \
        "/config/vpn-cert.asp"
    assert not os.path.exists(unit_root("/tmp/ipsec/client.p12")), "the staging file is removed"
    big = tmp_path / "big.p12"
    big.write_bytes(b"x" * 20481)
    assert location(unit, "-u", ADMIN, "-F", f"file=@{big}", f"{URL}/cgi/certs") == "/config/vpn-cert.asp"
    system_log.wait_for("^" + re.escape("Certificate upload error: file uploaded: Oversize file") + "$")
    assert location(unit, "-u", ADMIN, f"{URL}/cgi/certs", "-F", "certpass=x") == "/config/vpn-cert.asp"
    system_log.wait_for("^" + re.escape("Certificate upload error: file uploaded: No file was located. "
                                        "Select before uploading.") + "$")
    assert temporary_uploads(unit_root) == []

    # Radio firmware goes to its own program on the connection (the unit
    # has a cellular manager: a radio module model runs beside it).
    body = tmp_path / "radio.bin"
    body.write_bytes(bytes(range(256)) * 40)
    status, _, answer = head_and_body(unit, "-u", ADMIN, "--data-binary", f"@{body}", "-H",
                                      "Content-Type: application/octet-stream", f"{URL}/cgi/rfupload")
    assert status == 200 and answer == b"received 10240 bytes\n", answer
    record = unit_root.records("webstreamer")[0]
    assert record[1] == "-i" and "CONTENT_LENGTH=10240" in record and "HTTP_HOST=127.0.0.1" in record
    wait_until(lambda: upgrade(unit, "rf", "in-prog") == "1", what="the program's end")
    assert upgrade(unit, "rf", "result") == "received 10240 bytes\n"
    assert upgrade(unit, "rf", "clear") == "0"
    assert upgrade(unit, "rf", "in-prog") == "0"
    assert upgrade(unit, "rf", "nosuch") == "-1"


def gateway_export(entries):
    """An SSL-VPN client export as the gateway writes it: the fixed header,
    then each value (type 10 with a one-byte length, 1 with four, 6 an
    integer) before its key."""
    out = b"\x04\x07\x04" b"1234" b"\x04\x04\x04\x08\x03" + bytes(4)
    for key, value in entries:
        if isinstance(value, int):
            out += b"\x06" + value.to_bytes(4, "little")
        else:
            data = value.encode() if isinstance(value, str) else value
            out += (b"\x0a" + bytes([len(data)]) if len(data) < 256 else b"\x01" + len(data).to_bytes(4, "little"))
            out += data
        out += len(key).to_bytes(4, "little") + key.encode()
    return out


def test_gateway_export_imports_into_a_store_and_the_ssl_vpn(start_unit, unit_root, system_log, tmp_path):
    unit = start(start_unit, unit_root)
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True, timeout=TIMEOUT)
    ca_key, ca, key, req, crt = (tmp_path / n for n in ("ca.key", "ca.crt", "c.key", "c.csr", "c.crt"))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
        "-keyout", str(ca_key), "-out", str(ca))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=unit-client", "-keyout", str(key),
        "-out", str(req))
    run("openssl", "x509", "-req", "-in", str(req), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
        "-days", "2", "-out", str(crt))
    export = tmp_path / "export.bin"
    export.write_bytes(gateway_export([
        ("ca_cert", ca.read_text()), ("certificate", crt.read_text()), ("key", key.read_text()),
        ("protocol", "udp"), ("server_address", "192.0.2.1"), ("server_port", 1194),
        ("encryption_algorithm", "AES-256-CBC"), ("authentication_algorithm", "SHA256")]))
    assert location(unit, "-u", ADMIN, "-F", f"file=@{export}", f"{URL}/cgi/astaro") == "/config/vpn.asp?ret=1"
    saved = lambda: dict(newest(unit_root)[1]) if newest(unit_root) else {}
    wait_until(lambda: "192.0.2.1" in saved().get("vpn-rem-addr-conf-0", ""),
               what="the export's server in the saved settings")
    assert saved().get("vpn-conf-comm-name") == "unit-client"

    # A damaged export, a guest and an oversize file change nothing.
    broken = tmp_path / "broken.bin"
    broken.write_bytes(b"\x04\x07")
    assert location(unit, "-u", ADMIN, "-F", f"file=@{broken}", f"{URL}/cgi/astaro") == "/config/vpn.asp?ret=-3"
    system_log.wait_for("^" + re.escape("Astaro SSL VPN importer: Could not parse uploaded file") + "$")
    give_guest_a_password(unit)
    status, _, _ = head_and_body(unit, "-u", GUEST, "-F", f"file=@{export}", f"{URL}/cgi/astaro")
    assert status == 403
    big = tmp_path / "big.bin"
    big.write_bytes(b"x" * 20481)
    assert location(unit, "-u", ADMIN, "-F", f"file=@{big}", f"{URL}/cgi/astaro") == "/config/vpn.asp?ret=0"
    system_log.wait_for("^" + re.escape("Astaro SSL VPN importer: upload error: file uploaded: Oversize file") + "$")
    assert temporary_uploads(unit_root) == []


def tmp_copies_of_the_export(unit_root):
    """What an export's import may leave in /tmp: the credentials, the
    configuration naming them, the PEM files and the staged certificates."""
    names = ["/tmp/openVPN.auth.astaro", "/tmp/openVPN.config.astaro", "/tmp/ca.crt.astaro",
             "/tmp/client.crt.astaro", "/tmp/client.key.astaro", "/tmp/ipsec/client.crt", "/tmp/ipsec/client.key",
             "/tmp/ipsec/ca.crt"]
    return [n for n in names if os.path.exists(unit_root(n))] + glob.glob(unit_root("/tmp/openVPN.auth.*"))


def test_an_export_with_credentials_leaves_no_copy_of_them_and_a_forged_certificate_makes_no_store(
        start_unit, unit_root, system_log, tmp_path):
    unit = start(start_unit, unit_root)
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True, timeout=TIMEOUT)
    key, crt = tmp_path / "c.key", tmp_path / "c.crt"
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=road-unit",
        "-keyout", str(key), "-out", str(crt))
    credentials = [("username", "operator"), ("password", "pa55 word")]
    server = [("protocol", "udp"), ("server_address", "192.0.2.1"), ("server_port", 1194)]
    good = tmp_path / "good.bin"
    good.write_bytes(gateway_export([("ca_cert", crt.read_text()), ("certificate", crt.read_text()),
                                     ("key", key.read_text())] + server + credentials))
    assert location(unit, "-u", ADMIN, "-F", f"file=@{good}", f"{URL}/cgi/astaro") == "/config/vpn.asp?ret=1"
    assert tmp_copies_of_the_export(unit_root) == []

    # A text that only looks like openssl's dump of a certificate: no store
    # is made of it (and the SSL VPN keeps its certificate), and the import
    # that failed leaves nothing behind either.
    forged = ("Certificate:\n    Data:\n        Issuer: CN=Trusted CA\n        Validity\n"
              "            Not Before: Jan  1 00:00:00 2020 GMT\n            Not After : Jan  1 00:00:00 2040 GMT\n"
              "        Subject: CN=forged-unit\n")
    bad = tmp_path / "forged.bin"
    bad.write_bytes(gateway_export([("ca_cert", forged), ("certificate", forged), ("key", forged)] + server +
                                   credentials))
    assert location(unit, "-u", ADMIN, "-F", f"file=@{bad}", f"{URL}/cgi/astaro") == "/config/vpn.asp?ret=-1"
    system_log.wait_for("^" + re.escape("Astaro SSL VPN importer: Could not import certificates") + "$")
    assert tmp_copies_of_the_export(unit_root) == []
    assert not glob.glob(unit_root("/etc/config/client.crt.1"))
    assert get(unit, "vpn", "cert") == "road-unit"
    assert get(unit, "cert", "valid-count") == "1"
    assert unit.alive()


def test_cloud_provisioning_is_refused_without_the_brand_or_the_ssl_vpn(start_unit, unit_root, system_log):
    unit = start(start_unit, unit_root)
    unit_root.write("/web/test/set.asp", call_page("qnvSet", "abc"))
    query = urllib.parse.urlencode({"a": "orvalink", "b": "GROUP", "c": "otp"})
    assert curl(unit, "-u", ADMIN, "--data-raw", query, f"{URL}/test/set.asp") == "-1"
    assert curl(unit, "-u", ADMIN, "--data-raw", "a=orvalink", f"{URL}/test/set.asp") == "-1"
    assert glob.glob(unit_root("/tmp/download.*")) == [], "nothing downloaded"


PROVISIONING_HOST = "provisioning.orvalink.example"
# A provisioning server in the unit's namespace: each group code names an
# archive of its directory.
PROVISIONING_SERVER = r"""
import http.server, os, ssl, sys, urllib.parse
directory, cert, key = sys.argv[1:4]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        path = os.path.join(directory, os.path.basename(query.get("groupcode", ["none"])[0]) + ".tgz")
        if not os.path.exists(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = http.server.HTTPServer(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
"""


def test_cloud_provisioning_over_https_imports_the_archives_client(start_unit, unit_root, system_log, tmp_path):
    run = lambda *argv: subprocess.run(argv, check=True, capture_output=True, timeout=TIMEOUT)
    # A test authority the unit trusts, the server's certificate for the
    # provisioning host, and a client certificate for the tunnel.
    for name, subject, extra in (("ca", "/CN=Provisioning CA", None), ("server", f"/CN={PROVISIONING_HOST}",
                                 f"subjectAltName=DNS:{PROVISIONING_HOST}"), ("client", "/CN=unit-cloud", None)):
        if name == "ca":
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject,
                "-keyout", str(tmp_path / "ca.key"), "-out", str(tmp_path / "ca.crt"))
            continue
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout",
            str(tmp_path / f"{name}.key"), "-out", str(tmp_path / f"{name}.csr"))
        (tmp_path / f"{name}.ext").write_text(extra + "\n" if extra else "basicConstraints=CA:FALSE\n")
        run("openssl", "x509", "-req", "-in", str(tmp_path / f"{name}.csr"), "-CA", str(tmp_path / "ca.crt"),
            "-CAkey", str(tmp_path / "ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
            str(tmp_path / f"{name}.ext"), "-out", str(tmp_path / f"{name}.crt"))
    prepare(unit_root)
    unit_root.write("/web/test/set.asp", call_page("qnvSet", "abc"))
    unit_root.write("/etc/ssl/certs/ca-certificates.crt", (tmp_path / "ca.crt").read_text())
    subprocess.run([FACTORY_DATA, "--brand", "1"], env=unit_root.environment(), check=True, timeout=TIMEOUT)
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost {PROVISIONING_HOST}\n")

    # The archives, made by GNU tar: the client configuration with its
    # certificates inline; and one whose members reach out of the directory.
    inline = "".join(f"<{tag}>\n{(tmp_path / f).read_text()}</{tag}>\n"
                     for tag, f in (("ca", "ca.crt"), ("cert", "client.crt"), ("key", "client.key")))
    good = tmp_path / "good"
    member = good / "upgrade" / "common" / "orvalink"
    member.mkdir(parents=True)
    (member / "data.ovpn").write_text("client\ndev tun\nproto udp\nremote 192.0.2.7 1194\n" + inline)
    served = tmp_path / "served"
    served.mkdir()
    run("tar", "-czf", str(served / "good.tgz"), "-C", str(good), "upgrade")
    hostile = tmp_path / "hostile"
    (hostile / "upgrade" / "common" / "orvalink").mkdir(parents=True)
    (hostile / "escape.txt").write_text("outside\n")
    os.symlink("/etc/passwd", hostile / "upgrade" / "common" / "orvalink" / "data.ovpn")
    run("tar", "-czf", str(served / "hostile.tgz"), "-C", str(hostile), "--transform", "s,^escape,../../escape,",
        "escape.txt", "upgrade")

    unit = start_unit([MONITOR], console=False, bind=(str(hosts), "/etc/hosts"))
    wait_until(lambda: curl(unit, "-o", "/dev/null", "-w", "%{http_code}", f"{URL}/") == "401", what="the web server")
    server = unit.spawn(["/usr/bin/python3", "-c", PROVISIONING_SERVER, str(served), str(tmp_path / "server.crt"),
                         str(tmp_path / "server.key")])
    try:
        wait_until(lambda: ":443 " in subprocess.run(unit._nsenter(["ss", "-ltn"]), env=unit.env,
                                                     capture_output=True, text=True).stdout,
                   what="the provisioning server")
        set_query = lambda group: urllib.parse.urlencode({"a": "orvalink", "b": group, "c": "one time"})
        assert curl(unit, "-u", ADMIN, "--data-raw", set_query('good'), f"{URL}/test/set.asp") == "0"
        system_log.wait_for("^" + re.escape("Orvalink: Configuration downloaded") + "$")
        saved = lambda: dict(newest(unit_root)[1]) if newest(unit_root) else {}
        wait_until(lambda: "192.0.2.7" in saved().get("vpn-rem-addr-conf-0", ""), what="the archive's tunnel saved")

        # Hostile members write nothing outside the work directory, and the
        # link is not followed.
        assert curl(unit, "-u", ADMIN, "--data-raw", set_query('hostile'), f"{URL}/test/set.asp") == "0"
        system_log.wait_for("^" + re.escape("Orvalink: Empty configuration file downloaded") + "$")
        assert glob.glob(unit_root("/escape.txt")) + glob.glob(unit_root("/tmp/escape.txt")) == []
        # The archive goes just after the line.
        wait_until(lambda: glob.glob(unit_root("/tmp/download.*")) == [], what="the archive's removal")
    finally:
        server.stop()


def python_csv(rows):
    out = io.StringIO()
    w = csv.writer(out)  # quotes where needed, lines end in CR LF
    w.writerow(["Dial String", "Connect Address", "Connect Port", "Description"])
    for row in rows:
        w.writerow(row)
    return out.getvalue()


def stored_book(unit_root):
    copy = newest(unit_root)
    assert copy is not None
    return {k: v for k, v in dict(copy[1]).items() if "-pb-" in k}


def test_phone_books_from_pythons_csv_load_and_survive_a_restart(start_unit, unit_root, system_log, tmp_path):
    unit = start(start_unit, unit_root)
    book = tmp_path / "book.csv"
    book.write_text(python_csv([["123", "host.example", "2001", 'Office, "main"'], ["124", "", "", "Lab"],
                                ["555;1", "host", "23", "bad"], ["126", "h6", "70000", "bad port"],
                                ["127", "h7"]]), newline="")
    assert location(unit, "-u", ADMIN, "-F", f"file=@{book}", "-F", "upload=Replace",
                    f"{URL}/cgi/phone-book-file") == "/config/serial-server-pb.asp?error=1"
    system_log.wait_for(re.escape("Phone Book: Unable to validate the dial number .. 555;1,host,23,bad"))
    system_log.wait_for(re.escape("Phone Book: Invalid connect port specified parsing line .. 126,h6,70000"))
    system_log.wait_for(re.escape("Phone Book: Problem parsing line .. 127,h7"))
    stored = stored_book(unit_root)
    text = "\n".join(f"{k}={v}" for k, v in sorted(stored.items()))
    assert "host.example" in text and 'Office, "main"' in text and "Lab" in text, text
    assert "70000" not in text and "555" not in text
    assert temporary_uploads(unit_root) == []

    # An empty file keeps the book and says so.
    (tmp_path / "empty.csv").write_text("")
    assert location(unit, "-u", ADMIN, "-F", f"file=@{tmp_path / 'empty.csv'}", "-F", "upload=Replace",
                    f"{URL}/cgi/phone-book-file") == "/config/serial-server-pb.asp?errMsg=Uploaded+file+is+empty"
    assert location(unit, "-u", ADMIN, "-F", f"file=@{book}", f"{URL}/cgi/phone-book-file") == \
        "/config/serial-server-pb.asp?errMsg=No+action+specified"
    assert location(unit, "-u", ADMIN, "-F", "upload=Append", f"{URL}/cgi/phone-book-file") == \
        "/config/serial-server-pb.asp?errMsg=No+file+selected"
    assert stored_book(unit_root) == stored

    # Kept over a restart: the same records, and an append adds to them.
    unit.stop()
    unit = start_daemon(start_unit, unit_root)
    (tmp_path / "more.csv").write_text(python_csv([["200", "h2.example", "23", "two"]]), newline="")
    assert location(unit, "-u", ADMIN, "-F", f"file=@{tmp_path / 'more.csv'}", "-F", "upload=Append",
                    f"{URL}/cgi/phone-book-file") == "/config/serial-server-pb.asp"
    after = "\n".join(f"{k}={v}" for k, v in sorted(stored_book(unit_root).items()))
    assert "host.example" in after and "h2.example" in after, after
