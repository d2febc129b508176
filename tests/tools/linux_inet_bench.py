#!/usr/bin/env python3
"""IPv4 transport figures: TCP bulk throughput each way, TCP connect+close per second and the
UDP round trip, measured by user/tests/inet_bench.cc on one machine against a Linux 6.1 peer
(192.0.2.1, e1000) that runs the same program as the server. First the measured machine is a
second Linux (192.0.2.2, i82559er), the baseline; with --ours our kernel takes its place on the
same link and NIC model after each of its runs, the peer still running. Each figure is the median
of the rounds (3 unless --rounds N), and each of ours is printed as its ratio to Linux's
("bench: ours/Linux NAME: R", ours over Linux's: above 1 is better for rates, below 1 for the
round trip). The links are QEMU socket links on 127.0.0.1.

    linux_inet_bench.py [--rounds N] [--ours QEMU-RUN KERNEL ROOT-IMAGE]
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
        peer.check("arping -c 2 -w 20 -I eth0 %s" % MEASURED)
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


def body():
    args = sys.argv[1:]
    ours = args[args.index("--ours") + 1:][:3] if "--ours" in args else None
    # Linux and ours alternate, so that a change in the host's load falls on both alike.
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 3
    link = lp.Link()
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "inet_bench")
        subprocess.run(["g++", "-m32", "-static", "-O2", "-o", exe, SOURCE], check=True)
        boot = lp.initrd_with(tmp, [("usr/bin/inet_bench", exe)])
        peer = lp.LinuxPeer([lp.Nic(link.a, "e1000", PEER_MAC)], ["lp.if=eth0,%s/24" % PEER], boot=boot)
        base, mine = [], []
        try:
            peer.wait_ready()
            peer.check("(/usr/bin/inet_bench serve > /tmp/serve.log 2>&1 &); sleep 1")
            for r in range(rounds):
                version, got = measure_linux(link, boot)
                if r == 0:
                    print("measured: Linux %s" % version, flush=True)
                base.append(got)
                line = "round %d: Linux %s" % (r + 1, ", ".join("%s %d" % (n, got[n][0]) for n in FIGURES))
                if ours is not None:
                    mine.append(measure_ours(ours, link, peer))
                    line += "; ours %s" % ", ".join("%s %d" % (n, mine[-1][n][0]) for n in FIGURES)
                print(line, flush=True)
        finally:
            peer.close()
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
