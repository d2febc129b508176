#!/usr/bin/env python3
"""Static and published ARP entries made through the routing socket, seen from the host side of
a QEMU UDP socket link (scapy at 192.0.2.1). /sbin/init runs arp_static_test, which pins
192.0.2.7 to 02:00:00:bb:00:07 and publishes 192.0.2.50 at 02:00:00:bb:00:50. Checked here: our
kernel answers who-has 192.0.2.50 with the published MAC; its datagrams to 192.0.2.7 go to the
pinned MAC without asking, also after a reply and a request claiming another MAC for 192.0.2.7;
after the entries are deleted nobody answers for 192.0.2.50; tshark decodes the published reply.

    arp_static.py QEMU-RUN KERNEL USER-INIT USER-PROGRAM
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402
from fw_wire import run_wired  # noqa: E402
from inet_wire_host import OUR_MAC, OURS, PEER, PEER_MAC  # noqa: E402
from scapy.layers.inet import IP, UDP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402

PINNED, PINNED_MAC, OTHER_MAC = "192.0.2.7", "02:00:00:bb:00:07", "02:00:00:cc:00:07"
PUBLIC, PUBLIC_MAC = "192.0.2.50", "02:00:00:bb:00:50"


def who_has(peer, ip):
    peer.send(Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(op=1, hwsrc=PEER_MAC, psrc=PEER, pdst=ip))


def is_reply_for(ip):
    return lambda f: ARP in f and f[ARP].op == 2 and f[ARP].psrc == ip and f[ARP].pdst == PEER


def sent_to_pinned(peer, what):
    """Has our kernel send a datagram to 192.0.2.7: it must go to the pinned MAC unasked."""
    peer.collect(0)
    peer.command("send")
    f = peer.wait(lambda f: IP in f and f[IP].dst == PINNED and UDP in f, 30, "datagram to " + PINNED)
    if f.dst != PINNED_MAC:
        raise lp.Failure("%s: the datagram to %s went to %s" % (what, PINNED, f.dst))
    asked = [g for g in peer.collect(2) if ARP in g and g[ARP].op == 1 and g[ARP].pdst == PINNED]
    if asked:
        raise lp.Failure("%s: our kernel asked for the pinned address" % what)
    print("%s: datagram to %s sent to %s without a request" % (what, PINNED, PINNED_MAC), flush=True)


def exercise(peer):
    who_has(peer, PUBLIC)
    f = peer.wait(is_reply_for(PUBLIC), 30, "reply for the published " + PUBLIC)
    if f[ARP].hwsrc != PUBLIC_MAC or f.dst != PEER_MAC:
        raise lp.Failure("published reply says %s is at %s, sent to %s" % (PUBLIC, f[ARP].hwsrc, f.dst))
    print("published: %s is-at %s" % (PUBLIC, PUBLIC_MAC), flush=True)
    sent_to_pinned(peer, "pinned")
    # A reply and a request claiming another MAC for the pinned address change nothing.
    peer.send(Ether(src=OTHER_MAC, dst=OUR_MAC) / ARP(op=2, hwsrc=OTHER_MAC, psrc=PINNED, hwdst=OUR_MAC, pdst=OURS))
    peer.send(Ether(src=OTHER_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(op=1, hwsrc=OTHER_MAC, psrc=PINNED, pdst=OURS))
    sent_to_pinned(peer, "after a learned reply")
    peer.command("unpin")
    peer.collect(0)
    who_has(peer, PUBLIC)
    late = [g for g in peer.collect(3) if is_reply_for(PUBLIC)(g)]
    if late:
        raise lp.Failure("a reply for %s after its entry was deleted" % PUBLIC)
    print("deleted: no reply for %s" % PUBLIC, flush=True)


def check_capture(pcap):
    replies = lp.tshark(pcap, 'eth.src == %s && arp.opcode == 2 && arp.src.proto_ipv4 == %s' % (OUR_MAC, PUBLIC),
                        ["arp.src.hw_mac", "arp.dst.hw_mac"])
    if replies != [(PUBLIC_MAC, PEER_MAC)]:
        raise lp.Failure("tshark finds published replies %s" % replies)
    print("tshark: one reply for %s at %s" % (PUBLIC, PUBLIC_MAC), flush=True)


if __name__ == "__main__":
    lp.main(lambda: run_wired("arp_static_test", exercise, check_capture))
