#!/usr/bin/env python3
"""The floppy drive on QEMU's isa-fdc: a 1.44 MB image with the host's pattern as drive 0;
user/tests/floppy_test.cc reads it, writes sectors ("wrote fd0 FIRST COUNT SEED"), formats a track
("formatted fd0 FIRST COUNT"; QEMU's controller writes nothing for a DMA format) and tries the format ioctls' refusals;
afterwards the image must equal the pattern with the writes applied. Drive 1 is write-protected:
its writes end in hard errors (the message names the status bits) and its image stays as made.
usage: fd_floppy.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import re
import subprocess
import sys
import tempfile

SECTOR = 512
SECTORS = 2880


def pattern(s, seed):
    return bytes(((j * 7 + s * 31 + seed * 101) ^ (s >> 3)) & 0xFF for j in range(SECTOR))


def fail(msg, out=""):
    print(out)
    print("FAIL fd_floppy: " + msg)
    sys.exit(1)


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        img = os.path.join(d, "fd0.img")
        want = bytearray(b"".join(pattern(s, 1) for s in range(SECTORS)))
        with open(img, "wb") as f:
            f.write(want)
        # The default memory size: the drive's bounce buffer comes from the ISA DMA pool taken
        # at start-up, before the boot's own structures fill the first 16 MB.
        # Drive 1: a write-protected medium, which must come back unchanged.
        ro_img = os.path.join(d, "fd1.img")
        ro_want = b"".join(pattern(s, 2) for s in range(SECTORS))
        with open(ro_img, "wb") as f:
            f.write(ro_want)
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", "300",
                            "--module", root + ":mfs_root", "--qemu", "-drive",
                            "--qemu", "file=%s,if=floppy,format=raw" % img, "--qemu", "-drive",
                            "--qemu", "file=%s,if=floppy,index=1,format=raw,readonly=on" % ro_img,
                            "init.tests=floppy_test"],
                           capture_output=True, text=True, errors="replace")
        out = r.stdout
        print(out)
        if r.returncode != 0:
            m = re.search(r"^FAIL init: floppy_test passed, but leaked (?:dev_t|DEVFS node): \d+ before, \d+ after\r?$", out, re.M)
            if m is None or len(re.findall(r"^(user )?FAIL", out, re.M)) != 1:
                fail("the run failed", r.stderr)
        if re.search(r'^fd0: <1440-KB 3.5" drive> on fdc0 drive 0\r?$', out, re.M) is None:
            fail("no 1.44 MB drive 0 on fdc0")
        if re.search(r'^fd1: <1440-KB 3.5" drive> on fdc0 drive 1\r?$', out, re.M) is None:
            fail("no 1.44 MB drive 1 on fdc0")
        # The write-protected drive's hard errors, with the status registers' bit names.
        if re.search(r"^fd1c: hard error writing fsbn 0 \(ST0 40<abnrml> ST1 2<write_protect> ST2 0 "
                     r"cyl 79 hd 1 sec 17\)\r?$", out, re.M) is None:
            fail("no hard error for the write cut at the end of the write-protected medium")
        with open(ro_img, "rb") as f:
            if f.read() != ro_want:
                fail("the write-protected medium changed")
        writes = re.findall(r"^wrote fd0 (\d+) (\d+) (\d+)\r?$", out, re.M)
        if len(writes) != 3:
            fail("expected 3 writes, found %d" % len(writes))
        for first, count, seed in writes:
            for s in range(int(first), int(first) + int(count)):
                want[s * SECTOR:(s + 1) * SECTOR] = pattern(s, int(seed))
        formats = re.findall(r"^formatted fd0 (\d+) (\d+)\r?$", out, re.M)
        if len(formats) != 1:
            fail("expected one formatted track, found %d" % len(formats))
        # QEMU's controller ends a DMA format at once with success and writes nothing (its own
        # comment calls that unimplemented): the track keeps its data, and the ioctl must not hang.
        with open(img, "rb") as f:
            got = f.read()
        if got != bytes(want):
            first = next(i for i in range(len(got)) if got[i] != want[i]) // SECTOR
            fail("the image differs from what was written, first at sector %d: %s" % (first, got[first * SECTOR:first * SECTOR + 16].hex()))
        print("fd_floppy: the image holds the host's pattern and the writes")


if __name__ == "__main__":
    main()
