# The far end of a GRE tunnel with keepalives, in the peer's namespace, made
# with scapy: it returns the unit's keepalives as a router does (by
# decapsulating them and sending the inner packet on), and on command sends
# its own keepalive, a short datagram and a foreign one. Commands come one a
# line on standard input: "return", "silent", "keepalive", "short",
# "foreign". Each GRE datagram from the unit is reported on standard output
# as "gre <type> <length> <hex of the whole datagram>".
#
#   python3 gre_peer.py DEVICE PEER_ADDRESS UNIT_ADDRESS
import select
import socket
import sys
import threading

from scapy.all import GRE, IP, conf, raw, send

device, me, unit = sys.argv[1], sys.argv[2], sys.argv[3]
conf.verb = 0
state = {"return": True}


def keepalive():
    # Outer from us to the unit, inner from the unit back to us (type 0).
    return IP(src=me, dst=unit, ttl=255, id=0, flags=0) / GRE(proto=0x0800) / \
        IP(src=unit, dst=me, ttl=255, id=0, flags=0, proto=47) / GRE(proto=0)


def commands():
    for line in sys.stdin:
        word = line.strip()
        if word in ("return", "silent"):
            state["return"] = word == "return"
        elif word == "keepalive":
            send(keepalive(), iface=device)
        elif word == "short":
            # Twenty bytes: an IP header of protocol 47 and nothing after it.
            send(IP(src=me, dst=unit, proto=47), iface=device)
        elif word == "foreign":
            send(IP(src="10.2.0.77", dst=unit) / GRE(proto=0), iface=device)
        print("done " + word, flush=True)


threading.Thread(target=commands, daemon=True).start()
listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, 47)
print("ready", flush=True)
while True:
    ready, _, _ = select.select([listener], [], [], 1)
    if not ready:
        continue
    datagram = listener.recv(2048)
    packet = IP(datagram)
    if packet.src != unit or GRE not in packet:
        continue
    gre = packet[GRE]
    payload = raw(gre.payload)
    print(f"gre {gre.proto:#06x} {len(datagram)} {datagram.hex()}", flush=True)
    # A router decapsulates the unit's keepalive and routes the inner packet
    # on, back to the unit.
    if state["return"] and gre.proto == 0x0800 and IP in gre.payload and gre.payload[IP].dst == unit:
        send(IP(payload), iface=device)
