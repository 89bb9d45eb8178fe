# The link pollers with real peers: zt-link-test-unit runs the daemon's
# service (its serial server's loop serving the pollers) in a unit's own
# namespaces, on a faster clock, joined by a veth pair to a peer namespace.
# ICMP polls are answered by the loopback and the peer; a peer that ignores
# echo requests sees, by tcpdump, exactly five requests for one poll, and a
# reply to the first stops the repeats. TCP polls reach a socat listener and a
# closed port, not an address nobody holds, nor a peer that drops them (the
# one-minute limit, on the unit's clock). On-demand tests report once.

import os
import signal
import subprocess
import time

import pytest

from harness import IS_ROOT, TIMEOUT, build_path, wait_until
from peer import IP, Peer

PROGRAM = build_path("tests", "system", "zt-link-test-unit")
SCALE = 10
FAST = {"ZT_CLOCK_SCALE": str(SCALE)}

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="moving a veth end into the unit's namespace needs root")


def ask(unit, line, answer):
    """Sends a command; the rest of the answer line that begins with `answer`."""
    unit.console.sendline(line)
    unit.console.expect_exact(answer)
    unit.console.expect(r"([^\r\n]*)\r?\n")
    return unit.console.match.group(1).strip()


def stats(unit, n):
    return tuple(int(v) for v in ask(unit, f"stats {n}", f"stats {n} ").split())


def replied(unit, n):
    return ask(unit, f"reply {n}", f"reply {n} ") == "yes"


def unit_seconds(real):
    time.sleep(real / SCALE)


@pytest.fixture
def peer():
    p = Peer()
    yield p
    p.stop()


@pytest.fixture
def unit(start_unit, peer):
    u = start_unit([PROGRAM], env=FAST)
    u.console.expect_exact("link test unit running")
    peer.link_to(u)
    u.run([IP, "addr", "add", "10.9.0.1/24", "dev", "eth0"], check=True)
    u.run([IP, "link", "set", "eth0", "up"], check=True)
    peer.run([IP, "addr", "add", "10.9.0.2/24", "dev", "p0"], check=True)
    peer.run([IP, "link", "set", "p0", "up"], check=True)
    # Beyond the peer: it does not forward, and says nothing.
    u.run([IP, "route", "add", "10.9.1.0/24", "via", "10.9.0.2"], check=True)
    wait_until(lambda: "state UP" in u.run([IP, "-o", "link", "show", "eth0"]).stdout, what="the link")
    return u


class EchoRequests:
    """tcpdump in the peer, counting the echo requests that reach it."""

    def __init__(self, root, peer):
        self.path = os.path.join(root.workdir, f"tcpdump-{time.monotonic_ns()}.log")
        self.log = open(self.path, "w")
        self.proc = peer.spawn(["tcpdump", "-i", "p0", "-n", "-l", "-U", "icmp[icmptype] == icmp-echo"], self.log)
        wait_until(lambda: "listening on" in open(self.path).read(), what="tcpdump")

    def count(self):
        return sum(1 for line in open(self.path) if "ICMP echo request" in line)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(TIMEOUT)
        self.log.close()


def test_icmp_polls_are_answered_and_an_unanswered_one_is_five_requests(unit, unit_root, peer):
    for n, address in ((1, "127.0.0.1"), (2, "10.9.0.2")):
        assert ask(unit, f"icmp {n} {address}", f"poller {n} ") == f"ICMP to {address}"
        ask(unit, f"send {n}", f"sent {n}")
        wait_until(lambda: replied(unit, n), what=f"the reply from {address}")
        assert stats(unit, n) == (1, 1, 0)

    peer.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"], check=True)
    requests = EchoRequests(unit_root, peer)
    try:
        ask(unit, "icmp 3 10.9.0.2", "poller 3 ")
        ask(unit, "send 3", "sent 3")
        wait_until(lambda: requests.count() == 5, what="five requests")
        unit_seconds(10)
        assert requests.count() == 5, "no more than five"
        assert stats(unit, 3) == (1, 0, 0), "one poll"
        assert not replied(unit, 3)

        # Answered again: the reply to the first request stops the repeats.
        peer.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"], check=True)
        ask(unit, "send 3", "sent 3")
        wait_until(lambda: replied(unit, 3), what="the reply")
        unit_seconds(10)
        assert requests.count() == 6
        assert stats(unit, 3) == (2, 1, 0)
    finally:
        requests.stop()


def test_tcp_polls_reach_a_listener_and_a_closed_port_but_not_a_silent_address(unit, unit_root, peer):
    log = open(os.path.join(unit_root.workdir, "socat.log"), "ab")
    peer.spawn(["socat", "TCP-LISTEN:7000,reuseaddr,fork", "OPEN:/dev/null"], log)
    wait_until(lambda: ":7000 " in peer.run(["ss", "-ltn"]).stdout, what="the listener")
    for n, address, reached in ((1, "10.9.0.2:7000", True), (2, "10.9.0.2:7001", True),
                                (3, "10.9.0.99:7000", False)):
        assert ask(unit, f"tcp {n} {address}", f"poller {n} ") == f"TCP to {address}"
        ask(unit, f"send {n}", f"sent {n}")
        # An address nobody holds ends when its neighbour look-up fails.
        wait_until(lambda: ask(unit, f"outstanding {n}", f"outstanding {n} ") == "0" or replied(unit, n),
                   what=f"the attempt to {address}")
        assert stats(unit, n)[1] == (1 if reached else 0), address
    assert ask(unit, "tcp 4 10.9.0.2", "poller 4 ") == "TCP to 10.9.0.2 (invalid)"

    # Dropped on the way: the attempt gives up after a minute of the unit's clock.
    ask(unit, "tcp 5 10.9.1.5:7000", "poller 5 ")
    began = int(ask(unit, "uptime", "uptime "))
    ask(unit, "send 5", "sent 5")
    # Still trying whenever asked within the minute; the unit's clock read
    # after each answer says whether it was (a slow answer proves nothing).
    while True:
        outstanding = ask(unit, "outstanding 5", "outstanding 5 ")
        now = int(ask(unit, "uptime", "uptime "))
        if now < began + 60:
            assert outstanding == "1", f"still trying within the minute (at {now - began} s)"
        if now >= began + 50:
            break
        time.sleep(0.2)
    assert not replied(unit, 5)
    wait_until(lambda: ask(unit, "outstanding 5", "outstanding 5 ") == "0" or replied(unit, 5),
               what="the minute's end")
    assert int(ask(unit, "uptime", "uptime ")) >= began + 60
    assert stats(unit, 5) == (1, 0, 0)
    log.close()


def test_on_demand_results_are_reported_once(unit, unit_root, peer):
    log = open(os.path.join(unit_root.workdir, "socat.log"), "ab")
    peer.spawn(["socat", "TCP-LISTEN:7000,reuseaddr,fork", "OPEN:/dev/null"], log)
    wait_until(lambda: ":7000 " in peer.run(["ss", "-ltn"]).stdout, what="the listener")

    def result(test_id):
        answers = []
        wait_until(lambda: answers.append(ask(unit, f"status {test_id}", f"status {test_id} ")) or
                   answers[-1] != "In progress", what=f"the result of test {test_id}")
        return answers[-1]

    first = int(ask(unit, "test tcp 10.9.0.2:7000 10", "started test "))
    assert result(first) == "Success"
    # Reported once: the test is gone now.
    assert ask(unit, f"status {first}", f"status {first} ") == "Failed"
    second = int(ask(unit, "test icmp 10.9.0.2 10", "started test "))
    assert second == first + 1
    assert result(second) == "Success"
    silent = int(ask(unit, "test icmp 10.9.1.5 5", "started test "))
    wait_until(lambda: ask(unit, f"status {silent}", f"status {silent} ") == "Failed", what="the time-out")
    log.close()
