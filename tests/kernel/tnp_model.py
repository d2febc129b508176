#!/usr/bin/env python3
"""A model peer of the forwarding-engine transport, on the host side of a QEMU UDP socket link.

The peer is node 17 (version-2 headers); our kernel is node 16 (the tnp_wire scenario, then
user/tests/tnp_model.cc under /sbin/init). The peer answers hellos with its own every second,
sends crafted datagram frames to the program's echo port (each header version, no checksum,
bad checksums, bad versions, fragments in and out of order, duplicates, lengths that lie,
oversized frames, another node's frames) and checks that exactly the sound ones come back;
plays the far end of an RDP connection that carries 1000 records while 5 % of the frames each
way are lost, 5 % doubled and 5 % held back behind the next; counts the SYNs of a connect it
never answers (1 + 11 resends); and goes silent on a connection so that keepalives fail it.
usage: tnp_model.py QEMU-RUN KERNEL ROOT_IMAGE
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

try:
    from scapy.all import Ether, Raw  # noqa: F401
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    from scapy.all import Ether, Raw

from scapy.fields import ByteField, IntField, ShortField, XByteField
from scapy.packet import Packet

TIMEOUT = 400
GUEST_MAC = "52:54:00:54:4e:10"
PEER_MAC = "02:00:00:54:4e:11"
NODE, PEER = 16, 17
ETHERTYPE_TNP = 0x8850
HELLO, CONTROL, RDP, DGRAM = 1, 2, 3, 4
SYN, ACK, EACK, RST, NUL, KEEP = 0x80, 0x40, 0x20, 0x10, 0x08, 0x04


class TnpV1(Packet):
    name = "TNP v1"
    fields_desc = [XByteField("vt", 0x10), XByteField("frag", 0), ShortField("len", None), ShortField("seq", 0),
                   ByteField("dst", NODE), ByteField("src", PEER)]


class TnpV2(Packet):
    name = "TNP v2"
    fields_desc = [XByteField("vt", 0x20), XByteField("frag", 0), ShortField("len", None), ShortField("seq", 0),
                   ShortField("reserved", 0), IntField("dst", NODE), IntField("src", PEER)]


def cksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def frame(ttype, payload, version=2, dst=NODE, seq=0, frag=0, sum_off=None, bad_sum=False, vt=None, length=None):
    """A transport frame in Ethernet; the checksum at sum_off of the payload when given."""
    hdr = TnpV2(dst=dst, src=PEER) if version == 2 else TnpV1(dst=dst & 0xff, src=PEER)
    hdr.vt = vt if vt is not None else (version << 4 | ttype)
    hdr.frag, hdr.seq = frag, seq & 0xffff
    hdr.len = len(payload) if length is None else length
    if sum_off is not None:
        raw = bytes(hdr)
        addrs = raw[8:16] if version == 2 else raw[6:8]
        p = bytearray(payload)
        p[sum_off:sum_off + 2] = b"\0\0"
        s = cksum(addrs + bytes(p)) or 0xffff
        if bad_sum:
            s ^= 0x5a5a
        p[sum_off:sum_off + 2] = struct.pack("!H", s)
        payload = bytes(p)
    return bytes(Ether(dst=GUEST_MAC, src=PEER_MAC, type=ETHERTYPE_TNP) / hdr / Raw(payload))


def dgram(sport, dport, data, csum=True):
    return struct.pack("!HHHH", sport, dport, len(data), 0) + data, (6 if csum else None)


class Peer:
    def __init__(self, sock, guest_port):
        self.sock, self.guest_port = sock, guest_port
        self.seq = 1
        self.rnd = random.Random(29)
        self.echoes = []
        self.held = None
        self.frags = {}
        self.conns = {}
        self.syns = {}
        self.last_hello = 0
        self.heard_hello = None
        self.bad_sums = 0

    def send(self, raw, lossy=False):
        if lossy:
            r = self.rnd.random()
            if r < 0.05:
                return
            if r < 0.10:
                self.sock.sendto(raw, ("127.0.0.1", self.guest_port))
            elif r < 0.15 and self.held is None:
                self.held = raw
                return
        self.sock.sendto(raw, ("127.0.0.1", self.guest_port))
        if self.held is not None and raw is not self.held:
            held, self.held = self.held, None
            self.sock.sendto(held, ("127.0.0.1", self.guest_port))

    def next_seq(self):
        self.seq = (self.seq + 1) & 0xffff
        return self.seq

    def hello(self):
        body = struct.pack("!HHHBBI", 1000, 3000, 1500, 0, 0, PEER)
        self.send(bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC, type=ETHERTYPE_TNP) /
                        TnpV2(vt=0x21, len=len(body), seq=self.next_seq(), dst=0xffffffff, src=PEER) / Raw(body)))
        self.last_hello = time.monotonic()

    def rdp_send(self, c, flags, seq, ack, data=b"", syn=False, lossy=False):
        hdr = struct.pack("!BBHHHIIHH", flags | 2, 12 if syn else 10, c["lport"], c["fport"], len(data), seq & 0xffffffff,
                          ack & 0xffffffff, 0, 0)
        if syn:
            hdr = hdr[:18] + struct.pack("!HHH", 16, 1500, 3)
        self.send(frame(RDP, hdr + data, seq=self.next_seq(), sum_off=16), lossy=lossy)

    def input(self, raw):
        if len(raw) < 14 + 16 or raw[12:14] != b"\x88\x50":
            return
        t = raw[14:]
        version, ttype = t[0] >> 4, t[0] & 15
        hl = 16 if version == 2 else 8
        length = struct.unpack("!H", t[2:4])[0]
        seq = struct.unpack("!H", t[4:6])[0]
        payload = t[hl:hl + length]
        if ttype == HELLO:
            self.heard_hello = (version, length)
            return
        if t[1] != 0:  # a fragment of a frame of ours to reassemble
            parts = self.frags.setdefault(seq, {})
            parts[t[1] & 0x7f] = payload
            if t[1] & 0x80:
                return
            payload = b"".join(parts[i] for i in sorted(parts))
            del self.frags[seq]
        sum_at = {RDP: 16, DGRAM: 6}.get(ttype)
        addrs = t[8:16] if version == 2 else t[6:8]
        if sum_at is not None and payload[sum_at:sum_at + 2] != b"\0\0" and cksum(addrs + payload) != 0:
            self.bad_sums += 1
            return
        if ttype == DGRAM:
            sport, dport, n = struct.unpack("!HHH", payload[:6])
            if (sport, dport) == (5000, 4000):  # the echo port's answers; the probes to 9 are not
                self.echoes.append(payload[8:8 + n])
        elif ttype == RDP:
            self.rdp_input(payload)

    def rdp_input(self, p):
        flags, hlen, sport, dport, dlen, seq, ack = struct.unpack("!BBHHHII", p[:16])
        data = p[hlen * 2:hlen * 2 + dlen]
        key = dport
        if flags & SYN:
            self.syns[dport] = self.syns.get(dport, 0) + 1
            if dport == 6001:
                return  # a node that never answers
            c = self.conns.get(key)
            if c is not None and c["irs"] == seq:
                # A resend of a SYN already answered (the answer is never lost here): a loaded host
                # answered late. A second SYN-ACK would reach an open connection and reset it.
                return
            c = {"lport": dport, "fport": sport, "iss": 7000 * dport, "irs": seq, "rcv": seq, "got": [],
                 "open": False, "done_sent": False, "done_acked": False}
            c["nxt"] = c["iss"] + 1
            self.conns[key] = c
            self.rdp_send(c, SYN | ACK, c["iss"], c["rcv"], syn=True)
            return
        c = self.conns.get(key)
        if c is None:
            return
        if flags & RST:
            c["done_acked"] = True  # the program closed: nothing more to send
            return
        if c["lport"] == 6002 and c["open"]:
            return  # silent from here on
        lossy = c["lport"] == 6000
        if lossy and self.rnd.random() < 0.05:
            return  # lost on its way in
        if flags & ACK and not c["open"] and ack == c["iss"]:
            c["open"] = True
        if flags & ACK and c["done_sent"] and ack == c["iss"] + 1:
            c["done_acked"] = True
        if dlen > 0 and seq == c["rcv"] + 1:
            c["rcv"] = seq
            c["got"].append(data)
        if dlen > 0 or flags & (NUL | KEEP):
            self.rdp_send(c, ACK, c["nxt"], c["rcv"], lossy=lossy)


def expect_records(got):
    for i, r in enumerate(got):
        n = 4 + (i * 37) % 1400
        want = struct.pack("<i", i) + bytes((i + k) & 0xff for k in range(4, n))
        if r != want:
            return i
    return len(got)


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    host_port = sock.getsockname()[1]
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    guest_port = probe.getsockname()[1]
    probe.close()
    netdev = "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (host_port, guest_port)
    cmd = [qemu_run, "--kernel", kernel, "--test", "tnp_wire,init_tests", "--timeout", str(TIMEOUT),
           "--module", root + ":mfs_root",
           "--qemu", "-netdev", "--qemu", netdev, "--qemu", "-device", "--qemu", "i82559er,netdev=n0,mac=" + GUEST_MAC,
           "init.tests=tnp_model", "tnp.addr=%d" % NODE]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    peer = Peer(sock, guest_port)
    out, buf = [], b""
    deadline = time.monotonic() + TIMEOUT
    state, sent_at, crafted = "boot", 0.0, []
    verdict = []

    def finish(msg=None):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        sys.stdout.write("".join(out))
        if msg:
            print("FAIL: " + msg)
            sys.exit(1)

    while True:
        now = time.monotonic()
        if now > deadline:
            finish("no verdict within %d s" % TIMEOUT)
        if state != "boot" and now - peer.last_hello >= 1.0:
            peer.hello()
        r, _, _ = select.select([proc.stdout, sock], [], [], 0.05)
        if sock in r:
            raw, _ = sock.recvfrom(65536)
            peer.input(raw)
        if proc.stdout in r:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode(errors="replace") + "\n"
                out.append(text)
                if state == "boot" and "tnp_wire: node 16 on fxp0.0" in text:
                    state = "hello"
                if state == "hello" and "tnp_model: echo ready" in text:
                    state, sent_at = "crafted", time.monotonic()
                    crafted = send_crafted(peer)
                if "ok init:" in text or "FAIL init:" in text:
                    verdict.append(text)
        if state in ("crafted", "ending") and time.monotonic() - sent_at > 3:
            payload, off = dgram(4000, 5000, b"end")
            peer.send(frame(DGRAM, payload, seq=peer.next_seq(), sum_off=off))
            state, sent_at = "ending", time.monotonic() - 2
        if state == "ending" and b"end" in peer.echoes:
            state = "rdp"
        c = peer.conns.get(6000)
        if c is not None and len(c["got"]) >= 1000 and not c["done_acked"]:
            if not c["done_sent"] or now - c.get("done_at", 0) > 0.2:
                peer.rdp_send(c, ACK, c["iss"] + 1, c["rcv"], b"done", lossy=True)
                c["done_sent"], c["done_at"] = True, now
    rc = proc.wait()
    sys.stdout.write("".join(out))
    if rc != 0 or not verdict or "ok init:" not in verdict[0]:
        print("FAIL: the program's verdict (status %d)" % rc)
        sys.exit(1)
    want = [tag for tag, echoed in crafted if echoed]
    got = [e for e in peer.echoes if e != b"end"]
    if sorted(got) != sorted(want):
        print("FAIL: echoed %s, want %s" % (sorted(g[:12] for g in got), sorted(w[:12] for w in want)))
        sys.exit(1)
    c = peer.conns.get(6000)
    if c is None or expect_records(c["got"]) != 1000:
        print("FAIL: records in order %d of 1000" % (expect_records(c["got"]) if c else 0))
        sys.exit(1)
    if peer.syns.get(6001) != 12:
        print("FAIL: %s SYNs to the silent port, want 1 + 11 resends" % peer.syns.get(6001))
        sys.exit(1)
    if peer.bad_sums:
        print("FAIL: %d frames of the kernel with a bad checksum" % peer.bad_sums)
        sys.exit(1)
    if peer.heard_hello != (2, 12):
        print("FAIL: the kernel's hello was %s, want version 2 of 12 bytes" % (peer.heard_hello,))
        sys.exit(1)
    print("model peer: %d crafted frames, %d echoed as they should; 1000 records in order under loss; "
          "12 SYNs to a silent port" % (len(crafted), len(want)))


def send_crafted(peer):
    """Sends the crafted frames; a list of (tag, whether it must come back)."""
    cases = []

    def dg(tag, ok, **kw):
        payload, off = dgram(4000, 5000, tag, csum=kw.pop("csum", True))
        peer.send(frame(DGRAM, payload, seq=peer.next_seq(), sum_off=off, **kw))
        cases.append((tag, ok))

    dg(b"v2 plain", True)
    dg(b"v1 header", True, version=1)
    dg(b"no checksum", True, csum=False)
    dg(b"bad checksum", False, bad_sum=True)
    dg(b"bad checksum v1", False, version=1, bad_sum=True)
    dg(b"version 3", False, vt=0x34)
    dg(b"version 6", False, vt=0x64)
    dg(b"version 0", False, vt=0x04)
    dg(b"for node 18", False, dst=18)
    # A length beyond the frame, and the largest frame's worth more than the wire carries.
    dg(b"length lies", False, length=600)
    big = b"oversized" + bytes(2000)
    payload, off = dgram(4000, 5000, big)
    peer.send(frame(DGRAM, payload, seq=peer.next_seq(), sum_off=off))
    cases.append((big, False))
    dup = b"duplicate frame"
    payload, off = dgram(4000, 5000, dup)
    f = frame(DGRAM, payload, seq=peer.next_seq(), sum_off=off)
    peer.send(f)
    peer.send(f)
    cases += [(dup, True), (dup, True)]

    # Fragments of one 3000-byte datagram: in order, out of order, with a duplicate first.
    def fragments(tag, order):
        data = tag + bytes(range(256)) * 12
        data = data[:3000]
        whole, off = dgram(4000, 5000, data)
        hdr = bytearray(frame(DGRAM, whole, sum_off=off)[14 + 16:])  # checksummed payload
        seq = peer.next_seq()
        pieces = [hdr[i:i + 1484] for i in range(0, len(hdr), 1484)]
        for n in order:
            fb = n | (0x80 if n < len(pieces) - 1 else 0)
            peer.send(frame(DGRAM, bytes(pieces[n]), seq=seq, frag=fb))
        return data

    cases.append((fragments(b"frag in order", [0, 1, 2]), True))
    cases.append((fragments(b"frag reversed", [2, 1, 0]), False))
    cases.append((fragments(b"frag swapped", [0, 2, 1]), False))
    cases.append((fragments(b"frag first twice", [0, 0, 1, 2]), True))
    return cases


if __name__ == "__main__":
    main()
