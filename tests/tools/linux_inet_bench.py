#!/usr/bin/env python3
"""IPv4 transport figures: TCP bulk throughput each way, TCP connect+close per second and the
UDP round trip, measured by user/tests/inet_bench.cc on one machine against a Linux 6.1 peer
(192.0.2.1, e1000) that runs the same program as the server. First the measured machine is a
second Linux (192.0.2.2, i82559er), the baseline; with --ours it is then our kernel on the same
link and NIC model, the peer still running, and each figure's ratio to Linux's is printed
("bench: ours/Linux NAME: R", ours over Linux's: above 1 is better for rates, below 1 for the
round trip). The links are QEMU socket links on 127.0.0.1.

    linux_inet_bench.py [--ours QEMU-RUN KERNEL ROOT-IMAGE]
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


def body():
    args = sys.argv[1:]
    ours = args[args.index("--ours") + 1:][:3] if "--ours" in args else None
    link = lp.Link()
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "inet_bench")
        subprocess.run(["g++", "-m32", "-static", "-O2", "-o", exe, SOURCE], check=True)
        boot = lp.initrd_with(tmp, [("usr/bin/inet_bench", exe)])
        peer = lp.LinuxPeer([lp.Nic(link.a, "e1000", PEER_MAC)], ["lp.if=eth0,%s/24" % PEER], boot=boot)
        try:
            peer.wait_ready()
            peer.check("(/usr/bin/inet_bench serve > /tmp/serve.log 2>&1 &); sleep 1")
            measured = lp.LinuxPeer([lp.Nic(link.b, "i82559er", MEASURED_MAC)], ["lp.if=eth0,%s/24" % MEASURED],
                                    boot=boot)
            try:
                measured.wait_ready()
                print("measured: Linux %s" % measured.check("uname -r")[0], flush=True)
                out = measured.check("/usr/bin/inet_bench", timeout=1800)
            finally:
                measured.close()
            for line in out:
                if line.startswith("bench:"):
                    print(line, flush=True)
            base = figures(out, "Linux")
            if ours is not None:
                qemu_run, kernel, root = ours
                extra = ["--module", "%s:mfs_root" % root, "init.tests=inet_bench"]
                mine = lp.OurKernel(qemu_run, kernel, "init_tests,inet_fxp",
                                    [lp.Nic(link.b, "i82559er", MEASURED_MAC)], timeout=1800, extra=extra)
                try:
                    mine.wait_for("inet_fxp: waiting for the peer", 600)
                    peer.check("arping -c 2 -w 20 -I eth0 %s" % MEASURED)
                    rc = mine.wait(1900)
                finally:
                    mine.kill()
                got = figures(mine.log, "ours")
                if rc != 0 or any("panic" in l for l in mine.log):
                    raise lp.Failure("our kernel's verdict %d\n%s" % (rc, mine.tail()))
                for name in FIGURES:
                    value, unit = got[name]
                    print("bench: ours %s: %d %s" % (name, value, unit), flush=True)
                for name in FIGURES:
                    print("bench: ours/Linux %s: %.2f" % (name, got[name][0] / max(base[name][0], 1)), flush=True)
        finally:
            peer.close()


if __name__ == "__main__":
    lp.main(body)
