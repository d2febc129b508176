#!/usr/bin/env python3
"""A full route table leaves the packet path its memory: our kernel at 192.0.2.2 on a 48 MB
machine, scapy at 192.0.2.1 on the far end of a QEMU UDP socket link. /sbin/init runs
rtsock_full_wire_test, a root daemon that fills a route table through the routing socket until
a route is refused, retries until 64 adds in a row are refused and holds the table full. Then
five hosts on the link our kernel never saw send an echo request each (every answer needs a new
ARP entry) and the known peer opens a new TCP connection, sends a byte and has the program
accept it (as it did before the fill): all must be answered.

    rtsock_full_wire.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402
from fw_wire import run_wired  # noqa: E402
from inet_wire_host import OUR_MAC, OURS, PEER  # noqa: E402
from scapy.layers.inet import ICMP, IP, TCP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402
from scapy.packet import Raw  # noqa: E402

# Never seen by our kernel before the table is full; the program deletes their ARP entries.
HOSTS = [("192.0.2.%d" % (101 + i), "02:00:00:dd:00:%02x" % (101 + i)) for i in range(5)]
TCP_PORT, SPORT, ISS = 7200, 41000, 9000
TRIES, WAIT = 3, 3.0  # echo requests per host, seconds for each round's answers


def echoes(peer):
    macs = dict(HOSTS)
    answered = set()
    for attempt in range(TRIES):
        for n, (ip, mac) in enumerate(HOSTS):
            if ip not in answered:
                peer.send(Ether(src=mac, dst=OUR_MAC) / IP(src=ip, dst=OURS) / ICMP(id=0x77, seq=n) / Raw(b"full"))
        deadline = time.monotonic() + WAIT
        while len(answered) < len(HOSTS) and time.monotonic() < deadline:
            raw = peer.host.recv(max(0.01, deadline - time.monotonic()))
            if raw is None:
                break
            f = Ether(raw)
            if ARP in f and f[ARP].op == 1 and f[ARP].pdst in macs:
                ip = f[ARP].pdst
                peer.send(Ether(src=macs[ip], dst=f.src) /
                          ARP(op=2, hwsrc=macs[ip], psrc=ip, hwdst=f.src, pdst=f[ARP].psrc))
            elif ICMP in f and f[ICMP].type == 0 and f[IP].dst in macs and f[ICMP].id == 0x77:
                if f.dst != macs[f[IP].dst]:
                    raise lp.Failure("the echo reply to %s went to %s" % (f[IP].dst, f.dst))
                answered.add(f[IP].dst)
            else:
                peer.backlog.append(f)
        if len(answered) == len(HOSTS):
            break
    print("full: %d of %d new hosts answered" % (len(answered), len(HOSTS)), flush=True)
    if len(answered) != len(HOSTS):
        raise lp.Failure("with the table full, echo requests from %s went unanswered" %
                         ", ".join(ip for ip, _ in HOSTS if ip not in answered))


def connection(peer, sport, when):
    peer.send(IP(src=PEER, dst=OURS) / TCP(sport=sport, dport=TCP_PORT, flags="S", seq=ISS))
    f = peer.wait(lambda f: TCP in f and f[TCP].sport == TCP_PORT and f[TCP].dport == sport, 30,
                  "answer to the SYN to port %d" % TCP_PORT)
    if str(f[TCP].flags) not in ("SA", "AS") or f[TCP].ack != ISS + 1:
        raise lp.Failure("%s: the SYN to %d was answered by %s" % (when, TCP_PORT, f[TCP].flags))
    peer.send(IP(src=PEER, dst=OURS) / TCP(sport=sport, dport=TCP_PORT, flags="PA", seq=ISS + 1,
                                           ack=f[TCP].seq + 1) / Raw(b"x"))
    peer.command("accept")
    print("%s: a new connection accepted and its byte read" % when, flush=True)


def exercise(peer):
    connection(peer, SPORT, "empty")
    peer.command("fill", timeout=300)
    echoes(peer)
    connection(peer, SPORT + 1, "full")


if __name__ == "__main__":
    lp.main(lambda: run_wired("rtsock_full_wire_test", exercise, lambda pcap: None, ["-m", "48"]))
