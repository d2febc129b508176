#!/usr/bin/env python3
"""Firewall filters on the wire: our kernel at 192.0.2.2 on fxp0, the host playing 192.0.2.1 with
scapy on the far end of a QEMU UDP socket link. /sbin/init runs fw_wire_test, which loads an
input and an output filter program through the routing socket, attaches them to fxp0's IPv4
family and answers one-line commands on UDP port 7100. Checked here: traffic matching the
discard term gets no answer; the reject terms answer with ICMP unreachable of the term's code,
code 255 on UDP with the valid "filter prohibited" (13) and on TCP with a reset; accepted
traffic reaches UDP (which answers port unreachable); the output filter keeps our datagrams
to one port off the wire; the counters read back through the routing socket equal the frames
sent; tshark decodes the answers in a capture of our NIC with sound checksums.

    fw_wire.py QEMU-RUN KERNEL USER-INIT USER-PROGRAM
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402
from inet_wire_host import OUR_MAC, OURS, PEER, PEER_MAC, Peer  # noqa: E402
from scapy.layers.inet import ICMP, IP, TCP, UDP, UDPerror  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402
from scapy.packet import Raw  # noqa: E402

SPORT = 41000
# (destination port, frames, the answer each gets: ICMP unreachable code, "rst" or None)
INPUT_CASES = [
    (9001, 3, None),   # discarded
    (9002, 2, 10),     # rejected with the term's code
    (9003, 2, 13),     # rejected with code 255: ICMP cannot carry it
    (9000, 3, 3),      # accepted: UDP has no socket there
]
TCP_PORT, TCP_FRAMES = 9004, 2


def parse_counts(answer):
    return {k: int(v) for k, v in (w.split("=") for w in answer.split()[1:])}


def expect_counts(peer, want):
    got = parse_counts(peer.command("count"))
    if got != want:
        raise lp.Failure("counters %s, expected %s" % (got, want))
    print("counters: %s" % " ".join("%s=%d" % kv for kv in sorted(got.items())), flush=True)


def unreach_for(port):
    return lambda f: ICMP in f and f[ICMP].type == 3 and UDPerror in f and f[UDPerror].dport == port


def exercise(peer):
    zero = {"drop": 0, "reject": 0, "rej255": 0, "tcprst": 0, "pass": 0, "outdrop": 0}
    expect_counts(peer, zero)
    for port, frames, answer in INPUT_CASES:
        for i in range(frames):
            peer.send(IP(src=PEER, dst=OURS) / UDP(sport=SPORT, dport=port) / Raw(b"probe %d" % i))
            if answer is None:
                continue
            f = peer.wait(unreach_for(port), 30, "ICMP unreachable for port %d" % port)
            if f[ICMP].code != answer:
                raise lp.Failure("port %d answered with code %d, expected %d" % (port, f[ICMP].code, answer))
            time.sleep(1.1)  # ICMP errors are rate limited to one a second after a burst of five
        print("udp %d: %d frames, %s" % (port, frames, "code %d" % answer if answer is not None else "no answer"),
              flush=True)
    stray = [f for f in peer.collect(3) if ICMP in f and UDPerror in f and f[UDPerror].dport == 9001]
    if stray:
        raise lp.Failure("the discard term answered: %r" % stray[0])
    for i in range(TCP_FRAMES):
        seq = 5000 + 100 * i
        peer.send(IP(src=PEER, dst=OURS) / TCP(sport=SPORT + 1 + i, dport=TCP_PORT, flags="S", seq=seq))
        f = peer.wait(lambda f: TCP in f and f[TCP].sport == TCP_PORT and f[TCP].dport == SPORT + 1 + i, 30,
                      "reset for the SYN to %d" % TCP_PORT)
        if str(f[TCP].flags) not in ("RA", "AR") or f[TCP].ack != seq + 1:
            raise lp.Failure("SYN to %d answered by %s ack %d" % (TCP_PORT, f[TCP].flags, f[TCP].ack))
    print("tcp %d: RST|ACK for each SYN" % TCP_PORT, flush=True)
    counts = {"drop": 3, "reject": 2, "rej255": 2, "tcprst": TCP_FRAMES, "pass": 3, "outdrop": 0}
    expect_counts(peer, counts)

    peer.command("send")
    got = [f[UDP].dport for f in peer.collect(3) if UDP in f and f[IP].src == OURS and f[UDP].dport in (9005, 9006)]
    if got != [9006]:
        raise lp.Failure("datagrams from us on the wire to ports %s, expected only 9006" % got)
    print("output filter: 9005 kept off the wire, 9006 sent", flush=True)
    counts["outdrop"] = 3
    expect_counts(peer, counts)


def run_wired(program_name, exercise, check_capture, options=()):
    """Boots our kernel on a link to the host with init running program_name, which prints
    "<name>: commands" when it takes commands on UDP port 7100; exercise(peer) drives it, "exit"
    ends it, and check_capture(pcap) reads the capture of our NIC. options: more qemu-run options."""
    qemu_run, kernel, root = sys.argv[1:4]
    link = lp.Link()
    host = lp.HostEnd(link)
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "ours.pcap")
        extra = ["--qemu", "-object", "--qemu", "filter-dump,id=d0,netdev=n0,file=%s,maxlen=65535" % pcap,
                 "--module", "%s:mfs_root" % root] + list(options) + ["init.tests=" + program_name]
        ours = lp.OurKernel(qemu_run, kernel, "init_tests,inet_fxp", [lp.Nic(link.a, "i82559er", OUR_MAC)],
                            timeout=600, extra=extra)
        peer = Peer(host)
        try:
            ours.wait_for("inet_fxp: waiting for the peer", 600)
            peer.send(Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") /
                      ARP(op=1, hwsrc=PEER_MAC, psrc=PEER, pdst=OURS))
            ours.wait_for("%s: commands" % program_name[:-len("_test")], 600)
            exercise(peer)
            peer.send(IP(src=PEER, dst=OURS) / UDP(sport=40000, dport=7100) / Raw(b"exit"))
            rc = ours.wait(120)
        finally:
            ours.kill()
            host.close()
        if rc != 0 or any("panic" in l for l in ours.log):
            raise lp.Failure("our kernel's verdict %d\n%s" % (rc, ours.tail()))
        check_capture(pcap)


def check_capture(pcap):
    checks = lp.TSHARK_CHECKSUMS + ["-o", "tcp.check_checksum:TRUE"]
    icmp = lp.tshark(pcap, 'eth.src == %s && icmp.type == 3 && icmp.checksum.status == "Good" && '
                           'ip.checksum.status == "Good"' % OUR_MAC, ["icmp.code", "udp.dstport"], checks)
    codes = sorted((int(c), int(p)) for c, p in icmp)
    want = sorted((a, p) for p, n, a in INPUT_CASES if a is not None for _ in range(n))
    if codes != want:
        raise lp.Failure("tshark finds unreachables (code, port) %s, expected %s" % (codes, want))
    rst = lp.tshark(pcap, 'eth.src == %s && tcp.srcport == %d && tcp.flags.reset == 1 && '
                          'tcp.checksum.status == "Good"' % (OUR_MAC, TCP_PORT), ["tcp.dstport"], checks)
    if len(rst) != TCP_FRAMES:
        raise lp.Failure("tshark finds %d resets from port %d" % (len(rst), TCP_PORT))
    leaked = lp.tshark(pcap, 'eth.src == %s && udp.dstport == 9005' % OUR_MAC, ["udp.dstport"])
    if leaked:
        raise lp.Failure("tshark finds %d datagrams to port 9005 from us" % len(leaked))
    print("tshark: unreachables of codes 10, 13 and 3, resets, nothing to 9005, checksums sound", flush=True)


if __name__ == "__main__":
    lp.main(lambda: run_wired("fw_wire_test", exercise, check_capture))
