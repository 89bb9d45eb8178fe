# The product MIB of the simulated BL-2W (a Belvin pair with two digital
# inputs and outputs), set up as an operator would: communities, a v3 user
# and a trap sink made through the web area "snmp" and applied with
# "reconfig"; then net-snmp's clients and snmptrapd in the unit's namespaces
# read the product's objects, switch an output, catch gpioTrap, and find the
# settings and the user again after a save and a restart. A write community
# reaches only the product's outputs, never the agent's own configuration;
# the cellular objects show what the cellular page shows.

import re
import struct
import subprocess
import urllib.parse

import config_store
from harness import ADMIN_PASSWORD, build_path, snmp_client_env, wait_until
from pages import ADMIN, URL, call_page, page_request, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
GPIO = "/dev/qnvgpio"
GUEST_PASSWORD = "Gu3st-snmp"
GUEST = f"guest:{GUEST_PASSWORD}"
WORDS = "abcdefghij"
# The maker's brand: 1.3.6.1.4.1.E'.1.5.
PREFIX = ".1.3.6.1.4.1.99911.1.5"
SERIAL = "BL2W-000123"
PASS = "auth-pass-phrase"
PRIV = "priv-pass-phrase"
TRAP_PORT = 1162


def web(unit, page, *words, user=ADMIN):
    query = urllib.parse.urlencode(dict(zip(WORDS, words)))
    return unit.run(["curl", "-s", "-m", "30", "-u", user,
                     *page_request(f"{URL}/test/{page}.asp", query, page == "set")]).stdout


def v2c(unit, unit_root, tool, community, *args):
    env = snmp_client_env(unit.env, unit_root("/client"))
    r = unit.run([tool, "-On", "-r", "1", "-t", "3", "-v2c", "-c", community, "127.0.0.1", *args], env=env)
    return r.stdout + r.stderr


def v3(unit, unit_root, tool, user, auth_pass, *args):
    env = snmp_client_env(unit.env, unit_root("/client"))
    r = unit.run([tool, "-On", "-r", "1", "-t", "3", "-v3", "-l", "authPriv", "-u", user, "-a", "SHA", "-A",
                  auth_pass, "-x", "AES", "-X", PRIV, "127.0.0.1", *args], env=env)
    return r.stdout + r.stderr


def outputs(unit_root):
    data = open(unit_root(GPIO), "rb").read().ljust(8, b"\0")
    return struct.unpack("=II", data[:8])[1]


def set_inputs(unit_root, word):
    with open(unit_root(GPIO), "r+b") as f:
        f.write(struct.pack("=I", word))


# SNMPv1/v2c on with a read-only and a read-write community, as the store
# keeps them.
COMMUNITIES = {"snmp-conf": "c=Ops;v=1;a=1;b=2;i=0;l=Plant", "snmp-num-communities": "2",
               "snmp-communities-0": "i=1;e=1;c=plant-ro;w=0", "snmp-communities-1": "i=2;e=1;c=plant-rw;w=1"}


def start(start_unit, unit_root, fresh=True, module="0", records=None):
    """The unit (module 0: no cellular module), with `records` in its store."""
    if fresh:
        subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", module,
                        "--serial", SERIAL], env=unit_root.environment(), check=True)
        with open(unit_root(GPIO), "wb") as f:
            f.write(struct.pack("=II", 0, 0))
        # Input 1 raises its SNMP alarm when it closes; the limiter lets
        # ten notifications an hour through.
        with open(unit_root("/etc/config/qnv.0"), "wb") as f:
            f.write(config_store.encode({"gpio-input-0": "l=Door;e=1;d=0;t=1;s=0;x=0;y=0",
                                         "global-limiters-config": "a=3600;b=10;e=3600;f=10;i=3600;j=1",
                                         **(records or {})}, 1))
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit_root.write("/web/test/passwd.asp", "<% write(authSet('passwd', u, o, e, n, r)) %>")
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    wait_until(lambda: unit.run(["ss", "-Hlun", "sport = :161"]).stdout.strip(), what="the agent on UDP 161")
    return unit


def test_the_product_mib_set_up_through_the_web_area(start_unit, unit_root):
    unit = start(start_unit, unit_root)
    for words in (("rwcommunity", "plant-rw"), ("rocommunity", "plant-ro"), ("v12cenable", "1"),
                  ("sysLocation", "Pump house 7"),
                  ("users", "add", "ops", "1", "2", PASS, "1", PRIV),
                  ("trap2sink", "add", "127.0.0.1", "traps", str(TRAP_PORT))):
        assert web(unit, "set", "snmp", *words) == "0", words
    # Refusals change nothing.
    assert web(unit, "set", "snmp", "users", "add", "eve", "1", "2", "short", "1", PRIV) == "-6"
    assert web(unit, "set", "snmp", "sysContact", "a;b") == "-1"
    web(unit, "set", "snmp", "reconfig")
    assert web(unit, "get", "snmp", "users", "ops", "authType") == "2"
    assert web(unit, "get", "snmp", "users", "ops", "privType") == "1"

    walk = wait_until(lambda: (lambda w: w if "STRING" in w else None)(
        v2c(unit, unit_root, "snmpwalk", "plant-ro", PREFIX)), what="the product tree")
    assert f'{PREFIX}.1.1.0 = STRING: "' in walk
    assert f'{PREFIX}.1.2.0 = STRING: "{SERIAL}"' in walk
    assert f'{PREFIX}.1.3.0 = STRING: "' in walk
    assert f"{PREFIX}.2.1.0 = INTEGER: " in walk
    assert f"{PREFIX}.2.2.0 = INTEGER: " in walk
    # No cellular manager: nothing under prefix.3.
    assert f"{PREFIX}.3." not in walk
    # One serial row per port, each with its ten columns; no peer yet.
    rows = sorted({line.split(" ")[0].rsplit(".", 1)[1] for line in walk.splitlines()
                   if line.startswith(f"{PREFIX}.4.1.1.2.")})
    assert rows and rows == [str(i + 1) for i in range(len(rows))], walk
    for column in range(2, 12):
        assert f"{PREFIX}.4.1.1.{column}.1 = " in walk
    assert f"{PREFIX}.4.1.1.4.1 = IpAddress: 0.0.0.0" in walk
    # The digital inputs and outputs, labelled.
    assert f'{PREFIX}.5.1.1.2.1 = STRING: "Door"' in walk
    assert f'{PREFIX}.5.2.1.2.2 = STRING: "Output-2"' in walk
    bulk = v2c(unit, unit_root, "snmpbulkwalk", "plant-ro", PREFIX)
    assert bulk.count("\n") == walk.count("\n")
    assert "Pump house 7" in v2c(unit, unit_root, "snmpget", "plant-ro", ".1.3.6.1.2.1.1.6.0")

    # SNMPv3 with SHA and AES; a wrong pass phrase gets nothing.
    got = v3(unit, unit_root, "snmpget", "ops", PASS, f"{PREFIX}.1.2.0")
    assert f'= STRING: "{SERIAL}"' in got, got
    assert SERIAL not in v3(unit, unit_root, "snmpget", "ops", "wrong-pass-phrase", f"{PREFIX}.1.2.0")

    # Scalars are read-only; a wrong type on an output is refused; the
    # output's column 3 switches it in the device.
    assert "notWritable" in v2c(unit, unit_root, "snmpset", "plant-rw", f"{PREFIX}.1.1.0", "s", "x")
    assert "wrongType" in v2c(unit, unit_root, "snmpset", "plant-rw", f"{PREFIX}.5.2.1.3.1", "s", "x")
    assert outputs(unit_root) & 1 == 0
    out = v2c(unit, unit_root, "snmpset", "plant-rw", f"{PREFIX}.5.2.1.3.1", "i", "1")
    assert "INTEGER: 1" in out, out
    wait_until(lambda: outputs(unit_root) & 1 == 1, what="output 1 closed in the device")
    assert "notWritable" in v2c(unit, unit_root, "snmpset", "plant-rw", f"{PREFIX}.5.2.1.2.1", "s", "x")
    assert "INTEGER: 1" in v2c(unit, unit_root, "snmpget", "plant-ro", f"{PREFIX}.5.2.1.3.1")

    # Input 1 closes: gpioTrap reaches the sink.
    unit_root.write("/trapd/snmptrapd.conf", "authCommunity log traps\n")
    trapd = unit.spawn(["snmptrapd", "-f", "-Lo", "-On", "-M", "/dev/null", "-C", "-c",
                        unit_root("/trapd/snmptrapd.conf"), f"udp:127.0.0.1:{TRAP_PORT}"],
                       stdout=open(unit_root("/trapd/log"), "w"), stderr=open(unit_root("/trapd/err"), "w"),
                       env=snmp_client_env(unit.env, unit_root("/trapd")))
    try:
        wait_until(lambda: unit.run(["ss", "-Hlun", f"sport = :{TRAP_PORT}"]).stdout.strip(), what="snmptrapd")
        set_inputs(unit_root, 0x1)
        log = wait_until(lambda: (lambda t: t if f"{PREFIX}.20.0.10" in t else None)(unit_root.read("/trapd/log")),
                         what="gpioTrap at snmptrapd")
        assert f"{PREFIX}.5.1.1.1 = INTEGER: 1" in log, log
        assert f"{PREFIX}.5.1.1.3 = INTEGER: 1" in log, log
        assert f"{PREFIX}.5.1.1.4 = Counter32: 1" in log, log
    finally:
        trapd.stop()

    # A changed community: the old one stops answering.
    assert web(unit, "set", "snmp", "rocommunity", "plant-view") == "0"
    web(unit, "set", "snmp", "reconfig")
    assert "STRING" in v2c(unit, unit_root, "snmpget", "plant-view", f"{PREFIX}.1.2.0")
    assert "Timeout" in v2c(unit, unit_root, "snmpget", "plant-ro", f"{PREFIX}.1.2.0")

    # Saved, then the daemon again from what flash kept.
    assert web(unit, "set", "commit") == "0"
    saved = dict(config_store.newest(unit_root)[1])
    assert saved["snmp-users-0"] == "i=1;e=1;u=ops;a=2;p=1;w=1", saved
    assert saved["snmp-trapsink-0"] == f"a=127.0.0.1;p={TRAP_PORT};c=traps"
    unit.stop()
    unit.release_ports()
    unit_root.restart_from_flash()
    unit = start(start_unit, unit_root, fresh=False)
    assert web(unit, "get", "snmp", "sysLocation") == "Pump house 7"
    assert web(unit, "get", "snmp", "rocommunity") == "plant-view"
    assert web(unit, "get", "snmp", "users", "enumlist") == "0:ops"
    assert "STRING" in v2c(unit, unit_root, "snmpget", "plant-view", f"{PREFIX}.1.2.0")
    assert "Timeout" in v2c(unit, unit_root, "snmpget", "plant-ro", f"{PREFIX}.1.2.0")
    # No pass phrase reached the store or the agent's files.
    for path in ("/etc/config/snmpd.conf", "/etc/config/snmpd-settings.conf"):
        text = unit_root.read(path)
        assert PASS not in text and PRIV not in text, path


def test_the_v3_user_answers_after_a_save_and_a_restart(start_unit, unit_root):
    unit = start(start_unit, unit_root)
    assert web(unit, "set", "snmp", "users", "add", "ops", "1", "2", PASS, "1", PRIV) == "0"
    web(unit, "set", "snmp", "reconfig")
    assert f'= STRING: "{SERIAL}"' in v3(unit, unit_root, "snmpget", "ops", PASS, f"{PREFIX}.1.2.0")
    assert web(unit, "set", "commit") == "0"
    unit.stop()
    unit.release_ports()
    unit_root.restart_from_flash()
    unit = start(start_unit, unit_root, fresh=False)
    assert web(unit, "get", "snmp", "users", "enumlist") == "0:ops"
    got = wait_until(lambda: (lambda g: g if "STRING" in g else None)(
        v3(unit, unit_root, "snmpget", "ops", PASS, f"{PREFIX}.1.2.0")), timeout=10,
        what="the v3 user after the restart")
    assert f'= STRING: "{SERIAL}"' in got


def test_the_management_page_renders_and_saves(start_unit, unit_root, tmp_path):
    unit = start(start_unit, unit_root)
    assert web(unit, "set", "snmp", "rocommunity", "plant-ro") == "0"
    form = {"save": "1", "f_location": "Roof <north>", "f_contact": "ops@example.net", "f_v12c": "1",
            "f_ro": "plant-ro", "f_rw": "", "n_sink": "192.0.2.9", "n_sink_port": "162", "n_sink_community": "sink-word",
            "u_name": "viewer", "u_auth": "2", "u_authpass": PASS, "u_priv": "1", "u_privpass": PRIV}
    saved = unit.run(["curl", "-s", "-m", "30", "-u", ADMIN, "--data", urllib.parse.urlencode(form),
                      f"{URL}/config/snmp.asp"]).stdout
    assert "<p id=result>Saved.</p>" in saved, saved
    assert PASS not in saved and PRIV not in saved
    assert web(unit, "get", "snmp", "sysLocation") == "Roof &lt;north&gt;"
    assert web(unit, "get", "snmp", "trap2sink", "0", "address") == "192.0.2.9"
    assert web(unit, "get", "snmp", "users", "enumlist") == "0:viewer"
    assert "STRING" in v3(unit, unit_root, "snmpget", "viewer", PASS, f"{PREFIX}.1.2.0")

    page = unit.run(["curl", "-s", "-m", "30", "-u", ADMIN, f"{URL}/config/snmp.asp"]).stdout
    assert "<north>" not in page
    # The sink's community is a password: a guest sees the sink, not it.
    query = urllib.parse.urlencode({"u": "guest", "o": ADMIN_PASSWORD, "e": "1", "n": GUEST_PASSWORD,
                                    "r": GUEST_PASSWORD})
    assert unit.run(["curl", "-s", "-u", ADMIN, *page_request(f"{URL}/test/passwd.asp", query, True)]).stdout == "Password changed"
    guest_page = unit.run(["curl", "-s", "-m", "30", "-u", GUEST, f"{URL}/config/snmp.asp"]).stdout
    assert "192.0.2.9" in guest_page and "sink-word" not in guest_page, guest_page
    assert web(unit, "get", "snmp", "trap2sink", "0", "community", user=GUEST) == ""
    assert web(unit, "get", "snmp", "trap2sink", "0", "community") == "sink-word"
    assert "sink-word" in page
    rendered = tmp_path / "snmp.html"
    rendered.write_text(page)
    dom = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}/profile",
         "--dump-dom", f"file://{rendered}"],
        capture_output=True, text=True, timeout=120)
    assert 'id="sinks"' in dom.stdout and 'id="system"' in dom.stdout, dom.stdout
    assert dom.stdout.count("192.0.2.9") == 1
    assert 'value="plant-ro"' in dom.stdout
    assert "<td>viewer</td><td>Read only</td><td>SHA</td><td>AES</td>" in dom.stdout, dom.stdout
    assert PASS not in dom.stdout


def test_a_write_community_reaches_the_outputs_and_nothing_of_the_agents_own(start_unit, unit_root):
    unit = start(start_unit, unit_root, records=COMMUNITIES)

    def write(*args):
        return v2c(unit, unit_root, "snmpset", "plant-rw", *args)

    dlmod = ".1.3.6.1.4.1.2021.13.14.2.1"
    # "evil" as the target's index.
    target = ".1.3.6.1.6.3.12.1.2.1"
    evil = ".101.118.105.108"
    attempts = {
        # A shared object loaded into the daemon: a row made, named, pointed
        # at a library and set to load.
        "dlmod row": (f"{dlmod}.5.1", "i", "6"),
        "dlmod object": (f"{dlmod}.2.1", "s", "zt", f"{dlmod}.3.1", "s", "/usr/lib/x86_64-linux-gnu/libz.so.1"),
        "dlmod load": (f"{dlmod}.5.1", "i", "4"),
        # The agent restarted (its exec fails: it would stay down).
        "versionRestartAgent": (".1.3.6.1.4.1.2021.100.12.0", "i", "1"),
        # Notifications sent to a target of the manager's choice.
        "snmpTargetAddrEntry": (f"{target}.2{evil}", "o", ".1.3.6.1.6.1.1", f"{target}.3{evil}", "x", "7F0000010FFA",
                                f"{target}.7{evil}", "s", "internet", f"{target}.9{evil}", "i", "4"),
    }
    for what, args in attempts.items():
        out = write(*args)
        assert re.search(r"Reason: (noSuchObject|notWritable|noAccess|noCreation)", out), (what, out)
        assert "Ops" in v2c(unit, unit_root, "snmpget", "plant-ro", ".1.3.6.1.2.1.1.4.0"), what
    assert f"{target}.9" not in v2c(unit, unit_root, "snmpwalk", "plant-ro", ".1.3.6.1.6.3.12")

    # The outputs: rows 1 and 2 exist, their state is 1 (closed) or 0.
    state = f"{PREFIX}.5.2.1.3"
    for args, reason in (((f"{state}.0", "i", "1"), "noCreation"), ((f"{state}.9", "i", "1"), "noCreation"),
                         ((f"{state}.1", "i", "5"), "wrongValue"), ((f"{state}.1", "i", "-1"), "wrongValue")):
        out = write(*args)
        assert f"Reason: {reason}" in out, (args, out)
    assert outputs(unit_root) == 0
    assert "INTEGER: 0" in v2c(unit, unit_root, "snmpget", "plant-ro", f"{state}.1")
    assert "INTEGER: 1" in write(f"{state}.2", "i", "1")
    wait_until(lambda: outputs(unit_root) == 2, what="output 2 closed in the device")


def test_the_cellular_objects_show_what_the_cellular_page_shows(start_unit, unit_root):
    # Module 10 with the radio module's model beside the unit.
    unit = start(start_unit, unit_root, module="10", records=COMMUNITIES)

    def page(*words):
        return web(unit, "get", "wls-3g", *words)

    # Once the driver has read the model's registration and signal.
    wait_until(lambda: page("packet-net-reg") == "1" and page("circuit-net-reg") == "1"
               and page("provider") and page("cell-info") and page("rf-string").startswith("20 "),
               timeout=180, what="the module's status on the page")
    walk = v2c(unit, unit_root, "snmpwalk", "plant-ro", f"{PREFIX}.3")
    objects = dict(re.findall(rf"^{re.escape(PREFIX)}\.3\.([\d.]+)\.0 = (.*)$", walk, re.M))
    assert sorted(objects, key=lambda o: [int(p) for p in o.split(".")]) == [
        "1", "2", "3", "4", "5", "6", "7", "15.1", "15.2", "15.3", "16.1", "16.2", "16.3", "16.4"], walk
    assert objects["1"] == f"INTEGER: {page('operating-mode')}"
    assert objects["2"] == "INTEGER: 1" and objects["7"] == "INTEGER: 1"
    assert objects["3"] == f"INTEGER: {page('rf-string').split()[0]}"
    assert objects["4"] == f'STRING: "{page("provider")}"'
    location = re.fullmatch(r'STRING: "(.*)"', objects["5"]).group(1)
    cell = re.fullmatch(r'STRING: "(.*)"', objects["6"]).group(1)
    assert page("cell-info") == f"Location: {location} / Cell ID: {cell}"
    assert objects["15.1"].startswith("INTEGER: ")
    assert objects["16.1"] == f"INTEGER: {page('csd', 'online')}"
    assert objects["16.2"] == f"INTEGER: {page('csd', 'sessions')}"
    for ticks in ("15.2", "15.3", "16.3", "16.4"):
        assert objects[ticks].startswith("Timeticks: ("), (ticks, objects[ticks])
    # No call is up: the call's time is nothing.
    assert objects["16.3"] == "Timeticks: (0) 0:00:00.00"
