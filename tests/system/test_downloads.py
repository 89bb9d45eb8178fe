# Downloads through the daemon's download manager (driven by zt-system-jobs in
# the unit's namespaces) from peers started there: Debian's python3 -m
# http.server, a server that drops the connection mid-body, and openssl
# s_server with a certificate nobody trusts. Every failure has its
# "Download: " line and leaves no file.

import os
import subprocess

from harness import build_path, wait_until

JOBS = build_path("tests", "system", "zt-system-jobs")

# Answers the request line with the start of a 1000-byte body, then closes.
DROPPING_SERVER = r'''
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8001))
s.listen(4)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly the start")
    c.close()
'''


def listening(unit, port):
    wait_until(lambda: unit.run(["ss", "-Hltn", f"sport = :{port}"]).stdout.strip(), what=f"port {port}")


def downloads(unit_root):
    return sorted(n for n in os.listdir(unit_root("/tmp")) if n.startswith("download."))


def test_downloads_complete_or_fail_with_their_line_and_no_file(start_unit, unit_root):
    served = os.path.join(unit_root.workdir, "served")
    os.mkdir(served)
    content = os.urandom(200000)
    with open(os.path.join(served, "config.tar"), "wb") as f:
        f.write(content)
    cert, key = (os.path.join(unit_root.workdir, n) for n in ("cert.pem", "key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)

    unit = start_unit(["sleep", "600"], console=False)
    peers = [unit.spawn(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", served,
                         "8000"]),
             unit.spawn(["/usr/bin/python3", "-c", DROPPING_SERVER]),
             unit.spawn(["openssl", "s_server", "-accept", "127.0.0.1:8443", "-cert", cert, "-key", key,
                         "-www", "-quiet"])]
    try:
        for port in (8000, 8001, 8443):
            listening(unit, port)
        urls = ["http://127.0.0.1:8000/config.tar",
                "http://127.0.0.1:8000/missing.tar",
                "http://no-such-host.invalid/config.tar",
                "http://127.0.0.1:8001/config.tar",
                "https://127.0.0.1:8443/config.tar"]
        run = unit.run([JOBS, "download"] + urls, timeout=120)
        lines = run.stdout.splitlines()
        results = [l for l in lines if l == "failed" or l.startswith("ok ")]
        assert len(results) == 5, run.stdout + run.stderr

        assert results[0].startswith("ok /tmp/download.")
        path = results[0][3:]
        with open(unit_root(path), "rb") as f:
            assert f.read() == content
        assert results[1:] == ["failed"] * 4
        for url, error in [(urls[1], "HTTP response code said error"),
                           (urls[2], "Couldn't resolve host name"),
                           (urls[3], "Transferred a partial file"),
                           (urls[4], "SSL peer certificate or SSH remote key was not OK")]:
            assert f"Download: {url} failed with error - {error}" in lines, run.stdout
        # Only the completed download's file is there, and only its owner reads it.
        assert downloads(unit_root) == [os.path.basename(path)]
        assert os.stat(unit_root(path)).st_mode & 0o777 == 0o600
    finally:
        for p in peers:
            p.stop()
