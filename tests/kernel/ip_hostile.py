#!/usr/bin/env python3
"""Hostile IPv4 frames from the host side of a QEMU UDP socket link, made with scapy.

Boots the ip_hostile scenario (10.9.0.1/24 on fxp0) and sends it bad header checksums, bad
header lengths and versions, lying total lengths, overlapping and covered fragments, a short
non-last fragment, a datagram that reassembles beyond 65535 bytes, source-route and record-route
options that must be refused, and echo requests from the broadcast and zero sources. The host
answers the guest's ARP requests, checks the ICMP answers that must come (and that none goes to
a broadcast or zero source), then sends an ICMP timestamp request as the end mark. The guest
waits until its counters settle, checks that every mbuf and cluster came back and prints the
counter changes, which must be what was sent.
usage: ip_hostile.py QEMU-RUN KERNEL
"""
import os
import select
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

try:
    from scapy.all import ARP, ICMP, IP, Ether, Raw  # noqa: F401
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    from scapy.all import ARP, ICMP, IP, Ether, Raw
from scapy.layers.inet import IPOption_LSRR, IPOption_NOP, IPOption_SSRR  # noqa: E402

GUEST_MAC, HOST_MAC = "52:54:00:12:34:40", "02:00:00:aa:00:40"
OURS, PEER = "10.9.0.1", "10.9.0.2"
TIMEOUT = 400


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def eth():
    return Ether(dst=GUEST_MAC, src=HOST_MAC, type=0x0800)


def echo(ident, seq=0, data=b"", src=PEER, **ip):
    return IP(src=src, dst=OURS, id=ident, **ip) / ICMP(type=8, id=ident, seq=seq) / Raw(data)


def raw_ip(pkt, byte0=None, length=None, options=b""):
    """pkt's IP bytes with the first byte or the total length replaced, or options put in,
    checksum made good where the header is whole."""
    b = bytearray(bytes(pkt))
    if options:
        b[20:20] = options
        b[0] = 0x40 | (20 + len(options)) // 4
        b[2:4] = struct.pack("!H", len(b))
    if byte0 is not None:
        b[0] = byte0
    if length is not None:
        b[2:4] = struct.pack("!H", length)
    b[10:12] = b"\0\0"
    hl = max(b[0] & 15, 5) * 4
    if hl <= len(b):
        s = sum(struct.unpack("!%dH" % (hl // 2), bytes(b[:hl])))
        while s >> 16:
            s = (s & 0xffff) + (s >> 16)
        b[10:12] = struct.pack("!H", ~s & 0xffff)
    return bytes(eth() / Raw(bytes(b)))


def frag(ident, off, data, more):
    flags = "MF" if more else 0
    return bytes(eth() / IP(src=PEER, dst=OURS, id=ident, proto=1, flags=flags, frag=off // 8) / Raw(data))


def hostile():
    """(frames, the guest's counter changes they must cause, the ICMP answers they must get)."""
    out = []
    good = bytes(eth() / echo(0x0100, data=b"x" * 8))
    bad_sum = bytearray(good)
    bad_sum[24] ^= 0xff  # the IP checksum's first byte
    out.append(bytes(bad_sum))                                           # badsum
    out.append(raw_ip(echo(0x0101), byte0=0x44))                         # badhlen
    out.append(raw_ip(echo(0x0102), byte0=0x65))                         # badvers
    out.append(raw_ip(echo(0x0103), byte0=0x4f))                         # tooshort: 60-byte header
    out.append(raw_ip(echo(0x0104), length=1000))                        # tooshort: length lies
    out.append(raw_ip(echo(0x0105), length=10))                          # badlen: below the header

    # Overlap: [0,16) with more, [8,24) last: trimmed, merged, answered.
    icmp1 = bytes(ICMP(type=8, id=0x1111, seq=1) / Raw(bytes(range(16))))
    out.append(frag(0x1111, 0, icmp1[0:16], True))
    out.append(frag(0x1111, 8, icmp1[8:24], False))
    # Covered: [0,16), [16,32), [16,32) again (dropped), [32,40) last: answered.
    icmp2 = bytes(ICMP(type=8, id=0x2222, seq=2) / Raw(bytes(range(32))))
    for off, end, more in ((0, 16, True), (16, 32, True), (16, 32, True), (32, 40, False)):
        out.append(frag(0x2222, off, icmp2[off:end], more))
    # A non-last fragment of 12 bytes is dropped at once.
    out.append(frag(0x3333, 0, bytes(12), True))
    # 65536 bytes of data reassemble to 65556 with the header: counted and dropped.
    big = bytes(ICMP(type=8, id=0x4444, seq=4) / Raw(bytes(65536 - 8)))
    for off in range(0, len(big), 1480):
        out.append(frag(0x4444, off, big[off:off + 1480], off + 1480 < len(big)))

    # Options: a strict source route to an address with no route fails (3/5); a loose source
    # route with pointer 3 and a record route longer than the options are parameter problems
    # pointing at the pointer byte and at the length byte.
    out.append(bytes(eth() / echo(0x5551, options=[IPOption_SSRR(pointer=4, routers=["203.0.113.9"]), IPOption_NOP()])))
    out.append(bytes(eth() / echo(0x5552, options=[IPOption_LSRR(pointer=3, routers=["10.9.0.7"]), IPOption_NOP()])))
    out.append(raw_ip(echo(0x5553), options=bytes([7, 40, 4, 0, 0, 0, 0, 0])))

    # Broadcast and zero sources are never answered.
    out.append(bytes(eth() / echo(0x6661, src="255.255.255.255")))
    out.append(bytes(eth() / echo(0x6662, src="0.0.0.0")))

    counts = {"badsum": 1, "badhlen": 1, "badvers": 1, "tooshort": 2, "badlen": 2,
              "fragments": 2 + 4 + 1 + (len(big) + 1479) // 1480, "fragdropped": 2, "reassembled": 2,
              "badoptions": 3, "ssrr": 0, "lsrr": 0, "icmp_badaddr": 2, "icmp_errors": 3}
    answers = {("echo", 0x1111), ("echo", 0x2222), ("unreach", 5), ("param", 22), ("param", 21)}
    return out, counts, answers


def arp_reply(frame):
    a = Ether(frame)
    if ARP in a and a[ARP].op == 1 and a[ARP].pdst == PEER:
        return bytes(Ether(dst=a.src, src=HOST_MAC) /
                     ARP(op=2, hwsrc=HOST_MAC, psrc=PEER, hwdst=a[ARP].hwsrc, pdst=a[ARP].psrc))
    return None


def answer_of(frame):
    """What an ICMP frame from the guest answers: ("echo", id), ("unreach", code), ("param",
    pointer), ("tstamp", id); or None. Raises on answers to the broadcast or zero source."""
    p = Ether(frame)
    if IP not in p or ICMP not in p or p[IP].src != OURS:
        return None
    if p[IP].dst in ("255.255.255.255", "0.0.0.0"):
        fail("an answer went to %s" % p[IP].dst)
    i = p[ICMP]
    if i.type == 0:
        return ("echo", i.id)
    if i.type == 3:
        return ("unreach", i.code)
    if i.type == 12:
        return ("param", i.ptr)
    if i.type == 14:
        return ("tstamp", i.id)
    return ("icmp", i.type)


def main():
    qemu_run, kernel = sys.argv[1:3]
    host, proc = lp.host_wired(qemu_run, kernel, "ip_hostile", GUEST_MAC, TIMEOUT)
    frames, expect, want = hostile()
    out, buf, got = [], b"", set()
    state, sent_at, counts = "boot", 0.0, None
    deadline = time.monotonic() + TIMEOUT
    while counts is None or proc.poll() is None:
        if time.monotonic() > deadline:
            lp.end(proc)
            fail("no verdict within %d s\n%s" % (TIMEOUT, "".join(out[-40:])))
        r, _, _ = select.select([proc.stdout, host.sock], [], [], 0.2)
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
                if state == "boot" and "ip_hostile: ready" in text:
                    state = "warm"
                if "ip_hostile: counts" in text:
                    counts = dict(kv.split("=") for kv in text.split("counts", 1)[1].split())
        if host.sock in r:
            frame = host.sock.recv(65536)
            reply = arp_reply(frame)
            if reply is not None:
                host.send(reply)
            a = answer_of(frame)
            if a is not None:
                got.add(a)
        now = time.monotonic()
        if state == "warm" and now - sent_at > 1:
            if ("echo", 0x0100) in got:  # the guest knows the peer: the frames may go
                for i in range(0, len(frames), 30):
                    for f in frames[i:i + 30]:
                        host.send(f)
                    time.sleep(0.3)  # within what the receive chain holds
                state, sent_at = "answers", now
            else:
                host.send(bytes(eth() / echo(0x0100, data=b"x" * 8)))
                sent_at = now
        if state == "answers" and (want <= got or now - sent_at > 60):
            state = "mark"
        if state == "mark" and now - sent_at > 2:
            host.send(bytes(eth() / IP(src=PEER, dst=OURS) / ICMP(type=13, id=0x7777)))
            sent_at = now
    rc = proc.wait()
    if rc != 0 or counts is None:
        fail("the scenario failed (status %d)" % rc)
    missing = want - got
    if missing:
        fail("answers missing: %s (got %s)" % (sorted(missing), sorted(got)))
    wrong = {k: (counts.get(k), v) for k, v in expect.items() if int(counts.get(k, -1)) != v}
    if wrong:
        fail("counters (got, expected): %s" % wrong)
    print("hostile IPv4: %d frames counted and dropped as expected, answers %s, every mbuf back" % (
        len(frames), sorted(got)), flush=True)


if __name__ == "__main__":
    main()
