#!/usr/bin/env python3
"""Two route tables keep their traffic apart on the wire. Our kernel has two NICs, each on a
QEMU UDP socket link whose far end the host plays with scapy; /sbin/init runs
rtsock_tables_test, which puts fxp0.0 in the default table and fxp1.0 in table "t01" through
the routing socket, both 10.1.0.1/24 (overlapping prefixes). A peer on each link is 10.1.0.2.
Checked here: ARP for 10.1.0.1 and pings from each peer are answered on that peer's link by
that link's NIC; a datagram to an absent neighbour 10.1.0.77 or .88 is forwarded in the
arriving table, so the ARP request for it goes out on that link; and while one peer talks,
nothing of an exchange appears on the other link. "exit" on UDP port 7100 ends the program.

    rtsock_tables.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

try:
    import scapy  # noqa: F401
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
from scapy.layers.inet import ICMP, IP, UDP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402
from scapy.packet import Raw  # noqa: E402

OURS, PEER = "10.1.0.1", "10.1.0.2"
OUR_MACS = ["52:54:00:12:34:50", "52:54:00:12:34:51"]
PEER_MACS = ["02:00:00:bb:00:01", "02:00:00:bb:00:02"]
CMD_PORT, MY_PORT = 7100, 40000
QUIET = 2  # seconds the other link is watched for what belongs to an exchange


class Side:
    """One link: the host end, the peer's MAC and the NIC's MAC on it."""

    def __init__(self, name, host, peer_mac, our_mac):
        self.name, self.host, self.peer_mac, self.our_mac = name, host, peer_mac, our_mac

    def send(self, pkt, dst=None):
        self.host.send(bytes(Ether(src=self.peer_mac, dst=dst or self.our_mac) / pkt))

    def frames(self, timeout):
        """Every frame our kernel sends on this link within timeout (its ARP requests for
        the peer are answered)."""
        import time
        got, deadline = [], time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            raw = self.host.recv(left) if left > 0 else None
            if raw is None:
                return got
            f = Ether(raw)
            if ARP in f and f[ARP].op == 1 and f[ARP].pdst == PEER:
                self.host.send(bytes(Ether(src=self.peer_mac, dst=f.src) /
                                     ARP(op=2, hwsrc=self.peer_mac, psrc=PEER, hwdst=f.src, pdst=f[ARP].psrc)))
            got.append(f)

    def wait(self, match, timeout, what):
        import time
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            for f in self.frames(min(1.0, max(0.0, deadline - time.monotonic()))):
                if match(f):
                    return f, seen
                seen.append(f)
        raise lp.Failure("%s: no %s within %d s" % (self.name, what, timeout))


def exchange(here, there, pkt, match, crossed, what, dst=None):
    """Sends pkt on here's link and waits for the matching answer there; the other link must
    carry nothing that belongs to it meanwhile (crossed: a frame that would)."""
    there.frames(0.2)  # whatever was pending
    here.send(pkt, dst)
    f, _ = here.wait(match, 30, what)
    if f.src != here.our_mac:
        raise lp.Failure("%s: %s came from %s, not this link's NIC" % (here.name, what, f.src))
    stray = [g for g in there.frames(QUIET) if crossed(g)]
    if stray:
        raise lp.Failure("%s: %s crossed to the other link: %s" % (here.name, what, stray[0].summary()))
    print("%s: %s, nothing of it on %s" % (here.name, what, there.name), flush=True)
    return f


def arp_reply(f):
    return ARP in f and f[ARP].op == 2 and f[ARP].psrc == OURS


def exercise(a, b):
    sides = ((a, b, 0x1111, "10.1.0.77"), (b, a, 0x2222, "10.1.0.88"))
    for here, there, ident, _ in sides:
        exchange(here, there, ARP(op=1, hwsrc=here.peer_mac, psrc=PEER, pdst=OURS),
                 lambda f: arp_reply(f) and f[ARP].hwdst == here.peer_mac,
                 lambda f: arp_reply(f) and f[ARP].hwdst == here.peer_mac,
                 "ARP reply for %s" % OURS, dst="ff:ff:ff:ff:ff:ff")
        echo = lambda f: ICMP in f and f[ICMP].type == 0 and f[ICMP].id == ident  # noqa: E731
        exchange(here, there, IP(src=PEER, dst=OURS) / ICMP(type=8, id=ident, seq=1) / Raw(b"which table"),
                 echo, echo, "echo reply")
    # A datagram to an absent neighbour is forwarded in the table it arrived in: only that
    # link is asked for the neighbour.
    for here, there, _, absent in sides:
        asked = lambda f: ARP in f and f[ARP].op == 1 and f[ARP].pdst == absent  # noqa: E731
        exchange(here, there, IP(src=PEER, dst=absent, ttl=8) / UDP(sport=MY_PORT, dport=9) / Raw(b"forward me"),
                 asked, lambda f: asked(f) or (UDP in f and f[UDP].dport == 9), "ARP request for %s" % absent)


def body():
    qemu_run, kernel, root = sys.argv[1:4]
    links = [lp.Link(), lp.Link()]
    hosts = [lp.HostEnd(l) for l in links]
    nics = [lp.Nic(l.a, "i82559er", mac) for l, mac in zip(links, OUR_MACS)]
    extra = ["--module", "%s:mfs_root" % root, "init.tests=rtsock_tables_test"]
    ours = lp.OurKernel(qemu_run, kernel, "init_tests", nics, timeout=600, extra=extra)
    a = Side("fxp0 (default table)", hosts[0], PEER_MACS[0], OUR_MACS[0])
    b = Side("fxp1 (t01)", hosts[1], PEER_MACS[1], OUR_MACS[1])
    try:
        ours.wait_for("rtsock_tables: commands", 600)
        try:
            exercise(a, b)
        except lp.Failure as e:
            raise lp.Failure("%s\n%s" % (e, ours.tail()))
        a.send(IP(src=PEER, dst=OURS) / UDP(sport=MY_PORT, dport=CMD_PORT) / Raw(b"exit"))
        a.wait(lambda f: UDP in f and f[UDP].sport == CMD_PORT, 30, "answer to exit")
        rc = ours.wait(120)
    finally:
        ours.kill()
        for h in hosts:
            h.close()
    if rc != 0 or any("panic" in l for l in ours.log):
        raise lp.Failure("our kernel's verdict %d\n%s" % (rc, ours.tail()))


if __name__ == "__main__":
    lp.main(body)
