# The SNMP agent inside the daemon and inside a test agent with a registry
# of the test's own, asked by net-snmp's clients in the unit's namespace:
# the agent on UDP 161 with no snmpd, its files under the unit root, its
# view, no default community, users kept as localised keys.

import os

from harness import build_path, wait_until

MONITOR = build_path("monitor", "monitor")
AGENT = build_path("tests", "system", "zt-snmp-test-agent")
PASS = "first-pass-phrase"
PRIV = "second-pass-phrase"
SYS_NAME = ".1.3.6.1.2.1.1.5.0"


def client(unit, root, argv):
    """A net-snmp client in the unit's namespace, reading an empty
    configuration of its own; its output and errors."""
    os.makedirs(root("/client"), exist_ok=True)
    env = dict(unit.env, SNMPCONFPATH=root("/client"), MIBS="")
    r = unit.run(argv[:1] + ["-On", "-r", "0", "-t", "2"] + argv[1:], env=env)
    return r.stdout + r.stderr


def listening_on_161(unit):
    return unit.run(["ss", "-Hlun", "sport = :161"]).stdout.strip()


def test_daemon_agent_under_the_unit_root(start_unit, unit_root):
    unit_root.write("/etc/config/snmpd.conf", f"createUser carl SHA {PASS} AES {PRIV}\n")
    unit = start_unit([MONITOR])
    wait_until(lambda: listening_on_161(unit), what="the agent on UDP 161")
    commands = unit.run(["ps", "-e", "-o", "comm="]).stdout.split()
    assert "snmpd" not in commands
    assert "monitor" in commands

    settings = unit_root.read("/etc/config/snmpd-settings.conf").splitlines()
    assert settings[0].startswith("sysObjectID 1.3.6.1.4.1.")
    assert settings[1].startswith("sysDescr ") and " (Release " in settings[1]
    assert settings[3:5] == ["sysContact Not set", "sysLocation Not set"]
    assert settings[7:] == ["view generic included .1", "view generic excluded .1.3.6.1.6.3.15",
                            "view generic excluded .1.3.6.1.6.3.16"]

    # The store's user became a key localised to the engine; no pass phrase.
    store = wait_until(lambda: "usmUser" in unit_root.read("/etc/config/snmpd.conf")
                       and unit_root.read("/etc/config/snmpd.conf"), what="the stored user")
    assert '"carl"' in store
    assert PASS not in store and PRIV not in store

    # Nothing answers the communities a host's agent would.
    for community in ("public", "private"):
        assert "Timeout" in client(unit, unit_root, ["snmpget", "-v2c", "-c", community, "127.0.0.1", SYS_NAME])
    # A user without an access line is refused.
    out = client(unit, unit_root, ["snmpget", "-v3", "-l", "authPriv", "-u", "carl", "-a", "SHA", "-A", PASS,
                                   "-x", "AES", "-X", PRIV, "127.0.0.1", SYS_NAME])
    assert "STRING" not in out


def test_registry_walks_v2c_and_v3_authpriv(start_unit, unit_root):
    unit = start_unit([AGENT, "-c", "watch", "-u", "ann", PASS, PRIV])
    unit.console.expect_exact("agent ready")
    wait_until(lambda: listening_on_161(unit), what="the agent on UDP 161")

    walk = client(unit, unit_root, ["snmpwalk", "-v2c", "-c", "watch", "127.0.0.1", ".1.3.6.1.2.1.1"])
    assert '.1.3.6.1.2.1.1.1.0 = STRING: "Test Agent (Release ' in walk
    assert ".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.99911.1.5" in walk
    assert '.1.3.6.1.2.1.1.4.0 = STRING: "Not set"' in walk
    assert '.1.3.6.1.2.1.1.5.0 = STRING: "Test Agent"' in walk
    bulk = client(unit, unit_root, ["snmpbulkwalk", "-v2c", "-c", "watch", "127.0.0.1", ".1.3.6.1.2.1.1"])
    assert bulk.count("\n") == walk.count("\n")

    v3 = ["-v3", "-l", "authPriv", "-u", "ann", "-a", "SHA", "-A", PASS, "-x", "AES", "-X", PRIV, "127.0.0.1"]
    assert '= STRING: "Test Agent"' in client(unit, unit_root, ["snmpget"] + v3 + [SYS_NAME])
    # Neither the users nor the access tables are in the view.
    usm = client(unit, unit_root, ["snmpwalk"] + v3 + [".1.3.6.1.6.3.15"])
    assert ".1.3.6.1.6.3.15.1.2.2" not in usm

    # Bad input: a write of a read-only community, a wrong key, a bad OID;
    # statuses or silence, and the agent keeps answering.
    assert "Test Agent" not in client(unit, unit_root,
                                      ["snmpset", "-v2c", "-c", "watch", "127.0.0.1", SYS_NAME, "s", "x"])
    assert "STRING" not in client(unit, unit_root, ["snmpget"] + v3[:6] + ["wrong-pass-phrase"] + v3[7:]
                                  + [SYS_NAME])
    assert "No Such" in client(unit, unit_root, ["snmpget", "-v2c", "-c", "watch", "127.0.0.1", ".1.3.6.1.9.9.9.0"])
    assert '"Test Agent"' in client(unit, unit_root, ["snmpget", "-v2c", "-c", "watch", "127.0.0.1", SYS_NAME])
