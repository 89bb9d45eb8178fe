# The daemon's telnet logins under attack, with clients of plain sockets in
# the unit's namespaces (telnet_crowd.py): slow clients and hostile
# connections from one address leave room for an operator from another, and
# guessers spread over many connections are held to the pace of one. The
# daemon's clock runs 20 times faster, so its 60-s login time and the waits
# between guesses pass in seconds.

import json
import os
import re
import time

from harness import ADMIN_PASSWORD, build_path, wait_until

MONITOR = build_path("monitor", "monitor")
CROWD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "telnet_crowd.py")
SCALE = 20
FAST = {"ZT_CLOCK_SCALE": str(SCALE)}


def started(unit):
    wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :23"]).stdout.strip(), what="port 23 to listen")


def crowd(unit, *args, timeout=60):
    done = unit.run(["python3", CROWD, *args], timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_an_operator_logs_in_while_a_crowd_holds_every_login_it_can(start_unit, system_log):
    unit = start_unit([MONITOR], console=False, env=FAST)
    started(unit)
    # 16 slow clients and 200 hostile connections for 6 s at least, the
    # daemon's login time (60 s) passing in 3, and on until the server has
    # closed four slow clients.
    seen = crowd(unit, "flood", ADMIN_PASSWORD, "6", timeout=120)
    assert seen["operator error"] is None, seen
    assert seen["operator seconds"] < 10, seen  # about a tenth of a second, where nothing failed
    system_log.wait_for(r"^AUTH: Login for user admin from Telnet \(127\.0\.0\.1\) successful\.$")
    # Only four slow clients at a time were let in, and the server closed
    # those when their login time was up, however busy they kept it.
    assert seen.get("slow refused", 0) > 0, seen
    assert seen.get("slow closed by the server", 0) >= 4, seen
    assert seen.get("hostile connections", 0) > 200, seen
    assert unit.alive()


def single_pace(seconds):
    """Answers one guesser gets by then: three at once, then 3 s more
    between each and the next, up to 60 s."""
    answers, at, wait = 3, 0, 3
    while at + wait <= seconds:
        at += wait
        answers += 1
        wait = min(wait + 3, 60)
    return answers


def test_guessers_on_many_connections_go_no_faster_than_one(start_unit, system_log):
    unit = start_unit([MONITOR], console=False, env=FAST)
    started(unit)
    begun = time.monotonic()
    seen = crowd(unit, "guess", "6")
    messages = system_log.messages()
    # Every answer came between the two readings of the time, however long
    # the crowd took to start and end: each second here is 20 of the daemon.
    window = time.monotonic() - begun
    failed = [m for m in messages
              if re.match(r"^AUTH: Login for user admin from Telnet \(127\.0\.0\.2\) failed\.$", m)]
    assert seen.get("guesses sent", 0) > len(failed), seen
    assert 3 <= len(failed) <= single_pace(window * SCALE), (len(failed), window, seen)
    slowed = [m for m in system_log.messages() if m.startswith("AUTH: Logins from")]
    assert slowed == ["AUTH: Logins from Telnet (127.0.0.2) are slowed after 3 failures."]
