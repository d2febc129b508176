#!/usr/bin/env python3
"""traceroute and tracepath from Linux through our kernel as the router.

Our kernel (scenario inet_router) routes between fxp0, 192.0.2.1/24 on Linux's e1000 link, and
fxp1, 198.51.100.1/24 with a family MTU of 1400, whose far end the host plays: a station at
198.51.100.2 that answers ARP and turns every UDP probe into an ICMP port unreachable. Linux
(192.0.2.2, default route via our kernel) runs:
  - traceroute to the station: hop 1 is our kernel (time exceeded in transit), hop 2 the station;
  - traceroute to 203.0.113.5, which has no route: our kernel answers time exceeded to the first
    probe and host unreachable (!H) to the second;
  - traceroute with DF set and 1500-byte probes: our kernel answers fragmentation needed with
    next-hop MTU 1400 (!F);
  - tracepath to the station: it learns the path MTU 1400 from our kernel and reaches the station.
tshark checks the ICMP our kernel sent on Linux's link (type, code, MTU, no bad checksum).
usage: linux_trace_ours.py QEMU-RUN KERNEL
"""
import os
import struct
import sys
import tempfile
import threading

import linux_peer as lp

LINUX_MAC, LINUX_ADDR = "52:54:00:aa:00:01", "192.0.2.2"
OUR_MACS = ("52:54:00:12:34:60", "52:54:00:12:34:61")
ROUTER = ("192.0.2.1", "198.51.100.1")
STATION_MAC, STATION = "02:00:00:00:02:02", "198.51.100.2"
NOWHERE = "203.0.113.5"


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def ipv4(proto, src, dst, payload):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, proto, 0, src, dst)
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:] + payload


class Station(threading.Thread):
    """198.51.100.2 on the host end of fxp1's link: ARP answers and ports unreachable."""

    def __init__(self, host):
        super().__init__(daemon=True)
        self.host, self.stop, self.probes = host, False, 0

    def run(self):
        me = mac(STATION_MAC)
        while not self.stop:
            f = self.host.recv(0.5)
            if f is None or len(f) < 42:
                continue
            if f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x01" and f[38:42] == ip4(STATION):
                body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + me + ip4(STATION) + f[22:28] + f[28:32]
                self.host.send(f[6:12] + me + b"\x08\x06" + body)
            elif f[12:14] == b"\x08\x00" and f[23] == 17 and f[30:34] == ip4(STATION):
                hl = (f[14] & 15) * 4
                quoted = f[14:14 + hl + 8]
                icmp = struct.pack("!BBHI", 3, 3, 0, 0) + quoted
                icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
                self.host.send(f[6:12] + me + b"\x08\x00" + ipv4(1, ip4(STATION), f[26:30], icmp))
                self.probes += 1


def hops(out):
    """{hop number: the rest of its line} of a traceroute's output."""
    got = {}
    for line in out:
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[0].isdigit():
            got[int(parts[0])] = parts[1]
    return got


def body():
    qemu_run, kernel = sys.argv[1:3]
    la, lb = lp.Link(), lp.Link()
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "trace.pcap")
        linux = lp.LinuxPeer([lp.Nic(la.a, "e1000", LINUX_MAC)],
                             ["lp.if=eth0,%s/24" % LINUX_ADDR, "lp.route=default,%s" % ROUTER[0]], pcap=pcap)
        station = Station(lp.HostEnd(lb))
        ours = None
        try:
            linux.wait_ready()
            station.start()
            ours = lp.OurKernel(qemu_run, kernel, "inet_router",
                                [lp.Nic(la.b, "i82559er", OUR_MACS[0]), lp.Nic(lb.a, "i82559er", OUR_MACS[1])])
            ours.wait_for("inet_router: ready", 600)

            out = linux.check("traceroute -n -q 1 -w 5 -m 5 %s" % STATION)
            print("\n".join(out), flush=True)
            h = hops(out)
            if not h.get(1, "").startswith(ROUTER[0]) or not h.get(2, "").startswith(STATION) or len(h) != 2:
                raise lp.Failure("traceroute to the station: %s" % out)

            out = linux.run("traceroute -n -q 1 -w 5 -m 5 %s" % NOWHERE)[1]
            print("\n".join(out), flush=True)
            h = hops(out)
            # TTL 1 meets the router's time exceeded; TTL 2 its default route's reject.
            if not h.get(1, "").startswith(ROUTER[0]) or "!H" in h.get(1, "") or \
                    not h.get(2, "").startswith(ROUTER[0]) or "!H" not in h.get(2, "") or len(h) != 2:
                raise lp.Failure("traceroute to an address without route: %s" % out)

            out = linux.run("traceroute -n -F -q 1 -w 5 -m 5 %s 1500" % STATION)[1]
            print("\n".join(out), flush=True)
            h = hops(out)
            if "!F" not in h.get(1, "") and "!F" not in h.get(2, ""):
                raise lp.Failure("traceroute with DF past the 1400-byte link: %s" % out)

            out = linux.run("tracepath -n %s" % STATION)[1]
            print("\n".join(out), flush=True)
            text = "\n".join(out)
            if "pmtu 1400" not in text or "reached" not in text or ROUTER[0] not in text:
                raise lp.Failure("tracepath: %s" % out)
        finally:
            station.stop = True
            if ours is not None:
                ours.kill()
            linux.close()
        if ours is not None and any("panic" in l for l in ours.log):
            raise lp.Failure("our kernel panicked\n" + ours.tail())
        sent = lp.tshark(pcap, "icmp && ip.src == %s" % ROUTER[0], ["icmp.type", "icmp.code", "icmp.mtu"],
                         lp.TSHARK_CHECKSUMS)
        kinds = {(t, c) for t, c, _ in sent}
        for want, what in ((("11", "0"), "time exceeded in transit"), (("3", "1"), "host unreachable"),
                           (("3", "4"), "fragmentation needed")):
            if want not in kinds:
                raise lp.Failure("tshark finds no %s from our kernel: %s" % (what, sorted(kinds)))
        mtus = {m for t, c, m in sent if (t, c) == ("3", "4")}
        if mtus != {"1400"}:
            raise lp.Failure("fragmentation needed names MTU %s, not 1400" % sorted(mtus))
        bad = lp.tshark(pcap, 'ip.checksum.status == "Bad" || icmp.checksum.status == "Bad"', ["frame.number"],
                        lp.TSHARK_CHECKSUMS)
        if bad:
            raise lp.Failure("tshark finds bad checksums in frames %s" % [b[0] for b in bad])
        print("traceroute and tracepath through our kernel: %d ICMP messages from it, kinds %s; station "
              "answered %d probes" % (len(sent), sorted(kinds), station.probes), flush=True)


if __name__ == "__main__":
    lp.main(body)
