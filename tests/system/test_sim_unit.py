# The simulated unit as `make run` starts it (sim/run-unit): its eth0 reaches
# a LAN client of its own, whose shell (sim/lan-shell) reaches the unit's web
# server, whose writes under /etc stay its own, and which ends with the unit.

import os
import signal
import subprocess
import uuid

import pexpect

from harness import SIM_DIR, TIMEOUT, build_path, process_alive, wait_until

MONITOR = build_path("monitor", "monitor")
RUN_UNIT = os.path.join(SIM_DIR, "run-unit")
LAN_SHELL = os.path.join(SIM_DIR, "lan-shell")


def lan(unit_dir, *argv, timeout=TIMEOUT):
    return subprocess.run([LAN_SHELL, unit_dir] + list(argv), capture_output=True, text=True,
                          timeout=timeout)


def pid_file(unit_dir, name):
    try:
        with open(os.path.join(unit_dir, name)) as f:
            return int(f.read().strip() or 0) or None
    except FileNotFoundError:
        return None


def test_the_lan_client_reaches_the_unit_and_ends_with_it(tmp_path):
    unit_dir = str(tmp_path / "unit")
    env = {k: v for k, v in os.environ.items() if k != "LAN"}
    env["TERM"] = "vt100"
    probe = f"/etc/zt-lan-probe-{uuid.uuid4().hex}"
    console = pexpect.spawn(RUN_UNIT, [MONITOR, unit_dir], env=env, timeout=TIMEOUT,
                            encoding="utf-8", codec_errors="replace", dimensions=(48, 160))
    waiter = None
    try:
        console.expect_exact("Press return to login.")
        monitor = wait_until(lambda: pid_file(unit_dir, "monitor.pid"), what="the daemon's pid")
        client = pid_file(unit_dir, "lan.pid")
        assert client and process_alive(client)
        with open(os.path.join(unit_dir, "root", "web", "lan.htm"), "w") as f:
            f.write("<p>from the unit</p>\n")

        assert lan(unit_dir, "hostname").stdout.strip() == "zt-lan"
        # The hso driver's stand-in interface is held open: up, it has a carrier.
        in_unit = ["nsenter", "-t", str(monitor), "-n", "ip"]
        subprocess.run(in_unit + ["link", "set", "hso0", "up"], check=True, timeout=TIMEOUT)
        wait_until(lambda: "LOWER_UP" in subprocess.run(in_unit + ["link", "show", "hso0"], capture_output=True,
                                                        text=True, timeout=TIMEOUT).stdout,
                   what="hso0's carrier")
        # The web server listens a moment after the daemon starts.
        page = lan(unit_dir, "curl", "-sS", "--retry", "30", "--retry-connrefused", "--retry-delay", "1",
                   "-u", "admin:admin", "http://10.10.10.10/lan.htm", timeout=60)
        assert page.stdout == "<p>from the unit</p>\n", page.stderr
        # What the client writes under /etc (dhclient's resolver file) is its own.
        assert lan(unit_dir, "sh", "-c", f"echo x > {probe} && cat {probe}").stdout == "x\n"
        assert not os.path.exists(probe)

        waiter = subprocess.Popen([LAN_SHELL, unit_dir, "sleep", "600"])
        wait_until(lambda: "sleep 600" in lan(unit_dir, "ps", "-e", "-o", "args=").stdout,
                   what="the client's program")
        os.kill(monitor, signal.SIGTERM)
        console.expect(pexpect.EOF)
        console.close()
        # The client, what runs in it, and its pid file go with the unit.
        assert waiter.wait(TIMEOUT) != 0
        wait_until(lambda: not process_alive(client), what="the LAN client's end")
        assert pid_file(unit_dir, "lan.pid") is None
    finally:
        if os.path.exists(probe):
            os.unlink(probe)
        if waiter is not None and waiter.poll() is None:
            waiter.kill()
        monitor = pid_file(unit_dir, "monitor.pid")
        if monitor and process_alive(monitor):
            os.kill(monitor, signal.SIGKILL)
        if console.isalive():
            console.expect(pexpect.EOF)
        console.close()


def test_a_lan_other_than_its_own_or_the_hosts_is_refused(tmp_path):
    unit_dir = str(tmp_path / "unit")
    env = dict(os.environ, LAN="bridge")
    r = subprocess.run([RUN_UNIT, MONITOR, unit_dir], env=env, capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert r.returncode == 2 and "LAN" in r.stderr
    assert not os.path.exists(unit_dir)
