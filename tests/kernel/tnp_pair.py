#!/usr/bin/env python3
"""Two of our kernels on one internal Ethernet: a QEMU socket network on 127.0.0.1.

Each machine runs the tnp_wire scenario (fxp0 carries the transport, address 16 or 17) and
then user/tests/tnp_pair.cc under /sbin/init. Node 17 says when it goes silent; this script
then stops its machine, and node 16's program sees its kept-alive RDP connection fail and
the neighbour go. Both kernels run with --icount, and every time checked here is one
machine's guest time (hellos sent, hellos heard, the neighbour's loss), so a loaded host
cannot fail the run. Free UDP ports are picked, so parallel runs do not meet.
usage: tnp_pair.py QEMU-RUN KERNEL ROOT_IMAGE
"""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

TIMEOUT = 600  # host seconds for the whole run
B_CHECKS = 9   # user checks node 17 makes before it goes silent


def fail(msg, outputs=()):
    for name, lines in outputs:
        sys.stdout.write("---- node %s\n%s" % (name, "".join(lines)))
    print("FAIL: " + msg)
    sys.exit(1)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(qemu_run, kernel, root, addr, mac, here, there):
    netdev = "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (there, here)
    cmd = [qemu_run, "--kernel", kernel, "--test", "tnp_wire,init_tests", "--timeout", str(TIMEOUT), "--icount",
           "--module", root + ":mfs_root",
           "--qemu", "-netdev", "--qemu", netdev, "--qemu", "-device", "--qemu", "i82559er,netdev=n0,mac=" + mac,
           "init.tests=tnp_pair", "tnp.addr=%d" % addr]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def reader(proc, lines, silent):
    for raw in proc.stdout:
        text = raw.decode(errors="replace")
        lines.append(text)
        if "tnp_pair: node 17 goes silent" in text:
            silent.set()


def hellos(lines, way):
    out = []
    for l in lines:
        m = re.search(r"tnp_wire: hello %s (\d+) v(\d) len (\d+) at (\d+\.\d+)" % way, l)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4))))
    return out


def check_sent(name, lines, outputs):
    sent = hellos(lines, "by")
    if len(sent) < 3:
        fail("node %s sent %d hellos" % (name, len(sent)), outputs)
    bad = [h for h in sent if h[1] != 2 or h[2] != 12]
    if bad:
        fail("node %s sent hellos other than version 2 of 12 bytes: %s" % (name, bad[:3]), outputs)
    gaps = sorted(b[3] - a[3] for a, b in zip(sent, sent[1:]))
    # One hello a second of guest time: never early (less a clock tick); the timer re-arms
    # when it has run, so a late one delays the rest but the typical gap stays 1 s.
    median = gaps[len(gaps) // 2]
    if gaps[0] < 0.98 or not 0.98 <= median <= 1.1 or gaps[-1] > 2.5:
        fail("node %s's hello intervals %.3f-%.3f s, median %.3f" % (name, gaps[0], gaps[-1], median), outputs)
    return len(sent), median


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    pa, pb = free_udp_port(), free_udp_port()
    while pb == pa:
        pb = free_udp_port()
    a = start(qemu_run, kernel, root, 16, "52:54:00:54:4e:10", pa, pb)
    b = start(qemu_run, kernel, root, 17, "52:54:00:54:4e:11", pb, pa)
    la, lb = [], []
    silent = threading.Event()
    ta = threading.Thread(target=reader, args=(a, la, threading.Event()), daemon=True)
    tb = threading.Thread(target=reader, args=(b, lb, silent), daemon=True)
    ta.start()
    tb.start()
    outputs = (("16", la), ("17", lb))
    deadline = time.monotonic() + TIMEOUT
    while not silent.is_set() and b.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    b_exited = b.poll()
    if b_exited is None:
        os.killpg(b.pid, signal.SIGKILL)
    b.wait()
    tb.join(5)
    try:
        rc = a.wait(max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(a.pid, signal.SIGKILL)
        a.wait()
        rc = -1
    ta.join(5)
    if b_exited is not None:
        fail("node 17 ended before going silent (status %d)" % b_exited, outputs)
    if rc != 0:
        fail("node 16's run failed (status %d)" % rc, outputs)
    b_fails = [l for l in lb if "FAIL" in l]
    b_oks = [l for l in lb if l.startswith("user ok: ")]
    if b_fails or len(b_oks) != B_CHECKS or not any("0 failed; process 1 runs" in l for l in lb):
        fail("node 17: %d checks passed, failures %s" % (len(b_oks), b_fails), outputs)
    sys.stdout.write("".join(la))
    na, ga = check_sent("16", la, outputs)
    nb, gb = check_sent("17", lb, outputs)
    heard = [h for h in hellos(la, "from") if h[0] == 17]
    # Node 17 lingers three seconds of its guest time after the exchanges, so whatever their
    # length node 16 hears its first hello and at least two more.
    if len(heard) < 3 or any(h[1] != 2 or h[2] != 12 for h in heard):
        fail("node 16 heard %d hellos of node 17, or not version 2 of 12 bytes" % len(heard), outputs)
    gone = [float(m.group(1)) for m in (re.search(r"tnp_wire: neighbour 17 gone at (\d+\.\d+)", l) for l in la) if m]
    if len(gone) != 1:
        fail("node 16 lost node 17 %d times" % len(gone), outputs)
    after = gone[0] - heard[-1][3]
    # The hold time is 3 s of whole seconds and the expiry scan runs every 3 s.
    if not 3.0 <= after <= 7.2:
        fail("node 17 went %.2f s after its last hello" % after, outputs)
    print("hellos: node 16 sent %d (median interval %.3f s), node 17 sent %d (%.3f s); node 16 heard %d" % (
        na, ga, nb, gb, len(heard)))
    print("node 17 lost by node 16 %.2f s after its last hello" % after)
    for l in la:
        if l.startswith("bench:"):
            print(l.strip())


if __name__ == "__main__":
    main()
