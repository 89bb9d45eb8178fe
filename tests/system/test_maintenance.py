# The operator's commands of the running daemon over telnet (Debian's client)
# and on the console: passwords changed and saved across a restart, what a
# guest may and may not do, the configuration uploaded to an FTP server and
# downloaded back from an HTTP server, a reset, firmware images handed over,
# the superuser's memory and debugging commands, the telnet client, and a
# 0xFF of the shell's output seen by a raw client. Restarts boot the unit
# again from what flatfsd kept in flash.

import hashlib
import os
import re
import select
import struct
import subprocess
import time
import uuid

import pexpect
import pytest

import config_store
from harness import ADMIN_PASSWORD, TIMEOUT, UnitRoot, build_path, wait_until

MONITOR = build_path("monitor", "monitor")
PRESS_RETURN = "  Press return to login.\r\n"
PROMPT = "] $ "
# The daemon's clock a little faster: the pauses of a restart are seconds.
FAST = {"ZT_CLOCK_SCALE": "5"}
BELVIN_PAIR_UPGRADE_CODE = 0x0201
IDENT = bytes([0x55, 0xAC, 0xDC, 0xAC, 0xDC, 0x55])


def started(unit):
    wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :23"]).stdout.strip(), what="port 23 to listen")


def listening(unit, port):
    wait_until(lambda: unit.run(["ss", "-Hltn", f"sport = :{port}"]).stdout.strip(), what=f"port {port} to listen")


class Shell:
    """A shell session of the daemon driven through a pexpect child."""

    def __init__(self, child):
        self.child = child

    def command(self, line, timeout=TIMEOUT):
        """Runs a line; the lines it printed before the next prompt."""
        self.child.send(line + "\r")
        self.child.expect_exact(line + "\r\n", timeout=timeout)
        self.child.expect_exact(PROMPT, timeout=timeout)
        # Programs on a terminal of their own end their lines with CR LF,
        # which the telnet stream makes CR CR LF.
        return [l.rstrip("\r") for l in self.child.before.replace("\r\n", "\n").split("\n")[:-1]]

    def answer(self, question, text):
        self.child.expect_exact(question)
        self.child.send(text + "\r")


def log_in(child, user, password):
    child.expect_exact("login: ")
    child.send(user + "\r")
    child.expect_exact("Password: ")
    child.send(password + "\r")
    return child.expect_exact([PROMPT, "Login failed."], timeout=15) == 0


def telnet(unit, user, password):
    """A telnet session of the user, or None when the login was refused."""
    # Debian's own client, not the unit's stand-in on the PATH.
    t = unit.interact(["/usr/bin/telnet", "127.0.0.1"], dimensions=(40, 200))
    if not log_in(t, user, password):
        t.close()
        return None
    return Shell(t)


def platform_records(root):
    return root.read("/var/log/platform.log").splitlines()


def reboot(unit, root, shell):
    """reboot -f: the flash made safe, the restart, and the daemon's end."""
    shell.child.send("reboot -f\r")
    shell.child.expect_exact("Rebooting, please wait .......")
    assert unit.wait() == 0
    assert platform_records(root)[-1] == "reboot"
    assert root.records("flatfsd")[-1] == ["flatfsd", "-b"]


def boot_again(start_unit, root, console=False):
    """The unit as a restart leaves it, started again."""
    root.restart_from_flash()
    unit = start_unit([MONITOR], console=console, env=FAST)
    started(unit)
    return unit


def changing_password(shell, line, current, new):
    shell.child.send(line + "\r")
    if current is not None:
        shell.answer("Enter current password: ", current)
    shell.answer("Enter new password: ", new)
    shell.answer("Retype password: ", new)
    shell.child.expect_exact("Password changed. Please remember to save your changes.")
    shell.child.expect_exact(PROMPT)


@pytest.mark.parametrize("channel", ["telnet", "console"])
def test_saved_passwords_hold_after_a_restart_and_a_guest_may_only_look(channel, start_unit, unit_root,
                                                                        system_log):
    unit = start_unit([MONITOR], console=channel == "console", env=FAST)
    started(unit)
    admin = login(channel, unit, "admin", ADMIN_PASSWORD)
    changing_password(admin, "passwd", ADMIN_PASSWORD, "n3w-secret")
    # Another user's: no current password asked.
    changing_password(admin, "passwd guest", None, "visit0r")
    # The cellular driver's lines may come on the console meanwhile.
    assert [l for l in admin.command("save -f") if "WLS-3G" not in l] == []
    reboot(unit, unit_root, admin)
    # No password was ever on a command line.
    assert not any("n3w-secret" in " ".join(r) or "visit0r" in " ".join(r) for r in unit_root.records())

    unit = boot_again(start_unit, unit_root, console=channel == "console")
    # The old password is refused, the guest's new one taken.
    listener = unit.spawn(["socat", "TCP-LISTEN:2323,bind=127.0.0.1,reuseaddr", "SYSTEM:echo reached-2323"])
    listening(unit, 2323)
    unit_root.write("/var/log/messages", "a line of the system log\n")
    if channel == "telnet":
        assert telnet(unit, "admin", ADMIN_PASSWORD) is None
        guest = telnet(unit, "guest", "visit0r")
    else:
        assert not log_in_again(unit, "admin", ADMIN_PASSWORD)
        # The console asks again at once.
        assert log_in(unit.console, "guest", "visit0r")
        guest = Shell(unit.console)
    system_log.wait_for(r"^AUTH: Login for user admin from (Telnet \(127\.0\.0\.1\)|console) failed\.$")
    assert guest is not None

    # What the guest may do, and may not.
    for line in ("save -f", "configreset", "upgrade -f app http://127.0.0.1/x", "uploadconfig -s 127.0.0.1"):
        assert guest.command(line) == ["error: Permission denied."], line
    assert guest.command("help")[0] == "Modem help:"
    assert guest.command("log") == ["a line of the system log"]
    assert "reached-2323" in "\n".join(guest.command("telnet 127.0.0.1 2323"))
    assert guest.command("reboot -f") == ["krv: reboot: Permission denied"]
    assert guest.command("cd /debug") == ["/bin/cd: /debug: Permission denied"]
    assert guest.command("cd /config") == ["/bin/cd: /config: Permission denied"]
    listener.stop()
    assert platform_records(unit_root).count("reboot") == 1
    guest.child.send("exit\r")
    guest.child.expect_exact("Finished")

    # The administrator's new password.
    if channel == "telnet":
        admin = telnet(unit, "admin", "n3w-secret")
    else:
        admin = Shell(unit.console) if log_in_again(unit, "admin", "n3w-secret") else None
    assert admin is not None
    assert admin.command("whoami") == ["admin"]
    assert unit.alive()


def log_in_again(unit, user, password):
    """A login on the console, from its "Press return" line."""
    unit.console.expect_exact(PRESS_RETURN)
    unit.console.send("\r")
    return log_in(unit.console, user, password)


def login(channel, unit, user, password):
    if channel == "telnet":
        return telnet(unit, user, password)
    return Shell(unit.console) if log_in_again(unit, user, password) else None


class Server:
    """A Debian server program inside the unit's namespaces."""

    def __init__(self, unit, argv, port):
        self.client = unit.spawn(argv)
        listening(unit, port)

    def stop(self):
        if self.client.alive():
            self.client.stop()


def test_the_configuration_goes_to_ftp_comes_back_by_http_and_a_reset_boots_the_defaults(start_unit, unit_root,
                                                                                         system_log, tmp_path):
    unit = start_unit([MONITOR], console=False, env=FAST)
    started(unit)
    ftp_dir = tmp_path / "ftp"
    ftp_dir.mkdir()
    ftp = Server(unit, ["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "21", "-w",
                        "-d", str(ftp_dir), "-u", "op", "-P", "pw"], 21)
    admin = telnet(unit, "admin", ADMIN_PASSWORD)
    out = admin.command("uploadconfig -s 127.0.0.1 -u op -p pw -f unit.zcb")
    assert out[-1] == "Configuration export complete"
    uploaded = (ftp_dir / "unit.zcb").read_bytes()
    records = dict(config_store.decode(uploaded))
    assert "uid-201" in records and "dns-conf" in records
    # The export stays on the unit, its owner's alone.
    assert os.stat(unit_root("/tmp/unit.zcb")).st_mode & 0o777 == 0o600
    # The password reached curl in a file, not on its command line (neither
    # as a word of its own nor in the URL's login).
    curl = unit_root.records("curl")
    assert curl and all(word != "pw" and ":pw" not in word and "@" not in word for call in curl for word in call), curl
    ftp.stop()

    # The same configuration with another host name comes back by HTTP.
    version = config_store.version_of(config_store.decode(uploaded))
    records.pop(config_store.CONTROL_KEY)
    records["dns-conf"] = "h=imported-unit"
    http_dir = tmp_path / "http"
    http_dir.mkdir()
    (http_dir / "new.zcb").write_bytes(config_store.encode(records, version + 1))
    http = Server(unit, ["/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1",
                         "--directory", str(http_dir)], 8080)
    out = admin.command("upgrade -f config http://127.0.0.1:8080/new.zcb")
    assert out[-1] == "Configuration applied. Please reboot the modem."
    assert "Configuration file downloaded" in out
    # Still running with its own settings until the restart.
    assert "imported-unit" not in unit_root.read("/etc/config/hosts")
    http.stop()
    reboot(unit, unit_root, admin)

    unit = boot_again(start_unit, unit_root)
    assert unit_root.read("/etc/config/hosts") == "127.0.0.1 localhost imported-unit\n"
    admin = telnet(unit, "admin", ADMIN_PASSWORD)
    admin.child.send("configreset\r")
    admin.answer("Are you sure you want to clear all configuration (y/N) ? ", "y")
    admin.child.expect_exact("Configuration reset complete. Please reboot the modem.")
    admin.child.expect_exact(PROMPT)
    assert unit_root.records("flatfsd")[-1] == ["flatfsd", "-w"]
    reboot(unit, unit_root, admin)

    # Nothing saved: the defaults, the host name made from the LAN's address.
    unit = boot_again(start_unit, unit_root)
    assert re.fullmatch(r"127\.0\.0\.1 localhost BLVN-[0-9a-f-]+\n", unit_root.read("/etc/config/hosts"))
    assert unit.alive()


def image(product=BELVIN_PAIR_UPGRADE_CODE, release=b"3.2.1", date=b"24122026", payload=bytes(range(256)) * 64):
    """A firmware image: the header with its digest made by md5sum."""
    header = bytearray(128)
    header[0:6] = IDENT
    header[8:8 + 10] = b"belvin-app"
    header[40:40 + len(release)] = release
    header[56:64] = date
    header[64:68] = struct.pack(">I", product)
    digest = subprocess.run(["md5sum"], input=bytes(header[:112]) + payload, capture_output=True,
                            check=True).stdout.split()[0]
    header[112:128] = bytes.fromhex(digest.decode())
    return bytes(header) + payload


def test_firmware_images_are_checked_and_a_valid_one_handed_to_the_upgrader(start_unit, unit_root, system_log,
                                                                            tmp_path):
    unit = start_unit([MONITOR], console=False)
    started(unit)
    good = image()
    bad_ident = bytearray(good)
    bad_ident[2] ^= 0xFF
    bad_digest = bytearray(good)
    bad_digest[200] ^= 0x01
    (tmp_path / "good.img").write_bytes(good)
    (tmp_path / "ident.img").write_bytes(bad_ident)
    (tmp_path / "product.img").write_bytes(image(product=0x0300))
    (tmp_path / "digest.img").write_bytes(bad_digest)
    # One byte more than the image partition holds.
    with open(tmp_path / "size.img", "wb") as f:
        f.write(image(payload=b"")[:128])
        f.truncate(128 + UnitRoot.IMAGE_PARTITION_SIZE + 1)
    http = Server(unit, ["/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1",
                         "--directory", str(tmp_path)], 8080)
    admin = telnet(unit, "admin", ADMIN_PASSWORD)

    out = admin.command("upgrade -f app http://127.0.0.1:8080/good.img")
    text = "\n".join(out)
    assert "Firmware upgrade information\n==================================\nVersion: 3.2.1\nDate: 24/12/2026\n\n" \
           "Beginning firmware upgrade.\n" in text, text
    unit_root.wait_for_record(lambda r: r[0] == "upgrader")
    assert unit_root.records("upgrader") == [["upgrader", "/tmp/Upgrade.file"]]

    for name, line in [("ident", "UPGRADE: header ident failed."),
                       ("product", "UPGRADE: upgrade file not for this product."),
                       ("digest", "UPGRADE: checksum failed."),
                       ("size", "UPGRADE: file too large for ROM")]:
        out = admin.command(f"upgrade -f app http://127.0.0.1:8080/{name}.img")
        assert "Downloaded file contained errors" in out, (name, out)
        assert not any(l.startswith("Firmware upgrade information") for l in out)
        system_log.wait_for("^" + re.escape(line) + "$")
    assert len(unit_root.records("upgrader")) == 1
    http.stop()
    assert unit.alive()


def superuser_digests(root, password):
    digest = hashlib.md5(f"ztrootuser:ZT-Alvora:{password}".encode()).hexdigest()
    root.write("/etc/default-digests", root.read("/etc/default-digests") + f"root_passwd={digest}\n", mode=0o600)


def register_window(pid, root):
    """The daemon's mapping of the register window dev/mem: its start."""
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            if line.rstrip().endswith(root("/dev/mem")):
                start, offset = line.split()[0].split("-")[0], line.split()[2]
                assert int(offset, 16) == 0
                return int(start, 16)
    raise AssertionError("no mapping of the register window")


def test_the_superuser_reads_and_writes_the_daemons_memory_and_may_end_it(start_unit, unit_root, system_log):
    superuser_digests(unit_root, "r00t-pw")
    unit = start_unit([MONITOR], console=True)
    started(unit)
    root = telnet(unit, "ztrootuser", "r00t-pw")
    assert root is not None
    base = register_window(unit.pid, unit_root)
    # An unused stretch of the window, shared with the file on this side.
    with open(unit_root("/dev/mem"), "r+b") as f:
        f.seek(0x100)
        f.write(b"ZTQNV-dm")
    a = base + 0x100
    assert root.command(f"dm 0x{a:x} +16") == [
        f"{a:08x} 5a 54 51 4e 56 2d 64 6d-00 00 00 00 00 00 00 00:ZTQNV-dm........"]
    assert root.command(f"pm b 0x{a + 0x10:x} 0x5a") == []
    assert root.command(f"fm l 0x{a + 0x20:x} +8 0x11223344") == []
    with open(unit_root("/dev/mem"), "rb") as f:
        f.seek(0x110)
        assert f.read(24) == b"\x5a" + bytes(15) + bytes.fromhex("4433221144332211")
    assert root.command(f"sm b 0x{a:x} +32 0x5a") == [f" {a:08x} {a + 0x10:08x}"]
    # A bare dm goes on after the last block.
    assert root.command("dm")[0].startswith(f"{a + 16:08x} 5a 00")

    # Nothing is mapped at the bottom of the address space.
    check = "warning: machine check at address 0x00000010; operation terminated"
    for line in ("dm 0x10", "sm w 0x10 +4 1", "fm b 0x10 +4 1", "pm l 0x10 1"):
        assert root.command(line) == [check], line
    assert unit.alive()

    # On the console: the configuration directory, and the end of the daemon.
    on_console = login("console", unit, "ztrootuser", "r00t-pw")
    listing = on_console.command("dir /etc/config")
    names = sorted(os.listdir(unit_root("/etc/config")))
    assert listing[0] == f"/etc/config: total {len(names) + 2}"
    width = max(len(n) for n in names + [".", ".."]) + 1
    for n in names:
        assert f"{n:<{width}}{os.path.getsize(unit_root('/etc/config/' + n)):>10}" in listing, (n, listing)
    on_console.child.send("kill\r")
    wait_until(lambda: not unit.alive(), what="the daemon to end")


def test_the_telnet_client_reaches_a_peer_and_takes_no_other_options(start_unit, unit_root, system_log):
    unit = start_unit([MONITOR], console=False)
    started(unit)
    listener = unit.spawn(["socat", "TCP-LISTEN:2323,bind=127.0.0.1,reuseaddr", "SYSTEM:echo reached-2323"])
    listening(unit, 2323)
    admin = telnet(unit, "admin", ADMIN_PASSWORD)
    out = admin.command("telnet 127.0.0.1 2323")
    assert "reached-2323" in out, out
    assert unit_root.records("telnet") == [["telnet", "127.0.0.1", "2323"]]

    marker = f"/tmp/zt-p-{uuid.uuid4().hex}"
    trace = f"/tmp/zt-x-{uuid.uuid4().hex}"
    usage = ["usage: telnet [-8] [-E] [-L] [-e char] [-l user] [-r] host-name [port]"]
    # The client's trace file is no option of the command.
    assert admin.command(f"telnet -n {trace} host") == usage
    # One word for the client, which finds no such host.
    admin.command(f"telnet 'a;touch {marker}'")
    assert unit_root.records("telnet")[-1] == ["telnet", f"a;touch {marker}"]
    assert not os.path.exists(marker) and not os.path.exists(unit_root(marker))
    assert not os.path.exists(unit_root(trace)) and not os.path.exists(trace)
    listener.stop()


def test_a_raw_client_sees_each_0xff_of_the_shells_output_doubled(start_unit, unit_root, system_log):
    unit_root.write("/var/log/messages", "")
    with open(unit_root("/var/log/messages"), "wb") as f:
        f.write(b"before\xffafter\n")
    unit = start_unit([MONITOR], console=False)
    started(unit)
    raw = subprocess.Popen(unit._nsenter(["socat", "-", "TCP:127.0.0.1:23"]), env=unit.env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""

    def until(want):
        nonlocal seen
        deadline = time.monotonic() + TIMEOUT
        while want not in seen:
            left = deadline - time.monotonic()
            assert left > 0, f"never came: {want!r}; got {seen!r}"
            if select.select([raw.stdout], [], [], left)[0]:
                data = os.read(raw.stdout.fileno(), 4096)
                assert data, f"closed before {want!r}; got {seen!r}"
                seen += data
        head, seen = seen[:seen.index(want) + len(want)], seen[seen.index(want) + len(want):]
        return head

    def send(data):
        raw.stdin.write(data)
        raw.stdin.flush()

    try:
        until(b"login: ")
        send(b"admin\r\n")
        until(b"Password: ")
        send(ADMIN_PASSWORD.encode() + b"\r\n")
        until(PROMPT.encode())
        send(b"log\r\n")
        # Telnet's data: the 0xFF goes twice, so the client reads it as one.
        assert until(PROMPT.encode()).startswith(b"log\r\nbefore\xff\xffafter\r\n")
    finally:
        raw.kill()
        raw.wait(TIMEOUT)
