#!/usr/bin/env python3
"""The software mirror in one boot: "ata.swraid.conf" makes rd0 over ad0 (ata0's master)
mirrored to ad1 (its slave). Both images hold the host's pattern, except that ad0's stretch
STALE..STALE+63 is zeros (a disk that missed writes) and every read of ad0 covering sector BAD
fails (blkdebug). user/tests/swraid_test.cc writes through rd0 ("wrote rd0 FIRST COUNT SEED"),
reads across the bad sector (served by ad1, "reading mirror ad1") and rebuilds by reading every
chunk of rd0 and writing it back. Afterwards both images must equal the pattern with the
writes applied: the stale stretch repaired on ad0.
usage: swraid.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import re
import subprocess
import sys
import tempfile

SECTOR = 512
SECTORS = 8192
STALE, STALE_COUNT, BAD = 2048, 64, 2080
# rd0: ad0 mirrored to ad1; array 0 again; rd1: ad0 "mirrored" to the absent ad5, so alone;
# rd2 over the absent ad6.
CONF = "0 2 1 0 0 0 1 0 0  0 0 1 1 0 0  1 2 1 0 0 0 5 0 0  2 0 1 6 0 0"


def pattern(s, seed):
    return bytes(((j * 7 + s * 31 + seed * 101) ^ (s >> 3)) & 0xFF for j in range(SECTOR))


def fail(msg, out=""):
    print(out)
    print("FAIL swraid: " + msg)
    sys.exit(1)


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        want = bytearray(b"".join(pattern(s, 1) for s in range(SECTORS)))
        ad0, ad1 = os.path.join(d, "ad0.img"), os.path.join(d, "ad1.img")
        stale = bytearray(want)
        stale[STALE * SECTOR:(STALE + STALE_COUNT) * SECTOR] = bytes(STALE_COUNT * SECTOR)
        with open(ad0, "wb") as f:
            f.write(stale)
        with open(ad1, "wb") as f:
            f.write(want)
        conf = os.path.join(d, "blkdebug.conf")
        with open(conf, "w") as f:
            f.write('[inject-error]\nevent = "read_aio"\niotype = "read"\nerrno = "5"\nsector = "%d"\n' % BAD)
        args = [qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", "300",
                "--module", root + ":mfs_root",
                "--qemu", "-drive", "--qemu", "file=blkdebug:%s:%s,if=ide,format=raw,index=0" % (conf, ad0),
                "--qemu", "-drive", "--qemu", "file=%s,if=ide,format=raw,index=1" % ad1,
                "ata.swraid.conf=\"%s\"" % CONF, "init.tests=swraid_test"]
        r = subprocess.run(args, capture_output=True, text=True, errors="replace")
        out = r.stdout
        print(out)
        if r.returncode != 0:
            # The nodes made on demand for the disks stay (devfs names them on first lookup).
            m = re.search(r"^FAIL init: swraid_test passed, but leaked (?:dev_t|DEVFS node): \d+ before, \d+ after\r?$", out, re.M)
            if m is None or len(re.findall(r"^(user )?FAIL", out, re.M)) != 1:
                fail("the run failed", r.stderr)
        for line in (r"rd0: ATA SW-RAID configuring 1 subdisks", r"rd0: stripe 0: subdisk ad0 mirrordisk ad1",
                     r"rd0: already configured", r"rd1: mirrordisk ad5 not found, mirroring disabled",
                     r"rd1: stripe 0: subdisk ad0 mirrordisk -", r"rd2: subdisk ad6 not found", r"rd2: attach failed",
                     r"rd0: read error in subdisk ad0 blk \d+ pblk \d+", r"rd0: reading mirror ad1 blk \d+ pblk \d+"):
            if re.search("^" + line + r"\r?$", out, re.M) is None:
                fail("no line matching %s" % line)
        writes = re.findall(r"^wrote rd0 (\d+) (\d+) (\d+)\r?$", out, re.M)
        if len(writes) != 3:
            fail("expected 3 writes reported, found %d" % len(writes))
        for first, count, seed in writes:
            first, count, seed = int(first), int(count), int(seed)
            for s in range(first, first + count):
                want[s * SECTOR:(s + 1) * SECTOR] = pattern(s, seed)
        for name, img in (("ad0", ad0), ("ad1", ad1)):
            with open(img, "rb") as f:
                got = f.read()
            if got != bytes(want):
                bad = next(i for i in range(len(got)) if got[i] != want[i]) // SECTOR
                fail("%s's image differs from the mirror's contents, first at sector %d" % (name, bad))
        print("swraid: both halves hold the pattern and the writes, ad0's stale stretch rebuilt")


if __name__ == "__main__":
    main()
