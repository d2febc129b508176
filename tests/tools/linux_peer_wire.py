#!/usr/bin/env python3
"""A frame our kernel sends on fxp0 reaches Linux: the fxp_peer scenario broadcasts test frames
(one every 100 ms of guest time) on an i82559er joined to Linux's e1000 until two of Linux's
ARP requests come in. Linux's driver counts every one of them, tshark finds every one in the
capture of Linux's link, and the ARP requests that ended the run are there too.
usage: linux_peer_wire.py QEMU-RUN KERNEL
"""
import os
import sys
import tempfile

import linux_peer as lp

LINUX_MAC = "52:54:00:aa:00:01"
OUR_MAC = "52:54:00:12:34:20"


def body():
    qemu_run, kernel = sys.argv[1:3]
    link = lp.Link()
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "wire.pcap")
        linux = lp.LinuxPeer([lp.Nic(link.a, "e1000", LINUX_MAC)], ["lp.if=eth0,192.0.2.1/24"], pcap=pcap)
        ours = None
        try:
            linux.wait_ready()
            rx = "cat /sys/class/net/eth0/statistics/rx_packets"
            before = int(linux.check(rx)[0])
            ours = lp.OurKernel(qemu_run, kernel, "fxp_peer", [lp.Nic(link.b, "i82559er", OUR_MAC)])
            ours.wait_for("fxp_peer: ready", 600)
            linux.run("arping -c 2 -w 30 -I eth0 192.0.2.2")
            line = ours.wait_for("fxp_peer: sent", 600)
            rc = ours.wait()
            if rc != 0:
                raise lp.Failure("the fxp_peer scenario failed (status %d)\n%s" % (rc, ours.tail()))
            sent = int(line.split()[2])
            counted = int(linux.check(rx)[0]) - before
        finally:
            if ours is not None:
                ours.kill()
            linux.close()
        print("ours sent %d broadcasts; Linux's eth0 counted %d frames" % (sent, counted), flush=True)
        if sent == 0 or counted < sent:
            raise lp.Failure("Linux counted %d frames of the %d we sent" % (counted, sent))
        frames = lp.tshark(pcap, "eth.type == 0x88b5 && eth.src == %s && eth.dst == ff:ff:ff:ff:ff:ff" % OUR_MAC,
                           ["frame.len"])
        if len(frames) != sent or any(f != ("60",) for f in frames):
            raise lp.Failure("tshark finds %d frames (%s) of the %d 60-byte frames we sent" % (
                len(frames), sorted(set(frames)), sent))
        arps = lp.tshark(pcap, "arp.opcode == 1 && eth.src == %s" % LINUX_MAC, ["arp.dst.proto_ipv4"])
        if len(arps) < 2:
            raise lp.Failure("tshark finds %d of Linux's ARP requests" % len(arps))
        print("tshark: all %d of our frames and %d of Linux's ARP requests in the capture" % (sent, len(arps)),
              flush=True)


if __name__ == "__main__":
    lp.main(body)
