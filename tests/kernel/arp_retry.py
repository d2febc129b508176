#!/usr/bin/env python3
"""Our kernel asks for a neighbour that never answers: the arp_retry scenario sends one datagram
to 10.9.0.77 on fxp0 while the host side of the QEMU UDP socket link stays silent. QEMU's
filter-dump captures the link in guest time (--icount), and tshark reads the requests for
10.9.0.77: the first one, then one at each run of the retry timer (five with retries left and
the last, after which the entry goes), each 0.6 to 1.0 s after the one before, then nothing; the
guest checks that the entry went and took the held datagram with it.
usage: arp_retry.py QEMU-RUN KERNEL
"""
import os
import select
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

GUEST_MAC = "52:54:00:12:34:50"
SILENT = "10.9.0.77"
TIMEOUT = 400
TICK = 0.02  # timers fire on 10 ms clock ticks
REQUESTS = 1 + 5 + 1


def run(pcap, qemu_run, kernel):
    host, proc = lp.host_wired(qemu_run, kernel, "arp_retry", GUEST_MAC, TIMEOUT, pcap=pcap, icount=True)
    out, buf = [], b""
    deadline = time.monotonic() + TIMEOUT
    try:
        while True:
            if time.monotonic() > deadline:
                raise lp.Failure("no verdict within %d s\n%s" % (TIMEOUT, "".join(out[-40:])))
            r, _, _ = select.select([proc.stdout, host.sock], [], [], 0.5)
            if host.sock in r:
                host.sock.recv(65536)  # the host stays silent
            if proc.stdout in r:
                chunk = proc.stdout.read1(65536)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    text = line.decode(errors="replace")
                    out.append(text + "\n")
                    print(text, flush=True)
    finally:
        lp.end(proc)
        rc = proc.returncode
        host.close()
    if rc != 0:
        raise lp.Failure("the scenario failed (status %d)" % rc)
    counted = [l for l in out if "arp_retry: requests=" in l]
    return int(counted[0].split("=")[1]) if counted else -1


def body():
    qemu_run, kernel = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "arp.pcap")
        counted = run(pcap, qemu_run, kernel)
        asks = lp.tshark(pcap, "arp.opcode == 1 && arp.dst.proto_ipv4 == %s" % SILENT,
                         ["frame.time_relative", "eth.src", "arp.src.proto_ipv4"])
    if len(asks) != REQUESTS:
        raise lp.Failure("tshark finds %d requests for %s, expected %d" % (len(asks), SILENT, REQUESTS))
    if counted != REQUESTS:
        raise lp.Failure("the guest counted %d requests sent" % counted)
    times = [float(a[0]) for a in asks]
    gaps = [b - a for a, b in zip(times, times[1:])]
    print("requests at %s; gaps %s" % (["%.3f" % t for t in times], ["%.3f" % g for g in gaps]), flush=True)
    for a in asks:
        if a[1] != GUEST_MAC or a[2] != "10.9.0.1":
            raise lp.Failure("a request from %s / %s" % (a[1], a[2]))
    bad = [g for g in gaps if not 0.6 - TICK <= g <= 1.0 + TICK]
    if bad:
        raise lp.Failure("retries %s s apart, not 0.6 to 1.0 s" % ["%.3f" % g for g in bad])
    print("arp retries to a silent neighbour: %d requests 0.6-1.0 s apart, then given up" % REQUESTS, flush=True)


if __name__ == "__main__":
    lp.main(body)
