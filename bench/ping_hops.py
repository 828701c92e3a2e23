#!/usr/bin/env python3
"""Where an idle ping's round trip through the tunnel goes, hop by hop.

Reads ftrace logs (sched_waking, sched_switch, net_dev_queue,
netif_receive_skb and sys_enter_sendto events) taken while ping sent idle
echo requests through the tunnel, and follows each request: ping's send, the
client's thread that reads the adapter, the server, the client's thread that
reads the connection, and ping again. Prints the median of each step and how
often a hand-off woke a thread on another core than the one that woke it
(each of those waits for a core to wake up).

usage: ping_hops.py LABEL=TRACE [LABEL=TRACE...]   (the first is the one
measured; later ones are printed as its ratio)
"""
import re
import statistics
import sys

ADAPTER = "vantelvpn"  # the client's tunnel device
LINK = "lan0"          # the link to the server, in both namespaces
SERVER = "glint1-server"

LINE = re.compile(r"\s*(.+?)-(\d+)\s+\[(\d+)\]\s+\S+\s+([\d.]+): (\w+)[:(] ?(.*)")
PID = re.compile(r"\bpid=(\d+)")

STEPS = [
    ("to the client's adapter reader", "wake"),
    ("client: read, seal, send", "work"),
    ("to the server", "wake"),
    ("server: open, echo, seal, send", "work"),
    ("to the client's connection reader", "wake"),
    ("client: read, open, write", "work"),
    ("to ping", "wake"),
]


def events(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if m:
                comm, pid, cpu, ts, name, rest = m.groups()
                out.append((float(ts) * 1e6, comm, pid, int(cpu), name, rest))
    return out


def trips(ev):
    """Per echo request: the step durations (us) and which hand-offs crossed cores."""
    n = len(ev)

    def find(j, cond):
        while j is not None and j < n:
            if cond(ev[j]):
                return j
            j += 1
        return None

    def woken_pid(j):
        m = PID.search(ev[j][5])
        return m.group(1) if m else None

    def switch_to(j, pid):
        return find(j, lambda e: e[4] == "sched_switch" and f"next_pid={pid} " in e[5] + " ")

    out = []
    i = 0
    while i < n:
        if not (ev[i][1] == "ping" and ev[i][4] == "sys_sendto"):
            i += 1
            continue
        q0 = find(i, lambda e: e[4] == "net_dev_queue" and f"dev={ADAPTER} " in e[5])
        w1 = find(q0, lambda e: e[4] == "sched_waking")
        r1 = switch_to(w1, woken_pid(w1)) if w1 is not None else None
        q1 = find(r1, lambda e: e[4] == "net_dev_queue" and f"dev={LINK} " in e[5])
        w2 = find(q1, lambda e: e[4] == "sched_waking" and f"comm={SERVER} " in e[5])
        r2 = switch_to(w2, woken_pid(w2)) if w2 is not None else None
        q2 = find(r2, lambda e: e[4] == "net_dev_queue" and f"dev={LINK} " in e[5] and e[1] == SERVER)
        w3 = find(q2, lambda e: e[4] == "sched_waking" and e[1] == SERVER and f"comm={SERVER} " not in e[5])
        r3 = switch_to(w3, woken_pid(w3)) if w3 is not None else None
        q3 = find(r3, lambda e: e[4] == "netif_receive_skb" and f"dev={ADAPTER} " in e[5])
        r4 = find(q3, lambda e: e[4] == "sched_switch" and "next_comm=ping " in e[5])
        marks = (i, r1, q1, r2, q2, r3, q3, r4)
        if any(k is None for k in marks):
            i += 1
            continue
        ts = [ev[k][0] for k in marks]
        crossed = [ev[a][3] != ev[b][3] for a, b in ((w1, r1), (w2, r2), (w3, r3), (q3, r4))]
        out.append(([ts[k + 1] - ts[k] for k in range(7)], ts[7] - ts[0], crossed))
        i = r4 + 1
    return out


def main(args):
    if not args:
        sys.exit(__doc__)
    runs = []
    for a in args:
        label, _, path = a.partition("=")
        t = trips(events(path))
        if not t:
            sys.exit(f"{label}: no complete round trip found in {path}")
        runs.append((label, t))
    med = lambda xs: statistics.median(xs)
    print("   idle ping through the tunnel, hop by hop (median us; ftrace adds a little to each):")
    print("     %-36s" % "" + "".join("%14s" % label for label, _ in runs))
    for k, (name, _) in enumerate(STEPS):
        print("     %-36s" % name + "".join("%14.0f" % med([s[k] for s, _, _ in t]) for _, t in runs))
    print("     %-36s" % "round trip" + "".join("%14.0f" % med([tot for _, tot, _ in t]) for _, t in runs))
    print("     %-36s" % "hand-offs to another core (of 4)" +
          "".join("%14.2f" % statistics.mean(sum(c) for _, _, c in t) for _, t in runs))
    print("     %-36s" % "round trips followed" + "".join("%14d" % len(t) for _, t in runs))
    if len(runs) > 1:
        base = med([tot for _, tot, _ in runs[1][1]])
        print("   round trip, %s / %s: %.2f" % (runs[0][0], runs[1][0], med([tot for _, tot, _ in runs[0][1]]) / base))


if __name__ == "__main__":
    main(sys.argv[1:])
