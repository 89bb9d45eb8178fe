# The dial-on-demand manager with the simulated unit's diald: zt-link-test-unit
# runs the daemon's service in a unit's own namespaces on a faster clock, and
# its manager launches the diald stand-in, which plays the test's scenario
# through the real FIFOs. The link comes up and its PPP device becomes the
# interface record's (a veth of that name gives its events); short
# connections switch to the back-off timers and a long one back; a daemon
# that ignores the quit is terminated and then killed while stop(true)
# waits; dial-script results and states reach the pages' texts.

import os

import pytest

from harness import IS_ROOT, TIMEOUT, build_path, wait_until
from peer import IP, Peer
from test_link_pollers import ask

PROGRAM = build_path("tests", "system", "zt-link-test-unit")
FAST = {"ZT_CLOCK_SCALE": "10"}

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")


def state(unit):
    """(process state, dial state, its text, running, backoff, last result)."""
    words = ask(unit, "state", "state ").split(" ", 7)
    text = " ".join(words[2:words.index("running")])
    rest = words[words.index("running"):]
    line = " ".join(rest)
    running = line.split()[1] == "1"
    backoff = line.split()[3] == "1"
    result = line.split(" result ", 1)[1] if " result " in line else ""
    return int(words[0]), int(words[1]), text, running, backoff, result


def dial(start_unit, unit_root, scenario, settings="m=3"):
    unit_root.write("/var/lib/diald/scenario", scenario)
    unit = start_unit([PROGRAM], env=FAST)
    unit.console.expect_exact("link test unit running")
    ask(unit, f"settings {settings}", "read settings")
    ask(unit, "numbers 0123 456", "read numbers")
    ask(unit, "dial -1 /dev/ttyS0 7", "dialling /dev/ttyS0")
    return unit


def kept_configs(root):
    """The configurations diald was started with, in order."""
    return [root.read(r[1]) for r in root.records("diald-file")]


def launches(root):
    """The daemon's records, one list for each start (beginning with its
    "diald" record); a daemon ends before the next one starts."""
    out = []
    for r in root.records():
        if r[0] == "diald":
            out.append([])
        if r[0].startswith("diald") and out:
            out[-1].append(r)
    return out


def test_the_link_comes_up_and_its_ppp_device_becomes_the_records(start_unit, unit_root):
    unit = dial(start_unit, unit_root, "device ppp7\nstate CONNECT\nsleep 2\n"
                                       "message CHAT connect: CONNECT 115200\nstate UP\n")
    wait_until(lambda: state(unit)[:3] == (4, 7, "Online"), what="the link up")
    assert state(unit)[5] == "connect: CONNECT 115200"
    assert unit_root.records("diald") == [["diald", "-f", "/tmp/diald.ttyS0"]]
    config = kept_configs(unit_root)[0]
    assert "device /dev/ttyS0\n" in config and config.endswith("-buffer-packets\n")
    assert unit_root.read("/var/run/diald.vars.ttyS0").endswith('PHONELIST="0123 456"\n')
    controls = [r[2:] for r in unit_root.records("diald-control")]
    assert controls[:3] == [["block"], ["down"], ["unforce"]]
    assert ["monitor", "23", "/var/run/diald.monitor.ttyS0"] in controls
    assert ["force"] in controls

    # A device of that name coming up with an address: the record's events.
    ask(unit, "events", "events done")
    peer = Peer()
    try:
        peer.link_to(unit, peer_device="q0", unit_device="ppp7")
        unit.run([IP, "addr", "add", "10.7.0.1/24", "dev", "ppp7"], check=True)
        unit.run([IP, "link", "set", "ppp7", "up"], check=True)
        peer.run([IP, "link", "set", "q0", "up"], check=True)
        letters = set()

        def seen():
            unit.console.sendline("events")
            while True:
                unit.console.expect([r"event Serial 1 ([A-Z]+)\r?\n", r"events done"])
                if unit.console.match.re.pattern == "events done":
                    break
                letters.update(unit.console.match.group(1))
            return {"S", "A"} <= letters

        wait_until(seen, what="the PPP device's events")
    finally:
        peer.stop()


def test_short_connections_switch_to_the_backoff_timers_and_a_long_one_back(start_unit, unit_root):
    short = "state CONNECT\nsleep 2\nstate UP\nsleep 2\nstate DISCONNECT\nsleep 1\n"
    unit = dial(start_unit, unit_root, "launch 1\n" + short * 4 +
                "launch 2\nstate CONNECT\nsleep 70\nstate UP\nstate DISCONNECT\n", settings="m=3;a=4;g=1")
    unit.console.expect_exact("DIAL: switching to backoff timers", timeout=60)
    wait_until(lambda: len(kept_configs(unit_root)) == 2, what="the relaunch")
    assert "redial-timeout 60\n" in kept_configs(unit_root)[0]
    assert "redial-timeout 2700\n" in kept_configs(unit_root)[1]
    unit.console.expect_exact("DIAL: switching to primary timers", timeout=60)
    wait_until(lambda: len(kept_configs(unit_root)) == 3, what="the second relaunch")
    assert "redial-timeout 60\n" in kept_configs(unit_root)[2]
    # Each of the two stops asked its daemon to quit, and it did, unsignalled.
    # The third daemon's own records are left out: one slow to show up in the
    # process table is stopped in its turn and relaunched.
    for daemon in launches(unit_root)[:2]:
        assert daemon.count(["diald-control", "ttyS0", "delayed-quit"]) == 1
        assert not [r for r in daemon if r[0] == "diald-signal"]


def test_a_daemon_that_ignores_the_quit_is_terminated_then_killed_while_stop_waits(start_unit, unit_root):
    unit = dial(start_unit, unit_root, "ignore-quit\nignore-term\nstate CONNECT\nstate UP\n")
    wait_until(lambda: state(unit)[:2] == (4, 7), what="the link up")
    unit.console.sendline("stop 1")
    unit.console.expect_exact("SERIAL /dev/ttyS0: sending SIGTERM to the diald process")
    wait_until(lambda: ["diald-signal", "ttyS0", "TERM"] in unit_root.records("diald-signal"),
               what="the daemon's SIGTERM")
    # The wait ends with the kill, or at its limit on a slow machine.
    seconds = None
    for _ in range(2):
        unit.console.expect([r"SERIAL /dev/ttyS0: sending SIGKILL to the  diald process", r"stopped 1 after (\d+) s"])
        if unit.console.match.group(0).startswith("stopped"):
            seconds = int(unit.console.match.group(1))
    assert 35 <= seconds <= 40
    assert ["diald-control", "ttyS0", "delayed-quit"] in unit_root.records("diald-control")
    p, _, _, running, _, _ = state(unit)
    assert (p, running) == (0, False)
    assert not os.path.exists(unit_root("/var/run/diald.pid.ttyS0")) or \
        unit.run(["kill", "-0", unit_root.read("/var/run/diald.pid.ttyS0").split()[0]]).returncode != 0


def test_states_reach_their_texts_and_an_unknown_one_is_reported(start_unit, unit_root):
    unit = dial(start_unit, unit_root, "state CONNECT\nstate RETRY\nsleep 20\nstate CLOSE\nsleep 20\n"
                                       "state BOGUS\n")
    wait_until(lambda: state(unit)[2] == "Error", what="RETRY")
    wait_until(lambda: state(unit)[2] == "Waiting for retry", what="CLOSE")
    unit.console.expect_exact("DIAL: unable to map state BOGUS", timeout=TIMEOUT)
    assert state(unit)[1:3] == (14, "Internal Error")
