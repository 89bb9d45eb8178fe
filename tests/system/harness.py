# System-test harness: a fresh simulated unit root made from sim/, a program
# started in network, UTS and PID namespaces of its own with that root, clients
# run inside the same namespaces, the system-log socket and the stand-ins'
# records read back.

import fcntl
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import tty
import zlib

import pexpect

SOURCE_DIR = os.environ.get("ZT_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("ZT_BUILD_DIR") or os.path.join(SOURCE_DIR, "build", "plain")
SIM_DIR = os.path.join(SOURCE_DIR, "sim")
WEB_ROOT_DIR = os.path.join(SOURCE_DIR, "webroot")

# Generous: a verdict never hangs on timing, but a broken program must not
# hold the run for ever.
TIMEOUT = 30

IS_ROOT = os.geteuid() == 0

# The simulated unit's own administrator password, for both brands: a
# prepared root holds its digest in place of the product's default
# (sim/prepare-root writes the same).
ADMIN_PASSWORD = "admin"


def build_path(*parts):
    """A file of the build tree (a program under test)."""
    return os.path.join(BUILD_DIR, *parts)


# --- the stand-ins' records -------------------------------------------------

_ANSI_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "e": "\x1b", "E": "\x1b",
                 "f": "\f", "v": "\v", "\\": "\\", "'": "'", '"': '"', "?": "?"}


def split_record(line):
    """Splits one record line back into its words. Reads what bash's printf %q
    and the launcher stand-in write: bare words with backslash escapes,
    '...' and $'...'; nothing is evaluated."""
    words, word, in_word, i = [], [], False, 0
    while i < len(line):
        c = line[i]
        if c in " \t":
            if in_word:
                words.append("".join(word))
                word, in_word = [], False
            i += 1
            continue
        in_word = True
        if c == "\\" and i + 1 < len(line):
            word.append(line[i + 1])
            i += 2
        elif c == "'":
            end = line.index("'", i + 1)
            word.append(line[i + 1:end])
            i = end + 1
        elif c == "$" and line.startswith("$'", i):
            i += 2
            while line[i] != "'":
                if line[i] != "\\":
                    word.append(line[i])
                    i += 1
                    continue
                e = line[i + 1]
                if e in _ANSI_ESCAPES:
                    word.append(_ANSI_ESCAPES[e])
                    i += 2
                elif e == "x":
                    m = re.match(r"[0-9a-fA-F]{1,2}", line[i + 2:])
                    word.append(chr(int(m.group(0), 16)))
                    i += 2 + len(m.group(0))
                elif e in "01234567":
                    m = re.match(r"[0-7]{1,3}", line[i + 1:])
                    word.append(chr(int(m.group(0), 8)))
                    i += 1 + len(m.group(0))
                else:
                    word.append("\\" + e)
                    i += 2
            i += 1
        else:
            word.append(c)
            i += 1
    if in_word:
        words.append("".join(word))
    return words


# --- the unit root ----------------------------------------------------------

class UnitRoot:
    """A fresh root of the simulated unit: every directory of sim/ copied into
    an empty directory, plus the directories the unit has at boot."""

    BOOT_DIRS = ("tmp", "dev", "etc/config", "var/log", "var/run", "bin", "sbin", "web")
    # Modes git does not keep: the default digests are their owner's alone.
    FILE_MODES = {"etc/default-digests": 0o600}
    # The system-on-chip's register window (platform/memory-device.h) and its
    # registers; the reset-switch inputs of every board (lines 0, 2 and 10)
    # start released, high.
    REGISTER_FILE = "/dev/mem"
    REGISTER_FILE_SIZE = 0x10000
    GPIO_MODE, GPIO_DATA = 0xE600, 0xE608
    LAN_POWER_1, LAN_POWER_2, WAN_POWER = 0xE874, 0xE878, 0xEA10
    SWITCHES_RELEASED = (1 << 0) | (1 << 2) | (1 << 10)
    # The flash partitions (platform/flash-partition.h): the boot loader's
    # with its environment at 0x20000 (a checksum, then the records), and
    # the firmware image's.
    BOOT_PARTITION, IMAGE_PARTITION = "/dev/mtd0", "/dev/mtd1"
    BOOT_PARTITION_SIZE, IMAGE_PARTITION_SIZE = 0x40000, 0x700000
    BOOT_ENVIRONMENT_OFFSET = 0x20000
    BOOT_ENVIRONMENT = {"bootdelay": "3", "baudrate": "115200", "bootcmd": "bootm 0x02020000", "nvshow": "0"}
    # What a restart leaves: the configuration partition as flatfsd kept it.
    FLASH_COPY = "/var/lib/flatfsd/config"

    def __init__(self, base=None):
        # Short paths: local socket names (dev/log, tmp/proc-skt) must fit in
        # the 108 bytes of a socket address.
        self.workdir = tempfile.mkdtemp(prefix="zt-sys-", dir=base or "/tmp")
        self.path = os.path.join(self.workdir, "root")
        os.mkdir(self.path)
        for entry in sorted(os.listdir(SIM_DIR)):
            src = os.path.join(SIM_DIR, entry)
            if os.path.isdir(src) and not entry.startswith("."):
                shutil.copytree(src, os.path.join(self.path, entry), symlinks=True)
        for d in self.BOOT_DIRS:
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        os.chmod(os.path.join(self.path, "tmp"), 0o1777)
        self._override_admin_digests(ADMIN_PASSWORD)
        for name, mode in self.FILE_MODES.items():
            if os.path.exists(os.path.join(self.path, name)):
                os.chmod(os.path.join(self.path, name), mode)
        registers = bytearray(self.REGISTER_FILE_SIZE)
        struct.pack_into("<I", registers, self.GPIO_DATA, self.SWITCHES_RELEASED)
        with open(self(self.REGISTER_FILE), "wb") as f:
            f.write(registers)
        self.write_boot_environment(self.BOOT_ENVIRONMENT)
        with open(self(self.IMAGE_PARTITION), "wb") as f:
            f.truncate(self.IMAGE_PARTITION_SIZE)

    def install_upgrader(self):
        """The built upgrade program in place of its stand-in."""
        shutil.copy(build_path("upgrader", "upgrader"), self("/bin/upgrader"))

    def write_boot_environment(self, variables):
        """The boot partition with these variables in its environment."""
        records = b"".join(f"{k}={v}".encode() + b"\0" for k, v in variables.items()) + b"\0"
        block = bytearray(self.BOOT_PARTITION_SIZE)
        block[self.BOOT_ENVIRONMENT_OFFSET:self.BOOT_ENVIRONMENT_OFFSET + 4 + len(records)] = \
            zlib.crc32(records).to_bytes(4, "little") + records
        with open(self(self.BOOT_PARTITION), "wb") as f:
            f.write(block)

    def install_web_root(self):
        """The management pages of the tree in the unit's web root, as
        sim/prepare-root installs them."""
        shutil.copytree(WEB_ROOT_DIR, self("/web"), dirs_exist_ok=True)

    def restart_from_flash(self):
        """The root as a restart leaves it: etc/config is what flatfsd kept in
        flash (nothing when it kept none) and tmp is empty; the records in
        var/log stay for the test."""
        config = self("/etc/config")
        shutil.rmtree(config, ignore_errors=True)
        if os.path.isdir(self(self.FLASH_COPY)):
            shutil.copytree(self(self.FLASH_COPY), config, symlinks=True)
        else:
            os.makedirs(config)
        shutil.rmtree(self("/tmp"), ignore_errors=True)
        os.makedirs(self("/tmp"))
        os.chmod(self("/tmp"), 0o1777)

    def _override_admin_digests(self, password):
        path = self("/etc/default-digests")
        if not os.path.exists(path):
            return
        digest = hashlib.md5(f"admin:ZT-Alvora:{password}".encode()).hexdigest()
        with open(path) as f:
            lines = f.read().splitlines()
        lines = [re.sub(r"^(admin_(zt|dv)_passwd)=.*", rf"\1={digest}", line) for line in lines]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def __call__(self, unit_path):
        """The host path of a unit path ("/etc/config/qnv")."""
        return os.path.join(self.path, unit_path.lstrip("/"))

    def read(self, unit_path, default=""):
        try:
            with open(self(unit_path), encoding="utf-8", errors="surrogateescape") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def write(self, unit_path, content, mode=0o644):
        p = self(unit_path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(content)
        os.chmod(p, mode)

    def register(self, offset):
        """A 32-bit register of the register window as the unit left it."""
        with open(self(self.REGISTER_FILE), "rb") as f:
            f.seek(offset)
            return struct.unpack("<I", f.read(4))[0]

    def gpio_outputs(self):
        """The GPIO lines that are outputs, as a set of line numbers."""
        return {n for n in range(32) if self.register(self.GPIO_MODE) >> n & 1}

    def gpio_high(self):
        """The GPIO lines whose level is high, as a set of line numbers."""
        return {n for n in range(32) if self.register(self.GPIO_DATA) >> n & 1}

    def set_gpio_input(self, line, high):
        """Sets an input line in the register window as the hardware would: one
        bit, atomically, beside whatever the running unit changes there."""
        subprocess.run([build_path("tests", "system", "zt-gpio-line"), str(line), "high" if high else "low"],
                       env=self.environment(), check=True, timeout=TIMEOUT)

    def coprocessor(self, device):
        """A co-processor model's state (platform/coprocessor-device.h): its
        keys as numbers, and "pages", its programmed flash pages (64 bytes each)
        by address."""
        state = {"pages": {}}
        with open(self(device), encoding="ascii") as f:
            fcntl.flock(f, fcntl.LOCK_SH)
            text = f.read()
        for line in text.splitlines():
            line = line.strip()
            if line.startswith("page "):
                _, address, data = line.split()
                state["pages"][int(address, 0)] = bytes.fromhex(data)
            elif "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                state[key] = value if key == "buffer" else int(value, 0)
        return state

    def set_coprocessor(self, device, **keys):
        """Writes a co-processor model's state: the keys given (numbers), as
        its file holds them; the model keeps the rest at its defaults."""
        p = self(device)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "a+", encoding="ascii") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.seek(0)
            f.truncate()
            f.write("".join(f"{k}={v}\n" for k, v in keys.items()))

    def install_stand_in(self, name, unit_dir="/bin", body=""):
        """Adds a stand-in of the test's own beside those from sim/: it records
        its call like the others, then runs `body` (bash)."""
        self.write(f"{unit_dir}/{name}",
                   "#!/bin/bash\n"
                   f". \"$(dirname \"$0\")/{os.path.relpath(self('/bin/stand-in.sh'), self(unit_dir))}\"\n"
                   f"stand_in_record {name} \"$@\"\n{body}\n", mode=0o755)
        return self(f"{unit_dir}/{name}")

    def records(self, program=None):
        """The stand-ins' records, each the list of words of one call, program
        name first; only those of `program` when given."""
        out = []
        for line in self.read("/var/log/stand-ins.log").splitlines():
            if line:
                words = split_record(line)
                if program is None or words[0] == program:
                    out.append(words)
        return out

    def wait_for_record(self, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            for r in self.records():
                if predicate(r):
                    return r
            if time.monotonic() > deadline:
                raise AssertionError(f"no matching stand-in record; records: {self.records()}")
            time.sleep(0.05)

    def environment(self, extra=None):
        """The environment a program of the unit runs with: the root, and a
        PATH that finds the stand-ins first."""
        env = dict(os.environ)
        env["ZT_ROOT"] = self.path
        env["PATH"] = ":".join([self("/sbin"), self("/bin"), "/usr/sbin", "/usr/bin", "/sbin", "/bin"])
        env.setdefault("TERM", "vt100")
        env.update(extra or {})
        return env

    def remove(self):
        shutil.rmtree(self.workdir, ignore_errors=True)


# --- the system log ---------------------------------------------------------

SYSLOG_RECORD = re.compile(r"^<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ([^\[:]*)(?:\[(\d+)\])?: ?(.*)$", re.S)


class SystemLog:
    """The datagram socket dev/log under the root, as the unit's syslog daemon
    would have it; keeps every record that arrives."""

    def __init__(self, root):
        self.path = root("/dev/log")
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.records = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if self.closed:
                return
            with self.cond:
                self.records.append(data.decode("utf-8", errors="replace"))
                self.cond.notify_all()

    def messages(self):
        """The message texts (after "ident[pid]: ") of every record so far."""
        with self.cond:
            records = list(self.records)
        out = []
        for r in records:
            m = SYSLOG_RECORD.match(r)
            out.append(m.group(5) if m else r)
        return out

    def wait_for(self, pattern, timeout=TIMEOUT):
        """The first message matching the regular expression; fails the test
        when none comes within the time-out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.records:
                    m = SYSLOG_RECORD.match(r)
                    text = m.group(5) if m else r
                    if rx.search(text):
                        return text
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no system-log record matching {pattern!r}; got {self.records}")
                self.cond.wait(left)

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


# --- net-snmp's clients ------------------------------------------------------

def snmp_client_env(env, directory):
    """The environment for net-snmp's clients and snmptrapd in a test: their
    configuration and persistent files in `directory` (made if missing), no MIB
    file read, nothing of the host's home, /etc/snmp or MIB directories."""
    # The library makes its certificate index here on its first run, and
    # says so on standard error.
    os.makedirs(os.path.join(directory, "cert_indexes"), exist_ok=True)
    return dict(env, SNMPCONFPATH=directory, SNMP_PERSISTENT_DIR=directory, MIBS="", MIBDIRS="")


# --- processes and namespaces -----------------------------------------------

def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def namespace_pid(host_pid):
    """The pid a process has inside its innermost PID namespace."""
    with open(f"/proc/{host_pid}/status") as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    raise AssertionError(f"no NSpid for {host_pid}")


def wait_until(predicate, timeout=TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


# --- the unit's serial ports ------------------------------------------------

# The simulated product's ports, as board selection names their devices.
SERIAL_TTYS = ("ttyAM0", "ttyS1", "ttyS0")


class PtyPair:
    """socat joining two pseudo-terminals: the port's end linked at
    dev/<tty> under the root, the device's end at dev/<tty>.dev. Both ends
    are held open here, so that the pair outlives the openers that come and
    go (the port closes and reopens its line). socat makes its links in a
    directory of its own (a root's path may hold what socat's address syntax
    reads as separators); the root's links name the same devices."""

    def __init__(self, root, name):
        self.link = root(f"/dev/{name}")
        self.device = root(f"/dev/{name}.dev")
        for p in (self.link, self.device):
            if os.path.lexists(p):
                os.unlink(p)
        self.own = tempfile.mkdtemp(prefix="zt-pty-")
        made = [os.path.join(self.own, "port"), os.path.join(self.own, "device")]
        self.proc = subprocess.Popen(["socat", f"PTY,link={made[0]},rawer", f"PTY,link={made[1]},rawer"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: all(os.path.exists(p) for p in made), what=f"the {name} pair")
        for link, p in zip((self.link, self.device), made):
            os.symlink(os.readlink(p), link)
        self.held = [os.open(p, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK) for p in (self.link, self.device)]

    def open_device(self):
        """The device's end, raw, for reading and writing."""
        fd = os.open(self.device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        return fd

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(TIMEOUT)
        for fd in self.held:
            os.close(fd)
        self.held = []
        # Links left behind would name pseudo-terminals that the system soon
        # gives to somebody else.
        for p in (self.link, self.device):
            if os.path.lexists(p):
                os.unlink(p)
        shutil.rmtree(self.own, ignore_errors=True)


def serial_ports(root, ttys=SERIAL_TTYS):
    """A pair for each of the unit's ports that the test has not linked
    itself; {tty: PtyPair}."""
    return {name: PtyPair(root, name) for name in ttys if not os.path.lexists(root(f"/dev/{name}"))}


# Attaches to the TUN device named by its argument and keeps it open (the
# device has a carrier only while a process holds it), reading and dropping
# what is routed into it.
_TUN_HOLDER = os.path.join(SIM_DIR, "tun-holder")

# The first process of the namespaces: brings the loopback interface up, runs
# the program with the console it was given, and ends with it (which ends
# every other process of the namespaces).
_INIT = r'''
/bin/ip link set lo up || exit 125
# The hso driver's packet-data interface, as on `make run`: a TUN device,
# held open in the background so that it has a carrier once it is up.
/bin/ip tuntap add dev hso0 mode tun 2>/dev/null && "$ZT_TUN_HOLDER" hso0 </dev/null >/dev/null 2>&1 &
[ -z "$ZT_NS_BIND_TO" ] || /bin/mount --bind "$ZT_NS_BIND_FROM" "$ZT_NS_BIND_TO" || exit 125
exec 3<&0
"$@" <&3 3<&- &
echo "$!" > "$ZT_NS_PIDFILE"
wait "$!"
status=$?
# An upgrade ends the program with every other process; the unit lives on
# until the upgrade program restarts it.
upgrader=$(readlink -f "$ZT_ROOT/bin/upgrader")
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" = "$upgrader" ] || continue
  while [ "$(readlink "$p/exe" 2>/dev/null)" = "$upgrader" ]; do sleep 0.1; done
done
exit $status
'''


def unit_time_namespace():
    """unshare's options for a time namespace whose monotonic and boot-time
    clocks start near 0, as a unit's clocks do at its boot; none where the
    kernel has no time namespaces (the daemon then counts from its start)."""
    if not os.path.exists("/proc/self/ns/time"):
        return []
    monotonic = int(time.clock_gettime(time.CLOCK_MONOTONIC))
    boottime = int(time.clock_gettime(time.CLOCK_BOOTTIME))
    return ["--time", f"--monotonic=-{monotonic}", f"--boottime=-{boottime}"]


class UnitProcess:
    """A program started in network, UTS, PID and time namespaces of its
    own, with the unit root. With console=True its standard streams are a terminal the
    test drives through pexpect (`console`); otherwise they are /dev/null.
    `pid` is the program's process id on the host. The unit's serial ports
    in `serial` (tty names) that the test has not linked itself get a
    pseudo-terminal pair each (`ports`), which ends with the program. `bind`
    (host file, host path) mounts a file of the test over a host path in the
    namespaces' own mount namespace (the resolver's configuration, say).
    Beside it runs the radio module's model (sim/radio-module), as on
    `make run`, unless the test runs one of its own; it ends with the
    program."""

    def __init__(self, root, argv, console=True, env=None, serial=SERIAL_TTYS, bind=None):
        self.root = root
        self.ports = serial_ports(root, serial)
        self.radio = None if radio_module_running(root) else start_radio_module(root)
        self.argv = list(argv)
        self.env = root.environment(env)
        # The unit's network namespace is its own: the stand-ins of ip,
        # ifconfig, ... run Debian's tools there.
        self.env["ZT_UNIT_NAMESPACE"] = "1"
        if bind:
            self.env["ZT_NS_BIND_FROM"], self.env["ZT_NS_BIND_TO"] = bind
        self.pidfile = os.path.join(root.workdir, f"ns-pid-{time.monotonic_ns()}")
        self.env["ZT_NS_PIDFILE"] = self.pidfile
        self.env["ZT_TUN_HOLDER"] = _TUN_HOLDER
        self.console_log = open(os.path.join(root.workdir, "console.log"), "ab")
        cmd = ["unshare", "--net", "--uts", "--pid", "--fork", "--mount-proc"]
        if not IS_ROOT:
            cmd.append("--map-root-user")
        cmd += unit_time_namespace()
        cmd += ["/bin/sh", "-c", _INIT, "zt-ns-init"] + self.argv
        self.console = None
        self.popen = None
        if console:
            self.console = pexpect.spawn(cmd[0], cmd[1:], env=self.env, timeout=TIMEOUT,
                                         encoding="utf-8", codec_errors="replace",
                                         dimensions=(48, 160))
            self.console.logfile_read = _TextToBytes(self.console_log)
            self.outer_pid = self.console.pid
        else:
            self.popen = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=self.console_log)
            self.outer_pid = self.popen.pid
        # unshare's child is the namespaces' first process; the program is its child.
        self.init_pid = wait_until(lambda: (children_of(self.outer_pid) or [None])[0],
                                   what="the namespaces' first process")
        ns_pid = int(wait_until(lambda: _read(self.pidfile).strip(), what="the program's start"))
        self.pid = wait_until(lambda: next((c for c in children_of(self.init_pid)
                                            if namespace_pid(c) == ns_pid), None),
                              what="the program's host pid")

    def alive(self):
        return process_alive(self.pid)

    def _nsenter(self, argv):
        cmd = ["nsenter", f"--target={self.init_pid}", "--net", "--uts", "--pid", "--mount"]
        if not IS_ROOT:
            cmd += ["--user", "--preserve-credentials"]
        return cmd + ["--"] + list(argv)

    def run(self, argv, timeout=TIMEOUT, check=False, **kw):
        """Runs a client inside the namespaces to its end."""
        return subprocess.run(self._nsenter(argv), env=kw.pop("env", self.env), timeout=timeout,
                              check=check, capture_output=True, text=True, **kw)

    def spawn(self, argv, **kw):
        """Starts a client inside the namespaces and leaves it running."""
        return Client(self, argv, **kw)

    def interact(self, argv, **kw):
        """Starts an interactive client (telnet, ...) on a terminal, inside the
        namespaces; returns the pexpect child."""
        child = pexpect.spawn("nsenter", self._nsenter(argv)[1:], env=kw.pop("env", self.env),
                              timeout=TIMEOUT, encoding="utf-8", codec_errors="replace", **kw)
        child.logfile_read = _TextToBytes(self.console_log)
        return child

    def wait(self, timeout=TIMEOUT):
        """Waits for the program to end by itself; its exit status."""
        wait_until(lambda: not self.alive(), timeout, what="the program to end")
        return self._reap()

    def stop(self, sig=signal.SIGTERM, grace=10):
        """Stops the program by its pid: `sig`, then SIGKILL when it is still
        running after `grace` seconds. Returns the outer process's status."""
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + grace
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.05)
            if self.alive():
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        return self._reap()

    def _reap(self):
        if self.console is not None:
            self.console.expect(pexpect.EOF, timeout=TIMEOUT)
            self.console.close()
            status = self.console.exitstatus
        else:
            status = self.popen.wait(TIMEOUT)
        self.console_log.close()
        self.release_ports()
        return status

    def release_ports(self):
        """Ends the serial ports' pairs made for the program, and its radio
        module."""
        for pair in self.ports.values():
            pair.kill()
        if self.radio is not None:
            self.radio.terminate()
            self.radio.wait(timeout=TIMEOUT)
            self.radio = None


def radio_module_running(root):
    """Whether a radio module model serves this root (its control socket
    takes a datagram)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(b"echo on", root("/var/run/radio-module"))
        return True
    except OSError:
        return False
    finally:
        s.close()


def start_radio_module(root):
    model = subprocess.Popen([os.path.join(SIM_DIR, "radio-module"), root.path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: radio_module_running(root), what="the radio module's model")
    return model


class Client:
    """A program started inside a unit's namespaces and left running; `pid`
    is its process id on the host (not nsenter's)."""

    def __init__(self, unit, argv, stdout=subprocess.DEVNULL, stderr=None, env=None):
        self.popen = subprocess.Popen(unit._nsenter(argv), env=env or unit.env,
                                      stdin=subprocess.DEVNULL, stdout=stdout,
                                      stderr=stderr if stderr is not None else unit.console_log)
        # A short client can start and end between two looks: then nsenter
        # has ended too, and there is no pid to keep.
        self.pid = wait_until(lambda: (children_of(self.popen.pid) or [None])[0] or
                              (self.popen.poll() is not None and -1),
                              what=f"{argv[0]} to start")
        if self.pid == -1:
            self.pid = None

    def alive(self):
        return self.pid is not None and process_alive(self.pid)

    def stop(self, sig=signal.SIGTERM, grace=10):
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + grace
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.05)
            if self.alive():
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        return self.popen.wait(TIMEOUT)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class _TextToBytes:
    """pexpect's text log into a binary file."""

    def __init__(self, f):
        self.f = f

    def write(self, s):
        if not self.f.closed:
            self.f.write(s.encode("utf-8", errors="replace"))

    def flush(self):
        if not self.f.closed:
            self.f.flush()
