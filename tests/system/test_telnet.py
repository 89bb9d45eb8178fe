# The telnet server of the command shell, logged into by real clients: Debian's
# telnet on a pseudo-terminal, and socat speaking the option bytes itself. The
# server (telnet-test-server) runs in network and PID namespaces of its own,
# on port 23, and prints the "AUTH: " line of every login on its console.

import os
import select
import signal
import subprocess
import time

import pexpect
import pytest

from harness import TIMEOUT, build_path, children_of, process_alive, wait_until

SERVER = build_path("zlb", "tcpip", "telnet-test-server")
PASSWORD = "Adm1n:default"
IAC, DONT, DO, WONT, WILL, ECHO = 255, 254, 253, 252, 251, 1
OFFER = bytes([IAC, DONT, ECHO, IAC, WILL, ECHO])


@pytest.fixture
def server(start_unit):
    unit = start_unit([SERVER])
    unit.console.expect_exact("telnet server listening")
    return unit


def threads_and_descriptors(unit):
    return (len(os.listdir(f"/proc/{unit.pid}/task")), len(os.listdir(f"/proc/{unit.pid}/fd")))


def settles_back(unit, before):
    """Waits until the server holds no more threads and descriptors than before."""
    return wait_until(lambda: threads_and_descriptors(unit) == before, what=f"counts back at {before}")


class RawClient:
    """socat between pipes and port 23, inside the server's namespaces: the
    test reads and writes the telnet bytes itself."""

    def __init__(self, unit):
        self.popen = subprocess.Popen(unit._nsenter(["socat", "-", "TCP:127.0.0.1:23"]), env=unit.env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pid = wait_until(lambda: (children_of(self.popen.pid) or [None])[0], what="socat to start")
        self.unread = b""
        self.eof = False

    def send(self, data):
        self.popen.stdin.write(data)
        self.popen.stdin.flush()

    def _receive(self, deadline):
        left = deadline - time.monotonic()
        if self.eof or left <= 0:
            return False
        ready, _, _ = select.select([self.popen.stdout], [], [], left)
        if not ready:
            return False
        data = os.read(self.popen.stdout.fileno(), 4096)
        if not data:
            self.eof = True
            return False
        self.unread += data
        return True

    def expect(self, want, timeout=TIMEOUT):
        """Everything up to and including `want`, which is then read."""
        deadline = time.monotonic() + timeout
        while want not in self.unread:
            if not self._receive(deadline):
                raise AssertionError(f"never came: {want!r}; got {self.unread!r}")
        end = self.unread.index(want) + len(want)
        head, self.unread = self.unread[:end], self.unread[end:]
        return head

    def until_closed(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self.eof:
            if not self._receive(deadline) and not self.eof:
                raise AssertionError(f"the server did not close; got {self.unread!r}")
        rest, self.unread = self.unread, b""
        return rest

    def log_in(self):
        assert self.expect(OFFER) == OFFER
        # The client will not echo and lets the server echo.
        self.send(bytes([IAC, WONT, ECHO, IAC, DO, ECHO]))
        self.expect(b"login: ")
        self.send(b"admin\r\n")
        self.expect(b"Password: ")
        self.send(PASSWORD.encode() + b"\r\n")
        return self.expect(b"] $ ")

    def kill(self):
        if process_alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        self.popen.wait(TIMEOUT)

    def wait(self):
        return self.popen.wait(TIMEOUT)


def telnet(unit, program="telnet"):
    return unit.interact([program, "127.0.0.1"], dimensions=(24, 80))


def log_in(t, password=PASSWORD):
    t.expect_exact("login: ")
    t.send("admin\r")
    t.expect_exact("Password: ")
    t.send(password + "\r")


# Debian 12's telnet is inetutils' client; both names are tried.
@pytest.mark.parametrize("program", ["telnet", "inetutils-telnet"])
def test_telnet_client_logs_in_runs_commands_and_logs_out(server, program):
    t = telnet(server, program)
    t.expect_exact("Connected from 127.0.0.1:")
    t.expect_exact("Test Unit 2000\r\nKorva command shell, Vortanel\r\n")
    log_in(t)
    t.expect_exact("] $ ")
    # The password was never echoed.
    assert PASSWORD not in t.before
    server.console.expect_exact("AUTH: Login for user admin from Telnet (127.0.0.1) successful.")
    t.send("say hello telnet\r")
    t.expect_exact("say hello telnet\r\n[hello][telnet]\r\n")
    t.expect_exact("] $ ")
    t.send("whoami\r")
    t.expect_exact("whoami\r\nadmin\r\n")
    t.expect_exact("] $ ")
    t.send("exit\r")
    t.expect_exact("Finished\r\n")
    t.expect_exact("Connection closed by foreign host.")
    t.expect(pexpect.EOF)


@pytest.mark.parametrize("program", ["telnet", "inetutils-telnet"])
def test_arrow_keys_edit_the_line_and_recall_history(server, program):
    t = telnet(server, program)
    log_in(t)
    t.expect_exact("] $ ")
    for word in ("one", "two"):
        t.send("say %s\r" % word)
        t.expect_exact("[%s]\r\n" % word)
        t.expect_exact("] $ ")
    # Up twice recalls the older line; Enter runs it again.
    t.send("\x1b[A\x1b[A\r")
    t.expect_exact("[one]\r\n")
    t.expect_exact("] $ ")
    # Left twice, then a character is inserted before the cursor.
    t.send("say abc\x1b[D\x1b[DX\r")
    t.expect_exact("[aXbc]\r\n")
    t.expect_exact("] $ ")
    t.send("exit\r")
    t.expect_exact("Finished\r\n")
    t.expect(pexpect.EOF)


def test_wrong_password_is_refused_with_its_log_line(server):
    t = telnet(server)
    log_in(t, password="not-the-password")
    t.expect_exact("Login failed.\r\n")
    t.expect_exact("login: ")
    server.console.expect_exact("AUTH: Login for user admin from Telnet (127.0.0.1) failed.")
    assert "not-the-password" not in server.console.before
    # The next try may still succeed.
    t.send("admin\r")
    t.expect_exact("Password: ")
    t.send(PASSWORD + "\r")
    t.expect_exact("] $ ")
    server.console.expect_exact("AUTH: Login for user admin from Telnet (127.0.0.1) successful.")
    t.send("exit\r")
    t.expect(pexpect.EOF)


def test_socat_speaks_the_option_bytes(server):
    c = RawClient(server)
    # The offer alone, until the client answers; then one WILL ECHO for the
    # WONT ECHO, none for the DO ECHO, and the banner.
    assert c.expect(OFFER) == OFFER
    c.send(bytes([IAC, WONT, ECHO, IAC, DO, ECHO]))
    assert c.expect(b"login: ").startswith(bytes([IAC, WILL, ECHO]) + b"Connected from 127.0.0.1:")
    c.send(b"admin\r\n")
    assert c.expect(b"Password: ") == b"admin\r\nPassword: "
    c.send(PASSWORD.encode() + b"\r\n")
    assert c.expect(b"] $ ").startswith(b"\r\n\r\n[admin@")
    # A window-size report and a NOP among the typing are taken out.
    c.send(b"say " + bytes([IAC, 250, 31, 0, 80, 0, 24, IAC, 240]) + b"ab" + bytes([IAC, 241]) + b"c\r\n")
    assert b"[abc]\r\n" in c.expect(b"] $ ")
    c.send(b"exit\r\n")
    assert c.until_closed() == b"exit\r\nFinished\r\n"
    assert c.wait() == 0


def test_a_client_that_never_answers_gets_its_login_prompt(server):
    c = RawClient(server)
    assert c.expect(OFFER) == OFFER
    c.expect(b"login: ")
    c.send(b"admin\r\n")
    c.expect(b"Password: ")
    c.send(PASSWORD.encode() + b"\r\n")
    c.expect(b"] $ ")
    c.send(b"exit\r\n")
    c.until_closed()


def test_ten_concurrent_sessions_each_get_their_own_shell(server):
    # Each logs in before the next connects: one address has at most four
    # logins under way, and a session in its shell takes no login place.
    clients = []
    for i in range(10):
        c = RawClient(server)
        clients.append(c)
        c.log_in()
        c.send(b"export MARK=%d\r\n" % i)
        c.expect(b"] $ ")
    ppids = set()
    for i, c in enumerate(clients):
        c.send(b"export\r\n")
        env = c.expect(b"] $ ")
        assert b"\r\nMARK=%d\r\n" % i in env
        ppids.add(env.split(b"PPID=")[1].split(b"\r\n")[0])
    assert len(ppids) == 10
    for c in clients:
        c.send(b"exit\r\n")
    for c in clients:
        assert c.until_closed().endswith(b"Finished\r\n")
        c.wait()


def test_clients_that_disconnect_mid_line_leave_nothing_behind(server):
    warm = RawClient(server)
    warm.log_in()
    warm.send(b"exit\r\n")
    warm.until_closed()
    warm.wait()
    # Once that session is cleaned up, only the main thread and the listener are left.
    wait_until(lambda: threads_and_descriptors(server)[0] == 2, what="the first session to be cleaned up")
    before = threads_and_descriptors(server)

    # socat killed while a command line is half typed.
    c = RawClient(server)
    c.log_in()
    c.send(b"say half a li")
    c.expect(b"say half a li")
    assert threads_and_descriptors(server) > before
    c.kill()
    settles_back(server, before)

    # telnet left through its escape while typing.
    t = telnet(server)
    log_in(t)
    t.expect_exact("] $ ")
    t.send("say half")
    t.expect_exact("say half")
    t.sendcontrol("]")
    t.expect_exact("telnet> ")
    t.send("quit\r")
    t.expect(pexpect.EOF)
    settles_back(server, before)

    # A client that goes before it has answered anything.
    c = RawClient(server)
    c.expect(OFFER)
    c.kill()
    settles_back(server, before)
