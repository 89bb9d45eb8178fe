# HTTPS of the web server object (web-test-server -s) in the test's own
# namespaces: a certificate and key made by Debian's openssl, the same
# certificate as the CA file. openssl s_client and curl get pages over TLS
# 1.2 and 1.3; older protocols and NULL suites are refused; a missing CA
# file or a key of another certificate keeps port 443 closed while HTTP
# runs on; a client that stalls delays nobody.

import os
import socket
import subprocess
import time

from harness import TIMEOUT, build_path

SERVER = build_path("zlb", "web", "web-test-server")
ADMIN = "admin:Adm1n:default"  # the accounts of zlb/acl/acl-test-support.h


def make_certificate(directory, name="webserver"):
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", os.path.join(directory, name + ".key"),
                    "-out", os.path.join(directory, name + ".crt")],
                   check=True, capture_output=True, timeout=TIMEOUT)


def start(start_unit, unit_root, secure_dir):
    unit_root.write("/web/index.htm", "the start page\n")
    server = start_unit([SERVER, "-d", "-s", secure_dir, unit_root("/web")])
    server.console.expect("listening")
    server.start_up = server.console.before  # the trace lines of the start
    return server


def s_client(server, *options, request=b"GET /index.htm HTTP/1.0\r\n\r\n"):
    return subprocess.run(server._nsenter(["openssl", "s_client", "-connect", "127.0.0.1:443", "-ign_eof",
                                           *options]),
                          input=request, capture_output=True, timeout=TIMEOUT, env=server.env)


def test_pages_over_tls_and_what_is_refused(start_unit, unit_root):
    certs = unit_root("/etc/certs")
    make_certificate(certs)
    os.link(os.path.join(certs, "webserver.crt"), os.path.join(certs, "webserver.ca"))
    server = start(start_unit, unit_root, certs)

    import base64
    auth = b"Authorization: Basic " + base64.b64encode(ADMIN.encode()) + b"\r\n"
    for version in ["-tls1_2", "-tls1_3"]:
        r = s_client(server, version, request=b"GET /index.htm HTTP/1.0\r\n" + auth + b"\r\n")
        out = r.stdout.decode("latin-1")
        assert "HTTP/1.0 200 OK" in out and "the start page" in out, (version, out[-2000:])
        assert "Acceptable client certificate CA names" not in out, "no client certificate is asked for"

    r = server.run(["curl", "-s", "--cacert", os.path.join(certs, "webserver.crt"), "-u", ADMIN,
                    "https://127.0.0.1/index.htm"])
    assert r.returncode == 0 and r.stdout == "the start page\n", r.stderr
    r = server.run(["curl", "-s", "-i", "-k", "https://127.0.0.1/index.htm"])
    assert r.stdout.startswith("HTTP/1.1 401 Unauthorized")

    for options in [["-tls1"], ["-tls1_1"], ["-tls1_2", "-cipher", "NULL:@SECLEVEL=0"],
                    ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"]]:
        r = s_client(server, *options)
        assert b"HTTP/1.0" not in r.stdout, options
        assert r.returncode != 0, options

    # A client that connects and says nothing, and one that stops inside a
    # record, hold nobody up.
    stalled = [server.spawn(["python3", "-c",
                             "import socket,time\n"
                             "s=socket.create_connection(('127.0.0.1',443))\n"
                             f"s.sendall({data!r})\n"
                             "time.sleep(60)\n"])
               for data in [b"", b"\x16\x03\x01\x02\x00\x01"]]
    try:
        time.sleep(0.5)
        began = time.monotonic()
        r = server.run(["curl", "-s", "-k", "-u", ADMIN, "https://127.0.0.1/index.htm"])
        assert r.stdout == "the start page\n"
        assert time.monotonic() - began < 5
    finally:
        for s in stalled:
            s.stop()


def test_no_https_without_its_files_while_http_runs_on(start_unit, unit_root):
    certs = unit_root("/etc/certs")
    make_certificate(certs)
    server = start(start_unit, unit_root, certs)
    assert "SSL: Unable to set cert verification locations!" in server.start_up
    r = server.run(["curl", "-s", "-k", "https://127.0.0.1/"])
    assert r.returncode == 7, "nothing listens on 443"
    assert server.run(["curl", "-s", "-u", ADMIN, "http://127.0.0.1/index.htm"]).stdout == "the start page\n"
    server.stop()

    # The key of another certificate.
    other = unit_root("/etc/other")
    make_certificate(other)
    os.replace(os.path.join(other, "webserver.key"), os.path.join(certs, "webserver.key"))
    os.link(os.path.join(certs, "webserver.crt"), os.path.join(certs, "webserver.ca"))
    server = start(start_unit, unit_root, certs)
    assert f"SSL: Check of private key file <{certs}/webserver.key> FAILED!" in server.start_up
    assert server.run(["curl", "-s", "-k", "https://127.0.0.1/"]).returncode == 7


def test_the_daemon_serves_https_from_the_units_certificate_files(start_unit, unit_root):
    from harness import ADMIN_PASSWORD, wait_until
    make_certificate(unit_root("/etc"))
    os.link(unit_root("/etc/webserver.crt"), unit_root("/etc/webserver.ca"))
    unit_root.write("/web/status/index.asp", "<% write(authGet('user')) %> over <% write(SESSION_SECURE) %>")
    unit = start_unit([build_path("monitor", "monitor")])
    cacert = unit_root("/etc/webserver.crt")
    wait_until(lambda: unit.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cacert,
                                 "https://127.0.0.1/"]).stdout == "401", what="the daemon's HTTPS")
    r = unit.run(["curl", "-s", "--cacert", cacert, "-u", f"admin:{ADMIN_PASSWORD}",
                  "https://127.0.0.1/status/index.asp"])
    assert r.stdout == "admin over 1", r.stdout
    r = unit.run(["curl", "-s", "-u", f"admin:{ADMIN_PASSWORD}", "http://127.0.0.1/status/index.asp"])
    assert r.stdout == "admin over 0", r.stdout
