# PPP over the serial ports of the simulated unit: `monitor` in its
# namespaces on a saved store the test writes, the pppd stand-in (sim/bin/
# pppd) in place of pppd, Debian's chat run by it on the chat script the
# daemon wrote, the ports' device ends as the peers, the serial pages to
# restart a port and change its function, and telnet for a save. The PPP
# server on S1 (dev/ttyS1), its options and its supervision; the direct-cable
# chat; "*99#" on S2's modem emulator through a pseudo-terminal; the two
# records as a save writes them.

import os
import signal
import time

import pexpect

import config_store
from harness import TIMEOUT, process_alive, wait_until
from pages import ADMIN, URL, curl
from serial_peers import read_fd
from test_modem_emulator import CONNECT, NO_CARRIER, Device
from test_monitor_config import command, login
from test_web_serial_pages import ser_set, start_with_pages

DEFAULTS_S1 = [
    "/dev/ttyS1", "19200", "local", "noccp", "novj", "novjccomp", "ipcp-accept-local", "ipcp-accept-remote",
    "ipcp-max-configure 15", "ipcp-max-failure 15", "ipcp-restart 10", "lcp-max-configure 15",
    "lcp-max-failure 15", "lcp-restart 10", "10.100.102.1:10.100.102.2", "ms-dns 10.100.102.1", "unit 31",
]


def pppd_calls(unit_root):
    return [r for r in unit_root.records("pppd")]


def pppd_pid(unit_root, port):
    """The unit's pppd of that port, found by its command line as the daemon
    finds it; None when there is none."""
    line = f"{unit_root('/bin/pppd')} file /tmp/options.serial{port}"
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if words == line or words.startswith(line + " "):
            return int(pid)
    return None


def test_the_ppp_server_on_s1_its_options_its_kill_at_the_tenth_check_and_its_restart(start_unit, unit_root):
    unit_root.write("/var/lib/pppd/ignore-term", "")
    unit = start_with_pages(start_unit, unit_root, {"ss-port-config-S1": "f=102"})
    wait_until(lambda: pppd_pid(unit_root, 1), what="pppd on S1")
    assert unit_root.read("/tmp/options.serial1").splitlines() == DEFAULTS_S1
    assert os.stat(unit_root("/tmp/options.serial1")).st_mode & 0o777 == 0o700
    words = [r for r in unit_root.records() if r == ["ifconfig", "ppp31", "down"] or r[0] == "pppd"]
    assert words == [["ifconfig", "ppp31", "down"], ["pppd", "file", "/tmp/options.serial1"]], words
    kept = [r[1] for r in unit_root.records("pppd-file")]
    assert kept and unit_root.read(kept[0]).splitlines() == DEFAULTS_S1
    first = pppd_pid(unit_root, 1)

    # A restart of the port: SIGTERM is ignored, SIGKILL follows the checks,
    # and pppd starts again.
    assert ser_set(unit, "chan", 1, "restart") == "0"
    wait_until(lambda: ["pppd-signal", "TERM"] in unit_root.records(), what="SIGTERM")
    wait_until(lambda: not process_alive(first), what="SIGKILL after the checks")
    wait_until(lambda: len(pppd_calls(unit_root)) == 2 and pppd_pid(unit_root, 1), what="pppd started again")
    second = pppd_pid(unit_root, 1)
    assert second != first

    # The function switched off and saved: the same end, and no new start.
    terms = unit_root.records().count(["pppd-signal", "TERM"])
    assert ser_set(unit, "chan", 1, "func", "0") == "0"
    assert curl(unit, "-u", ADMIN, "--data-raw", "a=commit", f"{URL}/test/set.asp").stdout == "0"
    wait_until(lambda: unit_root.records().count(["pppd-signal", "TERM"]) > terms, what="the next SIGTERM")
    wait_until(lambda: not process_alive(second), what="the second SIGKILL")
    time.sleep(2)  # 20 s of the unit's clock: past any restart
    assert len(pppd_calls(unit_root)) == 2
    assert pppd_pid(unit_root, 1) is None


def test_direct_cable_client_chat_with_the_device_on_s1(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {
        "ss-port-config-S1": "f=102", "serial-ppp-ep-params-1": "d=2;z=1",
    })
    line = unit.ports["ttyS1"].open_device()
    # The unit, as the client, says CLIENT until the server answers.
    got = b""
    deadline = time.monotonic() + TIMEOUT
    while b"CLIENT" not in got and time.monotonic() < deadline:
        got += read_fd(line, 6, 0.5)
    assert b"CLIENT" in got, got
    os.write(line, b"CLIENTSERVER")
    wait_until(lambda: ["pppd-chat", "0"] in unit_root.records(), what="chat to succeed")
    options = unit_root.read("/tmp/options.serial1").splitlines()
    assert "connect 'chat -v -f /tmp/chat.serial1'" in options
    assert unit_root.read("/tmp/chat.serial1").splitlines() == [
        "TIMEOUT 1", "'' CLIENT\\c CLIENTSERVER-CLIENT\\c-CLIENTSERVER-CLIENT\\c-CLIENTSERVER-CLIENT\\c-CLIENTSERVER"]
    # After the chat, pppd has the line: what the device sends comes back.
    os.write(line, b"\x7e\xff\x03")
    assert read_fd(line, 3, TIMEOUT) == b"\x7e\xff\x03"
    os.close(line)


def test_star_ninety_nine_on_s2_runs_pppd_on_a_pty_and_its_end_is_no_carrier(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {"ss-port-config-S2": "f=2"})
    s2 = Device(unit, "S2")
    s2.send(b"ATD*99#\r")
    s2.expect(CONNECT)
    wait_until(lambda: pppd_pid(unit_root, 2), what="pppd for the call")
    options = unit_root.read("/tmp/options.serial2").splitlines()
    assert options[0].startswith("/dev/pts/") and options[1] == "19200", options
    assert "unit 32" in options
    # Bytes reach pppd on the pty and come back.
    s2.send(b"~\xff\x7d\x23ppp-frame~")
    assert s2.expect(b"ppp-frame~") == b"~\xff\x7d\x23"
    # pppd ends: the call ends.
    unit_root.write("/var/lib/pppd/exit", "")
    s2.expect(NO_CARRIER)
    os.remove(unit_root("/var/lib/pppd/exit"))
    s2.send(b"AT\r")
    s2.expect(b"OK")
    s2.close()


def test_a_save_writes_both_records_in_their_forms(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {
        "ss-port-config-S1": "f=102",
        "serial-ppp-ep-params-1": "a=2;c=1;m=0;l=192.168.40.1;r=192.168.40.2;z=0",
        "serial-ppp-ep-userpass-1": "u=field-unit;p=se;cr;et",
    })
    wait_until(lambda: pppd_pid(unit_root, 1), what="pppd on S1")
    options = unit_root.read("/tmp/options.serial1")
    assert "remotename serial1\nname field-unit\n" in options
    assert "se;cr;et" not in options
    assert '"serial1" "field-unit" "se;cr;et" *' in unit_root.read("/etc/config/chap-secrets")
    t = login(unit)
    assert command(t, "save -f") == []
    t.send("exit\r")
    t.expect(pexpect.EOF)
    records = dict(config_store.newest(unit_root)[1])
    assert records["serial-ppp-ep-params-1"] == "l=192.168.40.1;r=192.168.40.2;p=0;a=2;c=1;q=0;d=0;e=1;f=0;z=0"
    assert records["serial-ppp-ep-userpass-1"] == "u=field-unit;p=se;cr;et"
    assert records["serial-ppp-ep-params-0"] == "l=10.100.101.1;r=10.100.101.2;p=0;a=0;c=0;q=0;d=0;e=0;f=0;z=0"
