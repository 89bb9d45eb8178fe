# Pages that would exhaust the unit: monitor serves them from a fresh unit
# root on port 80 of its own namespace. Each ends with the error block of
# the cap it passed (value size, output, includes, run time) while another
# client, whose request is in flight at the same time, gets its own page;
# the server keeps serving and its memory stays bounded.

import os
import re

from harness import build_path, wait_until
from pages import ADMIN, URL, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")

# Page, and the message of its error block; what the page would write after
# it ("after") never comes.
PAGES = [
    ("grow.asp", "<% s = 'x'; for (i = 0; i < 40; i++) s = s + s; write(s) %>after",
     "Value too large"),
    ("self.asp", "[x]<% " + "; ".join(["varInclude('/status/self.asp')"] * 6) + " %>[y]",
     "Too many includes"),
    ("flood.asp", "<% s = 'o'; for (i = 0; i < 16; i++) s = s + s; for (i = 0; i < 1000; i++) write(s) %>after",
     "Output too large"),
    # Each pass copies a 32 KiB text a hundred thousand times, and the page
    # runs itself twice more: far longer than the time a request may take.
    ("slow.asp", "<% s = 'x'; for (i = 0; i < 15; i++) s = s + s; for (i = 0; i < 99000; i++) t = s + i %>"
                 "<% varInclude('/status/slow.asp'); varInclude('/status/slow.asp') %>after",
     "Page ran too long"),
]

MiB = 1024 * 1024


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def test_pages_past_a_cap_end_with_its_error_block_while_other_clients_are_served(start_unit, unit_root):
    for name, text, _ in PAGES:
        unit_root.write(f"/web/status/{name}", text)
    unit_root.write("/web/status/ok.asp", "<% write('served') %>")
    unit = start_unit([MONITOR])
    wait_for_web_server(unit)
    assert curl(unit, "-u", ADMIN, f"{URL}/status/ok.asp").stdout == "served"
    peak_before = peak_memory_kib(unit.pid)

    for name, text, message in PAGES:
        out = os.path.join(unit_root.workdir, f"{name}.out")
        bad = unit.spawn(["curl", "-s", "--max-time", "60", "-u", ADMIN, "-o", out, f"{URL}/status/{name}"])
        # Another client while the page runs; what it waited is shown on failure.
        other = curl(unit, "--max-time", "30", "-u", ADMIN, "-w", "|%{time_total}", f"{URL}/status/ok.asp")
        assert other.stdout.startswith("served|"), (name, other.stdout, other.stderr)
        print(f"{name}: the other client waited {other.stdout.split('|')[1]} s")
        wait_until(lambda: not bad.alive(), 60, what=f"{name} to be answered")
        assert bad.popen.wait() == 0
        with open(out, encoding="latin-1") as f:
            body = f.read()

        assert f"<h2><b>ASP Error: {message}" in body, (name, body[:300], body[-300:])
        assert body.count("ASP Error: ") == 1, name
        assert body.endswith("</pre></body></html>\n"), (name, body[-300:])
        assert "after" not in body, name
        if name == "self.asp":
            assert body.count("[x]") == 65, "the page and the 64 includes a request may have"
        assert len(body) < MiB + 4096, (name, len(body))
        # The server goes on serving.
        assert curl(unit, "-u", ADMIN, f"{URL}/status/ok.asp").stdout == "served", name

    assert peak_memory_kib(unit.pid) - peak_before < 64 * 1024, "memory stayed bounded"
    assert unit.alive()
