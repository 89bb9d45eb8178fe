# snmpd's pass_persist program of the SNMP benches: N integer scalars
# BASE.i.0 = i - 1 (i from 1 to N), read-only. The benches fill in N.
import sys
BASE = [1, 3, 6, 1, 4, 1, 99999, 1]
N = %d
def oid(i): return "." + ".".join(map(str, BASE + [i, 0]))
def parse(text): return [int(x) for x in text.strip().strip(".").split(".") if x]
def after(o):
    if o[:len(BASE)] != BASE:
        return 1 if o < BASE else None
    rest = o[len(BASE):]
    if not rest:
        return 1
    # .i comes before .i.0; anything below .i.0 is past it.
    i = max(rest[0] if len(rest) == 1 else rest[0] + 1, 1)
    return i if i <= N else None
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "PING":
        print("PONG", flush=True)
    elif cmd in ("get", "getnext"):
        o = parse(sys.stdin.readline())
        if cmd == "get":
            ok = len(o) == len(BASE) + 2 and o[:len(BASE)] == BASE and 1 <= o[-2] <= N and o[-1] == 0
            i = o[-2] if ok else None
        else:
            i = after(o)
        if i is None:
            print("NONE", flush=True)
        else:
            print(oid(i)); print("integer"); print(i - 1, flush=True)
    elif cmd == "set":
        sys.stdin.readline(); sys.stdin.readline()
        print("not-writable", flush=True)
    elif not cmd:
        break
