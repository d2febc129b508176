#!/usr/bin/env python3
"""Linux's arping and ping, with sizes up to the largest IPv4 datagram (so fragmented both
ways), answered by our kernel at OURS on fxp0 (an i82559er) on Linux's e1000 link; tshark
checks the capture: ARP replies from our address, fragments from both sides, and no bad IP or
ICMP checksum.

    linux_ping_ours.py QEMU-RUN KERNEL SCENARIO [READY-LINE]
    linux_ping_ours.py --against-linux        # the same checks with a second Linux as the target

Our kernel runs the scenario SCENARIO, which configures OURS/24 on fxp0 and prints READY-LINE
(default "SCENARIO: ready"), then keeps answering until this script ends its QEMU; its console
must show no panic. --against-linux puts a second Linux peer in its place, which checks this
script (and gives Linux's own figures).
"""
import os
import re
import sys
import tempfile

import linux_peer as lp

LINUX_MAC, LINUX_ADDR = "52:54:00:aa:00:01", "192.0.2.1"
OUR_MAC, OURS = "52:54:00:12:34:20", "192.0.2.2"
# ICMP payload sizes: empty, the default, the largest unfragmented at MTU 1500, the smallest
# fragmented, several fragments, and the largest datagram (65535 bytes with headers).
SIZES = (0, 56, 1472, 1473, 4000, 32000, 65507)
COUNT = 3


def body():
    link = lp.Link()
    echoes_seen = 0
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "ping.pcap")
        linux = lp.LinuxPeer([lp.Nic(link.a, "e1000", LINUX_MAC)], ["lp.if=eth0,%s/24" % LINUX_ADDR], pcap=pcap)
        target = None
        try:
            if sys.argv[1:] == ["--against-linux"]:
                target = lp.LinuxPeer([lp.Nic(link.b, "e1000", OUR_MAC)], ["lp.if=eth0,%s/24" % OURS])
                linux.wait_ready()
                target.wait_ready()
            else:
                qemu_run, kernel, scenario = sys.argv[1:4]
                ready = sys.argv[4] if len(sys.argv) > 4 else scenario + ": ready"
                linux.wait_ready()
                target = lp.OurKernel(qemu_run, kernel, scenario, [lp.Nic(link.b, "i82559er", OUR_MAC)])
                target.wait_for(ready, 600)
            out = linux.run("arping -c %d -w 60 -I eth0 %s" % (COUNT, OURS))[1]
            if not any(("Received %d response" % COUNT) in l for l in out):
                raise lp.Failure("arping: %s" % "\n".join(out))
            print("arping: %d of %d answered" % (COUNT, COUNT), flush=True)
            for size in SIZES:
                # A loaded host can stall the guest while a 45-fragment burst arrives, and the
                # emulated card drops what finds no receive buffer: a lost echo is tried again;
                # a wrong one fails at once.
                for attempt in range(3):
                    status, out = linux.run("ping -c %d -i 0.2 -W 20 -s %d %s" % (COUNT, size, OURS))
                    summary = [l for l in out if "packets transmitted" in l]
                    got = re.search(r" (\d+) received", summary[0]) if summary else None
                    echoes_seen += int(got.group(1)) if got else 0
                    if status == 0 and got and int(got.group(1)) == COUNT:
                        break
                    if any("wrong data" in l or "DUP!" in l for l in out) or attempt == 2:
                        raise lp.Failure("ping -s %d: status %d\n%s" % (size, status, "\n".join(out)))
                    print("ping -s %d: %s; tried again" % (size, summary[0] if summary else "no summary"), flush=True)
                rtt = [l for l in out if l.startswith("rtt")]
                print("ping -s %d: %s%s" % (size, summary[0], ("; " + rtt[0]) if rtt else ""), flush=True)
        finally:
            if target is not None:
                if isinstance(target, lp.LinuxPeer):
                    target.close()
                else:
                    target.kill()
            linux.close()
        if target is not None and any("panic" in l for l in target.log):
            raise lp.Failure("the target panicked\n" + target.tail())
        checks = lp.TSHARK_CHECKSUMS
        replies = lp.tshark(pcap, "arp.opcode == 2 && eth.src == %s && arp.src.proto_ipv4 == %s" % (OUR_MAC, OURS),
                            ["arp.dst.proto_ipv4"], checks)
        if len(replies) < COUNT:
            raise lp.Failure("tshark finds %d ARP replies from %s" % (len(replies), OURS))
        for mac in (LINUX_MAC, OUR_MAC):
            frags = lp.tshark(pcap, "eth.src == %s && ip.flags.mf == 1" % mac, ["ip.id"], checks)
            if not frags:
                raise lp.Failure("tshark finds no fragments from %s" % mac)
        bad = lp.tshark(pcap, 'ip.checksum.status == "Bad" || icmp.checksum.status == "Bad"', ["frame.number"], checks)
        if bad:
            raise lp.Failure("tshark finds bad checksums in frames %s" % [b[0] for b in bad])
        echoes = lp.tshark(pcap, "icmp.type == 0 && ip.src == %s" % OURS, ["icmp.seq"], checks)
        # A reply that came after ping stopped waiting is on the wire but not in ping's count.
        if len(echoes) < echoes_seen:
            raise lp.Failure("tshark finds %d echo replies, ping saw %d" % (len(echoes), echoes_seen))
        print("tshark: ARP replies, fragments both ways, %d whole echo replies, no bad checksum" % len(echoes),
              flush=True)


if __name__ == "__main__":
    lp.main(body)
