# The simulated unit as `make run` starts it (sim/run-unit): its eth0 reaches
# a LAN client of its own, whose shell (sim/lan-shell) reaches the unit's web
# server, whose writes under /etc stay its own, and which ends with the unit.
# The unit keeps its root across runs and restarts, boots again on it when it
# restarts, carries its own host name, keeps its system log where its pages
# read it, and ends with status 0 when it is ended the way README says.

import os
import re
import signal
import socket
import subprocess
import uuid

import pexpect

from browser import Browser
from harness import SIM_DIR, SOURCE_DIR, TIMEOUT, build_path, process_alive, wait_until

MONITOR = build_path("monitor", "monitor")
RUN_UNIT = os.path.join(SIM_DIR, "run-unit")
LAN_SHELL = os.path.join(SIM_DIR, "lan-shell")
UNIT = "http://10.10.10.10"
# A start of the unit, its radio module's included, takes far less.
BOOT_TIMEOUT = 120
PROMPT = re.compile(r"\[admin@([^ \]]+) /blvn\] \$ ")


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


class RunUnit:
    """sim/run-unit on a terminal, as `make run` starts it: its console, the
    pids it leaves in the unit's directory, a browser on its LAN."""

    def __init__(self, unit_dir, **env):
        self.unit_dir = unit_dir
        environment = {k: v for k, v in os.environ.items() if k not in ("LAN", "FRESH")}
        environment.update(TERM="vt100", **env)
        self.console = pexpect.spawn(RUN_UNIT, [MONITOR, unit_dir], env=environment, timeout=TIMEOUT,
                                     encoding="utf-8", codec_errors="replace", dimensions=(48, 160))
        self.log = open(os.path.join(os.path.dirname(unit_dir), "console.log"), "a")
        self.console.logfile_read = self.log

    def booted(self):
        """Waits for the login prompt of a start; the daemon's host pid."""
        self.console.expect_exact("Press return to login.", timeout=BOOT_TIMEOUT)
        return wait_until(lambda: pid_file(self.unit_dir, "monitor.pid"), what="the daemon's pid")

    def log_in(self):
        """Logs in on the console; the host name the prompt shows."""
        self.console.send("\r")
        self.console.expect_exact("login: ")
        self.console.send("admin\r")
        self.console.expect_exact("Password: ")
        self.console.send("admin\r")
        self.console.expect(PROMPT)
        return self.console.match.group(1)

    def answer(self, command, question, key):
        self.console.send(command + "\r")
        self.console.expect_exact(question)
        self.console.send(key + "\r")

    def browser(self):
        return Browser(None, "admin", "admin", prefix=[LAN_SHELL, self.unit_dir],
                       workdir=os.path.dirname(self.unit_dir))

    def uts_host_name(self):
        pid = pid_file(self.unit_dir, "monitor.pid")
        return subprocess.run(["nsenter", "-t", str(pid), "--uts", "hostname"], capture_output=True, text=True,
                              timeout=TIMEOUT, check=True).stdout.strip()

    def end(self):
        """Ends the unit as README says; run-unit's exit status."""
        os.kill(pid_file(self.unit_dir, "monitor.pid"), signal.SIGTERM)
        self.console.expect(pexpect.EOF)
        self.console.close()
        self.log.close()
        return self.console.exitstatus

    def kill(self):
        monitor = pid_file(self.unit_dir, "monitor.pid")
        if monitor and process_alive(monitor):
            os.kill(monitor, signal.SIGKILL)
        if self.console.isalive():
            self.console.expect(pexpect.EOF, timeout=BOOT_TIMEOUT)
        self.log.close()


def settings_of(b):
    """The values the three pages show (the page loaded anew each time)."""
    b.open(f"{UNIT}/config/cellular.asp")
    apn = b.value("apn")
    b.open(f"{UNIT}/config/firewall.asp")
    forward = (b.value("f0_proto"), b.value("f0_port"), b.value("f0_addr"), b.value("f0_to"))
    b.open(f"{UNIT}/config/ipsec.asp?g=3")
    tunnel = (b.value("tngl"), b.value("tnlbl"), b.value("tnremhs"), b.value("tnmapra0"))
    return apn, forward, tunnel


SAVED = ("internet.example", ("6", "8080", "10.10.10.50", "80"),
         ("IPsec-4", "depot", "198.51.100.7", "192.168.30.0/24"))


def test_settings_from_the_lan_side_survive_reload_save_reboot_and_the_next_run(tmp_path):
    unit_dir = str(tmp_path / "unit")
    unit = RunUnit(unit_dir)
    try:
        first = unit.booted()
        name = unit.log_in()
        # The unit's own name, in its own UTS namespace, not the host's.
        assert name != socket.gethostname()
        assert unit.uts_host_name() == name

        with unit.browser() as b:
            # Every page of the menu is there and loads without an error in
            # the browser's console (the pages' icon included).
            assert b.open(f"{UNIT}/") == 200
            assert b.open(f"{UNIT}/status/index.asp") == 200
            menu = b.eval("[...document.querySelectorAll('#menu a')].map(a => a.href)")
            assert f"{UNIT}/config/nvlog.asp" in menu
            for link in menu:
                assert b.open(link) == 200, link
                assert b.problems == [], link

            # A fresh unit: each page offers what it can keep.
            b.open(f"{UNIT}/config/cellular.asp")
            assert b.value("apn") == ""
            b.fill("apn", "internet.example")
            b.click("#save")
            assert b.text("#result") == "Saved."

            b.open(f"{UNIT}/config/firewall.asp")
            b.fill("n_port", "8080")
            b.fill("n_addr", "10.10.10.50")
            b.fill("n_to", "80")
            b.click("#save")
            assert b.text("#result") == "Saved."

            # Group 3 through its link in the table of groups.
            b.open(f"{UNIT}/config/ipsec.asp")
            b.click("#group3 a")
            assert b.value("tngl") == "IPsec-4"
            b.fill("tnlbl", "depot")
            b.fill("tnremhs", "198.51.100.7")
            b.fill("tnpsk", "depot-key")
            b.fill("tnmapla0", "10.10.10.0/24")
            b.fill("tnmapra0", "192.168.30.0/24")
            b.click("#save-tunnel")
            assert b.text("#result") == "Saved."
            assert settings_of(b) == SAVED
            # Another group is another group.
            b.open(f"{UNIT}/config/ipsec.asp?g=2")
            assert b.value("tngl") == "IPsec-3" and b.value("tnlbl") == "IPsec-3"

            # The System page gives the unit its name, in its namespace too.
            b.open(f"{UNIT}/config/system.asp")
            b.fill("f_hostname", "plant-7")
            b.click("#save")
            assert b.text("#result") == "Saved."
            wait_until(lambda: unit.uts_host_name() == "plant-7", what="the new host name")

            # The backup page's system log is the unit's log, logins in it.
            b.open(f"{UNIT}/config/backup.asp")
            log = [a for a in b.links() if a.endswith("/cgi/syslog.txt")]
            assert log, b.html()[-2000:]
            b.open(log[0])
            text = b.eval("document.body.innerText")
            assert "monitor: AUTH: Login for user admin from console successful." in text, text[-2000:]
            assert "monitor: AUTH: Login for user admin from web (10.10.10.2) successful." in text

        # save and reboot, answered as typed; the unit boots again on its root.
        unit.answer("save", "Save change(s) to persistent storage (y/N) ? ", "y")
        unit.console.expect(PROMPT)
        unit.answer("reboot", "Are you sure you want to REBOOT (y/N) ? ", "y")
        unit.console.expect_exact("make run: the unit restarts", timeout=BOOT_TIMEOUT)
        wait_until(lambda: pid_file(unit_dir, "monitor.pid") not in (None, first), timeout=BOOT_TIMEOUT,
                   what="the daemon of the next boot")
        unit.booted()
        assert unit.log_in() == "plant-7"
        assert unit.uts_host_name() == "plant-7"
        with unit.browser() as b:
            assert settings_of(b) == SAVED
        # The way out README gives ends with status 0.
        assert unit.end() == 0

        # The next run boots the same root; FRESH=1 starts from a fresh one.
        unit = RunUnit(unit_dir)
        unit.booted()
        with unit.browser() as b:
            assert settings_of(b) == SAVED
        assert unit.end() == 0
        unit = RunUnit(unit_dir, FRESH="1")
        unit.booted()
        with unit.browser() as b:
            b.open(f"{UNIT}/config/cellular.asp")
            assert b.value("apn") == ""
            b.open(f"{UNIT}/config/firewall.asp")
            assert b.value("f0_addr") is None
        assert unit.end() == 0
    finally:
        unit.kill()


def test_make_run_builds_only_the_programs_the_unit_runs(tmp_path):
    # What make would run, in a build directory of its own (nothing is built).
    r = subprocess.run(["make", "-n", "--no-print-directory", "run", f"BUILD={tmp_path}"], cwd=SOURCE_DIR,
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    builds = [line.split() for line in r.stdout.splitlines() if line.startswith("cmake --build")]
    assert builds, r.stdout
    for words in builds:
        assert "--target" in words, " ".join(words)
        assert sorted(words[words.index("--target") + 1:]) == ["monitor", "upgrader"], " ".join(words)
