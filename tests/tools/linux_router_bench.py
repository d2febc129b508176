#!/usr/bin/env python3
"""Linux 6.1 as the router between two links, the baseline our kernel's forwarding figures are
compared with. The host plays a station on each link (QEMU UDP socket links on 127.0.0.1): it
sends UDP datagrams in Ethernet frames of 64 and 1500 bytes (FCS not counted: 60 and 1496 on
the socket) from the first link's station to the second's, keeping a window of frames in
flight, and counts what Linux forwards; then it pings the router's first address and times the
echo. Every figure is printed as "bench: NAME: VALUE UNIT"; the measuring functions take the
host's two ends only, so our kernel as the router is measured by the same code: with --ours our
kernel (scenario inet_router_bench, two i82559er NICs) is measured after Linux, its figures
printed as "bench: ours ..." with their ratio to Linux's (ours over Linux's; above 1 is better
for rates, below 1 for the round trip). Our kernel learns the stations from their ARP requests.
usage: linux_router_bench.py [SECONDS-PER-FIGURE] [--ours QEMU-RUN KERNEL]   (BENCH_SMALL=1: a short run)
"""
import os
import statistics
import struct
import sys
import time

import linux_peer as lp

ROUTER_MACS = ("52:54:00:aa:01:01", "52:54:00:aa:01:02")
STATION_MACS = ("02:00:00:00:01:02", "02:00:00:00:02:02")
ROUTER_IPS = ("192.0.2.1", "198.51.100.1")
STATION_IPS = ("192.0.2.2", "198.51.100.2")
WINDOW = 32


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def ip(text):
    return bytes(int(x) for x in text.split("."))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def ipv4(proto, src, dst, payload, ident=0):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, proto, 0, ip(src), ip(dst))
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:] + payload


def udp_frame(size, seq):
    """An Ethernet frame of size bytes (without FCS) from station 0 to station 1 via the router."""
    body = struct.pack("!I", seq) + bytes(size - 14 - 20 - 8 - 4)
    udp = struct.pack("!HHHH", 9, 9, 8 + len(body), 0) + body  # discard port, no checksum
    return mac(ROUTER_MACS[0]) + mac(STATION_MACS[0]) + b"\x08\x00" + ipv4(17, STATION_IPS[0], STATION_IPS[1], udp)


def forward_rate(hosts, size, seconds):
    """Frames forwarded per second with at most WINDOW frames in flight; a window that stalls
    for 0.2 s (frames dropped by the router) is opened again."""
    sent = inflight = forwarded = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        while inflight < WINDOW:
            hosts[0].send(udp_frame(size, sent))
            sent += 1
            inflight += 1
        frame = hosts[1].recv(0.2)
        if frame is None:
            inflight = 0
        elif len(frame) >= size - 4 and frame[12:14] == b"\x08\x00" and frame[23] == 17:
            inflight = max(0, inflight - 1)  # a late frame after a stall
            forwarded += 1
    return forwarded / (time.monotonic() - start)


def ping_rtt(hosts, count):
    """Median round trip, in microseconds, of ICMP echoes from station 0 to the router."""
    times = []
    for seq in range(count):
        icmp = struct.pack("!BBHHH", 8, 0, 0, 0x4242, seq) + bytes(56)
        icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
        frame = mac(ROUTER_MACS[0]) + mac(STATION_MACS[0]) + b"\x08\x00" + ipv4(1, STATION_IPS[0], ROUTER_IPS[0], icmp, seq)
        t0 = time.perf_counter()
        hosts[0].send(frame)
        deadline = t0 + 5
        while time.perf_counter() < deadline:
            r = hosts[0].recv(max(0.0, deadline - time.perf_counter()))
            if r is not None and r[12:14] == b"\x08\x00" and r[23] == 1 and r[34] == 0 and \
                    struct.unpack("!H", r[40:42])[0] == seq:
                times.append((time.perf_counter() - t0) * 1e6)
                break
    if len(times) < count // 2:
        raise lp.Failure("only %d of %d echoes answered" % (len(times), count))
    return statistics.median(times)


def arp_request(i):
    """Station i asks for the router's address on its link (the router learns the station)."""
    body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac(STATION_MACS[i]) + ip(STATION_IPS[i]) + bytes(6) + \
        ip(ROUTER_IPS[i])
    return b"\xff" * 6 + mac(STATION_MACS[i]) + b"\x08\x06" + body + bytes(18)


def measure(hosts, seconds, small, who, console):
    """The figures of the router behind the two host ends: {64: rate, 1500: rate}, rtt."""
    # A first frame through, so that nothing is still being set up when timing starts.
    for _ in range(50):
        for i in range(2):
            hosts[i].send(arp_request(i))
        hosts[0].send(udp_frame(64, 0))
        got = hosts[1].recv(2)
        if got is not None and got[12:14] == b"\x08\x00":
            break
    else:
        raise lp.Failure("%s forwards nothing\n%s" % (who, console.tail()))
    lp.trace("first frame forwarded")
    name = "" if who == "Linux" else who + " "
    rates = {}
    for size in (64, 1500):
        rates[size] = forward_rate(hosts, size, seconds)
        print("bench: %sforward %d bytes: %d frames/s" % (name, size, rates[size]), flush=True)
    lp.trace("forwarding measured")
    rtt = ping_rtt(hosts, 20 if small else 200)
    print("bench: %sping rtt: %d us" % (name, rtt), flush=True)
    return rates, rtt


def body():
    args = sys.argv[1:]
    ours = None
    if "--ours" in args:
        k = args.index("--ours")
        ours, args = args[k + 1:k + 3], args[:k] + args[k + 3:]
    small = os.environ.get("BENCH_SMALL") == "1"
    seconds = float(args[0]) if args else (2.0 if small else 10.0)
    links = [lp.Link(), lp.Link()]
    hosts = [lp.HostEnd(l) for l in links]
    words = ["lp.if=eth0,%s/24" % ROUTER_IPS[0], "lp.if=eth1,%s/24" % ROUTER_IPS[1], "lp.forward=1"]
    words += ["lp.neigh=eth%d,%s,%s" % (i, STATION_IPS[i], STATION_MACS[i]) for i in range(2)]
    linux = lp.LinuxPeer([lp.Nic(links[i].a, "e1000", ROUTER_MACS[i]) for i in range(2)], words, memory=128)
    try:
        linux.wait_ready()
        lp.trace("ready")
        print("router: Linux %s" % linux.check("uname -r")[0], flush=True)
        base = measure(hosts, seconds, small, "Linux", linux)
        drops = linux.check("cat /sys/class/net/eth0/statistics/rx_dropped /sys/class/net/eth1/statistics/tx_dropped")
        print("linux: eth0 rx_dropped %s, eth1 tx_dropped %s" % tuple(drops), flush=True)
    finally:
        linux.close()
    if ours is not None:
        router = lp.OurKernel(ours[0], ours[1], "inet_router_bench",
                              [lp.Nic(links[i].a, "i82559er", ROUTER_MACS[i]) for i in range(2)])
        try:
            router.wait_for("inet_router_bench: ready", 600)
            rates, rtt = measure(hosts, seconds, small, "ours", router)
        finally:
            router.kill()
        for size in (64, 1500):
            print("bench: ours/Linux forward %d bytes: %.2f" % (size, rates[size] / max(base[0][size], 1)), flush=True)
        print("bench: ours/Linux ping rtt: %.2f" % (rtt / max(base[1], 1)), flush=True)
    for h in hosts:
        h.close()


if __name__ == "__main__":
    lp.main(body)
