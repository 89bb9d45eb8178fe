# Outside programs: the command runner hands its command lines to the stand-in
# launcher, each value quoted as one word (or refused), and runs them itself
# once the launcher is gone.

import os
import re

from harness import build_path, wait_until

CLIENT = build_path("tests", "system", "zt-launcher-client")


def hexed(value):
    return value.encode("utf-8").hex()


def one_word(value):
    """A value as the command line must carry it: one single-quoted word."""
    return "'" + value.replace("'", "'\\''") + "'"


def counters(console):
    console.sendline("stats")
    console.expect_exact("end of stats")
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"(\w+)\s+: (\d+)", console.before)}


def run(console, program, value):
    console.sendline(f"run {program} {hexed(value)}")
    i = console.expect([r"ran pid=(-?\d+) retval=(-?\d+)", r"refused: ([^\r\n]*)"])
    if i == 1:
        return None
    return int(console.match.group(1)), int(console.match.group(2))


def test_commands_reach_the_launcher_as_one_word_and_run_here_without_it(start_unit, unit_root):
    unit_root.install_stand_in("show-args")
    pwned = unit_root("/pwned")
    hostile = f"it's a \"test\" $(touch {pwned}) `touch {pwned}` ; | & > < # * ~ {{a,b}} \\ caf\u00e9"

    unit = start_unit([CLIENT])
    console = unit.console
    console.expect_exact("ready")
    launcher = unit.spawn([unit_root("/sbin/proc-launcher")])
    wait_until(lambda: os.path.exists(unit_root("/tmp/proc-skt")), what="the launcher's socket")
    console.sendline("wait-launcher")
    console.expect_exact("launcher connected")

    # Through the launcher: the exact command line it was handed, and the
    # value as one argument of the program it ran.
    pid, retval = run(console, "/bin/show-args", hostile)
    assert pid != 0 and retval == 0
    starts = [r for r in unit_root.records("proc-launcher") if r[1] == "start"]
    assert starts[-1][3] == f"{unit_root('/bin/show-args')} {one_word(hostile)}"
    assert unit_root.records("show-args") == [["show-args", hostile]]
    assert not os.path.exists(pwned)

    # A newline cannot be one word of a command line: refused, nothing run.
    before = unit_root.records()
    assert run(console, "/bin/show-args", "first\nrm -rf /") is None
    assert unit_root.records() == before

    # The launcher goes away; once the client has noticed, commands run here.
    connects = counters(console)["Connects"]
    launcher.stop()
    wait_until(lambda: counters(console)["Connects"] > connects, what="the client to notice")
    directs = counters(console)["Directs"]
    run(console, "/bin/show-args", hostile + " again")
    assert unit_root.records("show-args") == [["show-args", hostile], ["show-args", hostile + " again"]]
    assert len([r for r in unit_root.records("proc-launcher") if r[1] == "start"]) == len(starts)
    assert counters(console)["Directs"] == directs + 1
    assert not os.path.exists(pwned)

    console.sendline("quit")
    assert unit.wait() == 0
