# The web engine on its own (ws-test-server) serving a fixture web root in the
# test's own namespaces, driven by Debian's curl and socat: files, paths kept
# in the root, error pages, the variables a handler sees, Basic and Digest
# credentials, and connections that stall or never finish on a faster clock.

import hashlib
import os
import subprocess
import time

import pexpect
import pytest

from harness import TIMEOUT, build_path, wait_until

SERVER = build_path("zlb", "webserver", "ws", "ws-test-server")
URL = "http://127.0.0.1"
BIG_SIZE = 5 * 1024 * 1024


@pytest.fixture
def web_root(unit_root):
    unit_root.write("/web/index.htm", "<html>the start page</html>\n")
    unit_root.write("/web/d/index.htm", "the default page of d\n")
    unit_root.write("/web/a/b.htm", "a then b\n")
    unit_root.write("/web/x", "x at the top\n")
    with open(unit_root("/web/big.bin"), "wb") as f:
        f.write(os.urandom(BIG_SIZE))
    return unit_root


def start_server(start_unit, web_root, env=None):
    server = start_unit([SERVER, web_root("/web")], console=True, env=env)
    server.console.expect("listening on port 80")
    return server


@pytest.fixture
def server(start_unit, web_root):
    return start_server(start_unit, web_root)


def curl(server, *args, timeout=TIMEOUT):
    """curl inside the namespaces; its completed process (bytes)."""
    return subprocess.run(server._nsenter(["curl", "-s", *args]), env=server.env, timeout=timeout,
                          capture_output=True)


def headers_of(raw):
    head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    return lines[0], {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:] if ": " in l)}


def test_a_large_file_arrives_whole_with_its_header_lines(server, web_root):
    out = web_root("/tmp/big.copy")
    r = curl(server, "-D", "-", "-o", out, f"{URL}/big.bin")
    assert r.returncode == 0, r.stderr
    status, head = headers_of(r.stdout)
    assert status == "HTTP/1.0 200 OK"
    assert head["content-length"] == str(BIG_SIZE)
    assert head["server"] == "Kelvane"
    assert "last-modified" in head
    with open(out, "rb") as a, open(web_root("/web/big.bin"), "rb") as b:
        assert hashlib.sha256(a.read()).digest() == hashlib.sha256(b.read()).digest()

    r = curl(server, "-I", f"{URL}/big.bin")
    status, head = headers_of(r.stdout)
    assert status == "HTTP/1.0 200 OK" and head["content-length"] == str(BIG_SIZE)
    assert r.stdout.endswith(b"\r\n\r\n"), "HEAD: the header lines and nothing else"

    # The file's own time: not modified since.
    r = curl(server, "-i", "-z", web_root("/web/big.bin"), f"{URL}/big.bin")
    assert r.stdout == b"HTTP/1.0 304 Use local copy\r\nServer: Kelvane\r\n\r\n"


def test_paths_directories_and_error_pages(server):
    r = curl(server, "-i", f"{URL}/d")
    assert r.stdout.startswith(b"HTTP/1.0 302 Redirect\r\n")
    assert b"\r\nLocation: http://127.0.0.1/d/index.htm\r\n" in r.stdout
    assert curl(server, "-L", f"{URL}/d").stdout == b"the default page of d\n"
    assert curl(server, "-L", f"{URL}/").stdout == b"<html>the start page</html>\n"

    assert curl(server, "--path-as-is", f"{URL}//a///b.htm").stdout == b"a then b\n"
    assert curl(server, "--path-as-is", f"{URL}/../x").stdout == b"x at the top\n"
    assert curl(server, "--path-as-is", f"{URL}/a/../../../x").stdout == b"x at the top\n"

    cases = [
        (["--path-as-is", f"{URL}/.."], "HTTP/1.1 500 Web Error", "Invalid URL"),
        (["-X", "PUT", f"{URL}/index.htm"], "HTTP/1.1 400 Page not found", "Bad request type"),
        ([f"{URL}/missing.htm"], "HTTP/1.1 400 Page not found", "Cannot open URL"),
    ]
    for args, status, message in cases:
        r = curl(server, "-i", *args)
        assert r.stdout.split(b"\r\n", 1)[0].decode() == status, args
        assert f"<p>{message}</p>".encode() in r.stdout, r.stdout

    r = curl(server, "-i", f"{URL}/test/error?m=%3Cb%3Ebold%3C/b%3E")
    assert b"<p>&lt;b&gt;bold&lt;/b&gt;</p>" in r.stdout
    assert b"<b>" not in r.stdout


def variables(text):
    return dict(line.split("=", 1) for line in text.decode().splitlines() if "=" in line)


def test_a_handler_sees_the_query_and_the_body(server):
    assert variables(curl(server, f"{URL}/test/vars?a=1&a=2").stdout)["a"] == "1 2"
    remote = curl(server, "--interface", "127.0.0.2", "--data-binary", "b=2", f"{URL}/test/vars?a=1")
    assert variables(remote.stdout)["query"] == "a=1&b=2"
    assert variables(remote.stdout)["REMOTE_ADDR"] == "127.0.0.2"
    # From the unit itself a form arrives whole too.
    local = curl(server, "--interface", "127.0.0.1", "--data-binary", "b=2", f"{URL}/test/vars?a=1")
    assert variables(local.stdout)["query"] == "a=1&b=2"
    assert variables(local.stdout)["b"] == "2"
    rerun = variables(curl(server, f"{URL}/test/rerun?a=1").stdout)
    assert rerun["a"] == "1"


def test_keep_alive_asked_two_urls_answer_whole_each_on_its_own_connection(server):
    r = curl(server, "-H", "Connection: keep-alive", "-w", "[%{num_connects}]",
             f"{URL}/index.htm", f"{URL}/a/b.htm")
    assert r.returncode == 0
    assert r.stdout == b"<html>the start page</html>\n[1]a then b\n[1]"


def test_basic_and_digest_credentials(server):
    r = curl(server, "-u", "operator:s3cret:with colon", f"{URL}/test/basic")
    assert variables(r.stdout) == {"user": "operator", "password": "s3cret:with colon"}
    r = curl(server, "-i", f"{URL}/test/basic")
    assert b'\r\nWWW-Authenticate: Basic realm="Kelvane"\r\n' in r.stdout

    r = curl(server, "--digest", "-u", "alice:Wonderland-7", f"{URL}/test/digest?x=1")
    assert r.stdout == b"digest ok alice\n"
    r = curl(server, "-i", "--digest", "-u", "alice:wrong", f"{URL}/test/digest")
    assert r.stdout.startswith(b"HTTP/1.1 401 Unauthorized")
    assert b'WWW-Authenticate: Digest realm="Kelvane",qop="auth"' in r.stdout


# Clients that hold connections without finishing: 20 that send nothing, one
# that asks for the large file and never reads it, one that sends its request
# a byte a second.
STALLERS = r"""
import socket, sys, time
def connect():
    s = socket.create_connection(("127.0.0.1", 80))
    return s
idle = [connect() for _ in range(20)]
greedy = connect()
greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
greedy.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
drip = connect()
print("ready", flush=True)
for c in b"GET /index.htm HTTP/1.0\r\n\r\n":
    drip.send(bytes([c]))
    time.sleep(1)
time.sleep(60)
"""

CLOCK_SCALE = 10  # 60 s of the server's clock pass in 6 s


def test_stalled_clients_delay_nobody_and_are_closed_after_a_minute(start_unit, web_root):
    server = start_server(start_unit, web_root, env={"ZT_CLOCK_SCALE": str(CLOCK_SCALE)})
    stallers = server.spawn(["python3", "-c", STALLERS], stdout=subprocess.PIPE)
    assert stallers.popen.stdout.readline() == b"ready\n"

    # Nothing, half a line, 3 of 10 body bytes: each stays silent, and the
    # server closes it once its clock has seen a minute without a byte.
    silent = [b"", b"GET /ind", b"POST /f HTTP/1.0\r\nContent-Length: 10\r\n\r\nb=2"]
    socats = []
    for data in silent:
        # socat's input stays open: the connection is held, not ended. (A
        # POST from 127.0.0.1 would go to the handlers before its body.)
        s = subprocess.Popen(server._nsenter(["socat", "-", "TCP:127.0.0.1:80,bind=127.0.0.2"]), env=server.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        s.stdin.write(data)
        s.stdin.flush()
        socats.append(s)
    started = time.monotonic()

    for url in ["/index.htm", "/a/b.htm", "/test/vars?a=1", "/d/index.htm"] * 3:
        before = time.monotonic()
        r = curl(server, "--max-time", "5", f"{URL}{url}")
        assert r.returncode == 0, (url, r.stderr)
        assert time.monotonic() - before < 5
    # Half of the server's minute has surely passed by now in real time
    # (the scaled clock runs no slower than that): still open.
    while time.monotonic() - started < 60 / CLOCK_SCALE / 2:
        time.sleep(0.1)
    assert all(s.poll() is None for s in socats), "closed before a minute without a byte"

    for s in socats:
        s.wait(timeout=TIMEOUT)
        assert s.stdout.read() == b"", s.stderr.read()
        s.stdin.close()
    stallers.stop()
