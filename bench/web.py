#!/usr/bin/python3
# The web engine (ws-test-server) beside Debian's lighttpd, serving the same
# 4 KiB page in one private network namespace, measured with ab (no
# keep-alive) at 1 and 50 concurrent clients: requests per second, peak RSS,
# and RSS over 100 000 requests. Then the web server object (web-test-server)
# with an ASP page of about the same size that calls each of the sixteen page
# functions, behind a Basic login (ab -A), beside the engine's static rate.
# Then files of 4 KiB and 1 MiB from the engine and from lighttpd at 1 and
# 50 clients (requests and MiB per second, the 99th percentile of the
# request time), a 64 MiB form upload streamed to a CGI program (MB/s and how
# much the server's peak RSS grows), and the same page over HTTPS beside
# lighttpd with mod_openssl and the same certificate (ab, no keep-alive).
#   environment: BENCH_WEB_ROUNDS (rounds of the first comparison, default 3),
#   BENCH_WEB_STATIC_ONLY (set: that comparison alone)

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SERVER = "@WS_TEST_SERVER@"
PAGE_SERVER = "@WEB_TEST_SERVER@"
LOGIN = "admin:Adm1n:default"  # web-test-server's administrator
PAGE_SIZE = 4096
REQUESTS_C1 = 20000
REQUESTS_C50 = 100000
UPLOAD_SIZE = (64 << 20) - 1024
SECURE_C1 = 2000
SECURE_C50 = 10000
ROUNDS = int(os.environ.get("BENCH_WEB_ROUNDS", "3"))
# The files of the file section: name, size, requests at -c 1 and at -c 50.
FILES = (("page.htm", PAGE_SIZE, 20000, 100000), ("large.bin", 1 << 20, 2000, 10000))

# Each of the sixteen functions once, with text around them to about 4 KiB.
FUNCTIONS_PAGE = """<html><head><title>Functions</title></head><body>
<% varSet('x', '5'); write(varCheck('x'), varGet('x'), varEnum(2, '1:Off,2:On')); %>
<p><% write(varSelector('a', 1, 2, '1:Off,2:On'), secSelector('b', 1, 2, '1:Off,2:On')) %></p>
<p><% write(txtSelector('c', 1, 'b', 'a:Alpha,b:Beta'), secCheckbox('d', 1, 'v', 1)) %></p>
<p><% write(secTextbox('e', 1, 'some text', 20, 40), secTextarea('f', 1, 'an <area>', 20, 3)) %></p>
<p><% write(varLogic('&|', 12, 10, 3), varSystem(), varLib('tolower', 'ABC'), varDelim('<x>')); varDelete('x') %></p>
<% varInclude('part.asp') %>
""" + "<p>The quick brown fox jumps over the lazy dog.</p>\n" * 66 + "</body></html>\n"


def rss_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def wait_listening(port, path, auth, timeout=10, scheme="http"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}"] +
                           (["-u", auth] if auth else []) +
                           [f"{scheme}://127.0.0.1:{port}{path}"], capture_output=True, text=True)
        if r.stdout == "200":
            return
        time.sleep(0.05)
    raise SystemExit(f"nothing answers on port {port}")


def ab_run(port, requests, concurrency, path, auth, scheme="http"):
    r = subprocess.run(["ab", "-q", "-n", str(requests), "-c", str(concurrency)] + (["-A", auth] if auth else []) +
                       [f"{scheme}://127.0.0.1:{port}{path}"], capture_output=True, text=True)
    failed = re.search(r"Failed requests:\s+(\d+)", r.stdout)
    rps = re.search(r"Requests per second:\s+([\d.]+)", r.stdout)
    if r.returncode != 0 or rps is None:
        raise SystemExit(f"ab failed on port {port}:\n{r.stdout}\n{r.stderr}")
    p99 = re.search(r"^\s*99%\s+(\d+)", r.stdout, re.M)
    return float(rps.group(1)), int(failed.group(1)) if failed else -1, int(p99.group(1)) if p99 else -1


def ab(port, requests, concurrency, path, auth, scheme="http"):
    rps, failed, _ = ab_run(port, requests, concurrency, path, auth, scheme)
    return rps, failed


def median_run(runs):
    """The run of the median rate at each concurrency, the rest from the first."""
    out = dict(runs[0])
    for key in ("rps1", "rps50"):
        out[key] = statistics.median(r[key] for r in runs)
    out["failed"] = sum(r["failed"] for r in runs)
    return out


def measure(name, argv, port, path="/page.htm", auth=None, scheme="http", requests=(REQUESTS_C1, REQUESTS_C50)):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, path, auth, scheme=scheme)
        # lighttpd forks nothing with these settings; its pid is the server.
        pid = proc.pid
        start_rss = rss_kib(pid)
        rps1, failed1 = ab(port, requests[0], 1, path, auth, scheme)
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(0.25):
                samples.append(rss_kib(pid))

        t = threading.Thread(target=sample)
        t.start()
        rps50, failed50 = ab(port, requests[1], 50, path, auth, scheme)
        stop.set()
        t.join()
        end_rss = rss_kib(pid)
        peak = rss_kib(pid, "VmHWM")
        early = samples[len(samples) // 10] if samples else end_rss
        return {"name": name, "rps1": rps1, "rps50": rps50, "failed": failed1 + failed50, "start": start_rss,
                "early": early, "end": end_rss, "peak": peak}
    finally:
        proc.terminate()
        proc.wait(10)


def inside(work):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = os.path.join(work, "root")
    os.mkdir(root)
    with open(os.path.join(root, "page.htm"), "w") as f:
        line = "<p>The quick brown fox jumps over the lazy dog.</p>\n"
        f.write((line * (PAGE_SIZE // len(line) + 1))[:PAGE_SIZE])
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{root}"\n'
                'server.port = 8080\n'
                'server.bind = "127.0.0.1"\n'
                f'server.errorlog = "{work}/lighttpd.log"\n'
                'mimetype.assign = (".htm" => "text/html")\n')
    with open(os.path.join(root, "functions.asp"), "w") as f:
        f.write(FUNCTIONS_PAGE)
    with open(os.path.join(root, "part.asp"), "w") as f:
        f.write("<p>included <% write(varSystem()) %></p>\n")
    os.mkdir(os.path.join(work, "tmp"))
    # The page server's accounts keep their store under a root of the bench's own.
    os.environ["ZT_ROOT"] = work
    servers = [("engine (ws-test-server)", [SERVER, "-p", "80", "-r", "0", root], 80),
               ("lighttpd " + subprocess.run(["lighttpd", "-v"], capture_output=True, text=True).stdout.split()[0],
                ["lighttpd", "-D", "-f", conf], 8080)]
    # Rounds alternate which server goes first; the rates are the medians.
    runs = {name: [] for name, _, _ in servers}
    for i in range(ROUNDS):
        for name, argv, port in servers if i % 2 == 0 else reversed(servers):
            runs[name].append(measure(name, argv, port))
    results = [median_run(runs[name]) for name, _, _ in servers]
    print(f"Web server, one {PAGE_SIZE}-byte page, ab without keep-alive "
          f"({REQUESTS_C1} requests at -c 1, {REQUESTS_C50} at -c 50; median of {ROUNDS} rounds, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    table(results)
    for key, label in (("rps1", "-c 1"), ("rps50", "-c 50")):
        print(f"engine at {label}: {results[0][key] / results[1][key]:.2f} of lighttpd's rate")
    if os.environ.get("BENCH_WEB_STATIC_ONLY"):
        return
    pages = [measure("web server, ASP page", [PAGE_SERVER, "-p", "81", root], 81, "/functions.asp", LOGIN)]
    print()
    print("The sixteen page functions on one page of about the same size, with a Basic login (ab -A)")
    table(pages)
    engine = results[0]
    for key, label in (("rps1", "-c 1"), ("rps50", "-c 50")):
        print(f"ASP page at {label}: {pages[0][key] / engine[key]:.2f} of the engine's static rate")
    print()
    files(root, conf)
    print()
    upload(work, root)
    print()
    secure(work, root)


def files(root, conf):
    """Each file at -c 1 and -c 50 from the engine, then from lighttpd."""
    with open(os.path.join(root, "large.bin"), "wb") as f:
        f.write(os.urandom(FILES[1][1]))
    servers = (("engine", [SERVER, "-p", "80", "-r", "0", root], 80), ("lighttpd", ["lighttpd", "-D", "-f", conf], 8080))
    found = {}
    for name, argv, port in servers:
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(port, "/page.htm", None)
            for path, size, n1, n50 in FILES:
                for c, n in ((1, n1), (50, n50)):
                    found[name, path, c] = ab_run(port, n, c, "/" + path, None)
        finally:
            proc.terminate()
            proc.wait(10)
    print(f"Files, ab without keep-alive (requests at -c 1 and -c 50: "
          + ", ".join(f"{size} bytes {n1} and {n50}" for _, size, n1, n50 in FILES) + ")")
    print(f"{'file':>10} {'c':>3} {'server':10} {'req/s':>9} {'MiB/s':>8} {'p99 ms':>7} {'failed':>7} {'of lighttpd':>12}")
    for path, size, _, _ in FILES:
        for c in (1, 50):
            for name, _, _ in servers:
                rps, failed, p99 = found[name, path, c]
                share = rps / found["lighttpd", path, c][0]
                print(f"{size:>10} {c:>3} {name:10} {rps:9.0f} {rps * size / 2**20:8.1f} {p99:7d} {failed:7d} {share:12.2f}")


def upload(work, root):
    """A 64 MiB file (less the multipart framing: the most a CGI body may
    hold) streamed to the upload program from a peer that is not the unit."""
    data = os.path.join(work, "upload.bin")
    with open(data, "wb") as f:
        f.write(os.urandom(UPLOAD_SIZE))
    proc = subprocess.Popen([PAGE_SERVER, "-p", "82", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(82, "/page.htm", LOGIN)
        before = rss_kib(proc.pid, "VmHWM")
        began = time.monotonic()
        r = subprocess.run(["curl", "-s", "--interface", "127.0.0.2", "-u", LOGIN, "-F", f"f=@{data}",
                            "http://127.0.0.1:82/cgi/upload"], capture_output=True, text=True)
        took = time.monotonic() - began
        after = rss_kib(proc.pid, "VmHWM")
        line = next((l for l in r.stdout.splitlines() if l.startswith("file f ")), "")
        if not line or int(line.split()[4]) != UPLOAD_SIZE:
            raise SystemExit(f"the upload failed:\n{r.stdout}")
        os.unlink(line.split()[3])
    finally:
        proc.terminate()
        proc.wait(10)
    print(f"Streamed upload of {UPLOAD_SIZE / 2**20:.0f} MiB (curl -F to a CGI program): {UPLOAD_SIZE / took / 1e6:.1f} MB/s, "
          f"peak RSS {before} -> {after} KiB (+{after - before} KiB)")


def secure(work, root):
    certs = os.path.join(work, "certs")
    os.mkdir(certs)
    crt, key = os.path.join(certs, "webserver.crt"), os.path.join(certs, "webserver.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    shutil.copy(crt, os.path.join(certs, "webserver.ca"))
    conf = os.path.join(work, "lighttpd-tls.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{root}"\n'
                'server.port = 8443\n'
                'server.bind = "127.0.0.1"\n'
                f'server.errorlog = "{work}/lighttpd-tls.log"\n'
                'server.modules += ("mod_openssl")\n'
                'ssl.engine = "enable"\n'
                f'ssl.pemfile = "{crt}"\n'
                f'ssl.privkey = "{key}"\n'
                'mimetype.assign = (".htm" => "text/html")\n')
    counts = (SECURE_C1, SECURE_C50)
    results = [
        measure("web server, HTTPS", [PAGE_SERVER, "-p", "83", "-s", certs, root], 443, "/page.htm", LOGIN, "https",
                counts),
        measure("lighttpd, HTTPS", ["lighttpd", "-D", "-f", conf], 8443, "/page.htm", None, "https", counts),
    ]
    print(f"HTTPS, the same {PAGE_SIZE}-byte page and certificate, ab without keep-alive "
          f"({SECURE_C1} requests at -c 1, {SECURE_C50} at -c 50; the web server behind a Basic login)")
    table(results)
    for key, label in (("rps1", "-c 1"), ("rps50", "-c 50")):
        print(f"HTTPS at {label}: {results[0][key] / results[1][key]:.2f} of lighttpd's rate")


def table(results):
    print(f"{'server':28} {'req/s -c 1':>11} {'req/s -c 50':>12} {'failed':>7} "
          f"{'RSS start':>10} {'at 10%':>8} {'at end':>8} {'peak':>8}  (KiB)")
    for r in results:
        print(f"{r['name']:28} {r['rps1']:11.0f} {r['rps50']:12.0f} {r['failed']:7d} "
              f"{r['start']:10d} {r['early']:8d} {r['end']:8d} {r['peak']:8d}")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        return
    for tool in ("lighttpd", "ab", "curl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"bench-web: {tool} is missing (make bench-deps)")
    work = tempfile.mkdtemp(prefix="bench-web-")
    try:
        unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        subprocess.run(unshare + [sys.executable, os.path.abspath(__file__), "--inside", work], check=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
