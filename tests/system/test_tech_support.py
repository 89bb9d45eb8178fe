# Support bundles built by the daemon's tech-support manager (driven by
# zt-system-jobs in the unit's namespaces) through the tar stand-in: Debian's
# tar lists the store's copies, the log directories and the image details,
# the archive is its owner's alone, and six bundles leave five.

import os
import subprocess

import config_store
from harness import build_path

JOBS = build_path("tests", "system", "zt-system-jobs")


def test_bundles_hold_the_store_logs_and_image_details_and_six_leave_five(start_unit, unit_root):
    for n in (1, 2):
        with open(unit_root(f"/etc/config/qnv.{n}"), "wb") as f:
            f.write(config_store.encode({"dns-conf": "h=unit-7"}, n))
    unit_root.write("/var/log/messages", "a system log line\n")
    unit_root.write("/home/logs/nvlog.0", "an application log line\n")

    unit = start_unit(["sleep", "600"], console=False)
    run = unit.run([JOBS, "bundles", "6"], timeout=120)
    kept = [l.split() for l in run.stdout.splitlines() if l.startswith("kept ")]
    collected = [l for l in run.stdout.splitlines() if l.startswith("TechSupport: garbage collecting id ")]
    assert len(kept) == 5, run.stdout + run.stderr
    ids = [int(k[1]) for k in kept]
    # The first bundle went to make room for the sixth.
    assert collected == [f"TechSupport: garbage collecting id {ids[0] - 1}"]
    assert ids == list(range(ids[0], ids[0] + 5))

    archives = [unit_root(k[2]) for k in kept]
    assert all(os.path.exists(a) for a in archives)
    assert sum(1 for n in os.listdir(unit_root("/tmp")) if n.startswith("ztqnv.unique.")) == 5

    newest = archives[-1]
    assert os.stat(newest).st_mode & 0o777 == 0o600
    entries = subprocess.run(["/bin/tar", "-tf", newest], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    details = "." + kept[-1][2] + ".dir/imageDetails"
    for e in ("./etc/config/qnv.1", "./etc/config/qnv.2", "./var/log/messages", "./home/logs/nvlog.0", details):
        assert e in entries, entries
    text = subprocess.run(["/bin/tar", "-xOf", newest, details], check=True, capture_output=True,
                          text=True).stdout
    assert text.startswith("Image Details\n\nVersion: ") and "\nBuild Date: " in text
    # The tar stand-in ran Debian's tar for each bundle.
    assert len(unit_root.records("tar")) == 6
