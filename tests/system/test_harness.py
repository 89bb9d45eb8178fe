# The harness itself: a program runs in namespaces of its own with the test's
# root, clients reach it there, and what it logs and what the stand-ins record
# is read back.

import hashlib
import os
import socket
import stat
import subprocess

import pytest

from harness import ADMIN_PASSWORD, SIM_DIR, namespace_pid, split_record


def test_program_runs_in_namespaces_of_its_own(start_unit, unit_root, system_log):
    unit = start_unit(["sleep", "600"], console=False)
    assert unit.alive()
    # Its own PID namespace (the first process is the namespaces' init).
    assert namespace_pid(unit.init_pid) == 1 and namespace_pid(unit.pid) != unit.pid
    # Its own network: loopback, up, and the hso driver's stand-in (a TUN
    # device the cellular packet session configures).
    links = unit.run(["ip", "-o", "link", "show"], check=True).stdout.splitlines()
    assert len(links) == 2 and ": lo:" in links[0] and "UP" in links[0] and ": hso0:" in links[1], links
    # Its own host name: setting it inside leaves the host's alone.
    host_name = socket.gethostname()
    unit.run(["hostname", "zt-harness-test"], check=True)
    assert unit.run(["hostname"], check=True).stdout.strip() == "zt-harness-test"
    assert socket.gethostname() == host_name
    # Its own processes: a client sees only the namespaces' processes.
    seen = unit.run(["ps", "-e", "-o", "comm="], check=True).stdout.split()
    assert "sleep" in seen and "pytest" not in seen and "python3" not in seen
    # The system log of the root, reached from inside.
    unit.run(["logger", "--socket", unit_root("/dev/log"), "-t", "monitor", "hello from inside"],
             check=True)
    assert system_log.wait_for(r"^hello from inside$")
    # Stopped by its pid; the namespaces end with it.
    unit.stop(grace=2)
    assert not unit.alive()


def test_console_is_a_terminal_the_test_drives(start_unit):
    unit = start_unit(["/bin/sh", "-c", 'test -t 0 && test -t 1 && echo tty-ok; read line; echo "got:$line"'])
    unit.console.expect_exact("tty-ok")
    unit.console.sendline("abc")
    unit.console.expect_exact("got:abc")


# Arguments that must come back exactly: spaces, quotes, a newline, shell syntax.
HOSTILE = ["plain", "a b", "it's", 'say "hi"', "x\ny", "$(touch /tmp/pwned)", "`id`;|&<>#", "",
           "tab\there", "\x01\x7f", "é"]


def test_stand_in_records_keep_every_argument(start_unit, unit_root):
    unit = start_unit(["sleep", "600"], console=False)
    unit.run([unit_root("/bin/flatfsd"), "-s"], check=True)
    result = unit.run([unit_root("/bin/flatfsd")] + HOSTILE)
    assert result.returncode == 1  # not an option flatfsd knows
    assert unit_root.records("flatfsd") == [["flatfsd", "-s"], ["flatfsd"] + HOSTILE]
    assert len(unit_root.read("/var/log/stand-ins.log").splitlines()) == 2


@pytest.mark.parametrize("line, words", [
    ("a\\ b 'c d' $'e\\nf' ''", ["a b", "c d", "e\nf", ""]),
    ("$'\\001\\177' $'\\x41\\'' it\\'s", ["\x01\x7f", "A'", "it's"]),
])
def test_record_splitting(line, words):
    assert split_record(line) == words
    # bash reads the line back as the same words.
    out = subprocess.run(["bash", "-c", f'set -- {line}; printf "%s\\0" "$@"'],
                         capture_output=True, text=True, check=True).stdout
    assert out.split("\0")[:-1] == words


def test_a_prepared_root_has_the_simulated_units_own_administrator_password(unit_root, tmp_path):
    product = {"admin_zt_passwd": "9d47f1a2c08e6b35d9f27c4a1e0b8d63",
               "admin_dv_passwd": "c6e2a80d4f91b37e5a0c8d26f4b1e93a",
               "guest_passwd": "a7c3e9150f2d8b64c1e07a39d5b2f816"}

    def digests(path):
        with open(path) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if line and not line.startswith("#"))

    assert digests(os.path.join(SIM_DIR, "etc", "default-digests")) == product
    own = hashlib.md5(f"admin:ZT-Alvora:{ADMIN_PASSWORD}".encode()).hexdigest()
    subprocess.run([os.path.join(SIM_DIR, "prepare-root"), str(tmp_path / "root")], check=True)
    for prepared in (str(tmp_path / "root" / "etc" / "default-digests"), unit_root("/etc/default-digests")):
        assert digests(prepared) == {**product, "admin_zt_passwd": own, "admin_dv_passwd": own}
        assert stat.S_IMODE(os.stat(prepared).st_mode) == 0o600
