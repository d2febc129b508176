#!/usr/bin/env python3
"""The host as a hostile peer on the far end of a QEMU UDP socket link (127.0.0.1) to the
inet_fuzz scenario: 10.9.0.1/24 on fxp0 with a TCP listener on 8080, a UDP socket on 9999 and
a server on 8081 that answers each connection and closes it (on 8082 with 64 KB).

    inet_wire_fuzz.py QEMU-RUN KERNEL fuzz [long] [--seed N] [--frames N]
        mutated IPv4, ICMP, UDP, TCP, IGMP, ARP and TNP frames from a fixed seed (printed, and
        named in every failure), among them frames of connections the server answered and
        closed (half-closed, in TIME-WAIT, behind a shut window); 'long' sends ten times as many.
    inet_wire_fuzz.py QEMU-RUN KERNEL orphans
        on a machine of 1024 clusters, peers that keep the server's closed connections alive
        (half-closed from one address and from 200, in TIME-WAIT, behind a shut window), each
        with more connections than the socket zone holds, and 64 KB answers behind a shut
        window from 200 addresses: every connection must be answered, and after each hoard the
        superuser's UDP socket must still receive, it must still get routing, TCP and UDP
        sockets, the routing daemon must add a route and its listener receive the messages,
        and a new connection must be answered. Then one root service's peers hold its share: data
        into connections a listener never accepts until a new one's window is shut, and shut
        windows against 150 sessions a server writes as its kqueue allows; another root service
        must still open its window, take 3,000 bytes and answer, and the machine must answer
        throughout while the held-back kqueue writers are woken as storage comes back.
    inet_wire_fuzz.py QEMU-RUN KERNEL ooo
        three connections each get 8000 one-byte segments inside the window, never the first
        byte, then the peer resets them; then three more each get 4000 one-byte segments in
        order (resent from the last acknowledgement like a sender), which the listener, never
        accepting, must hold compactly, and the peer resets them too: the queued connections
        must give their buffers back at once.
    inet_wire_fuzz.py QEMU-RUN KERNEL frags
        50 incomplete fragment trains: their queues must be gone 60 s later in guest time.

In every mode the stack must still answer afterwards (an echo request, a SYN to the listener,
a datagram to a closed port), and at the end mark (an ICMP timestamp request) the guest closes
its sockets and checks that every mbuf, cluster and queue came back.
"""
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

GUEST_MAC, HOST_MAC = bytes.fromhex("525400123441"), bytes.fromhex("020000aa0041")
OURS, PEER = socket.inet_aton("10.9.0.1"), socket.inet_aton("10.9.0.2")
TCP_PORT, UDP_PORT, CLOSED_PORT = 8080, 9999, 7
ANSWER_PORT, CONTROL_PORT, ANSWER = 8081, 9998, b"answer\n"
BULK_PORT = 8082  # answers 64 KB
WRITER_PORT = 8083  # keeps each connection and writes it 64 KB as its kqueue allows
HOLD_PORT = 8084  # never accepts
PROBER = socket.inet_aton("10.9.0.250")  # the new connection after each hoard comes from here
ICMP_TSTAMP = 13
CONTEXT = ""


def fail(msg):
    print("FAIL: %s%s" % (msg, CONTEXT), flush=True)
    raise lp.Failure(msg + CONTEXT)


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def eth(payload, etype=0x0800, dst=GUEST_MAC):
    return dst + HOST_MAC + struct.pack("!H", etype) + payload


def ipv4(proto, payload, src=PEER, dst=OURS, ident=0, frag=0, ttl=64, options=b""):
    hl = 20 + len(options)
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | hl // 4, 0, hl + len(payload), ident, frag, ttl, proto, 0, src, dst)
    h += options
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + payload


def l4_sum(proto, src, dst, seg):
    return csum(src + dst + struct.pack("!BBH", 0, proto, len(seg)) + seg)


def tcp(sport, dport, seq, ack, flags, data=b"", win=65535, options=b"", src=PEER, dst=OURS):
    off = (20 + len(options)) // 4
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xffffffff, ack & 0xffffffff, off << 4, flags, win, 0, 0)
    seg += options + data
    s = l4_sum(6, src, dst, seg)
    return seg[:16] + struct.pack("!H", s) + seg[18:]


def udp(sport, dport, data, src=PEER, dst=OURS):
    seg = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    s = l4_sum(17, src, dst, seg) or 0xffff
    return seg[:6] + struct.pack("!H", s) + seg[8:]


def icmp(itype, code, rest=b"\0\0\0\0", data=b""):
    m = struct.pack("!BBH", itype, code, 0) + rest + data
    return m[:2] + struct.pack("!H", csum(m)) + m[4:]


F_FIN, F_SYN, F_RST, F_PSH, F_ACK = 1, 2, 4, 8, 16


class Guest:
    """Our kernel running inet_fuzz, its console read line by line; the host end of its link."""

    def __init__(self, qemu_run, kernel, timeout, words=()):
        link = lp.Link()
        self.host = lp.HostEnd(link)
        nic = lp.Nic(link.a, "i82559er", ":".join("%02x" % b for b in GUEST_MAC))
        cmd = lp.our_kernel_cmd(qemu_run, kernel, "inet_fuzz", [nic], timeout, words)
        # A session of its own: the end kills QEMU too, not only the qemu-run shell.
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.buf, self.log, self.frames, self.ended = b"", [], [], False
        self.peers = {PEER}  # addresses whose ARP requests the host answers
        self.host.sock.setblocking(False)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        self.host.close()

    def pump(self, seconds):
        """Reads the console and the link for this long; ARP requests for the peer answered."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            r, _, _ = select.select([self.proc.stdout, self.host.sock], [], [], max(0.0, left))
            if self.proc.stdout in r:
                chunk = self.proc.stdout.read1(65536)
                if not chunk:
                    self.ended = True
                    return
                self.buf += chunk
                while b"\n" in self.buf:
                    line, self.buf = self.buf.split(b"\n", 1)
                    text = line.decode(errors="replace").rstrip("\r")
                    self.log.append(text + "\n")
                    if "inet_fuzz:" in text and " t=" not in text or "FAIL" in text or "panic" in text:
                        print(text, flush=True)
            if self.host.sock in r:
                while True:
                    try:
                        f = self.host.sock.recv(65536)
                    except BlockingIOError:
                        break
                    self.arp(f)
                    self.frames.append(f)
                    del self.frames[:-2000]
            if left <= 0:
                return

    def arp(self, f):
        if len(f) >= 42 and f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x01" and f[38:42] in self.peers:
            reply = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + HOST_MAC + f[38:42] + f[22:28] + f[28:32]
            self.send(eth(reply, 0x0806, dst=f[6:12]))

    def send(self, frame):
        try:
            self.host.sock.sendto(frame, self.host.far)
        except BlockingIOError:
            time.sleep(0.01)
            self.host.sock.sendto(frame, self.host.far)

    def wait_line(self, text, timeout, seen=0):
        """The first console line holding text (from line seen on), waiting for it this long."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.log[seen:]:
                if text in line:
                    return line
            seen = len(self.log)
            if self.ended:
                break
            self.pump(0.2)
        fail("no %r from the guest within %d s\n%s" % (text, timeout, "".join(self.log[-30:])))

    def expect(self, send, match, what, tries=4, wait=5):
        """Sends until a frame matching comes back (the emulated card may lose one under load)."""
        for _ in range(tries):
            self.frames.clear()
            send()
            end = time.monotonic() + wait
            while time.monotonic() < end and not self.ended:
                self.pump(0.1)
                for f in self.frames:
                    if match(f):
                        return f
        fail("no %s" % what)


def ip_of(f):
    """(protocol, source, IP payload) of an IPv4 frame from the guest, or None."""
    if len(f) < 34 or f[12:14] != b"\x08\x00":
        return None
    hl = (f[14] & 15) * 4
    return f[23], f[26:30], f[14 + hl:14 + struct.unpack("!H", f[16:18])[0]]


PROBE_PORT = [50000]


def alive(g, why):
    """An echo reply, a SYN|ACK from the listener and a port-unreachable for a datagram."""
    ident = random.randrange(1, 0xffff)
    g.expect(lambda: g.send(eth(ipv4(1, icmp(8, 0, struct.pack("!HH", ident, 1), b"alive")))),
             lambda f: (p := ip_of(f)) is not None and p[0] == 1 and p[2][:1] == b"\0" and p[2][4:6] == struct.pack("!H", ident),
             "echo reply " + why)
    PROBE_PORT[0] += 1
    port = PROBE_PORT[0]
    f = g.expect(lambda: g.send(eth(ipv4(6, tcp(port, TCP_PORT, 1000, 0, F_SYN)))),
                 lambda f: (p := ip_of(f)) is not None and p[0] == 6 and p[2][2:4] == struct.pack("!H", port),
                 "answer to a SYN " + why)
    flags = ip_of(f)[2][13]
    if flags & (F_SYN | F_ACK) != F_SYN | F_ACK:
        fail("a SYN to the listener got flags 0x%x %s" % (flags, why))
    g.send(eth(ipv4(6, tcp(port, TCP_PORT, 1001, 0, F_RST))))
    g.expect(lambda: g.send(eth(ipv4(17, udp(port, CLOSED_PORT, b"anyone?")))),
             lambda f: (p := ip_of(f)) is not None and p[0] == 1 and p[2][:2] == b"\x03\x03"
             and p[2][28:30] == struct.pack("!H", port),
             "port unreachable " + why)
    print("alive %s: echo, SYN|ACK, port unreachable" % why, flush=True)


def end(g):
    """The end mark until the guest reports; its verdict and the peaks it printed."""
    for _ in range(10):
        g.send(eth(ipv4(1, icmp(ICMP_TSTAMP, 0, struct.pack("!HH", 0x7777, 1), bytes(12)))))
        g.pump(2)
        if any("peak clusters" in l for l in g.log):
            break
    line = g.wait_line("peak clusters", 60)
    peaks = dict(kv.split("=") for kv in line.split("peak", 1)[1].split())
    deadline = time.monotonic() + 300
    while not g.ended and time.monotonic() < deadline:
        g.pump(0.5)
    try:
        rc = g.proc.wait(10)
    except subprocess.TimeoutExpired:
        fail("no verdict\n" + "".join(g.log[-30:]))
    if rc != 0 or any("panic" in l for l in g.log):
        fail("the guest's verdict %d\n%s" % (rc, "".join(g.log[-40:])))
    return {k: int(v) for k, v in peaks.items()}


# ---------------------------------------------------------------- the answering server's peers

class Conn:
    """A peer's connection to the answering server. kind: what the peer does once answered:
    'fin_wait_2' acknowledges the answer and the FIN and goes silent, 'time_wait' closes its
    end too, 'persist' keeps its window shut from the start (the answer and the FIN never go)."""

    def __init__(self, src, sport, iss, kind, port=ANSWER_PORT):
        self.src, self.sport, self.iss, self.kind, self.port = src, sport, iss & 0xffffffff, kind, port
        self.win = 0 if kind == "persist" else 65535
        self.nxt = self.iss + 1  # our next sequence number once the SYN is answered
        self.theirs = None       # the server's initial sequence number
        self.data = b""          # the answer as far as it came in order
        self.fin = None          # the sequence number of the server's FIN

    def seg(self, seq, ack, flags, data=b"", win=None):
        return eth(ipv4(6, tcp(self.sport, self.port, seq, ack, flags, data, self.win if win is None else win,
                               options=b"\x02\x04\x05\xb4" if flags & F_SYN else b"", src=self.src), src=self.src))

    def ack_syn(self):
        return self.seg(self.iss + 1, self.theirs + 1, F_ACK)

    def done(self):
        return self.theirs is not None and (self.kind == "persist" or self.fin is not None)


def take_answers(g, by):
    """The server's segments in the frames read so far: SYN|ACKs, the answer and its FIN."""
    for f in g.frames:
        p = ip_of(f)
        if p is None or p[0] != 6 or len(p[2]) < 20 or struct.unpack("!H", p[2][:2])[0] not in (ANSWER_PORT, BULK_PORT, WRITER_PORT):
            continue
        c = by.get((f[30:34], struct.unpack("!H", p[2][2:4])[0]))
        if c is None:
            continue
        seg = p[2]
        flags, seq = seg[13], struct.unpack("!I", seg[4:8])[0]
        data = seg[(seg[12] >> 4) * 4:]
        if flags & F_SYN and flags & F_ACK:
            if c.theirs is None:
                c.theirs = seq
            continue
        if c.theirs is None or flags & F_RST:
            continue
        if seq == (c.theirs + 1 + len(c.data)) & 0xffffffff:
            c.data += data
        if flags & F_FIN and c.fin is None and seq == (c.theirs + 1 + len(c.data) - len(data)) & 0xffffffff:
            c.fin = (seq + len(data)) & 0xffffffff
            # The answer and the FIN acknowledged; closing peers send their own FIN.
            close = F_FIN if c.kind == "time_wait" else 0
            g.send(c.seg(c.nxt, c.fin + 1, F_ACK | close))
            c.nxt += 1 if close else 0
    g.frames.clear()


def open_conns(g, conns, rounds=8):
    """Connects each to the server and plays its part; the connections the server never
    answered (no SYN|ACK, or no answer and FIN)."""
    by = {(c.src, c.sport): c for c in conns}
    g.frames.clear()
    for _ in range(rounds):
        waiting = [c for c in conns if not c.done()]
        if not waiting:
            break
        for c in waiting:  # a SYN again, or the ACK again, as lost frames want
            g.send(c.seg(c.iss, 0, F_SYN) if c.theirs is None else c.ack_syn())
        end = time.monotonic() + 1.5
        while time.monotonic() < end and not g.ended:
            g.pump(0.02)
            unanswered = [c for c in waiting if c.theirs is None]
            take_answers(g, by)
            for c in unanswered:
                if c.theirs is not None:
                    g.send(c.ack_syn())
            if all(c.done() for c in waiting):
                break
    return [c for c in conns if not c.done()]


def answered(g, c):
    """One connection of the peer's to the server: it must come with the whole answer."""
    if open_conns(g, [c]) or c.data != ANSWER:
        fail("a new connection from %s port %d was not answered (got %r)" % (socket.inet_ntoa(c.src), c.sport, c.data))


def check(g, made, field="answered"):
    """Asks the guest for its check once its field (the connections the answering servers took)
    reaches made (or after 20 tries); its fields."""
    for _ in range(20):
        g.send(eth(ipv4(17, udp(40000, CONTROL_PORT, b"check"))))
        line = g.wait_line("inet_fuzz: check", 60, len(g.log))
        fields = dict(kv.split("=") for kv in line.split() if "=" in kv)
        if int(fields[field]) >= made:
            break
        g.pump(0.5)
    return fields


def line_of(fields):
    return " ".join("%s=%s" % kv for kv in fields.items())


HOARDS = [  # (what the peer does, its kind of connection, from how many addresses, the orphans' state,
    #          the server's port, the fewest orphans kept of the zone's size)
    ("half-closed, one address", "fin_wait_2", 1, "fin_wait_2", ANSWER_PORT, 1 / 8),
    ("half-closed, 200 addresses", "fin_wait_2", 200, "fin_wait_2", ANSWER_PORT, 1 / 8),
    ("in TIME-WAIT", "time_wait", 200, "time_wait", ANSWER_PORT, 1 / 8),
    ("behind a shut window", "persist", 1, "fin_wait_1", ANSWER_PORT, 1 / 8),
    # Orphans holding 64 KB each go by the storage the accepted connections may hold.
    ("64 KB answers behind a shut window, 200 addresses", "persist", 200, "fin_wait_1", BULK_PORT, 0),
]


def orphans(g, zone):
    """Each hoard passes the socket zone by a quarter; the machine must serve on throughout."""
    rng = random.Random(66)
    count = zone + zone // 4
    g.peers.add(PROBER)
    made, every, faults = 0, [], []
    for h, (what, kind, naddrs, state, port, least) in enumerate(HOARDS):
        srcs = [socket.inet_aton("10.9.0.%d" % (10 + a)) if naddrs > 1 else PEER for a in range(naddrs)]
        g.peers.update(srcs)
        # Ports of their own for each hoard (on the largest zones they wrap onto connections long reset).
        conns = [Conn(srcs[i % naddrs], 1024 + (h * count + i) % 64000, rng.randrange(1 << 32), kind, port)
                 for i in range(count)]
        for at in range(0, count, 48):
            lost = open_conns(g, conns[at:at + 48])
            every += [c for c in conns[at:at + 48] if c.theirs is not None]
            made += sum(1 for c in conns[at:at + 48] if c.done())
            if port == BULK_PORT:
                # The bulk server takes longer over each answer: on a busy host its queue
                # would overflow and evict connections already answered, so wait for it.
                check(g, made)
            if lost:
                faults.append("%s: %d of %d connections answered" % (what, sum(c.done() for c in conns), count))
                break
        else:
            print("orphans %s: %d connections answered, the zone holds %d sockets" % (what, count, zone), flush=True)
        fields = check(g, made)
        if int(fields["answered"]) < made:
            faults.append("%s: the server took %s of %d connections" % (what, fields["answered"], made))
        print("orphans %s: the guest holds %s orphans (%s in %s) in %s sockets" %
              (what, fields["orphans"], fields[state], state, fields["sockets"]), flush=True)
        # The newest connections are the orphans kept, in the state this peer leaves, as many as
        # the account of the server's connections may keep; beside them only the new connections
        # of earlier rounds to another server, within that server's own account.
        others = int(fields["orphans"]) - int(fields[state])
        if others > h or int(fields[state]) < int(zone * least):
            faults.append("%s: the orphans kept are not this peer's: %s" % (what, line_of(fields)))
        if any(fields[k] != "0" for k in ("routing", "tcp", "udp", "route")) or int(fields["rtmsgs"]) < 2:
            faults.append("%s: the superuser's sockets, route and messages got %s" % (what, line_of(fields)))
        probe = Conn(PROBER, 1024 + h, rng.randrange(1 << 32), "fin_wait_2")
        try:
            answered(g, probe)
            every.append(probe)
            made += 1
        except lp.Failure as e:
            faults.append("%s: %s" % (what, e))
        if faults:
            fail("; ".join(faults))
        alive(g, "with the connections %s" % what)
    # The peer lets go: a reset for each, where the guest's reclaim has not reset it already.
    for at in range(0, len(every), 64):
        for c in every[at:at + 64]:
            g.send(c.seg(c.nxt, 0, F_RST, win=0))
        g.pump(0.02)
    g.pump(1)
    alive(g, "after the resets")


# ---------------------------------------------------------------- one service's peers beside another

def segs_to(g, src, sport):
    """The guest's TCP segments to (src, sport) in the frames read: (flags, seq, ack, win)."""
    out = []
    for f in g.frames:
        p = ip_of(f)
        if p is None or p[0] != 6 or f[30:34] != src or len(p[2]) < 20 or struct.unpack("!H", p[2][2:4])[0] != sport:
            continue
        seg = p[2]
        out.append((seg[13],) + struct.unpack("!IIH", seg[4:12] + seg[14:16]))
    return out


class Pusher:
    """A peer's connection to port that sends 1,000-byte segments as the window allows."""

    def __init__(self, g, src, sport, port, rng):
        self.g, self.src, self.sport, self.port = g, src, sport, port
        self.base = rng.randrange(1 << 32)
        self.acked, self.win, self.synwin, self.theirs = 0, 0, None, None

    def seg(self, off, flags, data=b""):
        return eth(ipv4(6, tcp(self.sport, self.port, self.base + off, (self.theirs or 0) + 1, flags, data,
                               src=self.src), src=self.src))

    def connect(self):
        syn = eth(ipv4(6, tcp(self.sport, self.port, self.base - 1, 0, F_SYN, src=self.src), src=self.src))
        f = self.g.expect(lambda: self.g.send(syn),
                          lambda f: any(s[0] & (F_SYN | F_ACK) == F_SYN | F_ACK for s in segs_to(self.g, self.src, self.sport)),
                          "SYN|ACK from port %d" % self.port)
        del f
        s = [s for s in segs_to(self.g, self.src, self.sport) if s[0] & F_SYN][0]
        self.theirs, self.synwin, self.win = s[1], s[3], s[3]
        self.g.send(self.seg(0, F_ACK))

    def push(self, nbytes):
        """Sends until nbytes are acknowledged or the window stays shut; the bytes acknowledged."""
        stalls = 0
        while self.acked < nbytes and stalls < 6:
            want = min(nbytes - self.acked, 8000, max(self.win, 1))
            self.g.frames.clear()
            for off in range(0, want, 1000):
                self.g.send(self.seg(self.acked + off, F_ACK | F_PSH, b"p" * min(1000, want - off)))
            before = self.acked
            end = time.monotonic() + (1.5 if self.win else 0.5)
            while time.monotonic() < end and self.acked == before:
                self.g.pump(0.05)
                for s in segs_to(self.g, self.src, self.sport):
                    a = (s[2] - self.base) & 0xffffffff
                    if s[0] & F_ACK and not s[0] & F_SYN and before <= a <= before + want:
                        self.acked, self.win = a, s[3]
            stalls = stalls + 1 if self.acked == before else 0
            if self.win == 0 and self.acked > before:
                break  # the window shut
        return self.acked

    def reset(self):
        self.g.send(self.seg(self.acked, F_RST))


def services(g):
    """The never-accepting listener's peers spend its share, then the writing server's shut
    windows spend its send share while its kqueue watches every session; another root service
    must take a new peer's data and answer it, and the machine must answer throughout."""
    rng = random.Random(67)
    g.peers.add(PROBER)
    holders = []
    for n in range(100):
        p = Pusher(g, PEER, 30000 + n, HOLD_PORT, rng)
        p.connect()
        holders.append(p)
        if p.synwin == 0:
            break
        p.push(1 << 30)
    print("services: %d connections to the never-accepting listener, the last window %d" % (len(holders), holders[-1].synwin),
          flush=True)
    if holders[-1].synwin != 0:
        fail("the never-accepting listener's peers never spent its receive share")
    other = Pusher(g, PROBER, 31000, TCP_PORT, rng)
    other.connect()
    took = other.push(3000)
    print("services: another service's SYN|ACK window %d, %d of 3000 bytes taken" % (other.synwin, took), flush=True)
    if other.synwin == 0 or took < 3000:
        fail("another root service got window %d and took %d of 3000 bytes beside the full one" % (other.synwin, took))
    writers = [Conn(socket.inet_aton("10.9.0.%d" % (10 + i % 200)), 33000 + i, rng.randrange(1 << 32), "persist",
                    WRITER_PORT) for i in range(150)]
    g.peers.update(c.src for c in writers)
    for at in range(0, len(writers), 48):
        if open_conns(g, writers[at:at + 48]):
            fail("the writing server did not answer every connection")
    fields = check(g, len(writers), "writing")
    print("services: the writing server keeps %s sessions, %s held back by its send share" %
          (fields["writing"], fields["held"]), flush=True)
    if int(fields["writing"]) < len(writers) or int(fields["held"]) < len(writers) // 2:
        fail("the writing server's sessions are not held back by its share: %s" % line_of(fields))
    # The answer of another service comes back acknowledged while those sessions wait.
    answered(g, Conn(PROBER, 32000, rng.randrange(1 << 32), "fin_wait_2"))
    alive(g, "with a service's kqueue writers held back")
    # The peers let go; the card may lose frames of a burst, so the resets go again while the
    # server still keeps sessions.
    for _ in range(5):
        for at in range(0, len(writers), 32):
            for c in writers[at:at + 32]:
                g.send(c.seg(c.nxt, 0, F_RST, win=0))
            g.pump(0.05)
        for p in holders + [other]:
            p.reset()
        g.pump(1)
        fields = check(g, 0)
        if fields["writing"] == "0":
            break
    else:
        fail("the writing server kept sessions its peers reset: %s" % line_of(fields))
    alive(g, "after the services' peers reset")


# ---------------------------------------------------------------- the fuzzer

def corpus(rng):
    """Frames the mutations start from."""
    o = b"\x02\x04\x05\xb4\x01\x03\x03\x07\x01\x01\x08\x0a" + bytes(8) + b"\x04\x02\x00\x00"
    sig = b"\x01\x01\x13\x12" + bytes(16)
    seq = rng.randrange(1 << 32)
    quote = ipv4(6, tcp(TCP_PORT, 40000, seq, 0, F_SYN), src=OURS, dst=PEER)[:28]
    tnp = struct.pack("!BBHHHHH", 0x21, 0x02, 1, 2, 16, 0, 0) + bytes(rng.randrange(256) for _ in range(16))
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + HOST_MAC + PEER + bytes(6) + OURS
    return [
        eth(ipv4(1, icmp(8, 0, b"\0\1\0\1", b"fuzz" * 4))),
        eth(ipv4(17, udp(40000, UDP_PORT, b"datagram"))),
        eth(ipv4(17, udp(40000, CLOSED_PORT, b"datagram"))),
        eth(ipv4(6, tcp(40000, TCP_PORT, seq, 0, F_SYN, options=o))),
        eth(ipv4(6, tcp(40000, TCP_PORT, seq, 0, F_SYN, options=sig))),
        eth(ipv4(6, tcp(40001, TCP_PORT, seq, seq, F_ACK | F_PSH, b"data" * 8))),
        eth(ipv4(6, tcp(40002, TCP_PORT, seq, seq, F_FIN | F_ACK))),
        eth(ipv4(6, tcp(40003, 22, seq, 0, F_SYN))),
        eth(ipv4(17, udp(40000, UDP_PORT, bytes(64)), ident=rng.randrange(65536), frag=0x2000)),
        eth(ipv4(17, bytes(64), ident=rng.randrange(65536), frag=0x0004)),
        eth(ipv4(1, icmp(8, 0), options=b"\x07\x07\x04" + bytes(4) + b"\x00")),
        eth(ipv4(1, icmp(8, 0), options=b"\x83\x07\x04" + OURS + b"\x00")),
        eth(ipv4(1, icmp(8, 0), options=b"\x44\x0c\x05\x00" + bytes(8))),
        eth(ipv4(2, struct.pack("!BBH4s", 0x11, 100, 0, bytes(4)), dst=socket.inet_aton("224.0.0.1"), ttl=1,
                 options=b"\x94\x04\x00\x00"), dst=bytes.fromhex("01005e000001")),
        eth(ipv4(1, icmp(3, 3, data=quote))),
        eth(ipv4(1, icmp(3, 4, struct.pack("!HH", 0, 576), quote))),
        eth(ipv4(1, icmp(5, 1, OURS, quote))),
        eth(ipv4(1, icmp(11, 0, data=quote))),
        eth(ipv4(89, b"ospf" * 8)),
        eth(ipv4(255, b"raw")),
        eth(arp, 0x0806),
        eth(arp[:7] + b"\x02" + arp[8:], 0x0806, dst=b"\xff" * 6),
        eth(tnp, 0x8850),
        eth(tnp, 0x8850, dst=b"\xff" * 6),
    ]


ADDRS = [PEER, OURS, socket.inet_aton("10.9.0.255"), socket.inet_aton("255.255.255.255"),
         socket.inet_aton("0.0.0.0"), socket.inet_aton("224.0.0.1"), socket.inet_aton("127.0.0.1"),
         socket.inet_aton("10.9.0.77"), socket.inet_aton("192.0.2.5")]


def fix_sums(b):
    """Good IPv4 and transport checksums where the header makes sense, so mutations go deep."""
    if b[12:14] != b"\x08\x00" or len(b) < 34:
        return b
    b = bytearray(b)
    hl = (b[14] & 15) * 4
    if hl < 20 or 14 + hl > len(b):
        return bytes(b)
    b[24:26] = b"\0\0"
    b[24:26] = struct.pack("!H", csum(bytes(b[14:14 + hl])))
    total = min(struct.unpack("!H", b[16:18])[0], len(b) - 14)
    if struct.unpack("!H", b[20:22])[0] & 0x3fff or total < hl + 8:
        return bytes(b)
    proto, seg = b[23], bytearray(b[14 + hl:14 + total])
    at = {6: 16, 17: 6, 1: 2, 2: 2}.get(proto)
    if at is None or len(seg) < at + 2:
        return bytes(b)
    seg[at:at + 2] = b"\0\0"
    s = csum(bytes(seg)) if proto in (1, 2) else l4_sum(proto, bytes(b[26:30]), bytes(b[30:34]), bytes(seg))
    seg[at:at + 2] = struct.pack("!H", s)
    b[14 + hl:14 + total] = seg
    return bytes(b)


def is_end_mark(b):
    if len(b) < 34 or b[12:14] != b"\x08\x00" or b[23] != 1:
        return False
    hl = (b[14] & 15) * 4
    return len(b) > 14 + hl and b[14 + hl] == ICMP_TSTAMP


def mutate(rng, base):
    b = bytearray(base)
    for _ in range(rng.randrange(1, 5)):
        k = rng.randrange(9)
        if k == 0 and len(b) > 14:
            b[rng.randrange(14, len(b))] ^= 1 << rng.randrange(8)
        elif k == 1 and len(b) > 14:
            b[rng.randrange(14, len(b))] = rng.choice((0, 1, 0x7f, 0x80, 0xff, rng.randrange(256)))
        elif k == 2:
            del b[rng.randrange(14, len(b) + 1):]
        elif k == 3:
            b += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        elif k == 4 and len(b) >= 34:
            b[16:18] = struct.pack("!H", rng.choice((0, 19, 20, len(b) - 14, len(b), 0xffff, rng.randrange(65536))))
        elif k == 5 and len(b) >= 34:
            b[14] = rng.choice((0x45, 0x46, 0x4f, 0x44, 0x55, rng.randrange(256)))
        elif k == 6 and len(b) >= 34:
            b[20:22] = struct.pack("!H", rng.choice((0x2000, 0x4000, 0x1fff, 0x3fff, rng.randrange(65536))))
        elif k == 7 and len(b) >= 34:
            at = rng.choice((26, 30))
            b[at:at + 4] = rng.choice(ADDRS)
        elif k == 8 and len(b) >= 34:
            b[22] = rng.choice((0, 1, 255))
    if rng.random() < 0.7:
        b = bytearray(fix_sums(bytes(b)))
    b = bytes(b)
    if is_end_mark(b):  # the mark is the host's alone: a timestamp reply instead
        hl = (b[14] & 15) * 4
        b = b[:14 + hl] + b"\x0e" + b[15 + hl:]
    return b


def answered_frames(g, rng, port, first):
    """Connections the server answered and closed (two half-closed, one in TIME-WAIT, one behind
    a shut window): what their peer might send next, for mutations to reach those states."""
    conns = [Conn(PEER, port + i, rng.randrange(1 << 32), kind)
             for i, kind in enumerate(("fin_wait_2", "fin_wait_2", "time_wait", "persist"))]
    lost = open_conns(g, conns, rounds=3)
    if lost and first:  # later rounds may find its queue filled by mutated SYNs
        fail("the server left %d of 4 connections unanswered" % len(lost))
    frames = []
    for c in conns:
        if c.theirs is None:
            continue
        ack = (c.theirs if c.fin is None else c.fin) + 1
        frames += [c.seg(c.nxt, ack, F_ACK), c.seg(c.nxt, ack, F_ACK | F_PSH, b"more"), c.seg(c.nxt, ack, F_FIN | F_ACK),
                   c.seg(c.nxt, ack, F_RST), c.seg(c.nxt + 100000, 0, F_SYN), c.seg(c.nxt, ack, F_ACK, win=65535)]
    return frames


def fuzz(g, seed, frames):
    global CONTEXT
    CONTEXT = " (fuzz seed %d, %d frames)" % (seed, frames)
    print("fuzz: seed %d, %d frames" % (seed, frames), flush=True)
    rng = random.Random(seed)
    random.seed(seed)
    base = corpus(rng)
    sent, port, closed = 0, 31000, []
    while sent < frames:
        if sent % 1000 == 0:
            closed = answered_frames(g, rng, port, sent == 0)
            port += 4
        for _ in range(min(50, frames - sent)):
            g.send(mutate(rng, rng.choice(closed if closed and rng.random() < 0.25 else base)))
            sent += 1
        g.pump(0.15)
        if sent % 5000 == 0 and sent < frames:
            alive(g, "after %d frames" % sent)
    g.pump(2)
    alive(g, "after the fuzzer")


# ---------------------------------------------------------------- out-of-order flood

def ooo(g):
    conns = []
    for c in range(3):
        sport, iss = 41000 + c, 1000000 * (c + 1)
        f = g.expect(lambda: g.send(eth(ipv4(6, tcp(sport, TCP_PORT, iss, 0, F_SYN, options=b"\x02\x04\x05\xb4")))),
                     lambda f: (p := ip_of(f)) is not None and p[0] == 6 and p[2][2:4] == struct.pack("!H", sport)
                     and p[2][13] & F_SYN,
                     "SYN|ACK for connection %d" % c)
        theirs = struct.unpack("!I", ip_of(f)[2][4:8])[0]
        g.send(eth(ipv4(6, tcp(sport, TCP_PORT, iss + 1, theirs + 1, F_ACK))))
        conns.append((sport, iss, theirs))
    g.pump(1)
    print("ooo: three connections open; 8000 one-byte segments each, never the first", flush=True)
    for k in range(2, 8002, 50):
        for sport, iss, theirs in conns:
            for j in range(k, min(k + 50, 8002)):
                g.send(eth(ipv4(6, tcp(sport, TCP_PORT, iss + j, theirs + 1, F_ACK | F_PSH, b"x"))))
        g.pump(0.05)
    g.pump(2)
    alive(g, "during the flood")
    for sport, iss, theirs in conns:
        g.send(eth(ipv4(6, tcp(sport, TCP_PORT, iss + 1, 0, F_RST))))
    g.pump(2)
    alive(g, "after the resets")


# ---------------------------------------------------------------- in-order flood

def status(line):
    """The fields of a guest status line (t=... mbufs=... queued=CC/MBCNT)."""
    return dict(kv.split("=", 1) for kv in line.split("inet_fuzz:", 1)[1].split() if "=" in kv)


def next_status(g, timeout):
    """The first status line printed from now on."""
    seen = len(g.log)
    end = time.monotonic() + timeout
    while time.monotonic() < end and not g.ended:
        g.pump(0.2)
        for line in g.log[seen:]:
            if "inet_fuzz: t=" in line:
                return status(line)
        seen = len(g.log)
    fail("no status line from the guest within %d s" % timeout)


def connect(g, sport, iss):
    """The guest's initial sequence number and window once the handshake is done."""
    f = g.expect(lambda: g.send(eth(ipv4(6, tcp(sport, TCP_PORT, iss, 0, F_SYN, options=b"\x02\x04\x05\xb4")))),
                 lambda f: (p := ip_of(f)) is not None and p[0] == 6 and p[2][2:4] == struct.pack("!H", sport)
                 and p[2][13] & F_SYN,
                 "SYN|ACK for port %d" % sport)
    seg = ip_of(f)[2]
    theirs = struct.unpack("!I", seg[4:8])[0]
    g.send(eth(ipv4(6, tcp(sport, TCP_PORT, iss + 1, theirs + 1, F_ACK))))
    return theirs, struct.unpack("!H", seg[14:16])[0]


def inorder(g, count=3, nbytes=4000):
    conns = {}
    for c in range(count):
        sport, iss = 42000 + c, 5000000 * (c + 1)
        theirs, win = connect(g, sport, iss)
        # Offsets from iss + 1: next to send, acknowledged, right edge of the window.
        # high: the most ever sent; an acknowledgement of it may arrive after nxt went back.
        conns[sport] = {"iss": iss, "theirs": theirs, "nxt": 0, "high": 0, "una": 0, "edge": win}
    g.pump(1)
    print("inorder: %d connections open; %d one-byte segments each, in order" % (count, nbytes), flush=True)
    idle = 0
    while any(c["una"] < nbytes for c in conns.values()):
        g.frames.clear()
        for sport, c in conns.items():
            stop = min(nbytes, c["edge"], c["nxt"] + 50)
            for off in range(c["nxt"], stop):
                g.send(eth(ipv4(6, tcp(sport, TCP_PORT, c["iss"] + 1 + off, c["theirs"] + 1, F_ACK | F_PSH,
                                       b"%c" % (97 + off % 26)))))
            c["nxt"] = max(c["nxt"], stop)
            c["high"] = max(c["high"], c["nxt"])
        g.pump(0.05)
        moved = False
        for f in g.frames:
            p = ip_of(f)
            if p is None or p[0] != 6 or len(p[2]) < 20 or not p[2][13] & F_ACK:
                continue
            c = conns.get(struct.unpack("!H", p[2][2:4])[0])
            if c is None:
                continue
            una = (struct.unpack("!I", p[2][8:12])[0] - c["iss"] - 1) & 0xffffffff
            edge = una + struct.unpack("!H", p[2][14:16])[0]
            if c["una"] < una <= c["high"]:
                c["una"], c["edge"], moved = una, edge, True
                c["nxt"] = max(c["nxt"], una)
            elif una == c["una"] and edge > c["edge"]:  # a window update
                c["edge"], moved = edge, True
        idle = 0 if moved else idle + 1
        if idle % 10 == 9:  # lost on the link: go back to what was acknowledged
            for sport, c in conns.items():
                c["nxt"] = c["una"]
                if c["edge"] <= c["una"] < nbytes:  # a closed window is probed, as a sender must
                    g.send(eth(ipv4(6, tcp(sport, TCP_PORT, c["iss"] + 1 + c["una"], c["theirs"] + 1,
                                           F_ACK | F_PSH, b"%c" % (97 + c["una"] % 26)))))
        if idle > 100:
            fail("the in-order flood stalled at %s of %d bytes (window edges %s)" %
                 ([c["una"] for c in conns.values()], nbytes, [c["edge"] for c in conns.values()]))
    st = next_status(g, 30)
    cc, mbcnt = (int(v) for v in st["queued"].split("/"))
    print("inorder: the queued connections hold %d bytes in %d bytes of storage" % (cc, mbcnt), flush=True)
    if cc != count * nbytes:
        fail("the queued connections hold %d bytes, not %d" % (cc, count * nbytes))
    if mbcnt > 2 * cc:
        fail("%d bytes held in %d bytes of storage" % (cc, mbcnt))
    alive(g, "during the in-order flood")
    for sport, c in conns.items():
        g.send(eth(ipv4(6, tcp(sport, TCP_PORT, c["iss"] + 1 + nbytes, 0, F_RST))))
    g.pump(1)
    st = next_status(g, 30)
    if st["queued"] != "0/0":
        fail("the reset connections in the accept queue still hold %s (bytes/storage)" % st["queued"])
    alive(g, "after the in-order resets")


# ---------------------------------------------------------------- fragment trains

def frags(g):
    alive(g, "before the trains")
    for batch in range(5):
        for i in range(10):
            ident = 0x5100 + batch * 10 + i
            g.send(eth(ipv4(17, udp(40000, UDP_PORT, bytes(64))[:16], ident=ident, frag=0x2000)))
        g.pump(0.1)
    line = g.wait_line("gone after", 200)
    queues = int(line.split("queues")[1].split(",")[0])
    ms = int(line.split("gone after")[1].split()[0])
    print("frags: %d queues gone after %d ms of guest time" % (queues, ms), flush=True)
    if queues < 40:
        fail("only %d of 50 trains were held" % queues)
    # Measured by the guest's own clock: a queue lives 60 s (from its creation second, tested
    # every half second); the margin above takes clock interrupts a loaded host delivers late.
    if not 59000 <= ms <= 90000:
        fail("the queues lived %d ms, not 60 s" % ms)
    alive(g, "after the timeout")


def main():
    qemu_run, kernel, mode = sys.argv[1:4]
    words = sys.argv[4:]
    long_run = "long" in words
    seed = int(words[words.index("--seed") + 1]) if "--seed" in words else 20261216
    frames = int(words[words.index("--frames") + 1]) if "--frames" in words else 30000 if long_run else 3000
    # Small pools make a small socket zone: the hoards pass it in seconds.
    small = ["kern.ipc.nmbclusters=1024", "kern.ipc.nmbufs=4096"] if mode == "orphans" else []
    g = Guest(qemu_run, kernel, 3600 if long_run else 900, small)
    try:
        ready = g.wait_line("inet_fuzz: ready", 600)
        alive(g, "at the start")
        if mode == "fuzz":
            fuzz(g, seed, frames)
        elif mode == "orphans":
            orphans(g, int(ready.split("zone holds")[1].split(",")[0]))
            services(g)
        elif mode == "ooo":
            ooo(g)
            inorder(g)
        elif mode == "frags":
            frags(g)
        else:
            fail("unknown mode %r" % mode)
        peaks = end(g)
        print("peaks: %s" % peaks, flush=True)
        if mode == "ooo" and peaks["clusters"] > 3000:
            fail("the out-of-order and in-order floods held %d clusters" % peaks["clusters"])
        print("%s: the stack answered throughout and every buffer came back%s" % (mode, CONTEXT), flush=True)
    except lp.Failure:
        sys.exit(1)
    finally:
        g.close()


if __name__ == "__main__":
    main()
