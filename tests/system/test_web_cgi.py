# CGI programs and form uploads of the web server object (web-test-server) in
# the test's own namespaces: Debian's curl calls "/cgi/<name>" and sends
# multipart bodies from 127.0.0.2 (a peer that is not the unit itself), socat
# cuts a body short. The programs answer what they were given; the test
# checks the argument vectors, the environment, the decoded fields and the
# temporary files byte for byte, and that nothing is left behind.

import glob
import hashlib
import os
import random
import socket

import pytest

from harness import TIMEOUT, build_path, wait_until

SERVER = build_path("zlb", "web", "web-test-server")
URL = "http://127.0.0.1"
ADMIN = "admin:Adm1n:default"  # the accounts of zlb/acl/acl-test-support.h
GUEST = "guest:Gu3st-pass"
PEER = ["--interface", "127.0.0.2"]


def curl(unit, *args, binary=False):
    if binary:
        import subprocess
        return subprocess.run(unit._nsenter(["curl", "-s", *args]), env=unit.env, timeout=TIMEOUT,
                              capture_output=True)
    return unit.run(["curl", "-s", *args])


def leftovers(unit_root):
    return sorted(glob.glob(unit_root("/tmp/cgi*")) + glob.glob(unit_root("/tmp/ud*")))


def start(start_unit, unit_root, *options):
    unit_root.write("/web/index.htm", "the start page\n")
    unit_root.write("/web/status/cgi.asp", "<% write(f) %>")
    server = start_unit([SERVER, *options, unit_root("/web")])
    server.console.expect("listening")
    return server


def lines_of(text, kind):
    return [l.split(" ", 1)[1] for l in text.splitlines() if l.startswith(kind + " ")]


def test_cgi_programs_get_their_arguments_environment_and_input(start_unit, unit_root):
    server = start(start_unit, unit_root)
    program = unit_root("/web") + "//cgi/echo"

    out = curl(server, "-u", ADMIN, f"{URL}/cgi/echo/more?a+b%20c").stdout
    assert lines_of(out, "argv") == [program, "a", "b", "c"]
    env = lines_of(out, "env")
    for expected in [f"PATH_TRANSLATED={program}", "SCRIPT_NAME=/cgi/echo", "REMOTE_USER=admin",
                     "AUTH_TYPE=Basic", "REMOTE_ADDR=127.0.0.1", "REQUEST_METHOD=GET"]:
        assert expected in env, (expected, env)
    names = [e.split("=", 1)[0] for e in env]
    assert "REMOTE_HOST" not in names and "HTTP_AUTHORIZATION" not in names

    out = curl(server, "-u", ADMIN, f"{URL}/cgi/echo?x=1&y=2").stdout
    assert lines_of(out, "argv") == [program]
    assert "x=1" in lines_of(out, "env") and "y=2" in lines_of(out, "env")

    # A body from a peer goes to the input file, which goes with the call.
    body = os.urandom(200000)
    with open(unit_root("/body.bin"), "wb") as f:
        f.write(body)
    out = curl(server, *PEER, "-u", ADMIN, "--data-binary", "@" + unit_root("/body.bin"),
               f"{URL}/cgi/echo").stdout
    (inp,) = lines_of(out, "input")
    path, size = inp.rsplit(" ", 1)
    assert int(size) == len(body) and os.path.realpath(path).startswith(unit_root("/tmp/cgi"))
    wait_until(lambda: not os.path.exists(path), what="the input file to go")

    for url, user, code, text in [
            ("/cgi", ADMIN, "200", "Missing CGI name"),
            ("/cgi/nothing-here", ADMIN, "200", "failed to spawn CGI task"),
            ("/cgi/echo", GUEST, "403", "Access Denied\nInsufficient Permissions")]:
        r = curl(server, "-u", user, "-w", "\n%{http_code}", f"{URL}{url}").stdout
        assert r.endswith("\n" + code) and text in r, (url, r)

    # Only paths under the prefix are CGI requests: a page keeps its fields.
    assert curl(server, *PEER, "-u", ADMIN, "-d", "f=kept", f"{URL}/status/cgi.asp").stdout == "kept"
    assert leftovers(unit_root) == []


def tricky_bytes(size, boundary):
    """Random bytes with line ends, "--" runs and the boundary text inside."""
    rnd = random.Random(size)
    pieces = []
    while sum(map(len, pieces)) < size:
        pieces.append(rnd.randbytes(rnd.randrange(1, 4000)))
        # Everything but CR LF "--" and the whole boundary.
        pieces.append(rnd.choice([b"\r\n--", b"\r\n-", b"\r\n--" + boundary[:-1] + b"\0", b"--" + boundary,
                                  boundary, b"\r\n\r\n", b"\r\r\n--\r\n"]))
    return b"".join(pieces)[:size]


def multipart(boundary, parts):
    out = b""
    for p in parts:
        out += b"--" + boundary + b"\r\n"
        if p[0] == "field":
            out += b'Content-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (p[1].encode(), p[2])
        else:
            out += (b'Content-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: %s\r\n\r\n'
                    % (p[1].encode(), p[2].encode(), p[3].encode()) + p[4] + b"\r\n")
    return out + b"--" + boundary + b"--\r\n"


def check_upload(out, unit_root, fields, files):
    assert [l.split(" ", 2)[0] for l in lines_of(out, "field")] == [f[0] for f in fields], out
    for line, (name, value) in zip(lines_of(out, "field"), fields):
        assert line == f"{name} {len(value)} {value.hex()}"
    seen = [l.split(" ") for l in lines_of(out, "file")]
    assert [s[0] for s in seen] == [f[0] for f in files], out
    for s, (name, filename, data) in zip(seen, files):
        assert s[1] == filename and int(s[3]) == len(data)
        assert os.path.realpath(s[2]).startswith(unit_root("/tmp/ud"))
        with open(s[2], "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest(), name
        assert os.stat(s[2]).st_mode & 0o777 == 0o600
        os.unlink(s[2])


@pytest.mark.parametrize("streams", [True, False])
def test_uploads_decode_every_byte_streamed_or_from_the_input_file(start_unit, unit_root, streams):
    server = start(start_unit, unit_root, *([] if streams else ["-n"]))
    first, second = os.urandom(3 << 20), tricky_bytes(3 << 20, b"------------------------")
    for name, data in [("first.bin", first), ("second.bin", second)]:
        with open(unit_root("/" + name), "wb") as f:
            f.write(data)

    # curl's own body and boundary.
    for path in ["/cgi/upload", "/cgi/plain-upload"]:
        out = curl(server, *PEER, "-u", ADMIN, "-F", "a=one", "-F", f"img=@{unit_root('/first.bin')}",
                   "-F", "b=two", "-F", f"doc=@{unit_root('/second.bin')}", "-F", "c=", f"{URL}{path}").stdout
        mode = "stream" if streams and path == "/cgi/upload" else "file"
        assert out.startswith(mode + "\n"), out
        check_upload(out, unit_root, [("a", b"one"), ("b", b"two"), ("c", b"")],
                     [("img", "first.bin", first), ("doc", "second.bin", second)])

    # A boundary in quotes with a parameter behind it; data holding the
    # boundary text; a file input with no file chosen.
    boundary = b"zt-boundary-7"
    data = tricky_bytes(1 << 20, boundary)
    body = multipart(boundary, [("field", "x", b"1\r\n--zt-boundary-"), ("file", "f", "d.bin", "application/x", data),
                                ("file", "none", "", "application/octet-stream", b""), ("field", "y", b"2")])
    with open(unit_root("/body"), "wb") as f:
        f.write(body)
    out = curl(server, *PEER, "-u", ADMIN, "-H", 'Content-Type: multipart/form-data; boundary="zt-boundary-7"; charset=x',
               "--data-binary", "@" + unit_root("/body"), f"{URL}/cgi/upload").stdout
    x = b"1\r\n--zt-boundary-"
    assert lines_of(out, "field") == [f"x {len(x)} {x.hex()}", "y 1 " + b"2".hex()], out
    seen = [l.split(" ") for l in lines_of(out, "file")]
    assert [s[0] for s in seen] == ["f"] and int(seen[0][3]) == len(data) and seen[0][4] == "application/x"
    with open(seen[0][2], "rb") as f:
        assert f.read() == data
    os.unlink(seen[0][2])
    wait_until(lambda: leftovers(unit_root) == [], what="the input files to go")


def raw_request(server, head, body, close_after=True):
    """head and body to port 80 from 127.0.0.2, the answer (bytes)."""
    script = ("import socket,sys\n"
              "s=socket.create_connection(('127.0.0.1',80),source_address=('127.0.0.2',0))\n"
              "s.sendall(sys.stdin.buffer.read())\n"
              "s.shutdown(socket.SHUT_WR)\n"
              "out=b''\n"
              "while True:\n"
              "    d=s.recv(65536)\n"
              "    if not d: break\n"
              "    out+=d\n"
              "sys.stdout.buffer.write(out)\n")
    import subprocess
    return subprocess.run(server._nsenter(["python3", "-c", script]), env=server.env, input=head + body,
                          capture_output=True, timeout=TIMEOUT).stdout


def test_cut_and_oversized_bodies_leave_nothing_behind(start_unit, unit_root):
    server = start(start_unit, unit_root)
    import base64
    auth = b"Authorization: Basic " + base64.b64encode(ADMIN.encode()) + b"\r\n"
    boundary = b"cut-here"
    body = multipart(boundary, [("file", "f", "a.bin", "x/y", os.urandom(100000))])
    cut = body[:60000]
    head = (b"POST /cgi/upload HTTP/1.0\r\n" + auth +
            b"Content-Type: multipart/form-data; boundary=cut-here\r\nContent-Length: %d\r\n\r\n" % len(body))
    assert raw_request(server, head, cut) == b""
    server.console.expect("zlb::web::uploader: premature file end")
    wait_until(lambda: leftovers(unit_root) == [], what="the files of the cut body to go")

    # Past the most a CGI body may hold.
    head = (b"POST /cgi/upload HTTP/1.0\r\n" + auth +
            b"Content-Type: multipart/form-data; boundary=cut-here\r\nContent-Length: %d\r\n\r\n" % (65 << 20))
    r = raw_request(server, head, body)
    assert r.startswith(b"HTTP/1.1 413 "), r[:200]
    wait_until(lambda: leftovers(unit_root) == [], what="the files of the refused body to go")
