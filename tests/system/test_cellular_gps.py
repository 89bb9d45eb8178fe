"""GPS and the module diagnostic bridge in the running monitor, on the
simulated radio module (module type 5): the module's GPS interface queried
and fixes requested over the status port, the NMEA it plays on its GPS port
logged as positions, and the bridge joining a TCP tool to the module's
diagnostic port."""

import functools
import re
import subprocess

import pytest

import config_store
from harness import build_path, wait_until
from test_cellular_at import Module

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
FAST = {"ZT_CLOCK_SCALE": "10"}

def checksum(body):
    return functools.reduce(lambda a, c: a ^ ord(c), body, 0)


def sentence(body):
    return "$%s*%02X" % (body, checksum(body))


def checksum_ok(line):
    body, _, given = line[1:].partition("*")
    return checksum(body) == int(given, 16)


# A recorded receiver log: no fix yet, satellites in view, then the fix.
GGA_EXAMPLE = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"
NMEA = [
    sentence("GPGGA,123500,1234.500,S,06543.210,W,0,00,,,M,,M,,"),
    sentence("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"),
    sentence("GPGSV,2,2,08,15,40,083,30,16,17,308,41,17,07,344,39,18,22,228,45"),
    GGA_EXAMPLE,
    sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
]


def location_line(sentence):
    """The log line a GGA sentence with a fix gives, decoded from its own fields."""
    f = sentence.split("*")[0].split(",")
    lat, lon = float(f[2]), float(f[4])

    def text(v):
        degrees = int(v) // 100
        return "%02d Degrees %.3f'" % (degrees, v - degrees * 100)
    return "Location: %s %s %s %s" % (text(lat), f[3], text(lon), f[5])


def unit_with(root, values):
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "3", "--module", "5"],
                   env=root.environment(), check=True)
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(values, 1))


@pytest.fixture
def module(unit_root):
    unit_root.write("/etc/radio-module/nmea.log", "".join(line + "\r\n" for line in NMEA))
    m = Module(unit_root)
    yield m
    m.stop()
    print("--- module ---\n" + unit_root.read("/var/log/radio-module.log"))


def gps_commands(module):
    return [l for l in module.lines() if l.startswith("AT_OIFACE") or l.startswith("AT_OGPS")]


def test_fixes_are_requested_every_period_and_the_positions_logged(start_unit, unit_root, system_log, module):
    assert checksum_ok(GGA_EXAMPLE)
    unit_with(unit_root, {"wls-gps": "e=1;p=60"})
    start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: gps_commands(module)[:2] == ["AT_OIFACE?", "AT_OGPS=1"], timeout=180,
               what="the interface query, then a fix request")
    fix = next(s for s in NMEA if s.startswith("$GPGGA") and s.split(",")[6] != "0")
    expected = location_line(fix)
    assert expected == "Location: 48 Degrees 7.038' N 11 Degrees 31.000' E"
    system_log.wait_for(re.escape(expected), timeout=120)
    # Every 60 s of the unit's clock a new request, and never a cancel.
    wait_until(lambda: gps_commands(module).count("AT_OGPS=1") >= 3, timeout=180, what="two more requests")
    assert "AT_OGPS=0" not in gps_commands(module)
    assert gps_commands(module).count("AT_OIFACE?") == 1
    # The sentence without a fix is logged by nobody.
    no_fix = location_line(NMEA[0].replace(",0,00,", ",1,00,"))
    assert not any(no_fix in m for m in system_log.messages())
    # The GPS port is read at its own speed.
    gps_port = [r for r in module.records() if r[1] == "GPS"]
    assert all(r[2] == "19200 8N1" for r in gps_port)


def test_a_module_with_gps_switched_off_is_switched_on_and_restarted(start_unit, unit_root, system_log, module):
    module.tell("gps iface 0")
    unit_with(unit_root, {"wls-gps": "e=1;p=60"})
    start_unit([MONITOR], console=False, env=FAST)
    system_log.wait_for(r"Location: Wireless interface is being restated in GPS mode", timeout=180)
    wait_until(lambda: "AT_OGPS=1" in gps_commands(module), timeout=180, what="a fix request after the switch")
    commands = gps_commands(module)
    assert commands[:2] == ["AT_OIFACE?", 'AT_OIFACE="GPS",1']
    assert "AT_OGPS=0" not in commands


def listeners(unit, port):
    out = unit.run(["ss", "-Hltn", f"sport = :{port}"], check=True).stdout
    return [line.split()[3] for line in out.splitlines() if line.strip()]


def test_the_diagnostic_bridge_joins_a_tool_to_the_modules_diagnostic_port(start_unit, unit_root, system_log,
                                                                           module):
    unit_with(unit_root, {"wls-3g-params": "o=0;z=1"})
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: listeners(unit, 1500), timeout=180, what="the bridge listening")
    # Without eth0 the bridge listens on the loopback address, never on all.
    assert listeners(unit, 1500) == ["127.0.0.1:1500"]
    assert "0.0.0.0:1500" not in listeners(unit, 1500)

    # The first tool sends and keeps its connection open.
    first = unit.spawn(["socat", "TCP:127.0.0.1:1500", "SYSTEM:printf diag-probe-1; exec sleep 120"])
    system_log.wait_for(r"DIAG: connection from 127\.0\.0\.1", timeout=60)
    # A second tool takes over; the model's diagnostic port gives back
    # exactly what it was given, with nothing of the bridge's before it.
    second = unit.run(["sh", "-c", "(printf 'diag-probe-2'; sleep 3) | socat -t 3 - TCP:127.0.0.1:1500"],
                      timeout=60, check=True)
    assert second.stdout == "diag-probe-2"
    wait_until(lambda: not first.alive(), timeout=60, what="the first tool's connection closed")
    first.stop()
    assert len(re.findall(r"DIAG: connection from", " ".join(system_log.messages()))) == 2


def test_sentences_with_impossible_positions_store_nothing(start_unit, unit_root, system_log):
    # The receiver plays nothing of its own; the test writes every sentence.
    unit_root.write("/etc/radio-module/nmea.log", "")
    module = Module(unit_root)
    try:
        unit_with(unit_root, {"wls-gps": "e=1;p=60"})
        start_unit([MONITOR], console=False, env=FAST)
        wait_until(lambda: "AT_OGPS=1" in gps_commands(module), timeout=180, what="a fix request")
        impossible = [
            "$GPGGA,123519,9959.999,N,19999.999,E,1,08,0.9,545.4,M,46.9,M,,",
            "$GPGGA,123519,-4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
            "$GPGGA,123519,%s,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,," % ("9" * 400),
            "$GPGGA,123519,nan,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
            "$GPGGA,123519,inf,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
            sentence("GPGGA,123519,4807.038,Q,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
        ]
        for line in impossible:
            module.tell("gps nmea " + line)
        # Then a fix that is a place: the only position logged.
        module.tell("gps nmea " + GGA_EXAMPLE)
        system_log.wait_for(re.escape(location_line(GGA_EXAMPLE)), timeout=120)
        locations = [m for m in system_log.messages() if "Location:" in m and "Degrees" in m]
        assert locations == [location_line(GGA_EXAMPLE)], locations
    finally:
        module.stop()
