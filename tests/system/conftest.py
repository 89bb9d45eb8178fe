# Fixtures of the system tests: a fresh unit root per test, its system-log
# socket, and programs started in namespaces of their own with that root.

import os

import pytest

from harness import SERIAL_TTYS, SystemLog, UnitProcess, UnitRoot


@pytest.fixture
def unit_root():
    root = UnitRoot(os.environ.get("ZT_SYSTEM_TEST_TMP"))
    yield root
    # Shown only when the test failed.
    print("--- console and client output ---")
    print(open(os.path.join(root.workdir, "console.log"), errors="replace").read()
          if os.path.exists(os.path.join(root.workdir, "console.log")) else "(none)")
    print("--- stand-in records ---")
    print(root.read("/var/log/stand-ins.log") or "(none)")
    root.remove()


@pytest.fixture
def system_log(unit_root):
    log = SystemLog(unit_root)
    yield log
    log.close()


@pytest.fixture
def start_unit(unit_root, system_log):
    """start_unit(argv, console=True, env=None, serial=SERIAL_TTYS, bind=None)
    starts a program in namespaces of its own with the test's root and
    pseudo-terminal pairs for the serial ports the test has not linked (see
    UnitProcess); whatever is still running is stopped at the end of the
    test."""
    started = []

    def start(argv, console=True, env=None, serial=SERIAL_TTYS, bind=None):
        p = UnitProcess(unit_root, argv, console=console, env=env, serial=serial, bind=bind)
        started.append(p)
        return p

    yield start
    for p in started:
        if p.alive():
            p.stop(grace=5)
        p.release_ports()
