#!/usr/bin/python3
# DNP3 outstation benchmark: class 0 poll round trips per second from a
# scripted master against the unit's own outstation (TCP 20000), beside the
# same master's frames through the serial DNP3 gateway's TCP pass-through
# (TCP 20001, port S0 at 460800 bit/s) to a responder on the serial line
# that answers each request with the outstation's own response; their ratio;
# then the daemon's resident memory with the outstation idle and with four
# master sessions open and polled.
#   environment: BENCH_DNP3_SECONDS (each measurement, default 5),
#   BENCH_DNP3_ROUNDS (default 3)

import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

import crcmod.predefined

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

SECONDS = float(os.environ.get("BENCH_DNP3_SECONDS", "5"))
ROUNDS = int(os.environ.get("BENCH_DNP3_ROUNDS", "3"))
ENDPOINT_PORT, GATEWAY_PORT = 20000, 20001
DNP_CRC = crcmod.predefined.mkCrcFun("crc-16-dnp")


def crc_dnp(data):
    return struct.pack("<H", DNP_CRC(data))


def frame(user_data, destination=10, source=1024):
    header = struct.pack("<BBBBHH", 0x05, 0x64, len(user_data) + 5, 0xC4, destination, source)
    body = b"".join(user_data[i:i + 16] + crc_dnp(user_data[i:i + 16]) for i in range(0, len(user_data), 16))
    return header + crc_dnp(header) + body


def poll(sequence):
    """A class 0 read in one frame (transport FIR|FIN)."""
    return frame(bytes([0xC0, 0xC0 | (sequence & 0x0F), 0x01, 0x3C, 0x01, 0x06]))


def frame_length(head):
    n = head[2] - 5
    return 10 + n + 2 * ((n + 15) // 16)


def read_frame(sock, buffered):
    """One whole frame from the socket; `buffered` keeps what follows it."""
    while len(buffered) < 10 or len(buffered) < frame_length(buffered):
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("closed")
        buffered += chunk
    n = frame_length(buffered)
    return buffered[:n], buffered[n:]


# --- the scripted master, run inside the unit's namespaces ---------------

def master(port, seconds):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rest, n, size = b"", 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(poll(n))
        answer, rest = read_frame(s, rest)
        size = len(answer)
        n += 1
    print(json.dumps({"round_trips": n, "seconds": seconds, "response_bytes": size, "response": answer.hex()}))


def four(port):
    """Four sessions, each polled, held open until standard input closes."""
    sessions = []
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        rest = b""
        for i in range(100):
            s.sendall(poll(i))
            _, rest = read_frame(s, rest)
        sessions.append(s)
    print("ready", flush=True)
    sys.stdin.read()


# --- the bench ------------------------------------------------------------

def responder(fd, response, stop):
    """Answers every whole frame from the line with the response frame."""
    buffered = b""
    while not stop.is_set():
        if not select.select([fd], [], [], 0.1)[0]:
            continue
        buffered += os.read(fd, 4096)
        while len(buffered) >= 10:
            start = buffered.find(b"\x05\x64")
            if start < 0:
                buffered = b""
                break
            buffered = buffered[start:]
            if len(buffered) < 10 or len(buffered) < frame_length(buffered):
                break
            buffered = buffered[frame_length(buffered):]
            os.write(fd, response)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    import config_store
    from harness import UnitProcess, UnitRoot, wait_until

    root = UnitRoot()
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({
            "dnp3-os-config": "m=1;t=600",
            "ss-port-config-S0": "f=3",
            "serser-dnp3-net-S0": f"m={GATEWAY_PORT}",
            "async-port-S0": "b=460800",
        }, 1))
    unit = UnitProcess(root, [os.path.join(BUILD, "monitor", "monitor")], console=False)
    stop = threading.Event()
    line = answering = None
    try:
        for port in (ENDPOINT_PORT, GATEWAY_PORT):
            wait_until(lambda: f":{port} " in unit.run(["ss", "-ltn"]).stdout, what=f"a listener on {port}")
        me = ["/usr/bin/python3", os.path.abspath(__file__)]

        def measure(port):
            r = unit.run(me + ["master", str(port), str(SECONDS)], timeout=SECONDS + 60)
            if r.returncode != 0:
                raise RuntimeError(f"master failed: {r.stderr}")
            got = json.loads(r.stdout)
            return got["round_trips"] / got["seconds"], got

        _, first = measure(ENDPOINT_PORT)
        line = unit.ports["ttyAM0"].open_device()
        answering = threading.Thread(target=responder, args=(line, bytes.fromhex(first["response"]), stop))
        answering.start()
        results = {"outstation": [], "gateway": []}
        for _ in range(ROUNDS):
            results["outstation"].append(measure(ENDPOINT_PORT)[0])
            results["gateway"].append(measure(GATEWAY_PORT)[0])
        best = {k: max(v) for k, v in results.items()}
        print(f"class 0 poll, {first['response_bytes']}-byte response, best of {ROUNDS} x {SECONDS:g} s:")
        print(f"  the unit's outstation:                          {best['outstation']:8.0f} round trips/s")
        print(f"  the serial gateway to a responder on the line:  {best['gateway']:8.0f} round trips/s")
        print(f"  ratio outstation / gateway: {best['outstation'] / best['gateway']:.2f}")

        idle = rss_kib(unit.pid)
        held = subprocess.Popen(unit._nsenter(me + ["four", str(ENDPOINT_PORT)]), env=unit.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert held.stdout.readline().strip() == "ready"
        busy = rss_kib(unit.pid)
        held.stdin.close()
        held.wait(30)
        print(f"monitor resident memory: {idle} KiB idle, {busy} KiB with four sessions "
              f"({busy - idle:+d} KiB)")
    finally:
        stop.set()
        if answering is not None:
            answering.join()
        if line is not None:
            os.close(line)
        unit.stop()
        root.remove()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "master":
        master(int(sys.argv[2]), float(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "four":
        four(int(sys.argv[2]))
    else:
        main()
