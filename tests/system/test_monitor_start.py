# The daemon's start: the banner and start-up lines on the console and, cut
# into records of at most 127 characters, in the system log; the web option's
# error; stray PPP programs stopped; the console loop with standard output on
# the null device.

import os
import shlex

import pexpect
import pytest

from harness import build_path, wait_until

MONITOR = build_path("monitor", "monitor")
PRODUCT = "Vortanel Belvin"  # the full name of sim/dev/qnvconf's product
RECORD = 127


def records_of(line):
    """The system-log records the tee makes of one console line."""
    return [line[i:i + RECORD] for i in range(0, len(line), RECORD)]


def watchdog_feeds(root):
    return root.read("/var/log/platform.log").splitlines().count("watchdog feed")


def test_banner_and_start_up_lines_reach_console_and_system_log(start_unit, unit_root, system_log):
    unit = start_unit([MONITOR])
    console = unit.console
    # The start-up lines up to the first of the managers' start.
    console.expect_exact("LAN IP address is ")
    lines = (console.before + console.after).replace("\r\n", "\n").split("\n")[:-1]
    assert lines[0] == PRODUCT
    assert any(line.startswith("Release ") and ", built " in line for line in lines)
    # Empty lines of the banner reach the console only.
    assert "" in lines
    # Every record of the store has its own element (the tunnels' interface
    # records among them, each registered under a placeholder label).
    assert [line for line in lines if "is held by another element" in line] == []

    # Every non-empty console line, and nothing else, in the system log, in
    # order; the long legal notice as a full record and the rest of it.
    system_log.wait_for(r"^LAN IP address is ")
    expected = [r for line in lines if line for r in records_of(line)]
    assert system_log.messages()[:len(expected)] == expected
    long_lines = [line for line in lines if len(line) > RECORD]
    assert [len(line) for line in long_lines] == [130]
    assert [len(r) for r in records_of(long_lines[0])] == [127, 3]
    assert "" not in system_log.messages()

    # The records carry the daemon's identity, user facility, notice level.
    assert system_log.records[0].startswith("<13>") and " monitor: " in system_log.records[0]
    assert unit.alive()


def test_web_option_without_its_path_ends_with_status_1(start_unit, unit_root, system_log):
    # A shell around the daemon reports its status and stays until told, so
    # that the namespaces outlive the daemon's short run.
    unit = start_unit(["/bin/sh", "-c", f'{shlex.quote(MONITOR)} -w /other -w; echo "status=$?"; read _'])
    unit.console.expect_exact(PRODUCT)
    unit.console.expect_exact("error: the web option needs a path.\r\n")
    unit.console.expect(r"status=(\d+)")
    assert unit.console.match.group(1) == "1"
    system_log.wait_for(r"^error: the web option needs a path\.$")
    # Nothing was built: no watchdog was opened.
    assert "watchdog open" not in unit_root.read("/var/log/platform.log")
    unit.console.sendline("")


def test_stray_ppp_programs_are_stopped_before_the_service_starts(start_unit, unit_root, system_log):
    # Programs left from an earlier run, as the unit starts them (their
    # command lines begin with their paths under the root).
    pppd, emul = unit_root("/bin/pppd"), unit_root("/bin/option-ppp-emul")
    stray = " ".join(f"(exec -a {shlex.quote(p)} sleep 600) &" for p in (pppd, emul))
    before = unit_root("/ps-before")
    unit = start_unit(["/bin/bash", "-c", f"{stray} sleep 0.5; ps -e -o args= > {shlex.quote(before)}; "
                                          f"exec {shlex.quote(MONITOR)}"])
    unit.console.expect_exact("LAN IP address is ")

    def running(ps):
        return sorted(line.split()[0] for line in ps.splitlines() if line.startswith((pppd, emul)))

    assert running(open(before).read()) == sorted([pppd, emul])
    assert running(unit.run(["ps", "-e", "-o", "args="], check=True).stdout) == []
    assert unit.alive()


def test_with_standard_output_on_the_null_device_no_console_session_is_made(start_unit, unit_root, system_log):
    # Standard input stays a terminal: a console session would take it over
    # (raw mode, no echo).
    unit = start_unit(["/bin/sh", "-c", f"exec {shlex.quote(MONITOR)} >/dev/null"])
    system_log.wait_for(r"^LAN IP address is ")
    # The main thread feeds the watchdog at once on entering the loop: once
    # in the power-on checks' set-up, once at their end, twice in start-up,
    # then every 30 s.
    wait_until(lambda: watchdog_feeds(unit_root) >= 5, what="the console loop's first feed")
    assert unit.console.getecho()
    assert unit.alive()
    # The banner went to /dev/null, not to the terminal.
    with pytest.raises(pexpect.TIMEOUT):
        unit.console.expect_exact(PRODUCT, timeout=1)


def test_a_failing_start_is_reported_and_ends_with_status_1(start_unit, unit_root, system_log):
    # Port 23 is taken before the daemon starts: the telnet server cannot
    # listen, and the TCP/IP library's error reaches main.
    script = ("socat TCP-LISTEN:23 - </dev/null >/dev/null & "
              "while [ -z \"$(ss -Hltn 'sport = :23')\" ]; do sleep 0.05; done; "
              f'{shlex.quote(MONITOR)}; echo "status=$?"; read _')
    unit = start_unit(["/bin/sh", "-c", script])
    unit.console.expect(r'zt::alvr: tcpip error: where="([^"\r\n]*)" what="([^"\r\n]*)"\r\n')
    where, what = unit.console.match.group(1), unit.console.match.group(2)
    assert where and "in use" in what
    unit.console.expect(r"status=(\d+)")
    assert unit.console.match.group(1) == "1"
    system_log.wait_for(r'^zt::alvr: tcpip error: where=".+" what=".+"$')
    unit.console.sendline("")
