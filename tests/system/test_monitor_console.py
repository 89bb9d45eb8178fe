# The console session of the running daemon on its terminal: the banner and
# login of the console, the shell, a new session after the last one ended;
# the session's own dialogue stays off the system log.

from harness import ADMIN_PASSWORD, build_path

MONITOR = build_path("monitor", "monitor")
PRESS_RETURN = "  Press return to login.\r\n"


def test_operator_logs_in_on_the_console_and_gets_a_new_session_after_exit(start_unit, system_log):
    unit = start_unit([MONITOR])
    c = unit.console
    c.expect_exact("LAN IP address is ")
    c.expect_exact("Vortanel Belvin\r\n")
    c.expect_exact(PRESS_RETURN)
    # The session took the terminal over: raw, without the terminal's echo.
    assert not c.getecho()
    c.send("\r")
    c.expect_exact("login: ")
    c.send("admin\r")
    c.expect_exact("Password: ")
    c.send(ADMIN_PASSWORD + "\r")
    c.expect_exact("/blvn] $ ")
    system_log.wait_for(r"^AUTH: Login for user admin from console successful\.$")
    c.send("whoami\r")
    c.expect_exact("admin\r\n")
    c.send("exit\r")
    c.expect_exact("Finished")
    # The main thread builds the next session.
    c.expect_exact(PRESS_RETURN)
    # What the session wrote went to the console alone.
    messages = system_log.messages()
    assert not any("Press return" in m or "Finished" in m or "whoami" in m for m in messages)
    assert unit.alive()


def test_a_refused_console_login_is_logged_without_a_remote_address(start_unit, system_log):
    unit = start_unit([MONITOR])
    c = unit.console
    c.expect_exact(PRESS_RETURN)
    c.send("\r")
    c.expect_exact("login: ")
    c.send("admin\r")
    c.expect_exact("Password: ")
    c.send("wrong\r")
    c.expect_exact("Login failed.", timeout=15)
    system_log.wait_for(r"^AUTH: Login for user admin from console failed\.$")
    # The password was never echoed; the next try may still succeed.
    assert "wrong" not in c.before
    c.expect_exact("login: ")
    c.send("admin\r")
    c.expect_exact("Password: ")
    c.send(ADMIN_PASSWORD + "\r")
    c.expect_exact("/blvn] $ ")
    assert unit.alive()
