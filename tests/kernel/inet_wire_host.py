#!/usr/bin/env python3
"""Our kernel at 192.0.2.2 on fxp0 with the host playing 192.0.2.1 on the far end of a QEMU UDP
socket link, its frames made and read by scapy. /sbin/init runs inet_wire_test, which takes
one-line commands in UDP datagrams. Checked here: a group join sends an IGMP version-2 report
and a version-1 query switches the reports to version 1 (tshark validates them in a capture of
our NIC); two raw sockets of protocol 89 both receive scapy's packets; a header-included send
appears on the wire as given; a SYN to a closed port gets RST|ACK, and nothing with the black
hole on; data nobody reads yet is acknowledged by the read's window update or the delayed-ACK
timer, not every second segment.

    inet_wire_host.py QEMU-RUN KERNEL USER-INIT USER-PROGRAM
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

try:
    import scapy  # noqa: F401
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
from scapy.layers.inet import IP, TCP, UDP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402
from scapy.packet import Raw  # noqa: E402

PEER_MAC, PEER = "02:00:00:aa:00:01", "192.0.2.1"
OUR_MAC, OURS = "52:54:00:12:34:21", "192.0.2.2"
GROUP = "239.1.1.1"
CMD_PORT, MY_PORT = 7100, 40000


def igmp_bytes(mtype, code, group):
    import socket
    import struct
    body = struct.pack("!BBH4s", mtype, code, 0, socket.inet_aton(group))
    s = sum(struct.unpack("!4H", body))
    s = (s & 0xffff) + (s >> 16)
    s = (s & 0xffff) + (s >> 16)
    return body[:2] + struct.pack("!H", ~s & 0xffff) + body[4:]


class Peer:
    def __init__(self, host):
        self.host = host
        self.backlog = []  # frames read but not yet matched

    def send(self, pkt):
        self.host.send(bytes(pkt if isinstance(pkt, Ether) else Ether(src=PEER_MAC, dst=OUR_MAC) / pkt))

    def frames(self, timeout):
        """New frames from our kernel until timeout, ARP requests for the peer answered."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            raw = self.host.recv(left)
            if raw is None:
                return
            f = Ether(raw)
            if ARP in f and f[ARP].op == 1 and f[ARP].pdst == PEER:
                self.host.send(bytes(Ether(src=PEER_MAC, dst=f.src) /
                                     ARP(op=2, hwsrc=PEER_MAC, psrc=PEER, hwdst=f.src, pdst=f[ARP].psrc)))
                continue
            yield f

    def collect(self, timeout):
        """Every frame not yet matched and those arriving within timeout."""
        got, self.backlog = self.backlog, []
        return got + list(self.frames(timeout))

    def wait(self, match, timeout, what):
        for i, f in enumerate(self.backlog):
            if match(f):
                del self.backlog[i]
                return f
        for f in self.frames(timeout):
            if match(f):
                return f
            self.backlog.append(f)
        raise lp.Failure("no %s within %d s" % (what, timeout))

    def command(self, text, timeout=60, expect="ok"):
        self.send(IP(src=PEER, dst=OURS) / UDP(sport=MY_PORT, dport=CMD_PORT) / Raw(text.encode()))
        return self.reply(timeout, expect, text)

    def reply(self, timeout, expect, text):
        f = self.wait(lambda f: UDP in f and f[UDP].sport == CMD_PORT and f[UDP].dport == MY_PORT, timeout,
                      "reply to %r" % text)
        answer = bytes(f[UDP].payload).decode(errors="replace")
        if not answer.startswith(expect):
            raise lp.Failure("%r answered %r" % (text, answer))
        return answer


def igmp_of(f):
    """(type, group) of an IGMP frame from us, or None."""
    if IP not in f or f[IP].proto != 2 or f.src != OUR_MAC:
        return None
    b = bytes(f[IP].payload)
    return b[0], ".".join(str(x) for x in b[4:8])


def held_data_acks(peer):
    """Segments nobody reads yet: while they fill the buffer, the ACK every second segment would
    get waits for the read, whose window update carries it, or for the delayed-ACK timer (2 s
    here, so that it cannot fire inside a burst however loaded the host is). A reader that keeps
    up gets its ACK at the second segment, long before the timer."""
    port, sport, seg, n = 7300, 40002, 1000, 8
    peer.command("delack 2000")
    peer.command("hold %d" % port)
    peer.collect(0)
    peer.send(IP(src=PEER, dst=OURS) / TCP(sport=sport, dport=port, flags="S", seq=1000, options=[("MSS", 1460)]))
    f = peer.wait(lambda f: TCP in f and f[TCP].dport == sport and f[TCP].flags == "SA", 30, "SYN|ACK")
    ours_seq = f[TCP].seq + 1
    peer.send(IP(src=PEER, dst=OURS) / TCP(sport=sport, dport=port, flags="A", seq=1001, ack=ours_seq))

    def burst(start, n=n):
        for i in range(n):
            peer.send(IP(src=PEER, dst=OURS) / TCP(sport=sport, dport=port, flags="A", seq=start + i * seg,
                                                   ack=ours_seq) / Raw(bytes([0x41 + i]) * seg))
        return start + n * seg

    def acks(frames):
        return [(f[TCP].ack, f[TCP].window) for f in frames if TCP in f and f[TCP].dport == sport]

    end = burst(1001)
    partial = [a for a, w in acks(peer.collect(1)) if a < end]
    if partial:
        raise lp.Failure("data nobody read yet was acknowledged at %s" % partial)
    peer.command("take %d" % (n * seg))
    opened = [w for a, w in acks(peer.collect(1)) if a == end and w > 16384 - n * seg]
    if not opened:
        raise lp.Failure("the read sent no window update acknowledging what it read")
    start, end = end, burst(end)
    f = peer.wait(lambda f: TCP in f and f[TCP].dport == sport and f[TCP].ack == end, 10, "ACK from the timer")
    partial = [a for a, w in acks(peer.collect(0)) if start < a < end]
    if partial:
        raise lp.Failure("data nobody read yet was acknowledged at %s" % partial)
    print("unread data: one ACK, from the read's window update or the timer", flush=True)
    peer.command("take %d" % (n * seg))
    peer.command("delack 10000")
    # The reader waits in its read: the second segment finds the first read and is acknowledged.
    peer.send(IP(src=PEER, dst=OURS) / UDP(sport=MY_PORT, dport=CMD_PORT) / Raw(b"take %d" % (2 * seg)))
    time.sleep(0.5)
    end = burst(end, 1)
    time.sleep(1.5)
    peer.collect(0)
    end = burst(end, 1)
    peer.wait(lambda f: TCP in f and f[TCP].dport == sport and f[TCP].ack == end, 5, "ACK of the second segment")
    peer.reply(60, "ok", "take %d" % (2 * seg))
    peer.command("delack 100")
    peer.send(IP(src=PEER, dst=OURS) / TCP(sport=sport, dport=port, flags="R", seq=end))
    print("a reader that keeps up: the second segment acknowledged before the timer", flush=True)


def body():
    qemu_run, kernel, root = sys.argv[1:4]
    link = lp.Link()
    host = lp.HostEnd(link)
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "ours.pcap")
        extra = ["--qemu", "-object", "--qemu", "filter-dump,id=d0,netdev=n0,file=%s,maxlen=65535" % pcap,
                 "--module", "%s:mfs_root" % root,
                 "init.tests=inet_wire_test"]
        ours = lp.OurKernel(qemu_run, kernel, "init_tests,inet_fxp", [lp.Nic(link.a, "i82559er", OUR_MAC)],
                            timeout=600, extra=extra)
        peer = Peer(host)
        try:
            ours.wait_for("inet_fxp: waiting for the peer", 600)
            peer.send(Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") /
                      ARP(op=1, hwsrc=PEER_MAC, psrc=PEER, pdst=OURS))
            ours.wait_for("inet_wire: commands", 600)
            peer.command("hello", expect="fail unknown")

            # IGMP: the join reports at once in version 2; a version-1 query turns reports to 1.
            peer.command("join " + GROUP)
            peer.wait(lambda f: igmp_of(f) == (0x16, GROUP), 30, "version-2 report for " + GROUP)
            print("join: version-2 report", flush=True)
            q = Ether(src=PEER_MAC, dst="01:00:5e:00:00:01") / IP(src=PEER, dst="224.0.0.1", ttl=1, proto=2) / \
                Raw(igmp_bytes(0x11, 0, "0.0.0.0"))
            peer.collect(0)
            peer.send(q)
            peer.wait(lambda f: igmp_of(f) == (0x12, GROUP), 30, "version-1 report after the query")
            print("version-1 query: version-1 report", flush=True)
            peer.command("leave " + GROUP)
            leaves = [f for f in peer.collect(3) if igmp_of(f) is not None and igmp_of(f)[0] == 0x17]
            if leaves:
                raise lp.Failure("a leave was sent while a version-1 querier is present")

            # Raw IP: two sockets of protocol 89 both get scapy's packets.
            peer.command("raw", expect="ok raw ready")
            for i in range(2):
                peer.send(IP(src=PEER, dst=OURS, proto=89, ttl=1) / Raw(b"ospf-89!" + bytes([i]) * 20))
            peer.reply(60, "ok raw received", "raw")
            print("raw: both protocol-89 sockets received", flush=True)

            # A header-included send goes out with the given fields.
            peer.command("hdrincl " + PEER)
            f = peer.wait(lambda f: IP in f and f[IP].proto == 89 and f[IP].src == OURS, 30, "header-included packet")
            h = f[IP]
            if (h.len, h.id, h.ttl, h.flags, h.dst, bytes(h.payload)[:12]) != \
                    (32, 0x4242, 33, 2, PEER, b"hdrincl-pkt!"):
                raise lp.Failure("header-included packet on the wire: %r" % h)
            print("hdrincl: length, id, DF, TTL and payload as sent", flush=True)

            # A SYN to a closed port: RST|ACK; nothing with the black hole on.
            syn = IP(src=PEER, dst=OURS) / TCP(sport=40001, dport=7999, flags="S", seq=1000)
            peer.send(syn)
            f = peer.wait(lambda f: TCP in f and f[TCP].dport == 40001, 30, "answer to the SYN")
            if str(f[TCP].flags) not in ("RA", "AR") or f[TCP].ack != 1001:
                raise lp.Failure("SYN to a closed port answered by flags %s ack %d" % (f[TCP].flags, f[TCP].ack))
            print("closed port: RST|ACK", flush=True)
            peer.command("blackhole 1")
            peer.collect(0)
            peer.send(syn)
            if any(TCP in f and f[TCP].dport == 40001 for f in peer.collect(4)):
                raise lp.Failure("the black hole answered a SYN")
            peer.command("blackhole 0")
            print("black hole: no answer", flush=True)
            held_data_acks(peer)
            peer.send(IP(src=PEER, dst=OURS) / UDP(sport=MY_PORT, dport=CMD_PORT) / Raw(b"exit"))
            rc = ours.wait(120)
        finally:
            ours.kill()
            host.close()
        if rc != 0 or any("panic" in l for l in ours.log):
            raise lp.Failure("our kernel's verdict %d\n%s" % (rc, ours.tail()))
        checks = lp.TSHARK_CHECKSUMS
        reports = lp.tshark(pcap, 'eth.src == %s && igmp && igmp.checksum.status == "Good" && '
                                  'ip.checksum.status == "Good" && ip.ttl == 1 && ip.opt.ra' % OUR_MAC,
                            ["igmp.type", "igmp.maddr"], checks)
        types = {int(t, 0) for t, g in reports if g == GROUP}
        if not {0x16, 0x12} <= types:
            raise lp.Failure("tshark finds IGMP reports of types %s for %s" % (sorted(types), GROUP))
        print("tshark: version-2 and version-1 reports with sound checksums and the router alert", flush=True)


if __name__ == "__main__":
    lp.main(body)
