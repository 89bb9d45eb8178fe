# An operator logs into the running daemon over telnet with Debian's client,
# as the brand's administrator with the simulated unit's default password,
# and the daemon logs the login.

import pexpect

from harness import ADMIN_PASSWORD, build_path, wait_until

MONITOR = build_path("monitor", "monitor")


def started(unit):
    """Waits until start-up has the telnet server listening on port 23."""
    wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :23"]).stdout.strip(), what="port 23 to listen")


def test_administrator_logs_in_over_telnet_and_the_login_is_logged(start_unit, system_log):
    unit = start_unit([MONITOR], console=False)
    started(unit)
    t = unit.interact(["telnet", "127.0.0.1"], dimensions=(24, 80))
    t.expect_exact("Connected from 127.0.0.1:")
    t.expect_exact("Vortanel Belvin\r\n")
    t.expect_exact("login: ")
    t.send("admin\r")
    t.expect_exact("Password: ")
    t.send(ADMIN_PASSWORD + "\r")
    # The prompt of PS1, at home in the product's shell directory.
    t.expect_exact("[admin@")
    t.expect_exact("/blvn] $ ")
    system_log.wait_for(r"^AUTH: Login for user admin from Telnet \(127\.0\.0\.1\) successful\.$")

    t.send("whoami\r")
    t.expect_exact("whoami\r\nadmin\r\n")
    t.send("pwd\r")
    t.expect_exact("pwd\r\n/blvn\r\n")
    t.send("exit\r")
    t.expect_exact("Finished\r\n")
    t.expect(pexpect.EOF)
    assert unit.alive()


def test_a_wrong_password_is_refused_and_logged(start_unit, system_log):
    unit = start_unit([MONITOR], console=False)
    started(unit)
    t = unit.interact(["telnet", "127.0.0.1"], dimensions=(24, 80))
    t.expect_exact("login: ")
    t.send("admin\r")
    t.expect_exact("Password: ")
    t.send("not the password\r")
    t.expect_exact("Login failed.\r\n")
    system_log.wait_for(r"^AUTH: Login for user admin from Telnet \(127\.0\.0\.1\) failed\.$")
    assert not any("not the password" in m for m in system_log.messages())
    t.close()
