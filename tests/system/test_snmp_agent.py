# The SNMP agent inside the daemon and inside a test agent with a registry
# of the test's own, asked by net-snmp's clients in the unit's namespace:
# the agent on UDP 161 with no snmpd, its files under the unit root, its
# view, no default community, users kept as localised keys, and a start that
# reads nothing of the host's SNMP files and leaves the library silent.

import os
import subprocess

import config_store
from harness import ADMIN_PASSWORD, SYSLOG_RECORD, build_path, snmp_client_env, wait_until

MONITOR = build_path("monitor", "monitor")
AGENT = build_path("tests", "system", "zt-snmp-test-agent")
PASS = "first-pass-phrase"
PRIV = "second-pass-phrase"
SYS_NAME = ".1.3.6.1.2.1.1.5.0"


FACTORY_DATA = build_path("sim", "zt-factory-data")
# The view and its access entry, as the agent's configuration file has them.
VIEW = ["view generic included .1"] + [f"view generic excluded {tree}" for tree in (
    ".1.3.6.1.6.3", ".1.3.6.1.4.1.2021", ".1.3.6.1.4.1.8072")] + [
    'access noaccess "" any noauth exact none none none']


def client(unit, root, argv):
    """A net-snmp client in the unit's namespace, reading an empty
    configuration of its own; its output and errors."""
    env = snmp_client_env(unit.env, root("/client"))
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
    assert settings[7:] == VIEW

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


def test_a_units_start_reads_nothing_of_the_hosts_snmp_files_and_logs_nothing_of_the_library(
        start_unit, unit_root, system_log, tmp_path):
    # A host whose user and environment point the library at MIB files and
    # settings of their own, each broken, and at a community of its own.
    broken_mib = "BROKEN-MIB DEFINITIONS ::= BEGIN IMPORTS nothing FROM NOWHERE-MIB; END\n"
    home = tmp_path / "home"
    for directory in (home / ".snmp" / "mibs", tmp_path / "mibs", tmp_path / "conf"):
        directory.mkdir(parents=True)
    (home / ".snmp" / "mibs" / "BROKEN-MIB.txt").write_text(broken_mib)
    (home / ".snmp" / "snmp.conf").write_text("nosuchtoken 1\nmibs +ALL\n")
    (tmp_path / "mibs" / "BROKEN-MIB.txt").write_text(broken_mib)
    (tmp_path / "conf" / "snmpd.conf").write_text("rwcommunity host-community\nnosuchtoken 2\n")
    host = {"HOME": str(home), "MIBS": "ALL", "MIBDIRS": str(tmp_path / "mibs"),
            "MIBFILES": str(tmp_path / "mibs" / "BROKEN-MIB.txt"), "SNMPCONFPATH": str(tmp_path / "conf")}
    # The simulated BL-2W (its cellular module included) with a community,
    # an empty contact and no user.
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "10"],
                   env=unit_root.environment(), check=True)
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"snmp-conf": "c=;v=1;a=1;b=0;i=0;l=Plant", "snmp-num-communities": "1",
                                     "snmp-communities-0": "i=1;e=1;c=plant;w=0"}, 1))
    unit_root.install_web_root()
    unit = start_unit([MONITOR], console=False, env=host)
    # The agent starts before the web server, whose first login is logged
    # after everything the start logged.
    wait_until(lambda: unit.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 "http://127.0.0.1/"]).stdout == "401", what="the web server")
    unit.run(["curl", "-s", "-o", "/dev/null", "-u", f"admin:{ADMIN_PASSWORD}", "http://127.0.0.1/"])
    system_log.wait_for(r"^AUTH: Login for user admin from web")

    records = list(system_log.records)
    for record in records:
        m = SYSLOG_RECORD.match(record)
        assert m and m.group(1) == "13", record
        assert "\n" not in record and "\r" not in record, record
        assert not m.group(5).startswith("qnv: "), record
    assert "Not set" in client(unit, unit_root, ["snmpget", "-v2c", "-c", "plant", "127.0.0.1", ".1.3.6.1.2.1.1.4.0"])
    assert "Timeout" in client(unit, unit_root, ["snmpget", "-v2c", "-c", "host-community", "127.0.0.1", SYS_NAME])
    # Nothing of the library's certificates or MIB indexes was made outside
    # the unit's own configuration directory.
    assert sorted(os.listdir(home / ".snmp")) == ["mibs", "snmp.conf"]
