#!/usr/bin/env python3
"""Hostile frames on the internal Ethernet, sent from the host side of a QEMU UDP socket link.

Boots the fxp_hostile scenario with one controller on `-netdev socket,udp=` (127.0.0.1 only),
waits for the guest's "ready" line, sends (in acknowledged batches) runts, header-only frames, bad 802.3 lengths,
truncated VLAN and TNP headers, oversized frames and seeded garbage, then a marker frame until
the guest reports. The guest counts runts and frames passed up and checks that every buffer
came back; here the counts are compared with what was sent. QEMU's network layer pads frames
shorter than 60 bytes before the controller sees them, so runts arrive as 60-byte frames and
are passed up (and dropped by Ethernet input); the model drops frames above 1518 bytes
itself, so none may be passed up.
usage: fxp_hostile.py QEMU-RUN KERNEL
"""
import os
import random
import select
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import linux_peer as lp  # noqa: E402

GUEST = bytes.fromhex("525400123420")
HOST = bytes.fromhex("02000000aa01")
BCAST = b"\xff" * 6
MARKER_TYPE = b"\x88\xb5"
BATCH = 60
TIMEOUT = 240  # host seconds for the whole run; the guest's own waits are shorter


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def frames():
    out = []
    # Runts: the driver drops 13 bytes and less (a zero-length datagram would end QEMU's link).
    for n in (1, 6, 12, 13):
        out.append(GUEST[:n] if n <= 6 else (GUEST + HOST)[:n] if n <= 12 else GUEST + HOST + b"\x08")
    # A bare header, and frames around the wire's minimum.
    out.append(GUEST + HOST + b"\x08\x00")
    out.append(GUEST + HOST + b"\x88\x50" + b"\x21")
    out.append(BCAST + HOST + b"\x08\x06" + bytes(45))
    # 802.3 lengths that lie, or are neither length nor type.
    for field in (0, 1, 46, 1500, 1501, 1535):
        out.append(GUEST + HOST + field.to_bytes(2, "big") + bytes(46))
    # Tags cut short, a tag inside a tag, and TNP headers of every bad length.
    out.append(GUEST + HOST + b"\x81\x00")
    out.append(GUEST + HOST + b"\x81\x00\x00")
    out.append(GUEST + HOST + b"\x81\x00\x0f\xff\x81\x00\x00\x01\x08\x00" + bytes(40))
    for n in range(0, 17):
        out.append(GUEST + HOST + b"\x88\x50" + bytes([0x24, 0x80]) + bytes(n))
    # The largest frame the model takes, and larger ones it drops.
    for n in (1514, 1518, 1519, 2000, 9000):
        out.append(GUEST + HOST + b"\x08\x00" + bytes(n - 14))
    rnd = random.Random(1500)
    for _ in range(100):
        n = rnd.randint(1, 700)
        body = bytes(rnd.getrandbits(8) for _ in range(n))
        dst = rnd.choice((GUEST, BCAST, body[:6]))
        out.append((dst + body)[: max(n, 1)])
    return out


def main():
    qemu_run, kernel = sys.argv[1:3]
    host, proc = lp.host_wired(qemu_run, kernel, "fxp_hostile", "52:54:00:12:34:20", TIMEOUT)
    sent = frames()
    runts = sum(1 for f in sent if len(f) <= 13)
    expect_up = sum(1 for f in sent if len(f) <= 1518)
    out = []
    deadline = time.monotonic() + TIMEOUT
    # Batches smaller than the guest's receive chain (128), each closed by a marker the guest
    # acknowledges, so that no frame meets a chain the guest has not refilled yet.
    batches = [sent[i:i + BATCH] for i in range(0, len(sent), BATCH)]
    state = "boot"
    batch = 0
    marker = None
    buf = b""
    while True:
        if time.monotonic() > deadline:
            lp.end(proc)
            fail("no verdict within %d s\n%s" % (TIMEOUT, "".join(out)))
        r, _, _ = select.select([proc.stdout], [], [], 0.5)
        if r:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode(errors="replace")
                out.append(text + "\n")
                print(text)
                if state == "boot" and "fxp_hostile: ready" in text:
                    state = "send"
                if state == "wait" and text.strip() == "fxp_hostile: batch %d" % batch:
                    batch += 1
                    state = "send"
                if "fxp_hostile: counts" in text:
                    state = "done"
        if state == "send":
            if batch < len(batches):
                for f in batches[batch]:
                    host.send(f)
                marker = GUEST + HOST + MARKER_TYPE + b"BAT" + bytes([batch]) + bytes(50)
                state = "wait"
            else:
                marker = GUEST + HOST + MARKER_TYPE + b"END!" + bytes(50)
                state = "end"
        if state in ("wait", "end") and marker is not None:
            host.send(marker)
    rc = proc.wait()
    report = [l for l in out if "fxp_hostile: counts" in l]
    if rc != 0 or not report:
        fail("the scenario failed (status %d)" % rc)
    fields = dict(kv.split("=") for kv in report[0].split("counts", 1)[1].split())
    if int(fields["runts"]) != 0:
        fail("runts reached the driver (%s): QEMU no longer pads them" % fields["runts"])
    if int(fields["up"]) != expect_up:
        fail("frames passed up %s, sent %d of 1-1518 bytes" % (fields["up"], expect_up))
    if int(fields["maxlen"]) > 1518:
        fail("a frame of %s bytes was passed up" % fields["maxlen"])
    print("hostile frames: %d sent (%d runts, padded by QEMU), %d passed up and dropped above" % (
        len(sent), runts, expect_up))


if __name__ == "__main__":
    main()
