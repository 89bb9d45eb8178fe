# The serial benchmark's feeder, run inside the unit's namespaces: it sends
# timestamped records through a path (a bare pseudo-terminal pair, or a
# serial server between a pseudo-terminal and a TCP port), one direction at a
# time, paced at a line speed or flat out, and prints what it measured as
# JSON: the latency of each paced record, bytes a second flat out.
#   usage: serial-feeder.py MODE SECONDS WRITE READ
#     MODE: paced:<bit/s> or flat; WRITE and READ: a device path, or
#     tcp:<port> (one connection serves both when both name it)

import json
import os
import select
import socket
import struct
import sys
import time
import tty

RECORD = 32
STAMP = struct.Struct("=QQ")


def open_end(name, sockets):
    if name.startswith("tcp:"):
        port = int(name[4:])
        if port not in sockets:
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sockets[port] = s
        return sockets[port].fileno()
    fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def main():
    mode, seconds, write_name, read_name = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    sockets = {}
    out_fd = open_end(write_name, sockets)
    in_fd = open_end(read_name, sockets)
    # Whatever an earlier run left on the way.
    while select.select([in_fd], [], [], 0.3)[0]:
        if not os.read(in_fd, 65536):
            break

    # The reader is a process of its own, so that neither side waits for
    # the other's turn at the interpreter.
    results_r, results_w = os.pipe()
    total_r, total_w = os.pipe()
    reader = os.fork()
    if reader == 0:
        os.close(results_r)
        os.close(total_w)
        read_side(mode, in_fd, total_r, results_w)
        os._exit(0)
    os.close(results_w)
    os.close(total_r)
    sent = write_side(mode, seconds, out_fd)
    os.write(total_w, b"%d\n" % sent)
    os.close(total_w)
    out = b""
    while True:
        chunk = os.read(results_r, 65536)
        if not chunk:
            break
        out += chunk
    os.waitpid(reader, 0)
    result = json.loads(out)
    result["sent"] = sent
    print(json.dumps(result), flush=True)


def write_side(mode, seconds, out_fd):
    sent = 0
    start = time.monotonic_ns()
    end = start + int(seconds * 1e9)
    if mode == "flat":
        block = b"\x55" * 65536
        while time.monotonic_ns() < end:
            view = memoryview(block)
            while view:
                view = view[os.write(out_fd, view):]
            sent += len(block)
        return sent
    bits = int(mode.split(":")[1])
    interval = RECORD * 10 * 1_000_000_000 // bits
    seq = 0
    next_at = start
    while next_at < end:
        while True:
            now = time.monotonic_ns()
            if now >= next_at:
                break
            if next_at - now > 2_000_000:
                time.sleep((next_at - now - 1_000_000) / 1e9)
        record = STAMP.pack(seq, time.monotonic_ns()).ljust(RECORD, b"\0")
        view = memoryview(record)
        while view:
            view = view[os.write(out_fd, view):]
        sent += RECORD
        seq += 1
        next_at += interval
    return sent


def read_side(mode, in_fd, total_fd, results_fd):
    latencies = []
    received = 0
    first = last = None
    pending = b""
    total = None
    deadline = None
    total_text = b""
    while True:
        ready = select.select([in_fd, total_fd] if total is None else [in_fd], [], [], 0.2)[0]
        if total_fd in ready and total is None:
            total_text += os.read(total_fd, 64)
            if total_text.endswith(b"\n"):
                total = int(total_text)
                # Everything sent is given time to arrive.
                deadline = time.monotonic() + 10
        if in_fd in ready:
            chunk = os.read(in_fd, 65536)
            if not chunk:
                break
            now = time.monotonic_ns()
            if first is None:
                first = now
            last = now
            received += len(chunk)
            if mode != "flat":
                pending += chunk
                while len(pending) >= RECORD:
                    _, sent_at = STAMP.unpack_from(pending)
                    latencies.append(now - sent_at)
                    pending = pending[RECORD:]
        if total is not None and (received >= total or time.monotonic() > deadline):
            break
    result = {"received": received}
    if mode == "flat":
        span = (last - first) if first is not None else 0
        result["bytes_per_s"] = received * 1e9 / span if span else 0.0
    else:
        # Microseconds, each record's; the caller pools them across runs.
        result["latencies_us"] = [round(x / 1000, 1) for x in latencies]
    os.write(results_fd, json.dumps(result).encode())
    os.close(results_fd)


if __name__ == "__main__":
    main()
