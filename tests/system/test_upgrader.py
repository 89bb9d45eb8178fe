# The upgrade program on a prepared root, in a PID namespace of its own
# beside processes of the unit: images made by a shell script (md5sum over
# header octets 0-111 and the payload, head, dd); every bad image ends it
# with status 1 and changes nothing; a good one stops every other process,
# writes the image partition (compared with cmp), shows success on the LEDs
# and restarts the unit; the daemon's "upgrade app" hands it over and ends
# with the rest of the unit.

import os
import subprocess

import pytest

from harness import ADMIN_PASSWORD, IS_ROOT, TIMEOUT, UnitRoot, build_path, wait_until
from test_maintenance import MONITOR, Server, image as monitor_image, started, telnet

UPGRADER = build_path("upgrader", "upgrader")
BELVIN_PAIR_UPGRADE_CODE = "00000201"
STATUS_A, STATUS_B, SIGNAL_A, SIGNAL_B = 14, 15, 6, 7
FAST = "20"

# Header fields by dd into 128 zero octets, the digest by md5sum.
MAKE_IMAGE = r'''
set -e
out=$1 payload=$2 product=$3
h=$(mktemp)
head -c 128 /dev/zero > "$h"
put() { printf "$2" | dd of="$h" bs=1 seek="$1" conv=notrunc status=none; }
put 0 '\x55\xac\xdc\xac\xdc\x55'
put 8 'belvin-app'
put 40 '3.2.1'
put 56 '24122026'
put 64 "$(printf '%s' "$product" | sed 's/../\\x&/g')"
sum=$( { head -c 112 "$h"; cat "$payload"; } | md5sum | cut -d' ' -f1)
put 112 "$(printf '%s' "$sum" | sed 's/../\\x&/g')"
cat "$h" "$payload" > "$out"
rm -f "$h"
'''

# The namespace's first process: two processes of the unit (one that ignores
# SIGTERM), the upgrade program, then whether each of them still runs (S) or
# was ended (Z: a zombie, or already taken).
INIT = r'''
sleep 1000 & plain=$!
sh -c 'trap "" TERM; exec sleep 1000' & stubborn=$!
"$@"
echo "status $?"
for p in plain stubborn; do
  eval pid=\$$p
  state=$(sed 's/^.*) \(.\).*$/\1/' /proc/$pid/stat 2>/dev/null)
  echo "$p ${state:-Z}"
  kill -KILL "$pid" 2>/dev/null
done
wait
'''


def make_image(root, name, payload, product=BELVIN_PAIR_UPGRADE_CODE):
    payload_path = os.path.join(root.workdir, name + ".payload")
    with open(payload_path, "wb") as f:
        f.write(payload)
    subprocess.run(["bash", "-c", MAKE_IMAGE, "make-image", root("/tmp/" + name), payload_path, product],
                   check=True, timeout=TIMEOUT)
    return "/tmp/" + name


def run_upgrader(root, *args):
    env = root.environment({"ZT_UNIT_NAMESPACE": "1", "ZT_CLOCK_SCALE": FAST})
    cmd = ["unshare", "--pid", "--fork", "--mount-proc"] + ([] if IS_ROOT else ["--map-root-user"])
    cmd += ["/bin/sh", "-c", INIT, "zt-ns-init", root("/bin/upgrader"), *args]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=TIMEOUT * 4)
    lines = dict(l.split(" ", 1) for l in out.stdout.splitlines())
    return int(lines["status"]), lines["plain"], lines["stubborn"]


def payload(size):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(size))


@pytest.fixture
def root():
    r = UnitRoot(os.environ.get("ZT_SYSTEM_TEST_TMP"))
    r.install_upgrader()
    yield r
    print("--- console ---")
    print(r.read("/dev/console") or "(none)")
    print("--- platform records ---")
    print(r.read("/var/log/platform.log") or "(none)")
    r.remove()


def flash_partitions(root):
    with open(root(UnitRoot.BOOT_PARTITION), "rb") as boot, open(root(UnitRoot.IMAGE_PARTITION), "rb") as image:
        return boot.read(), image.read()


def test_every_bad_image_ends_it_with_status_1_and_changes_nothing(root):
    good = make_image(root, "good.img", payload(5000))
    with open(root(good), "rb") as f:
        good_bytes = f.read()
    with open(root("/tmp/magic.img"), "wb") as f:
        f.write(b"\x55\xac\xdc\xac\xdc\x56" + good_bytes[6:])
    with open(root("/tmp/digest.img"), "wb") as f:
        f.write(good_bytes[:3000] + bytes([good_bytes[3000] ^ 1]) + good_bytes[3001:])
    with open(root("/tmp/short.img"), "wb") as f:
        f.write(good_bytes[:127])
    cases = [
        ([], "upgrader: usage: "),
        (["/tmp/none.img"], "upgrader: invalid image file"),
        (["/tmp/short.img"], "upgrader: invalid image file"),
        (["/tmp/magic.img"], "upgrader: invalid upgrade header."),
        (["/tmp/digest.img"], "upgrader: checksum failed"),
        ([make_image(root, "foreign.img", payload(5000), product="00000300")],
         "upgrader: upgrade file not for this product."),
        ([make_image(root, "big.img", payload(UnitRoot.IMAGE_PARTITION_SIZE + 1))], "upgrader: file too large for flash"),
        (["no-factory-data"], "upgrader: invalid hardware config"),
    ]
    before = flash_partitions(root)
    for args, line in cases:
        if args == ["no-factory-data"]:
            os.rename(root("/dev/qnvconf"), root("/dev/qnvconf.away"))
            args = [good]
        root.write("/dev/console", "")
        status, plain, stubborn = run_upgrader(root, *args)
        assert status == 1 and "Z" not in (plain, stubborn), (args, plain, stubborn, root.read("/dev/console"))
        assert line in root.read("/dev/console"), args
    assert flash_partitions(root) == before
    assert "signal" not in root.read("/var/log/platform.log")
    assert "flash" not in root.read("/var/log/platform.log")
    with open(root(good), "rb") as f:
        assert f.read() == good_bytes


def test_a_good_image_stops_every_process_writes_the_partition_and_restarts(root):
    data = payload(3 * 65536 + 4321)
    image = make_image(root, "Upgrade.file", data)
    with open(os.path.join(root.workdir, "payload"), "wb") as f:
        f.write(data)
    boot_before, _ = flash_partitions(root)

    status, plain, stubborn = run_upgrader(root, image)
    assert (status, plain, stubborn) == (0, "Z", "Z"), root.read("/dev/console")

    subprocess.run(["cmp", "-n", str(len(data)), os.path.join(root.workdir, "payload"), root(UnitRoot.IMAGE_PARTITION)],
                   check=True)
    assert flash_partitions(root)[0] == boot_before
    assert os.path.exists(root(image))
    console = root.read("/dev/console")
    assert "upgrader: killing tasks...\n" in console
    assert "upgrader: starting reprogramming\n####\nupgrader: programming successfully completed is" in console
    records = root.read("/var/log/platform.log").splitlines()
    signals = [r for r in records if r.startswith("signal")]
    assert signals == ["signal init TSTP", "signal all TERM", "signal all KILL"]
    assert "watchdog open" in records and "watchdog feed" in records
    assert records.index("signal all KILL") < records.index("watchdog open") < records.index("flash unlock /dev/mtd1 0 262144")
    assert [r for r in records if r.startswith("flash erase")] == [
        f"flash erase /dev/mtd1 {n * 65536} 65536" for n in range(4)]
    assert records[-1] == "reboot"
    high = root.gpio_high()
    assert {STATUS_A, SIGNAL_A} <= high and not {STATUS_B, SIGNAL_B} & high


def test_upgrade_app_ends_the_daemon_with_the_unit_and_writes_the_image(start_unit, unit_root, system_log, tmp_path):
    unit_root.install_upgrader()
    data = payload(2 * 65536 + 99)
    (tmp_path / "good.img").write_bytes(monitor_image(payload=data))
    (tmp_path / "payload").write_bytes(data)
    unit = start_unit([MONITOR], console=False, env={"ZT_CLOCK_SCALE": "10"})
    started(unit)
    http = Server(unit, ["/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1",
                         "--directory", str(tmp_path)], 8080)
    admin = telnet(unit, "admin", ADMIN_PASSWORD)
    admin.child.send("upgrade -f app http://127.0.0.1:8080/good.img\r")
    admin.child.expect_exact("Beginning firmware upgrade.")
    # The daemon, the web server and the session end with every other process.
    unit.wait(timeout=TIMEOUT * 2)
    assert not http.client.alive()
    wait_until(lambda: unit_root.read("/var/log/platform.log").endswith("reboot\n"), TIMEOUT * 2,
               what="the upgrade program's restart")
    subprocess.run(["cmp", "-n", str(len(data)), str(tmp_path / "payload"), unit_root(UnitRoot.IMAGE_PARTITION)],
                   check=True)
    records = unit_root.read("/var/log/platform.log").splitlines()
    assert "signal all KILL" in records and "watchdog open" in records and "watchdog feed" in records
    assert os.path.exists(unit_root("/tmp/Upgrade.file"))
    high = unit_root.gpio_high()
    assert {STATUS_A, SIGNAL_A} <= high and not {STATUS_B, SIGNAL_B} & high
