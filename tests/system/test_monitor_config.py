# The daemon's configuration and its watch over itself in the simulated unit:
# an operator's save over telnet is the store's next copy (read here with
# zlib), a restart loads a saved store and applies the daemon's own settings,
# the main thread's feeds with standard output on the null device, a monitor
# thread that hangs ends in the watchdog's restart, and the temperature
# sensor's readings reach the debug log and the status log.

import os
import shlex
import socket
import struct
import threading
import time

import pexpect

import config_store
from harness import ADMIN_PASSWORD, build_path, wait_until

MONITOR = build_path("monitor", "monitor")
SENSOR = "/sys/bus/i2c/devices/0-004d/temp1_input"
# The daemon's clock runs this much faster in the tests that wait for its
# long periods (30 s feeds, 10 s passes, minutes of status log).
FAST = {"ZT_CLOCK_SCALE": "30"}


def started(unit):
    """Waits until start-up has the telnet server listening on port 23."""
    wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :23"]).stdout.strip(), what="port 23 to listen")


def login(unit):
    t = unit.interact(["telnet", "127.0.0.1"], dimensions=(24, 120))
    t.expect_exact("login: ")
    t.send("admin\r")
    t.expect_exact("Password: ")
    t.send(ADMIN_PASSWORD + "\r")
    t.expect_exact("] $ ")
    return t


def command(t, line):
    """Runs a shell command; its output lines."""
    t.send(line + "\r")
    t.expect_exact(line + "\r\n")
    t.expect_exact("] $ ")
    return [l for l in t.before.replace("\r\n", "\n").split("\n")[:-1]]


def platform_records(root):
    return root.read("/var/log/platform.log").splitlines()


class DebugLog:
    """The collector's socket of the daemon's debug channel, tmp/monitor-log."""

    def __init__(self, root):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(root("/tmp/monitor-log"))
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._receive, daemon=True).start()

    def _receive(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.cond:
                self.lines.append(data.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, prefix, after="", timeout=30):
        """The first line that begins with prefix (and ends with after)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if line.startswith(prefix) and line.endswith(after):
                        return line
                left = deadline - time.monotonic()
                assert left > 0, f"no debug-log line {prefix!r}; got {self.lines}"
                self.cond.wait(left)

    def close(self):
        self.sock.close()


def nv_conf_words(root):
    data = open(root("/etc/config/nv.conf"), "rb").read()
    assert len(data) == 12
    return list(struct.unpack("=III", data))


def test_an_operators_save_is_the_next_copy_and_a_restart_loads_what_was_saved(start_unit, unit_root, system_log):
    unit = start_unit([MONITOR], console=False)
    started(unit)
    t = login(unit)
    assert command(t, "cd /config") == []
    assert command(t, "write") == ["configuration successfully written."]
    n, records = config_store.newest(unit_root)
    saved = dict(records)
    assert config_store.version_of(records) == 1
    # The daemon's own elements are part of every copy.
    for key in ("saved-configuration-version", "dns-conf", "temp-event-config", "qnv-misc-conf",
                "global-limiters-config", "sys-nv", "event-gen-sys-temp"):
        assert key in saved, key
    t.send("exit\r")
    t.expect(pexpect.EOF)
    unit.stop()

    # The copy after it, as a save of the running settings would write it.
    saved.pop(config_store.CONTROL_KEY)
    saved.update({
        "dns-conf": "h=plant-3 west;p=10.0.0.1;s=10.0.0.2;d=site.example",
        "sys-nv": "e=0;r=64;i=5",
        "qnv-misc-conf": "r=600",
        "temp-event-config": "l=70;u=40",
    })
    with open(unit_root(f"/etc/config/qnv.{(n + 1) % 3}"), "wb") as f:
        f.write(config_store.encode(saved, 2))

    unit = start_unit([MONITOR], console=False)
    started(unit)
    # The host name, cut at its blank, in the hosts file and as the system's.
    assert unit_root.read("/etc/config/hosts") == "127.0.0.1 localhost plant-3\n"
    assert "sethostname plant-3" in platform_records(unit_root)
    # Non-volatile logging off, 64 KiB; the timed reboot for its program.
    assert nv_conf_words(unit_root) == [0, 64 * 1024, 0]
    assert unit_root.read("/tmp/timed-reboot") == "600\0"

    assert unit.alive()


def test_without_a_host_name_the_unit_takes_its_default(start_unit, unit_root, system_log):
    # The unit's LAN port, with the address the default is made from.
    unit = start_unit(["/bin/sh", "-c", "ip link add eth0 address 02:5a:54:0a:1b:2c type veth peer name lan0 "
                                        f"2>/dev/null; exec {shlex.quote(MONITOR)}"], console=False)
    started(unit)
    link = unit.run(["ip", "-o", "link", "show", "eth0"]).stdout
    suffix = "0a-1b-2c" if "02:5a:54:0a:1b:2c" in link else "00-00-00"
    # The maker's Belvin.
    assert unit_root.read("/etc/config/hosts") == f"127.0.0.1 localhost BLVN-{suffix}\n"
    assert f"sethostname BLVN-{suffix}" in platform_records(unit_root)
    # Logging is on by default: 50 KiB, no partition of its own here.
    assert nv_conf_words(unit_root) == [1, 50 * 1024, 0]
    assert unit_root.read("/tmp/timed-reboot") == "0\0"


# The unit's LAN port up before the daemon, with only the IPv6 link-local
# address the kernel gives it, as at every boot before the LAN's IPv4 address
# is applied.
LINK_LOCAL_ONLY = r"""
ip link add eth0 type veth peer name lan0 || exit 125
for d in eth0 lan0; do echo 0 > /proc/sys/net/ipv6/conf/$d/accept_dad; ip link set $d up; done
for i in $(seq 400); do
  ip -6 -o addr show dev eth0 scope link | grep -q fe80 && break
  sleep 0.05
done
ip -4 -o addr show dev eth0 | grep -q . && exit 125
exec "$0"
"""


def test_name_servers_set_as_dotted_addresses_survive_a_start_with_only_ipv6_link_local_and_a_save(
        start_unit, unit_root, system_log):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"dns-conf": "h=plant-4;p=10.53.0.1;s=10.53.0.2;d=site.example"}, 1))
    unit = start_unit(["/bin/sh", "-c", LINK_LOCAL_ONLY, MONITOR], console=False)
    started(unit)
    assert unit.run(["ip", "-6", "-o", "addr", "show", "dev", "eth0", "scope", "link"]).stdout.strip()
    servers = "search site.example\nnameserver 10.53.0.1\nnameserver 10.53.0.2\n"
    wait_until(lambda: unit_root.read("/etc/config/resolv.conf").startswith(servers), what="the resolver file")
    t = login(unit)
    assert command(t, "save -f") == []
    t.send("exit\r")
    t.expect(pexpect.EOF)
    _, records = config_store.newest(unit_root)
    assert dict(records)["dns-conf"] == "h=plant-4;p=10.53.0.1;s=10.53.0.2;d=site.example"


def test_with_standard_output_on_the_null_device_the_main_thread_feeds_every_30_s(start_unit, unit_root,
                                                                                 system_log):
    unit = start_unit(["/bin/sh", "-c", f"exec {shlex.quote(MONITOR)} >/dev/null"], env=FAST)
    system_log.wait_for(r"^LAN IP address is ")
    feeds = lambda: platform_records(unit_root).count("watchdog feed")
    wait_until(lambda: feeds() >= 4, what="start-up's feeds")
    first = feeds()
    began = time.monotonic()
    # Five more feeds: 150 s of the daemon's clock.
    wait_until(lambda: feeds() >= first + 5, timeout=60, what="five feeds of the console loop")
    took = time.monotonic() - began
    assert took >= 4, f"five feeds 30 s apart in {took:.1f} s at 30 times the speed"
    assert "reboot" not in platform_records(unit_root)
    assert unit.alive()


def test_a_monitor_thread_that_stops_reporting_ends_in_the_watchdog_restart(start_unit, unit_root, system_log):
    unit = start_unit([MONITOR], console=False, env=FAST)
    wait_until(lambda: platform_records(unit_root).count("watchdog feed") >= 4, what="the end of start-up")
    # Then the sensor's driver hangs: a read of its file never returns, and
    # the monitor thread, which reads it, stops reporting to its watch.
    os.unlink(unit_root(SENSOR))
    os.mkfifo(unit_root(SENSOR))
    system_log.wait_for(r"^WATCHDOG: MON died, rebooting\.$", timeout=60)
    wait_until(lambda: not unit.alive(), what="the restart")
    assert unit.stop() == 0
    records = platform_records(unit_root)
    assert records[-1] == "reboot"
    # Four feeds went by without a report before the watch failed.
    assert records.count("watchdog feed") >= 4 + 4


def process_age(pid):
    """Seconds the host's process pid has run (the kernel's start time of it
    and the host's time since boot, both on the boot-time clock)."""
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started


def test_the_uptime_the_unit_shows_counts_from_its_own_boot(start_unit, unit_root):
    # A status log every minute of the unit's clock.
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"sys-nv": "e=1;r=50;i=1"}, 1))
    log = DebugLog(unit_root)
    try:
        unit = start_unit([MONITOR], console=False, env=FAST)
        line = log.wait_for("STATUS: SYS: uptime ")
        shown = int(line.split()[3].rstrip(","))
        # At most the daemon's own time at 30 times the speed (and a margin
        # for the unit's start before it), never the host's uptime.
        assert shown <= (process_age(unit.pid) + 2) * 30, line
        assert unit.alive()
    finally:
        log.close()


def test_temperature_readings_reach_the_debug_and_status_logs(start_unit, unit_root, system_log):
    # A status log every minute; the alarm above 55 degrees on every output.
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"sys-nv": "e=1;r=50;i=1", "temp-event-config": "l=0;u=55",
                                     "event-gen-sys-temp": "a=3;b=3;c=3;d=3"}, 1))
    log = DebugLog(unit_root)
    try:
        unit = start_unit([MONITOR], console=False, env=FAST)
        # The skeleton's sensor reads 31.5 degrees.
        log.wait_for("SYS: temperature: 31.50")
        unit_root.write(SENSOR, "60000\n")
        log.wait_for("SYS: temperature: 60.00")
        log.wait_for("STATUS: SYS: uptime ", after=", temp 60.00")
        unit_root.write(SENSOR, "30000\n")
        log.wait_for("SYS: temperature: 30.00")
        # A change of less than 5 degrees reaches the status log only.
        unit_root.write(SENSOR, "27000\n")
        log.wait_for("STATUS: SYS: uptime ", after=", temp 27.00")
        assert not any(line.startswith("SYS: temperature: 27.00") for line in log.lines)
        assert unit.alive()
    finally:
        log.close()
