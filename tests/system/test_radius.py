# Telnet logins of users the unit does not know, decided by a RADIUS server
# in the unit's namespace: Debian's freeradius (which requires the
# Message-Authenticator) with an administrator and a guest account, a server
# of the test's own that signs with another secret, and the client switched
# off.

import os
import textwrap

import pexpect

import config_store
from harness import build_path, wait_until

MONITOR = build_path("monitor", "monitor")
SECRET = "testing123"


def prepared_store(root, raddb):
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"raddb-config": raddb}, 1))


def listening(unit, what, port, kind="-t"):
    """Waits for a listener on a TCP ("-t") or UDP ("-u") port."""
    wait_until(lambda: unit.run(["ss", "-Hln", kind, f"sport = :{port}"]).stdout.strip(), what=what)


def freeradius_dir(root):
    """A configuration of freeradius of its own: one client (the unit on
    127.0.0.1, Message-Authenticator required) and two users."""
    d = os.path.join(root.workdir, "raddb")
    os.mkdir(d)
    with open(os.path.join(d, "radiusd.conf"), "w") as f:
        f.write(textwrap.dedent(f"""\
            prefix = /usr
            exec_prefix = /usr
            sysconfdir = /etc
            localstatedir = /var
            sbindir = /usr/sbin
            confdir = {d}
            raddbdir = {d}
            logdir = {d}
            run_dir = {d}
            libdir = /usr/lib/freeradius
            pidfile = {d}/radiusd.pid
            name = freeradius
            max_request_time = 30
            cleanup_delay = 5
            max_requests = 1024
            hostname_lookups = no
            log {{
              destination = stderr
              auth = yes
            }}
            security {{
              allow_core_dumps = no
            }}
            client unit {{
              ipaddr = 127.0.0.1
              secret = {SECRET}
              require_message_authenticator = yes
            }}
            modules {{
              files {{
                filename = {d}/users
              }}
              pap {{
              }}
            }}
            server default {{
              listen {{
                type = auth
                ipaddr = 127.0.0.1
                port = 1812
              }}
              authorize {{
                files
                pap
              }}
              authenticate {{
                pap
              }}
            }}
            """))
    with open(os.path.join(d, "users"), "w") as f:
        f.write(textwrap.dedent("""\
            radadmin Cleartext-Password := "admin-pass"
                     Service-Type = Administrative-User
            radguest Cleartext-Password := "guest-pass"
                     Service-Type = NAS-Prompt-User
            """))
    with open(os.path.join(d, "dictionary"), "w") as f:
        f.write("$INCLUDE /usr/share/freeradius/dictionary\n")
    return d


def telnet_login(unit, user, password):
    t = unit.interact(["telnet", "127.0.0.1"], dimensions=(24, 120))
    t.expect_exact("login: ")
    t.send(user + "\r")
    t.expect_exact("Password: ")
    t.send(password + "\r")
    return t


def command(t, line):
    """Runs a shell command; its output lines."""
    t.send(line + "\r")
    t.expect_exact(line + "\r\n")
    t.expect_exact("] $ ")
    return [l for l in t.before.replace("\r\n", "\n").split("\n")[:-1]]


def test_radius_users_log_in_with_the_group_their_service_type_gives(start_unit, unit_root, system_log):
    prepared_store(unit_root, f"e=1;s=127.0.0.1;p=1812;g=200;c={SECRET}")
    raddb = freeradius_dir(unit_root)
    unit = start_unit([MONITOR], console=False)
    listening(unit, "port 23", 23)
    radius = unit.spawn(["freeradius", "-X", "-d", raddb])
    try:
        listening(unit, "freeradius", 1812, "-u")

        # Administrative-User: the administrators' group, which may enter /config.
        t = telnet_login(unit, "radadmin", "admin-pass")
        t.expect_exact("] $ ")
        system_log.wait_for(r"^AUTH: Login for user radadmin from Telnet \(127\.0\.0\.1\) successful\.$")
        assert command(t, "whoami") == ["radadmin"]
        assert command(t, "groups")[0].split() == ["admin"]
        assert command(t, "cd /config") == []
        assert command(t, "pwd") == ["/config"]
        t.send("exit\r")
        t.expect(pexpect.EOF)

        # NAS-Prompt-User: the guests', who may not.
        t = telnet_login(unit, "radguest", "guest-pass")
        t.expect_exact("] $ ")
        system_log.wait_for(r"^AUTH: Login for user radguest from Telnet \(127\.0\.0\.1\) successful\.$")
        assert command(t, "groups")[0].split() == ["guest"]
        assert command(t, "cd /config") == ["/bin/cd: /config: Permission denied"]
        t.send("exit\r")
        t.expect(pexpect.EOF)

        # A wrong password: the server's reject.
        t = telnet_login(unit, "radadmin", "not the password")
        t.expect_exact("Login failed.\r\n")
        system_log.wait_for(r"^AUTH: Login for user radadmin from Telnet \(127\.0\.0\.1\) failed\.$")
        t.close()
        # The secret is never written anywhere the operator reads.
        assert not any(SECRET in m for m in system_log.messages())
        assert unit.alive()
    finally:
        radius.stop()


# A server on 127.0.0.1:1812 that accepts everyone as an administrator, but
# signs its answers with a secret that is not the unit's. It counts the
# requests in the file given.
WRONG_SECRET_SERVER = r'''
import hashlib, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 1812))
n = 0
while True:
    data, peer = s.recvfrom(4096)
    n += 1
    with open(sys.argv[1], "w") as f:
        f.write(str(n))
    body = bytes([6, 6, 0, 0, 0, 6])
    head = bytes([2, data[1]]) + struct.pack("!H", 20 + len(body))
    auth = hashlib.md5(head + data[4:20] + body + b"not the unit's secret").digest()
    s.sendto(head + auth + body, peer)
'''


def unit_and_server(start_unit, unit_root, enabled):
    """A unit whose client is switched on or off, with the server above; the
    file where the server counts the requests."""
    prepared_store(unit_root, f"e={int(enabled)};s=127.0.0.1;p=1812;g=200;c={SECRET}")
    count = os.path.join(unit_root.workdir, "requests")
    unit = start_unit([MONITOR], console=False)
    listening(unit, "port 23", 23)
    server = unit.spawn(["python3", "-c", WRONG_SECRET_SERVER, count])
    listening(unit, "the server", 1812, "-u")
    return unit, server, count


def test_an_answer_signed_with_another_secret_is_refused(start_unit, unit_root, system_log):
    unit, server, count = unit_and_server(start_unit, unit_root, True)
    try:
        t = telnet_login(unit, "intruder", "anything")
        t.expect_exact("Login failed.\r\n")
        system_log.wait_for(r"^Radius: Response packet failed validation$")
        system_log.wait_for(r"^AUTH: Login for user intruder from Telnet \(127\.0\.0\.1\) failed\.$")
        assert int(open(count).read()) == 1
        t.close()
    finally:
        server.stop()


def test_with_the_client_switched_off_a_login_is_refused_without_a_packet(start_unit, unit_root, system_log):
    unit, server, count = unit_and_server(start_unit, unit_root, False)
    try:
        t = telnet_login(unit, "radadmin", "admin-pass")
        t.expect_exact("Login failed.\r\n")
        system_log.wait_for(r"^AUTH: Login for user radadmin from Telnet \(127\.0\.0\.1\) failed\.$")
        assert not os.path.exists(count)
        t.close()
    finally:
        server.stop()
