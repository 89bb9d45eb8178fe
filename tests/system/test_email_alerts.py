# E-mail alerts of the simulated BL-2W (a unit with digital inputs) to
# Debian's aiosmtpd, started in the unit's namespaces with a maildir: the
# closing of input 1 mails every enabled recipient once, the e-mail limit of
# one an hour holds back the next, a recipient whose address carries shell
# syntax gets it as one word, and the temperature alarm mails its state.

import mailbox
import os
import struct
import time
import uuid

import config_store
from harness import build_path, wait_until

MONITOR = build_path("monitor", "monitor")
GPIO = "/dev/qnvgpio"
SENSOR = "/sys/bus/i2c/devices/0-004d/temp1_input"
SENDER = "alarms@unit-7.example"


def prepare_store(unit_root, values):
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(values, 1))


def email_settings(recipients):
    values = {"dns-conf": "h=unit-7",
              "email": f"f={SENDER};h=127.0.0.1;p=2525;t=0;c=0;a=0;u=;x=",
              "email-addr-entries": str(len(recipients))}
    for i, (label, address, enabled) in enumerate(recipients):
        values[f"email-addr-{i}"] = f"l={label};a={address};e={int(enabled)};v=1"
    return values


def set_inputs(unit_root, word):
    with open(unit_root(GPIO), "r+b") as f:
        f.write(struct.pack("=I", word))


class SmtpServer:
    """Debian's aiosmtpd on 127.0.0.1:2525 inside the unit's namespaces,
    keeping every message (with its envelope in X-MailFrom and X-RcptTo)."""

    def __init__(self, unit, unit_root):
        self.dir = os.path.join(unit_root.workdir, "maildir")
        # Start-up configures the Loopback afresh (its addresses flushed and
        # set again): the server binds 127.0.0.1 once the daemon listens.
        wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :23"]).stdout.strip(), what="the unit's start-up")
        self.client = unit.spawn(["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:2525",
                                  "-c", "aiosmtpd.handlers.Mailbox", self.dir])
        wait_until(lambda: unit.run(["ss", "-Hltn", "sport = :2525"]).stdout.strip(), what="the SMTP server")

    def messages(self):
        if not os.path.isdir(os.path.join(self.dir, "new")):
            return []
        return list(mailbox.Maildir(self.dir, create=False))

    def wait_for(self, n):
        return wait_until(lambda: (lambda m: m if len(m) >= n else None)(self.messages()),
                          what=f"{n} messages at the SMTP server")

    def stop(self):
        self.client.stop()


def test_closing_input_1_mails_each_enabled_recipient_once_an_hour(start_unit, unit_root):
    values = email_settings([("Operator One", "one@example.net", True),
                             ("Off Duty", "off@example.net", False),
                             ("Operator Two", "two@example.net", True)])
    values.update({"gpio-input-0": "l=Input-1;e=1;d=0;t=0;s=0;x=0;y=1",
                   "global-limiters-config": "a=3600;b=10;e=3600;f=10;i=3600;j=1"})
    prepare_store(unit_root, values)
    unit = start_unit([MONITOR], console=False)
    server = SmtpServer(unit, unit_root)
    try:
        # Closed before the thread's first poll or after it: one closing.
        set_inputs(unit_root, 0x1)
        mails = server.wait_for(2)
        by_rcpt = {m["X-RcptTo"]: m for m in mails}
        assert sorted(by_rcpt) == ["one@example.net", "two@example.net"]
        for address, label in (("one@example.net", "Operator One"), ("two@example.net", "Operator Two")):
            m = by_rcpt[address]
            assert m["From"] == f"unit-7 <{SENDER}>"
            assert m["To"] == f"{label} <{address}>"
            assert m["Subject"] == "unit-7 - GPIO - Input-1: Closed"
            assert m["X-MailFrom"] == SENDER
            # ctime's form and a zone: "Thu Dec 21 16:01:07 2000 -0000".
            date = m["Date"].split()
            assert len(date) == 6 and date[5][0] in "+-" and len(date[5]) == 5, m["Date"]
            body = m.get_payload()
            assert body.startswith("Hostname: unit-7\nUptime: "), body
            assert "\nInput-1: Closed\n" in body
        calls = unit_root.records("msmtp")
        assert sorted(c[1:] for c in calls) == [["--read-envelope-from", "--syslog", a]
                                                 for a in ("one@example.net", "two@example.net")]
        # The mail program's configuration, as the stand-in kept it.
        kept = [r[1] for r in unit_root.records("msmtp-file")]
        assert kept and "host 127.0.0.1\nport 2525\n" in unit_root.read(kept[0])
        assert os.stat(unit_root("/etc/config/msmtprc")).st_mode & 0o777 == 0o600

        # Open and closed again within the hour: the limit holds it back.
        set_inputs(unit_root, 0x0)
        time.sleep(1)
        set_inputs(unit_root, 0x1)
        time.sleep(3)
        assert len(server.messages()) == 2
        assert len(unit_root.records("msmtp")) == 2
    finally:
        server.stop()


def test_the_temperature_alarm_mails_and_shell_syntax_in_an_address_stays_one_word(start_unit, unit_root):
    marker = f"/tmp/zt-pwned-{uuid.uuid4().hex}"
    hostile = f"a@b|touch {marker}"
    values = email_settings([("Hostile", hostile, True), ("Operator", "ops@example.net", True)])
    values.update({"temp-event-config": "l=0;u=55", "event-gen-sys-temp": "a=0;b=0;c=0;d=1"})
    prepare_store(unit_root, values)
    unit = start_unit([MONITOR], console=False, env={"ZT_CLOCK_SCALE": "30"})
    server = SmtpServer(unit, unit_root)
    try:
        unit_root.write(SENSOR, "60000\n")
        mails = server.wait_for(1)
        # Both scripts ran to their end.
        wait_until(lambda: len(unit_root.records("msmtp")) == 2 and not any(
            n.startswith("ztqnv.unique.") for n in os.listdir(unit_root("/tmp"))), what="both scripts")
        time.sleep(0.5)
        mails = server.messages()
        ops = [m for m in mails if m["X-RcptTo"] == "ops@example.net"]
        assert len(ops) == 1
        assert ops[0]["Subject"] == "unit-7 - Temperature high 60.00"
        assert "\nTemperature: 60.00\n" in ops[0].get_payload()
        # The hostile address reached the server as that one address (the
        # server drops the blank inside it), or not at all; nothing ran.
        others = [m for m in mails if m["X-RcptTo"] != "ops@example.net"]
        assert all(m["X-RcptTo"].replace(" ", "") == hostile.replace(" ", "") for m in others), \
            [m["X-RcptTo"] for m in others]
        assert sorted(c[-1] for c in unit_root.records("msmtp")) == sorted([hostile, "ops@example.net"])
        assert not os.path.exists(marker)
    finally:
        server.stop()
        if os.path.exists(marker):
            os.unlink(marker)
