# A network peer of the simulated unit: a network namespace of the test's own
# (nothing of the host's changes), joined to the unit's namespace by a veth
# pair whose unit end is the unit's "eth0". Programs of the peer (a DHCP
# server, a name server, a client sending datagrams) run inside it.

import os
import signal
import subprocess

from harness import TIMEOUT, wait_until, process_alive

IP = "/sbin/ip"  # Debian's, never the unit's stand-in


class Peer:
    def __init__(self):
        self.popen = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.pid = self.popen.pid
        # unshare has made the namespace once its program runs.
        wait_until(lambda: os.readlink(f"/proc/{self.pid}/exe").endswith("sleep"), what="the peer's namespace")
        self.children = []
        self.run([IP, "link", "set", "lo", "up"], check=True)

    def _enter(self, argv):
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net", "--"] + list(argv)

    def run(self, argv, check=False, timeout=TIMEOUT):
        return subprocess.run(self._enter(argv), capture_output=True, text=True, check=check, timeout=timeout)

    def spawn(self, argv, log):
        """Starts a program in the peer and leaves it running; its output goes
        to the open file log."""
        p = subprocess.Popen(self._enter(argv), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.children.append(p)
        return p

    def link_to(self, unit, peer_device="p0", unit_device="eth0"):
        """A veth pair: peer_device here, unit_device in the unit's namespace
        (down, as a cable just plugged into a switched-off port)."""
        self.run([IP, "link", "add", peer_device, "type", "veth", "peer", "name", unit_device,
                  "netns", str(unit.init_pid)], check=True)
        # Only the traffic a test makes: no IPv6 chatter on either end.
        self.run(["sysctl", "-qw", f"net.ipv6.conf.{peer_device}.disable_ipv6=1"], check=True)
        unit.run(["sysctl", "-qw", f"net.ipv6.conf.{unit_device}.disable_ipv6=1"], check=True)

    def stop(self):
        for p in self.children:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if process_alive(self.pid):
            os.kill(self.pid, signal.SIGTERM)
        self.popen.wait(TIMEOUT)
