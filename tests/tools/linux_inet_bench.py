#!/usr/bin/env python3
"""IPv4 transport figures: TCP bulk throughput each way, TCP connect+close per second and the
UDP round trip, measured by user/tests/inet_bench.cc on one machine against a Linux 6.1 peer
(192.0.2.1, e1000) that runs the same program as the server. First the measured machine is a
second Linux (192.0.2.2, i82559er), the baseline; with --ours our kernel takes its place on the
same link and NIC model after each of its runs, the peer still running. Each figure is the median
of the rounds (3 unless --rounds N), and each of ours is printed as its ratio to Linux's
("bench: ours/Linux NAME: R", ours over Linux's: above 1 is better for rates, below 1 for the
round trip); --ours-first puts ours first in each round. The links are QEMU socket links on
127.0.0.1. The peer's NIC is captured (headers only), and for each receive the segments the
measured end sent (its ACKs) and the window updates among them are counted per MB received
("wire: ..." lines, medians of the rounds).

    linux_inet_bench.py [--rounds N] [--ours QEMU-RUN KERNEL ROOT-IMAGE [--ours-first]]
"""
import os
import re
import subprocess
import sys
import tempfile

import linux_peer as lp

PEER_MAC, PEER = "52:54:00:aa:00:11", "192.0.2.1"
MEASURED_MAC, MEASURED = "52:54:00:12:34:22", "192.0.2.2"
SOURCE = os.path.join(lp.ROOT, "user", "tests", "inet_bench.cc")
FIGURE = re.compile(r"^bench: (.+): (\d+) ?(\S+)$")
FIGURES = ("udp round trip 64 bytes", "tcp send 32 MB", "tcp receive 32 MB", "tcp receive 32 MB, 64 KiB buffer",
           "tcp connect+close")
# The connections of one run to the bulk port, in the order the program makes them.
BULK_PORT, BULK_STREAMS = 7200, ("tcp send 32 MB", "tcp receive 32 MB", "tcp receive 32 MB, 64 KiB buffer")


def figures(lines, who):
    found = {}
    for line in lines:
        m = FIGURE.match(line.strip())
        if m:
            found[m.group(1)] = (int(m.group(2)), m.group(3))
    missing = [f for f in FIGURES if f not in found]
    if missing:
        raise lp.Failure("%s: no figure for %s\n%s" % (who, ", ".join(missing), "\n".join(lines[-40:])))
    return found


def measure_linux(link, boot):
    """One run of the program on the measured Linux: its kernel version and figures."""
    measured = lp.LinuxPeer([lp.Nic(link.b, "i82559er", MEASURED_MAC)], ["lp.if=eth0,%s/24" % MEASURED], boot=boot)
    try:
        measured.wait_ready()
        version = measured.check("uname -r")[0]
        out = measured.check("/usr/bin/inet_bench", timeout=1800)
    finally:
        measured.close()
    return version, figures(out, "Linux")


def measure_ours(ours, link, peer):
    """One run of the program in our kernel, in the measured Linux's place: its figures."""
    qemu_run, kernel, root = ours
    extra = ["--module", "%s:mfs_root" % root, "init.tests=inet_bench"]
    mine = lp.OurKernel(qemu_run, kernel, "init_tests,inet_fxp", [lp.Nic(link.b, "i82559er", MEASURED_MAC)],
                        timeout=1800, extra=extra)
    try:
        mine.wait_for("inet_fxp: waiting for the peer", 600)
        # Teaches the peer our address; its status is no verdict (busybox's counts replies oddly).
        peer.run("arping -c 2 -w 20 -I eth0 %s" % MEASURED)
        rc = mine.wait(1900)
    finally:
        mine.kill()
    got = figures(mine.log, "ours")
    if rc != 0 or any("panic" in l for l in mine.log):
        raise lp.Failure("our kernel's verdict %d\n%s" % (rc, mine.tail()))
    return got


def median(runs, name):
    """The median of one figure over the rounds (the lower middle of an even count)."""
    return sorted(r[name][0] for r in runs)[(len(runs) - 1) // 2]


def receive_counts(pcap, who):
    """Per receive figure and side ("Linux", "ours"): the measured end's segments and window updates
    (no data, the same acknowledgement as its segment before and a wider window) per MB received,
    one pair per run; who names the runs in the order they ran."""
    rows = lp.tshark(pcap, "tcp.port == %d" % BULK_PORT, ["tcp.stream", "ip.src", "tcp.len", "tcp.ack",
                                                          "tcp.window_size"])
    streams = {}
    for stream, src, length, ack, win in rows:
        s = streams.setdefault(int(stream), {"bytes": 0, "sent": 0, "updates": 0, "last": None})
        if src == PEER:
            s["bytes"] += int(length)
            continue
        s["sent"] += 1
        if int(length) == 0 and s["last"] is not None and s["last"][0] == ack and int(win) > s["last"][1]:
            s["updates"] += 1
        s["last"] = (ack, int(win))
    order = [streams[k] for k in sorted(streams)]
    counts = {}
    if len(order) != len(BULK_STREAMS) * len(who):
        print("wire: %d connections to port %d in the capture, not %d: no counts" %
              (len(order), BULK_PORT, len(BULK_STREAMS) * len(who)), flush=True)
        return counts
    for i, s in enumerate(order):
        name = BULK_STREAMS[i % len(BULK_STREAMS)]
        if name.startswith("tcp receive") and s["bytes"] > 0:
            mb = s["bytes"] / float(1 << 20)
            counts.setdefault((name, who[i // len(BULK_STREAMS)]), []).append((s["sent"] / mb, s["updates"] / mb))
    return counts


def body():
    args = sys.argv[1:]
    ours = args[args.index("--ours") + 1:][:3] if "--ours" in args else None
    # Linux and ours alternate, so that a change in the host's load falls on both alike.
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 3
    sides = ("ours", "Linux") if ours is not None and "--ours-first" in args else ("Linux", "ours")
    link = lp.Link()
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "inet_bench")
        subprocess.run(["g++", "-m32", "-static", "-O2", "-o", exe, SOURCE], check=True)
        boot = lp.initrd_with(tmp, [("usr/bin/inet_bench", exe)])
        pcap = os.path.join(tmp, "peer.pcap")
        peer = lp.LinuxPeer([lp.Nic(link.a, "e1000", PEER_MAC)], ["lp.if=eth0,%s/24" % PEER], boot=boot,
                            pcap=pcap, snaplen=80)
        base, mine, who = [], [], []
        try:
            peer.wait_ready()
            peer.check("(/usr/bin/inet_bench serve > /tmp/serve.log 2>&1 &); sleep 1")
            for r in range(rounds):
                parts = []
                for side in sides:
                    if side == "Linux":
                        version, got = measure_linux(link, boot)
                        if r == 0:
                            print("measured: Linux %s" % version, flush=True)
                        base.append(got)
                    elif ours is not None:
                        got = measure_ours(ours, link, peer)
                        mine.append(got)
                    else:
                        continue
                    who.append(side)
                    parts.append("%s %s" % (side, ", ".join("%s %d" % (n, got[n][0]) for n in FIGURES)))
                print("round %d: %s" % (r + 1, "; ".join(parts)), flush=True)
        finally:
            peer.close()
        counts = receive_counts(pcap, who)
        for (name, side), runs in sorted(counts.items()):
            sent = sorted(c[0] for c in runs)[(len(runs) - 1) // 2]
            updates = sorted(c[1] for c in runs)[(len(runs) - 1) // 2]
            print("wire: %s %s: %.0f segments and %.1f window updates per MB received" % (side, name, sent, updates),
                  flush=True)
        for name in FIGURES:
            print("bench: %s: %d %s" % (name, median(base, name), base[0][name][1]), flush=True)
        if ours is not None:
            for name in FIGURES:
                print("bench: ours %s: %d %s" % (name, median(mine, name), mine[0][name][1]), flush=True)
            for name in FIGURES:
                ratio = median(mine, name) / max(median(base, name), 1)
                print("bench: ours/Linux %s: %.2f" % (name, ratio), flush=True)


if __name__ == "__main__":
    lp.main(body)
