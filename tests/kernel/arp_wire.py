#!/usr/bin/env python3
"""ARP on the internal Ethernet, the host side of a QEMU UDP socket link playing the peer.

Boots the arp_wire scenario with one controller on `-netdev socket,udp=` (127.0.0.1 only). Once
the guest is ready the peer (10.9.0.2) asks for 10.9.0.1 until the guest puts that address on
fxp0; the guest's gratuitous request must then be seen, and the peer's next request answered
with the guest's MAC.
usage: arp_wire.py QEMU-RUN KERNEL
"""
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

GUEST = bytes.fromhex("525400123430")
HOST = bytes.fromhex("020000aa0002")
BCAST = b"\xff" * 6
OURS = socket.inet_aton("10.9.0.1")
PEER = socket.inet_aton("10.9.0.2")
TIMEOUT = 240


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def request():
    body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + HOST + PEER + bytes(6) + OURS
    return BCAST + HOST + b"\x08\x06" + body + bytes(18)


def parse(frame):
    """(op, sha, spa, tha, tpa, dst) of an ARP frame, or None."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x06":
        return None
    hrd, pro, hln, pln, op = struct.unpack("!HHBBH", frame[14:22])
    if (hrd, pro, hln, pln) != (1, 0x0800, 6, 4):
        return None
    return op, frame[22:28], frame[28:32], frame[32:38], frame[38:42], frame[0:6]


def main():
    qemu_run, kernel = sys.argv[1:3]
    host, proc = lp.host_wired(qemu_run, kernel, "arp_wire", "52:54:00:12:34:30", TIMEOUT)
    sock = host.sock
    out, buf = [], b""
    ready = gratuitous = answered = done = False
    deadline = time.monotonic() + TIMEOUT
    last_ask = 0.0
    while not done:
        if time.monotonic() > deadline:
            lp.end(proc)
            fail("no verdict within %d s\n%s" % (TIMEOUT, "".join(out)))
        r, _, _ = select.select([proc.stdout, sock], [], [], 0.2)
        if proc.stdout in r:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode(errors="replace")
                out.append(text + "\n")
                print(text)
                ready = ready or "arp_wire: ready" in text
                done = done or "arp_wire: counts" in text
        if sock in r:
            frame, _ = sock.recvfrom(65536)
            a = parse(frame)
            if a is not None:
                op, sha, spa, tha, tpa, dst = a
                if op == 1 and spa == OURS and tpa == OURS and sha == GUEST and dst == BCAST:
                    print("peer: gratuitous request for 10.9.0.1 from %s" % sha.hex(":"))
                    gratuitous = True
                if gratuitous and op == 2 and spa == OURS and sha == GUEST and tha == HOST and tpa == PEER:
                    if dst != HOST:
                        fail("the reply went to %s, not the asker" % dst.hex(":"))
                    print("peer: 10.9.0.1 is at %s" % sha.hex(":"))
                    answered = True
        if ready and not answered and time.monotonic() - last_ask > 0.5:
            host.send(request())
            last_ask = time.monotonic()
    rc = proc.wait()
    if rc != 0:
        fail("the scenario failed (status %d)" % rc)
    if not gratuitous:
        fail("no gratuitous request for the new address was seen")
    if not answered:
        fail("the request for the address was not answered")
    print("arp on the wire: announced and answered")


if __name__ == "__main__":
    main()
