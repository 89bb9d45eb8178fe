# The harness itself: a program runs in namespaces of its own with the test's
# root, clients reach it there, and what it logs and what the stand-ins record
# is read back.

import socket
import subprocess

import pytest

from harness import namespace_pid, split_record


def test_program_runs_in_namespaces_of_its_own(start_unit, unit_root, system_log):
    unit = start_unit(["sleep", "600"], console=False)
    assert unit.alive()
    # Its own PID namespace (the first process is the namespaces' init).
    assert namespace_pid(unit.init_pid) == 1 and namespace_pid(unit.pid) != unit.pid
    # Its own network: loopback only, and up.
    links = unit.run(["ip", "-o", "link", "show"], check=True).stdout.splitlines()
    assert len(links) == 1 and ": lo:" in links[0] and "UP" in links[0]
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
