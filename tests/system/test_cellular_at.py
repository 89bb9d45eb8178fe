"""The cellular status-port driver on the simulated radio module: what the
module records of the driver's commands, what the driver logs of the
module's lines, and Debian's `chat` as a second client of the module."""

import os
import socket
import subprocess

import pytest

from harness import SIM_DIR, TIMEOUT, UnitRoot, build_path, wait_until

# The driver's clock runs this much faster: a 15 s cycle takes 3 s.
SCALE = 5
ITEMS = ["AT+CGMR", "AT+CGSN", "AT+CPIN?",
         "ATE1&C1;+CREG=2;+CGREG=2;+CRC=1;+CLIP=1;+CNMI=2,1,0,1,0;+COPS=3,0;_OPATEMP=1",
         "AT+CIMI", "AT+COPS?", "AT_OPBM?", "AT+CCLK?", "AT+CPIN?"]


class Module:
    """The radio module model in a fresh unit root."""

    def __init__(self, root):
        self.root = root
        self.process = subprocess.Popen([os.path.join(SIM_DIR, "radio-module"), root.path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: os.path.exists(root("/dev/ttyUSB1")) and os.path.exists(root("/var/run/radio-module")),
                   what="the module's ports")
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)

    def tell(self, command):
        self.control.sendto(command.encode(), self.root("/var/run/radio-module"))

    def records(self):
        """(seconds, port, settings, line) of every command line received."""
        out = []
        for line in self.root.read("/var/log/radio-module.log").splitlines():
            words = line.split(" ", 4)
            if len(words) == 5 and words[1] != "power":
                out.append((float(words[0]), words[1], words[2] + " " + words[3], words[4]))
        return out

    def lines(self):
        return [r[3] for r in self.records() if r[1] == "Application"]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=TIMEOUT)
        self.control.close()


class Driver:
    def __init__(self, root):
        self.log_path = os.path.join(root.workdir, "driver.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([build_path("tests", "system", "zt-cellular-at-unit"), "/dev/ttyUSB1"],
                                        env=root.environment({"ZT_CLOCK_SCALE": str(SCALE)}),
                                        stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, text, count=1):
        wait_until(lambda: self.log().count(text) >= count, timeout=60, what=repr(text))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=TIMEOUT)
        self.log_file.close()


@pytest.fixture
def unit():
    root = UnitRoot(os.environ.get("ZT_SYSTEM_TEST_TMP"))
    module = Module(root)
    driver = Driver(root)
    yield root, module, driver
    driver.stop()
    module.stop()
    print("--- driver ---\n" + driver.log())
    print("--- module ---\n" + root.read("/var/log/radio-module.log"))
    root.remove()


def test_first_cycle_reads_every_item_then_three_commands_every_cycle(unit):
    root, module, driver = unit
    first = ["AT", "ATE1", "AT", "AT+CSQ", "AT+CREG?;+CGREG?"] + ITEMS
    settled = ["AT+CSQ", "AT+CREG?;+CGREG?", "AT+CPIN?"]

    def cycles():
        """The cycles after the first, each from its "AT+CSQ"."""
        out = []
        for line in module.lines()[len(first):]:
            if line == "AT+CSQ":
                out.append([])
            # Every fourth cycle begins with the SMS listing (or its place,
            # "AT").
            if out and line != "AT" and "+CMGL=4" not in line:
                out[-1].append(line)
        return out

    # The second cycle also reads the operator again: the location the
    # first one reported came with the second registration reply.
    wait_until(lambda: len(cycles()) >= 4, timeout=60, what="three more cycles")
    assert module.lines()[:len(first)] == first
    assert cycles()[1:3] == [settled, settled]
    records = [r for r in module.records() if r[1] == "Application"]
    assert {r[2] for r in records} == {"19200 8N1"}
    # 15 s of the driver's clock between the cycles.
    starts = [r[0] for r in records if r[3] == "AT+CSQ"]
    assert 15 / SCALE * 0.8 < starts[2] - starts[1] < 15 / SCALE * 2
    assert "AT WLS-3G: circuit mode network registration: Registered (home)" in driver.log()


def test_registration_reports_and_temperatures_are_logged(unit):
    root, module, driver = unit
    driver.wait_log("AT WLS-3G: circuit mode network registration: Registered (home)")
    wait_until(lambda: "AT+CCLK?" in module.lines(), timeout=60, what="reports switched on")
    module.tell("set creg 2")
    driver.wait_log("AT WLS-3G: circuit mode network registration: Not registered (searching)")
    module.tell("set creg 1")
    driver.wait_log("AT WLS-3G: circuit mode network registration: Registered (home)", count=2)
    for t in (80, 82, 86, 60):
        module.tell("set temp %d" % t)
    driver.wait_log("AT WLS-3G: module temperature normal.")
    log = driver.log()
    assert log.count("WARNING: module temperature high: 80") == 1
    assert "WARNING: module temperature high: 82" not in log
    assert log.count("WARNING: module temperature high: 86") == 1


def test_silent_module_sees_the_port_reopened_after_four_misses(unit):
    root, module, driver = unit
    wait_until(lambda: module.lines().count("AT+CPIN?") >= 2, timeout=60, what="first cycle")
    driver.wait_log("using status fd")
    before = len(module.lines())
    module.tell("silent on")
    driver.wait_log("failed commands while pending response, count 4, periodic count 0")
    driver.wait_log("new connection to /dev/ttyUSB1 using status fd", count=2)
    # The reopened port starts with the script again, "+++" after the
    # first silence.
    def script_again():
        lines = module.lines()[before:]
        return any(lines[i:i + 2] == ["AT", "+++"] for i in range(len(lines)))
    wait_until(script_again, timeout=60, what="reinitialised")
    module.tell("silent off")
    count = module.lines().count("AT+CPIN?")
    wait_until(lambda: module.lines().count("AT+CPIN?") > count, timeout=60, what="polling again")


def test_debian_chat_gets_answers_from_the_application_port():
    root = UnitRoot(os.environ.get("ZT_SYSTEM_TEST_TMP"))
    module = Module(root)
    try:
        port = root("/dev/ttyUSB1")
        with open(port, "rb+", buffering=0) as tty:
            result = subprocess.run(["/usr/sbin/chat", "-V", "-t", "5", "", "AT", "OK", "AT+CSQ", "+CSQ:", "", "OK"],
                                    stdin=tty, stdout=tty, stderr=subprocess.PIPE, timeout=TIMEOUT)
        assert result.returncode == 0, result.stderr
        assert b"+CSQ: 20,99" in result.stderr
        assert module.lines() == ["AT", "AT+CSQ"]
        with open(root("/sys/class/tty/ttyHS1/hsotype")) as f:
            assert f.read().strip() == "Application"
    finally:
        module.stop()
        root.remove()


def test_replies_written_in_pieces_are_read_whole(unit):
    root, module, driver = unit
    wait_until(lambda: module.lines().count("AT+CPIN?") >= 2, timeout=60, what="first cycle")
    module.tell("split 8")
    count = module.lines().count("AT+CPIN?")
    wait_until(lambda: module.lines().count("AT+CPIN?") >= count + 2, timeout=60, what="two cycles in pieces")
    assert "failed commands" not in driver.log()


def test_picocom_talks_to_the_application_port():
    import pexpect
    root = UnitRoot(os.environ.get("ZT_SYSTEM_TEST_TMP"))
    module = Module(root)
    try:
        session = pexpect.spawn("/usr/bin/picocom", ["-b", "19200", root("/dev/ttyUSB1")], timeout=TIMEOUT)
        # Its port open and set up.
        session.expect_exact("Terminal ready")
        session.send("AT+CSQ\r")
        session.expect(r"\+CSQ: 20,99\s+OK")
        session.sendcontrol("a")
        session.sendcontrol("x")
        session.expect(pexpect.EOF)
        assert [r[2:] for r in module.records() if r[1] == "Application"] == [("19200 8N1", "AT+CSQ")]
    finally:
        module.stop()
        root.remove()
