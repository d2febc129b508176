#!/usr/bin/env python3
"""The Linux peer boots with both NIC models our tests use (e1000 as eth0, the 8255x as eth1),
loads their drivers from its initramfs, configures both links from its command line and moves
frames both ways on each: its ARP requests reach the host's end and are decoded by tshark in
the capture, and a broadcast from the host is counted by Linux.
"""
import os
import tempfile

import linux_peer as lp

MACS = ("52:54:00:aa:00:01", "52:54:00:aa:00:02")
ADDRS = ("192.0.2.1/24", "198.51.100.1/24")
TARGETS = ("192.0.2.77", "198.51.100.77")


def body():
    links = [lp.Link(), lp.Link()]
    hosts = [lp.HostEnd(l) for l in links]
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "eth0.pcap")
        linux = lp.LinuxPeer([lp.Nic(links[0].a, "e1000", MACS[0]), lp.Nic(links[1].a, "i82559er", MACS[1])],
                             ["lp.if=eth0,%s" % ADDRS[0], "lp.if=eth1,%s" % ADDRS[1]], pcap=pcap)
        try:
            linux.wait_ready()
            mods = " ".join(linux.check("cat /proc/modules"))
            for m in ("e1000", "e100", "mii"):
                if not any(w == m for w in mods.split()):
                    raise lp.Failure("module %s not loaded: %s" % (m, mods))
            for i, dev in enumerate(("eth0", "eth1")):
                state = linux.check("cat /sys/class/net/%s/operstate /sys/class/net/%s/address" % (dev, dev))
                if state != ["up", MACS[i]]:
                    raise lp.Failure("%s: %s" % (dev, state))
                addr = " ".join(linux.check("ip -4 -o addr show dev %s" % dev))
                if ADDRS[i] not in addr:
                    raise lp.Failure("%s has no %s: %s" % (dev, ADDRS[i], addr))
                # Linux to host: an ARP request for an absent address.
                linux.run("arping -c 1 -w 2 -I %s %s" % (dev, TARGETS[i]))
                frame = None
                while True:
                    frame = hosts[i].recv(60)
                    if frame is None or (frame[12:14] == b"\x08\x06" and frame[38:42] == bytes(
                            int(x) for x in TARGETS[i].split("."))):
                        break
                if frame is None:
                    raise lp.Failure("%s: no ARP request reached the host" % dev)
                # Host to Linux: broadcasts of the test Ethertype are counted by the driver.
                before = int(linux.check("cat /sys/class/net/%s/statistics/rx_packets" % dev)[0])
                for n in range(5):
                    hosts[i].send(b"\xff" * 6 + b"\x02\x00\x00\x00\xbb\x01" + b"\x88\xb5" + bytes([n]) * 46)
                got = 0
                for _ in range(100):
                    got = int(linux.check("cat /sys/class/net/%s/statistics/rx_packets" % dev)[0]) - before
                    if got >= 5:
                        break
                    linux.check("sleep 0.2")
                if got != 5:
                    raise lp.Failure("%s counted %d of 5 frames from the host" % (dev, got))
                print("%s (%s): up, %s, ARP out, 5 frames in" % (dev, ("e1000", "i82559er")[i], ADDRS[i]), flush=True)
        finally:
            linux.close()
            for h in hosts:
                h.close()
        arps = lp.tshark(pcap, "arp.opcode == 1 && eth.src == %s" % MACS[0], ["arp.src.proto_ipv4", "arp.dst.proto_ipv4"])
        if ("192.0.2.1", TARGETS[0]) not in arps:
            raise lp.Failure("tshark finds no ARP request from eth0 in the capture: %s" % arps)
        ours = lp.tshark(pcap, "eth.type == 0x88b5 && eth.src == 02:00:00:00:bb:01", ["frame.len"])
        if len(ours) != 5:
            raise lp.Failure("tshark finds %d of the host's 5 frames in the capture" % len(ours))
        print("tshark: the ARP request and the 5 frames are in the capture", flush=True)


if __name__ == "__main__":
    lp.main(body)
