#!/usr/bin/env python3
"""Raw-interface sockets on the wire: our kernel at 192.0.2.2 on fxp0, the host playing
192.0.2.1 on the far end of a QEMU UDP socket link with scapy. /sbin/init runs rawif_test, which
sends whole frames (ethertype 0x88b5, a tag in the payload) out of fxp0.0; each tagged frame is
answered with a UDP datagram "got <tag>" to port 7200. Checked here: the frames arrive exactly
as the program built them, in order, and the frame sent while fxp0 was administratively down
(refused there) never reaches the wire, nor any of the hostile sends; a child's frame, sent on
the socket its parent closed, does.

    rawif_wire.py QEMU-RUN KERNEL USER-INIT USER-PROGRAM
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

try:
    import scapy  # noqa: F401
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
from scapy.layers.inet import IP, UDP  # noqa: E402
from scapy.layers.l2 import ARP, Ether  # noqa: E402
from scapy.packet import Raw  # noqa: E402

PEER_MAC, PEER = "02:00:00:aa:00:01", "192.0.2.1"
OUR_MAC, OURS = "52:54:00:12:34:21", "192.0.2.2"
ACK_PORT = 7200
ETHERTYPE = 0x88b5


def expected(tag):
    head = bytes.fromhex(PEER_MAC.replace(":", "")) + bytes.fromhex(OUR_MAC.replace(":", "")) + b"\x88\xb5"
    return (head + tag.encode()).ljust(60, b"\0")


def body():
    qemu_run, kernel, root = sys.argv[1:4]
    link = lp.Link()
    host = lp.HostEnd(link)
    extra = ["--module", "%s:mfs_root" % root, "init.tests=rawif_test"]
    ours = lp.OurKernel(qemu_run, kernel, "init_tests,inet_fxp", [lp.Nic(link.a, "i82559er", OUR_MAC)],
                        timeout=600, extra=extra)
    seen = []
    try:
        ours.wait_for("inet_fxp: waiting for the peer", 600)
        host.send(bytes(Ether(src=PEER_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(op=1, hwsrc=PEER_MAC, psrc=PEER, pdst=OURS)))
        ours.wait_for("rawif: sending", 600)
        deadline = time.monotonic() + 600
        while "rawif-end" not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise lp.Failure("frames seen before the time ran out: %s" % seen)
            raw = host.recv(left)
            if raw is None:
                continue
            f = Ether(raw)
            if f.type != ETHERTYPE:
                continue
            tag = bytes(f.payload).rstrip(b"\0").decode(errors="replace")
            seen.append(tag)
            if raw != expected(tag):
                raise lp.Failure("frame %r differs from what was sent: %s" % (tag, raw.hex()))
            print("frame %s: as sent" % tag, flush=True)
            if tag != "rawif-end":
                host.send(bytes(Ether(src=PEER_MAC, dst=OUR_MAC) / IP(src=PEER, dst=OURS) /
                                UDP(sport=ACK_PORT + 1, dport=ACK_PORT) / Raw(("got " + tag).encode())))
        rc = ours.wait(300)
    finally:
        ours.kill()
        host.close()
    if seen != ["rawif-1", "rawif-child", "rawif-2", "rawif-end"]:
        raise lp.Failure("frames on the wire: %s" % seen)
    if rc != 0 or any("panic" in l for l in ours.log):
        raise lp.Failure("our kernel's verdict %d\n%s" % (rc, ours.tail()))


if __name__ == "__main__":
    lp.main(body)
