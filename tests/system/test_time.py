# The unit's clock from an NTP server in its namespace: Debian's chronyd
# serving its own clock, the unit starting 10 minutes off with the zone +60
# minutes, the setting recorded (never made on the host) and copied to the
# clock chip of a board that has one; and forged replies of a server of the
# test's own, which change nothing.

import os
import re
import socket
import subprocess
import textwrap
import time

import config_store
from harness import build_path, wait_until

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
# The search's back-off of 30 s and more passes in seconds.
FAST = {"ZT_CLOCK_SCALE": "30"}
# The unit's clock starts 10 minutes behind the host's.
OFF = {"ZT_WALL_CLOCK_OFFSET": "-600"}
NTP_CONF = "e=1;E=1;s=127.0.0.1;t=60"
SETTING = re.compile(r"^settimeofday (\d+)\.(\d{6})$")


def board_with_clock_chip(root):
    """The simulated unit's Belvin with the real-time clock's factory flag
    (0x80000) beside its temperature sensors."""
    subprocess.run([FACTORY_DATA, "--product", "belvin-pair", "--variant", "1", "--module", "10",
                    "--features", "0x90000", "--serial", "BL2W0001234", "--mac", "0=02:5a:54:00:00:01",
                    "--mac", "1=02:5a:54:00:00:02", "--bootloader", "B105", root("/dev/qnvconf")], check=True)


def prepared_store(root, values):
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(values, 1))


def clock_settings(root):
    """The unit's settings of its clock so far, in seconds."""
    out = []
    for line in root.read("/var/log/platform.log").splitlines():
        m = SETTING.match(line)
        if m:
            out.append(int(m.group(1)) + int(m.group(2)) / 1e6)
    return out


def first_setting(root):
    """The first setting, and the host's time when it was seen."""
    value = wait_until(lambda: (clock_settings(root) or [None])[0], what="the clock's setting")
    return value, time.time()


def true_time(value, began, seen):
    """Whether a setting in whole seconds is the host's time at some moment
    between the two readings of it, however slowly the machine ran."""
    return began - 1 <= value <= seen + 0.5


def test_the_unit_sets_its_clock_from_chronyd_in_its_zone_and_copies_it_to_the_clock_chip(start_unit, unit_root):
    board_with_clock_chip(unit_root)
    prepared_store(unit_root, {"ntp-conf": NTP_CONF})
    conf = os.path.join(unit_root.workdir, "chrony.conf")
    with open(conf, "w") as f:
        f.write(textwrap.dedent(f"""\
            local stratum 8
            allow 127.0.0.1
            port 123
            cmdport 0
            bindcmdaddress /
            pidfile {unit_root.workdir}/chronyd.pid
            """))
    began = time.time()
    unit = start_unit([MONITOR], console=False, env={**FAST, **OFF})
    chronyd = unit.spawn(["chronyd", "-x", "-d", "-f", conf])
    try:
        value, seen = first_setting(unit_root)
        # The host's UTC plus the zone's hour; the fraction is not set.
        assert true_time(value - 3600, began, seen), (value, began, seen)
        assert value == int(value)
        unit_root.wait_for_record(lambda r: r == ["hwclock", "-w"])
        # Then the client sleeps for a day: one setting.
        assert len(clock_settings(unit_root)) == 1
        assert unit.alive()
    finally:
        chronyd.stop()


# A server on 127.0.0.1:123 that answers the first request truly; to the
# second (the one that would set the clock) it sends a reply a year on from
# another port, then one a year on from its own port for another request;
# every later request it answers truly. It counts the requests in the file
# given.
FORGING_SERVER = r'''
import socket, struct, sys, time
EPOCH = 2208988800
YEAR = 365 * 86400
def reply(originate, offset=0):
    t = time.time() + EPOCH + offset
    ts = struct.pack("!II", int(t), int((t % 1) * 2**32))
    return bytes([0x1c, 2, 0, 0]) + bytes(12) + bytes(8) + originate + ts + ts
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 123))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
n = 0
while True:
    data, peer = s.recvfrom(512)
    if len(data) < 48:
        continue
    n += 1
    with open(sys.argv[1], "w") as f:
        f.write(str(n))
    originate = data[40:48]
    if n == 2:
        other.sendto(reply(originate, YEAR), peer)
        wrong = struct.pack("!II", *[(x + 1) & 0xFFFFFFFF for x in struct.unpack("!II", originate)])
        s.sendto(reply(wrong, YEAR), peer)
    else:
        s.sendto(reply(originate), peer)
'''


def test_replies_from_another_port_or_for_another_request_change_nothing(start_unit, unit_root):
    prepared_store(unit_root, {"ntp-conf": NTP_CONF})
    count = os.path.join(unit_root.workdir, "requests")
    began = time.time()
    unit = start_unit([MONITOR], console=False, env={**FAST, **OFF})
    server = unit.spawn(["python3", "-c", FORGING_SERVER, count])
    try:
        value, seen = first_setting(unit_root)
        # The true time, not a year on.
        assert true_time(value - 3600, began, seen), (value, began, seen)
        assert int(open(count).read()) >= 3
        assert len(clock_settings(unit_root)) == 1
        # Without the clock chip's flag nothing is copied.
        assert unit_root.records("hwclock") == []
    finally:
        server.stop()


def test_the_unit_takes_the_cellular_networks_time_and_zone(start_unit, unit_root, system_log):
    # Source 2: the wireless network. The module's clock is the host's UTC,
    # its zone 8 quarter hours east.
    board_with_clock_chip(unit_root)
    prepared_store(unit_root, {"ntp-conf": "e=0;E=2;s=;t=0"})
    began = time.time()
    unit = start_unit([MONITOR], console=False, env={**FAST, **OFF})
    wait_until(lambda: os.path.exists(unit_root("/var/run/radio-module")), what="the radio module's model")
    control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        control.sendto(b"set zone 8", unit_root("/var/run/radio-module"))
        value, seen = first_setting(unit_root)
        # The unit's clock, 10 minutes behind, now on the network's UTC.
        assert true_time(value, began, seen), (value, began, seen)
        system_log.wait_for(r"^Time: changing timezone to \+0200$", timeout=120)
        unit_root.wait_for_record(lambda r: r == ["hwclock", "-w"])
        assert unit.alive()
    finally:
        control.close()
