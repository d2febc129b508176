#!/usr/bin/env python3
"""Two of our kernels sharing one chassis: the CB FPGA's mastership registers live here.

This process is the chassis model both engines reach through a QEMU serial port (a TCP
socket on 127.0.0.1, tests/kernel/models/chassis_link.cc): it answers their register reads
and writes, grants mastership to one requester at a time, and takes each engine's master
flag every 100 ms of its guest time. The engines also share an internal Ethernet (a QEMU UDP
socket pair) and run user/tests/mship_test.cc under /sbin/init: slot 0 claims with a
12-second keepalive, slot 1 takes over when it expires, halts, and its shutdown hook hands
mastership back. Checked here: never two masters, a master at every sample outside a
handover, the 5-second refresh, the keepalive's 12 s and a handover within one of the
claimer's 50 ms polls, the shutdown hook's release. Every time is one engine's guest time
(its register accesses are stamped with its uptime and with when their answers came), and a
timer may come late on a loaded host (by up to a second is taken) but never early.
usage: mastership_pair.py QEMU-RUN KERNEL ROOT_IMAGE
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from tnp_pair import free_udp_port

TIMEOUT = 600
CONF, REFRESH, TMO, PRESENCE = 0x90, 0x94, 0x98, 0x20
REQUEST, GRANT = 0x01, 0x10


class Chassis:
    def __init__(self):
        self.lock = threading.Lock()
        self.req = [False, False]
        self.holder = None
        self.flag = [0, 0]
        self.reported = [False, False]  # the holder has reported itself master since its grant
        self.events = []                # (kind, slot, guest ms)
        self.refreshes = [[], []]      # per grant: (cycle start ms, the refresh write's access)
        self.accesses = [[], []]       # [kind, offset, guest ms, guest ms of its answer]
        self.release_at = [[], []]     # index in accesses of each release write
        self.granted_at = [[], []]     # index in accesses of the access each grant came on
        self.samples = 0
        self.faults = []
        self.zero_outside_handover = 0
        self.suspect = [0, 0]            # the holder's samples without a master, not yet judged
        self.ever_granted = False

    def grant(self, g, ms):
        if self.holder is None and self.req[g]:
            self.holder = g
            self.reported[g] = False
            self.refreshes[g].append([])
            self.granted_at[g].append(len(self.accesses[g]) - 1)
            self.ever_granted = True
            self.events.append(("grant", g, ms))

    def access(self, g, line):
        f = line.split()
        with self.lock:
            # Every line carries when the answer to the engine's previous access came.
            acc = self.accesses[g]
            if acc and acc[-1][3] is None:
                acc[-1][3] = int(f[-1])
            if f[0] in "RW":
                acc.append([f[0], int(f[1]), int(f[-2]), None])
            if f[0] == "R":
                off, ms = int(f[1]), int(f[2])
                if off == CONF:
                    self.grant(g, ms)
                    v = (REQUEST if self.req[g] else 0) | (GRANT if self.holder == g else 0)
                elif off == PRESENCE:
                    v = (g << 2) | 0x10
                else:
                    v = 0
                return "V %d\n" % v
            if f[0] == "W":
                off, v, ms = int(f[1]), int(f[2]), int(f[3])
                if off == CONF:
                    was = self.req[g]
                    self.req[g] = bool(v & REQUEST)
                    if self.req[g] and not was:
                        self.events.append(("request", g, ms))
                    if not self.req[g] and was:
                        # The flag drops with the request: the next report says whether it did.
                        self.flag[g] = 0
                        if self.holder == g and not self.reported[g]:
                            # Granted on the read of a claimer giving up (its read-modify-write
                            # of the request): never taken up, so no grant at all.
                            i = max(i for i, e in enumerate(self.events) if e[0] == "grant" and e[1] == g)
                            self.events[i] = ("unused grant",) + self.events[i][1:]
                            self.granted_at[g].pop()
                            self.refreshes[g].pop()
                            self.events.append(("withdraw", g, ms))
                        else:
                            self.events.append(("release" if self.holder == g else "withdraw", g, ms))
                            if self.holder == g:
                                self.release_at[g].append(len(acc) - 1)
                        if self.holder == g:
                            self.suspect[g] = 0
                            self.holder = None
                    self.grant(g, ms)
                elif off == REFRESH and self.holder == g:
                    # A refresh cycle starts with the presence read.
                    start = next(a[2] for a in reversed(acc) if a[0] == "R" and a[1] == PRESENCE)
                    self.refreshes[g][-1].append((start, acc[-1]))
                return "K\n"
            if f[0] == "S":
                flag, ms = int(f[1]), int(f[2])
                self.samples += 1
                self.flag[g] = flag
                if flag == 1 and self.holder != g:
                    self.faults.append("slot %d reports master without the grant at %d ms" % (g, ms))
                # The grant comes on the claimer's read, its flag a moment later: a sample
                # between the two is still the handover.
                if g == self.holder and flag == 1:
                    self.reported[g] = True
                if sum(self.flag) > 1:
                    self.faults.append("two masters at slot %d's %d ms" % (g, ms))
                # Between a grant's first report and its release somebody must be master. A
                # holder going down drops its flag just before its request: its samples without
                # a master count only if no release follows them.
                h = self.holder
                if self.ever_granted and h is not None and self.reported[h]:
                    if self.flag[h] == 0:
                        self.suspect[h] += 1
                    elif self.suspect[h]:
                        self.zero_outside_handover += self.suspect[h]
                        self.suspect[h] = 0
            return None


def serve(chassis, g, conn, lines):
    f = conn.makefile("rb")
    for raw in f:
        text = raw.decode(errors="replace").strip()
        if not text:
            continue
        try:
            reply = chassis.access(g, text)
        except Exception as e:  # a malformed line ends the link: say so
            chassis.faults.append("slot %d's line %r: %s" % (g, text, e))
            return
        if reply is not None:
            conn.sendall(reply.encode())


def start(qemu_run, kernel, root, slot, link_port, here, there, smbios):
    mac = "52:54:00:54:4e:%02x" % (0x20 + slot)
    netdev = "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (there, here)
    q = ["-netdev", netdev, "-device", "i82559er,netdev=n0,mac=" + mac,
         "-chardev", "socket,id=chas,host=127.0.0.1,port=%d" % link_port,
         "-device", "isa-serial,chardev=chas,iobase=0x3e8,irq=5", "-smbios", "file=" + smbios]
    cmd = [qemu_run, "--kernel", kernel, "--test", "tnp_wire,init_tests", "--timeout", str(TIMEOUT), "--icount",
           "--module", root + ":mfs_root"]
    for w in q:
        cmd += ["--qemu", w]
    cmd += ["init.tests=mship_test", "tnp.addr=%d" % (16 + slot), "chassis.model=link"]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def reader(proc, lines):
    for raw in proc.stdout:
        lines.append(raw.decode(errors="replace"))


def smbios_force(path):
    """A baseboard record naming the Force maker: the board kind of a chassis engine."""
    strings = b"FORCE COMPUTERS\0\0"
    with open(path, "wb") as f:
        f.write(struct.pack("<BBHBBBB", 2, 8, 0x200, 1, 0, 0, 0) + strings)


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    tmp = tempfile.mkdtemp(prefix="mship")
    smbios = os.path.join(tmp, "type2.bin")
    smbios_force(smbios)
    chassis = Chassis()
    servers = []
    for _ in range(2):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        servers.append(s)
    pa, pb = free_udp_port(), free_udp_port()
    while pb == pa:
        pb = free_udp_port()
    procs, outs = [], [[], []]
    try:
        procs.append(start(qemu_run, kernel, root, 0, servers[0].getsockname()[1], pa, pb, smbios))
        procs.append(start(qemu_run, kernel, root, 1, servers[1].getsockname()[1], pb, pa, smbios))
        threads = []
        for g in range(2):
            threading.Thread(target=reader, args=(procs[g], outs[g]), daemon=True).start()
            servers[g].settimeout(60)
            conn, _ = servers[g].accept()
            t = threading.Thread(target=serve, args=(chassis, g, conn, outs[g]), daemon=True)
            t.start()
            threads.append(t)
        deadline = time.monotonic() + TIMEOUT
        rc = None
        while time.monotonic() < deadline and rc is None:
            rc = procs[0].poll()
            time.sleep(0.2)
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        for s in servers:
            s.close()
        os.unlink(smbios)
        os.rmdir(tmp)
    time.sleep(0.5)

    def fail(msg):
        for g in range(2):
            sys.stdout.write("---- slot %d\n%s" % (g, "".join(outs[g])))
        print("model events: %s; faults: %s" % (chassis.events, chassis.faults[:5]))
        print("FAIL: " + msg)
        sys.exit(1)

    if rc != 0:
        fail("slot 0's run failed (status %s)" % rc)
    b_oks = [l for l in outs[1] if l.startswith("user ok: ")]
    b_fails = [l for l in outs[1] if l.startswith("user FAIL")]
    if b_fails or len(b_oks) != 10 or not any("mship: slot 1 halts" in l for l in outs[1]):
        fail("slot 1: %d checks passed, failures %s" % (len(b_oks), b_fails))
    c = chassis
    if c.faults:
        fail("; ".join(c.faults[:5]))
    if c.zero_outside_handover or (c.holder is not None and c.suspect[c.holder]):
        fail("%d samples without a master while one held the grant" % c.zero_outside_handover)
    grants = [(g, ms) for k, g, ms in c.events if k == "grant"]
    releases = [(g, ms) for k, g, ms in c.events if k == "release"]
    if [g for g, _ in grants] != [0, 1, 0]:
        fail("grants went to %s" % grants)
    if c.samples < 300:
        fail("only %d samples" % c.samples)
    # An engine's clock runs while it waits for this process's answers; each timer is measured
    # from the answer after which the engine armed it. A timer never fires early (less a clock
    # tick); an idle engine's clock follows the host's, so a loaded host can make one late, by
    # up to a second here.
    rt = max(a[3] - a[2] for acc in c.accesses for a in acc if a[3] is not None)
    # The refresh: each cycle starts 5 s after the previous one's refresh write was answered.
    for g in range(2):
        cycles = [cy for tenure in c.refreshes[g] for cy in zip(tenure, tenure[1:])]
        if len(cycles) < 2 or any(not 4990 <= b[0] - a[1][3] <= 6000 for a, b in cycles):
            fail("slot %d's refresh cycles %s" % (g, [[(s0, w[2], w[3]) for s0, w in t] for t in c.refreshes[g]]))
    # The keepalive: armed when slot 0's first refresh was answered, it runs out 12 s later,
    # where slot 0 reads the configuration to drop its request.
    armed = c.refreshes[0][0][0][1][3]
    expired = c.accesses[0][c.release_at[0][0] - 1][2]
    if not 11990 <= expired - armed <= 13000:
        fail("slot 0's keepalive ran out %d ms after it was armed" % (expired - armed))
    # The handover: slot 1, claiming, polls every 50 ms between its accesses; the grant comes on
    # its first access after slot 0's release, one poll after the last at the most.
    at = c.granted_at[1][0]
    gap = c.accesses[1][at][2] - c.accesses[1][at - 1][3]
    if not 0 <= gap <= 1050:
        fail("slot 1 was granted %d ms after its previous access was answered" % gap)
    # The shutdown hook: slot 1's request dropped after it said it halts, then slot 0 granted.
    rel1 = [ms for g, ms in releases if g == 1]
    # Slot 1 never gives mastership up by itself: its one release is the shutdown hook's, the last
    # thing it wrote, and slot 0 is granted after it.
    last1 = [a for a in c.accesses[1] if a[0] == "W"][-1]
    if len(rel1) != 1 or last1[1] != CONF or grants[-1][0] != 0:
        fail("slot 1 gave mastership up %d times; its last write %s" % (len(rel1), last1[:3]))
    print("".join(outs[0]))
    print("samples: %d; grants %s; releases %s" % (c.samples, grants, releases))
    for g in range(2):
        print("slot %d's refresh cycles (start, write, its answer; guest ms): %s" % (
            g, [[(s0, w[2], w[3]) for s0, w in t] for t in c.refreshes[g]]))
    print("slot 0's keepalive ran out %d ms after it was armed; slot 1 was granted %d ms after its previous access "
          "was answered; the slowest register access took %d ms" % (expired - armed, gap, rt))


if __name__ == "__main__":
    main()
