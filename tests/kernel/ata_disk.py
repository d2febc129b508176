#!/usr/bin/env python3
"""ATA disks from host image files: ad0 (ata0's master) holds a pattern made here, ad1 (the
slave) starts empty. user/tests/ata_disk_test.cc reads the pattern back, writes sectors in
transfers of several sizes, by DMA and by PIO, and prints each write ("wrote adN FIRST COUNT
SEED"); the disks must come up in DMA (WDMA2 on QEMU's PIIX3); afterwards
both images must hold exactly the host's pattern with those writes applied.
usage: ata_disk.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import re
import subprocess
import sys
import tempfile

SECTOR = 512
AD0_BYTES = 2 << 20
AD1_BYTES = 1 << 20


def pattern(s, seed):
    return bytes(((j * 7 + s * 31 + seed * 101) ^ (s >> 3)) & 0xFF for j in range(SECTOR))


def fail(msg, out=""):
    print(out)
    print("FAIL ata_disk: " + msg)
    sys.exit(1)


def run_with_disks(qemu_run, kernel, root, images, program, timeout, extra=(), also_kept=()):
    """Boots with the images as ata0's master and slave and init running program (extra:
    qemu-run options and kernel words); the console. A failed run fails the test, but for
    init's census finding the disk nodes made on demand, or a kernel memory type named in
    also_kept, grown."""
    drives = []
    for index, img in enumerate(images):
        drives += ["--qemu", "-drive", "--qemu", "file=%s,if=ide,format=raw,index=%d" % (img, index)]
    r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(timeout),
                        "--module", root + ":mfs_root"] + drives + list(extra) + ["init.tests=" + program],
                       capture_output=True, text=True, errors="replace")
    out = r.stdout
    print(out)
    if r.returncode != 0:
        # The nodes made on demand for the disks (devfs names them on first lookup) stay.
        kept = "|".join(["dev_t", "DEVFS node"] + [re.escape(k) for k in also_kept])
        m = re.search(r"^FAIL init: %s passed, but leaked (%s): \d+ before, \d+ after\r?$" % (program, kept), out, re.M)
        if m is None or len(re.findall(r"^(user )?FAIL", out, re.M)) != 1:
            fail("the run failed", r.stderr)
        if m.group(1) in also_kept:
            print("%s: %s records kept by the kernel; the caller bounds them" % (program, m.group(1)))
        else:
            print("%s: the disk nodes devfs made on demand stay; not a leak" % program)
    return out


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        ad0, ad1 = os.path.join(d, "ad0.img"), os.path.join(d, "ad1.img")
        want = {"ad0": bytearray(b"".join(pattern(s, 1) for s in range(AD0_BYTES // SECTOR))),
                "ad1": bytearray(AD1_BYTES)}
        with open(ad0, "wb") as f:
            f.write(want["ad0"])
        with open(ad1, "wb") as f:
            f.write(want["ad1"])
        out = run_with_disks(qemu_run, kernel, root, (ad0, ad1), "ata_disk_test", 300)
        writes = re.findall(r"^wrote (ad[01]) (\d+) (\d+) (\d+)\r?$", out, re.M)
        if len(writes) != 10:
            fail("expected 10 writes reported, found %d" % len(writes))
        for disk in ("ad0", "ad1"):
            if re.search(r"^%s: \d+MB <[^>]*> \[[\d/]+\] at ata0-\w+ using WDMA2\r?$" % disk, out, re.M) is None:
                fail("%s does not say it uses WDMA2" % disk)
        for disk, first, count, seed in writes:
            first, count, seed = int(first), int(count), int(seed)
            for s in range(first, first + count):
                want[disk][s * SECTOR:(s + 1) * SECTOR] = pattern(s, seed)
        for disk, img in (("ad0", ad0), ("ad1", ad1)):
            with open(img, "rb") as f:
                got = f.read()
            if got != bytes(want[disk]):
                bad = next(i for i in range(len(got)) if got[i] != want[disk][i]) // SECTOR
                fail("%s's image differs from what was written, first at sector %d" % (disk, bad))
        print("ata_disk: both images hold the host's pattern and the %d writes" % len(writes))


if __name__ == "__main__":
    main()
