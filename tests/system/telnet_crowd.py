# Telnet clients of plain sockets that a system test runs inside the unit's
# namespaces against the daemon on 127.0.0.1 port 23: a crowd that keeps
# logins busy (slow clients and hostile connections), an operator who logs in
# meanwhile, and guessers of the administrator's password. Prints one JSON
# object with what each saw.
#   usage: telnet_crowd.py flood PASSWORD SECONDS
#          telnet_crowd.py guess SECONDS

import json
import os
import random
import socket
import sys
import threading
import time

PORT = 23
ATTACKER = "127.0.0.2"  # the crowd and the guessers share one address
OPERATOR = "127.0.0.1"
IAC, NOP, DONT, DO, WONT, WILL, SB, SE, ECHO = 255, 241, 254, 253, 252, 251, 250, 240, 1
ANSWER = bytes([IAC, WONT, ECHO, IAC, DO, ECHO])
TOO_MANY = b"Too many telnet sessions, try again later."


def connect(source, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def read_until(s, marker, deadline):
    """What came until `marker` (included); None when the connection ended
    or the deadline passed first."""
    got = b""
    while marker not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            chunk = s.recv(4096)
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        got += chunk
    return got


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n


def slow_client(stop, seen):
    """Takes a place and keeps it busy with a NOP every 100 ms, never logging
    in; comes back whenever it is closed or turned away."""
    while not stop.is_set():
        try:
            s = connect(ATTACKER)
        except OSError:
            seen.add("slow connect failed")
            time.sleep(0.05)
            continue
        started = time.monotonic()
        s.settimeout(0.1)
        data = b""
        closed = False
        try:
            while not stop.is_set():
                try:
                    chunk = s.recv(4096)
                    if not chunk:
                        closed = True
                        break
                    data += chunk
                except socket.timeout:
                    pass
                s.sendall(bytes([IAC, NOP]))
        except OSError:
            closed = True
        s.close()
        if TOO_MANY in data:
            seen.add("slow refused")
        elif closed and b"login: " in data:
            seen.add("slow closed by the server")
            seen.add("slow seconds held", time.monotonic() - started)


JUNK = [
    bytes([IAC, SB, 24]) + b"x" * 3000,       # a subnegotiation that never ends
    bytes([IAC]) * 2001,                      # commands cut in two
    bytes([IAC, WILL]) * 500,
    b"\x1b[" * 500 + b"\r\n" * 20,            # escape sequences and empty names
    b"admin\r\n" + b"A" * 5000 + b"\r\n",     # an overlong password
    bytes(random.Random(7).getrandbits(8) for _ in range(4096)),
]


def hostile_client(stop, seen, n):
    """Connects, throws junk at the server, hangs up, and again."""
    rnd = random.Random(n)
    while not stop.is_set():
        try:
            s = connect(ATTACKER, timeout=1)
            s.sendall(rnd.choice(JUNK))
            if rnd.random() < 0.5:
                time.sleep(rnd.random() * 0.3)
            seen.add("hostile connections")
        except OSError:
            seen.add("hostile failures")
        finally:
            try:
                s.close()
            except Exception:
                pass


def operator_login(password):
    """Logs in as the administrator from another address and runs whoami:
    seconds taken, or an error text."""
    started = time.monotonic()
    deadline = started + 20
    s = connect(OPERATOR)
    try:
        if read_until(s, bytes([IAC, DONT, ECHO, IAC, WILL, ECHO]), deadline) is None:
            return None, "no option offer"
        s.sendall(ANSWER)
        got = read_until(s, b"login: ", deadline)
        if got is None:
            return None, "no login prompt"
        s.sendall(b"admin\r\n")
        if read_until(s, b"Password: ", deadline) is None:
            return None, "no password prompt"
        s.sendall(password.encode() + b"\r\n")
        if read_until(s, b"] $ ", deadline) is None:
            return None, "no shell prompt"
        took = time.monotonic() - started
        s.sendall(b"whoami\r\n")
        got = read_until(s, b"] $ ", deadline)
        if got is None or b"\r\nadmin\r\n" not in got:
            return None, "whoami did not answer admin"
        s.sendall(b"exit\r\n")
        return took, None
    finally:
        s.close()


def flood(password, seconds, closures=4, longest=60):
    """The crowd for `seconds`, and on until the server has closed
    `closures` slow clients whose login time was up (at most `longest`
    seconds in all, however slow the machine is)."""
    stop = threading.Event()
    seen = Counter()
    begun = time.monotonic()
    threads = [threading.Thread(target=slow_client, args=(stop, seen), daemon=True) for _ in range(16)]
    threads += [threading.Thread(target=hostile_client, args=(stop, seen, n), daemon=True) for n in range(200)]
    for t in threads:
        t.start()
    time.sleep(1)  # the crowd has taken what it can
    took, error = operator_login(password)
    while time.monotonic() - begun < longest:
        with seen.lock:
            closed = seen.counts.get("slow closed by the server", 0)
        if time.monotonic() - begun >= seconds and closed >= closures:
            break
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join(5)
    return {"operator seconds": took, "operator error": error, **seen.counts}


def guesser(stop, seen, n):
    """Tries a wrong password and hangs up at once when no prompt answers
    it, so as never to sit through a refusal."""
    while not stop.is_set():
        try:
            s = connect(ATTACKER)
        except OSError:
            time.sleep(0.01)
            continue
        try:
            deadline = time.monotonic() + 3
            if read_until(s, b"login: ", deadline) is None:
                seen.add("guesses refused")
                time.sleep(0.01)
                continue
            s.sendall(b"admin\r\n")
            if read_until(s, b"Password: ", deadline) is None:
                continue
            s.sendall(b"guess-%d-%d\r\n" % (n, random.getrandbits(32)))
            seen.add("guesses sent")
            read_until(s, b"] $ ", time.monotonic() + 0.05)
        finally:
            s.close()


def guess(seconds):
    stop = threading.Event()
    seen = Counter()
    threads = [threading.Thread(target=guesser, args=(stop, seen, n), daemon=True) for n in range(16)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(5)
    return seen.counts


if __name__ == "__main__":
    if sys.argv[1] == "flood":
        result = flood(sys.argv[2], float(sys.argv[3]))
    else:
        result = guess(float(sys.argv[2]))
    print(json.dumps(result))
    sys.stdout.flush()
    os._exit(0)
