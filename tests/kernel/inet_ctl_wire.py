#!/usr/bin/env python3
"""The IPv4 and ICMP settings on the wire: our kernel at 192.0.2.2 on fxp0, the host playing
192.0.2.1 and the gateway 192.0.2.3 with scapy on the far end of a QEMU UDP socket link.
/sbin/init runs inet_ctl_test, which checks every leaf from root and from uid 1000, routes
198.51.100.0/24 through 192.0.2.3 and then changes settings on one-line commands. Checked
here: a datagram for 198.51.100.7 leaves by the link it came in on, so the router sends a host
redirect naming 192.0.2.3 and forwards it with its TTL one less; with redirects off it is
forwarded without one; with forwarding off nothing leaves. A loose source route through us is
followed, and refused with "source route failed" when source routing is off; one that ends at
us is refused only while accept_sourceroute is 0. The ICMP limiter at 1 a second answers one
of a burst and counts the rest, at 1000 all of them. Mask requests are answered only with
maskrepl, echo requests to the broadcast address only with bmcastecho, a timestamp request
in two fragments gets an answer with a sound checksum, and a socket made after
a change of ip.ttl and ip.tos sends with them. tshark reads the redirect from a capture.

    inet_ctl_wire.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402
import fw_wire  # noqa: E402
from inet_wire_host import OUR_MAC, OURS, PEER, PEER_MAC, Peer  # noqa: E402
from scapy.layers.inet import ICMP, IP, IPerror, IPOption_LSRR, UDP, UDPerror, fragment  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402
from scapy.packet import Raw  # noqa: E402

GW, GW_MAC = "192.0.2.3", "02:00:00:aa:00:03"
FAR = "198.51.100.7"
BROADCAST = "192.0.2.255"
SPORT, CLOSED = 42000, 9301


class GatewayPeer(Peer):
    """The peer, also answering our ARP requests for the gateway."""

    def frames(self, timeout):
        for f in super().frames(timeout):
            if ARP in f and f[ARP].op == 1 and f[ARP].pdst == GW:
                self.host.send(bytes(Ether(src=GW_MAC, dst=f.src) /
                                     ARP(op=2, hwsrc=GW_MAC, psrc=GW, hwdst=f.src, pdst=f[ARP].psrc)))
                continue
            yield f


def setting(peer, name, value):
    peer.command("set %s %d" % (name, value))


def counter(peer, which, index):
    # Short replies come padded to the Ethernet minimum.
    return int(peer.command("%s %d" % (which, index), expect="v ").rstrip("\x00").split()[1])


def forwarded(tag):
    return lambda f: f.dst == GW_MAC and IP in f and f[IP].dst == FAR and Raw in f and f[Raw].load == tag


def is_redirect(f):
    return f.src == OUR_MAC and ICMP in f and f[ICMP].type == 5


def transit(peer, tag, expect_forward, expect_redirect):
    peer.send(IP(src=PEER, dst=FAR, ttl=9) / UDP(sport=SPORT, dport=9300) / Raw(tag))
    got = peer.collect(3)
    fwd = [f for f in got if forwarded(tag)(f)]
    red = [f for f in got if is_redirect(f)]
    if len(fwd) != (1 if expect_forward else 0):
        raise lp.Failure("%s: %d forwarded copies, expected %d" % (tag, len(fwd), int(expect_forward)))
    if fwd and fwd[0][IP].ttl != 8:
        raise lp.Failure("%s forwarded with TTL %d, expected 8" % (tag, fwd[0][IP].ttl))
    if len(red) != (1 if expect_redirect else 0):
        raise lp.Failure("%s: %d redirects, expected %d" % (tag, len(red), int(expect_redirect)))
    if red:
        r = red[0]
        if r[ICMP].code != 1 or r[ICMP].gw != GW or r[IP].dst != PEER or r[IP].ttl != 1:
            raise lp.Failure("redirect %s" % r.summary())
        if IPerror not in r or r[IPerror].dst != FAR:
            raise lp.Failure("the redirect does not quote the datagram for %s" % FAR)
    print("%s: %s, %s" % (tag.decode(), "forwarded with TTL 8" if fwd else "not forwarded",
                          "host redirect to %s" % GW if red else "no redirect"), flush=True)


def forwarding_and_redirects(peer):
    red0, fwd0 = counter(peer, "ipstat", 11), counter(peer, "ipstat", 9)
    transit(peer, b"fwd-1", True, True)
    setting(peer, "net.inet.ip.redirect", 0)
    transit(peer, b"fwd-2", True, False)
    setting(peer, "net.inet.ip.forwarding", 0)
    transit(peer, b"fwd-3", False, False)
    setting(peer, "net.inet.ip.forwarding", 1)
    setting(peer, "net.inet.ip.redirect", 1)
    red, fwd = counter(peer, "ipstat", 11) - red0, counter(peer, "ipstat", 9) - fwd0
    if (red, fwd) != (1, 2):
        raise lp.Failure("ip.stats counts %d redirects and %d forwarded, expected 1 and 2" % (red, fwd))
    print("ip.stats: 1 redirect sent, 2 forwarded", flush=True)


def unreach(code, port):
    return lambda f: f.src == OUR_MAC and ICMP in f and f[ICMP].type == 3 and f[ICMP].code == code and \
        UDPerror in f and f[UDPerror].dport == port


def source_routes(peer):
    def lsrr(tag, hops, port=9300):
        peer.send(IP(src=PEER, dst=OURS, options=[IPOption_LSRR(pointer=4, routers=hops)]) /
                  UDP(sport=SPORT, dport=port) / Raw(tag))

    lsrr(b"lsrr-1", [FAR])
    peer.wait(forwarded(b"lsrr-1"), 30, "the source-routed datagram towards %s" % FAR)
    setting(peer, "net.inet.ip.sourceroute", 0)
    lsrr(b"lsrr-2", [FAR])
    peer.wait(unreach(5, 9300), 30, "source route failed")
    if any(forwarded(b"lsrr-2")(f) for f in peer.collect(2)):
        raise lp.Failure("a source route went on with source routing off")
    setting(peer, "net.inet.ip.sourceroute", 1)
    print("loose source route: followed, refused with code 5 while sourceroute is 0", flush=True)
    # A route that ends at us: delivered (the port is closed) unless such routes are refused.
    lsrr(b"lsrr-3", [OURS], CLOSED)
    peer.wait(unreach(3, CLOSED), 30, "port unreachable for the route ending here")
    setting(peer, "net.inet.ip.accept_sourceroute", 0)
    lsrr(b"lsrr-4", [OURS], CLOSED)
    peer.wait(unreach(5, CLOSED), 30, "source route failed for the route ending here")
    setting(peer, "net.inet.ip.accept_sourceroute", 1)
    print("a source route ending here: delivered, refused while accept_sourceroute is 0", flush=True)


def burst(peer, n):
    for i in range(n):
        peer.send(IP(src=PEER, dst=OURS) / UDP(sport=SPORT + 1, dport=CLOSED) / Raw(b"burst %d" % i))
    return len([f for f in peer.collect(3) if unreach(3, CLOSED)(f)])


def limiter(peer):
    n = 10
    setting(peer, "net.inet.icmp.tokenrate", 1)
    setting(peer, "net.inet.icmp.bucketsize", 1)
    time.sleep(1.2)  # the next whole second cuts the bucket down to its new size
    over0 = counter(peer, "icmpstat", 49)
    answered = burst(peer, n)
    over = counter(peer, "icmpstat", 49) - over0
    # One token, and one more for each whole second the burst took on a loaded host.
    if not 1 <= answered <= 3 or over != n - answered:
        raise lp.Failure("at 1 a second %d of %d answered, %d counted as over the rate" % (answered, n, over))
    print("limiter at 1/s: %d of %d answered, %d suppressed and counted" % (answered, n, over), flush=True)
    setting(peer, "net.inet.icmp.tokenrate", 1000)
    setting(peer, "net.inet.icmp.bucketsize", 5)
    time.sleep(1.2)
    answered = burst(peer, n)
    if answered != n or counter(peer, "icmpstat", 49) != over0 + over:
        raise lp.Failure("at 1000 a second %d of %d answered" % (answered, n))
    print("limiter at 1000/s: all %d answered" % n, flush=True)


def requests(peer):
    def mask_reply(f):
        return f.src == OUR_MAC and ICMP in f and f[ICMP].type == 18

    peer.send(IP(src=PEER, dst=OURS) / ICMP(type=17, id=7, seq=1, addr_mask="0.0.0.0"))
    if any(mask_reply(f) for f in peer.collect(2)):
        raise lp.Failure("a mask request answered with maskrepl 0")
    setting(peer, "net.inet.icmp.maskrepl", 1)
    peer.send(IP(src=PEER, dst=OURS) / ICMP(type=17, id=7, seq=2, addr_mask="0.0.0.0"))
    r = peer.wait(mask_reply, 30, "mask reply")
    if r[ICMP].addr_mask != "255.255.255.0" or r[IP].dst != "255.255.255.255" or r[IP].ttl != 1 or \
            r[ICMP].seq != 2:
        raise lp.Failure("mask reply %s mask %s ttl %d" % (r.summary(), r[ICMP].addr_mask, r[IP].ttl))
    setting(peer, "net.inet.icmp.maskrepl", 0)
    print("mask request: answered 255.255.255.0 to the broadcast address only with maskrepl", flush=True)

    def echo_reply(seq):
        return lambda f: f.src == OUR_MAC and ICMP in f and f[ICMP].type == 0 and f[ICMP].seq == seq

    ignored0 = counter(peer, "icmpstat", 46)
    peer.send(Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") / IP(src=PEER, dst=BROADCAST) / ICMP(type=8, id=9, seq=1))
    if any(echo_reply(1)(f) for f in peer.collect(2)):
        raise lp.Failure("an echo request to the broadcast address answered with bmcastecho 0")
    if counter(peer, "icmpstat", 46) != ignored0 + 1:
        raise lp.Failure("the ignored broadcast echo is not counted")
    setting(peer, "net.inet.icmp.bmcastecho", 1)
    peer.send(Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") / IP(src=PEER, dst=BROADCAST) / ICMP(type=8, id=9, seq=2))
    peer.wait(echo_reply(2), 30, "echo reply to the broadcast request")
    setting(peer, "net.inet.icmp.bmcastecho", 0)
    print("broadcast echo: ignored and counted, answered with bmcastecho", flush=True)


def fragmented_timestamp(peer):
    """A timestamp request reassembled from two fragments spans buffers; its answer's checksum
    must cover all of it."""
    req = IP(src=PEER, dst=OURS, id=4242) / ICMP(type=13, id=11, seq=3) / Raw(bytes(range(256)) * 5)
    for frag in fragment(req, fragsize=800):
        peer.send(frag)
    r = peer.wait(lambda f: f.src == OUR_MAC and ICMP in f and f[ICMP].type == 14 and f[ICMP].seq == 3, 30,
                  "timestamp reply")
    icmp = r[ICMP]
    sent = icmp.chksum
    del icmp.chksum
    if ICMP(bytes(icmp)).chksum != sent or Raw not in r or r[Raw].load[-1280:] != bytes(range(256)) * 5:
        raise lp.Failure("the timestamp reply's checksum %#x or data is wrong" % sent)
    print("timestamp request in two fragments: answered whole with a sound checksum", flush=True)


def defaults(peer):
    setting(peer, "net.inet.ip.ttl", 17)
    setting(peer, "net.inet.ip.tos", 0x28)
    peer.command("set net.inet.ip.ttl 0", expect="err 22")
    peer.command("send")
    f = peer.wait(lambda f: f.src == OUR_MAC and UDP in f and f[UDP].dport == 9200, 30, "datagram to port 9200")
    if f[IP].ttl != 17 or f[IP].tos != 0x28:
        raise lp.Failure("datagram sent with TTL %d TOS %#x, expected 17 and 0x28" % (f[IP].ttl, f[IP].tos))
    setting(peer, "net.inet.ip.ttl", 64)
    setting(peer, "net.inet.ip.tos", 0)
    print("ip.ttl 17 and ip.tos 0x28 on a new socket's datagram; ttl 0 refused", flush=True)


def exercise(peer):
    peer.command("hello", expect="fail unknown")
    forwarding_and_redirects(peer)
    source_routes(peer)
    limiter(peer)
    requests(peer)
    fragmented_timestamp(peer)
    defaults(peer)


def check_capture(pcap):
    red = lp.tshark(pcap, 'eth.src == %s && icmp.type == 5 && icmp.checksum.status == "Good"' % OUR_MAC,
                    ["icmp.code", "icmp.redir_gw", "ip.dst"], lp.TSHARK_CHECKSUMS)
    # ip.dst lists the quoted header's destination after ours.
    red = [(code, gw, dst.split(",")[0]) for code, gw, dst in red]
    if red != [("1", GW, PEER)]:
        raise lp.Failure("tshark finds redirects %s, expected one host redirect to %s" % (red, GW))
    print("tshark: one host redirect naming %s, checksums sound" % GW, flush=True)


if __name__ == "__main__":
    fw_wire.Peer = GatewayPeer
    lp.main(lambda: fw_wire.run_wired("inet_ctl_test", exercise, check_capture))
