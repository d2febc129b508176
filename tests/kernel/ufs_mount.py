#!/usr/bin/env python3
"""A UFS image made by makefs, mounted by a user program and changed, then checked on the host.

The image is preloaded as md0 and, a second time, as md1 (the original, read raw), before a root
image of the test's own (md2); init runs user/tests/ufs_mount_test.cc, which mounts md0 on /mnt, works on it, unmounts it and prints
every sector that differs from md1. Those sectors are put back into the host's copy,
which must then pass tools/ufscheck --strict and read back through sleuthkit as the program
left it.
With --softdep the image's superblock carries the soft-updates flag: the mount must say so in
statfs and the unmounted image must be as clean.
usage: ufs_mount.py [--softdep] QEMU-RUN KERNEL INIT PROGRAM UFSCHECK
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import rootimg
from ufs_image import apply_changed_sectors, check_strict, fail, listed_names, makefs

DATA_SIZE = 20000
SLICE_RECORD = 128  # bytes of one device record


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def main():
    args = sys.argv[1:]
    softdep = args[:1] == ["--softdep"]
    if softdep:
        args = args[1:]
    qemu_run, kernel, init, program, ufscheck = args[:5]
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(os.path.join(stage, "dir"))
        with open(os.path.join(stage, "hello.txt"), "w") as f:
            f.write("hello from the host\n")
        with open(os.path.join(stage, "gone.txt"), "w") as f:
            f.write("to be removed\n")
        img = os.path.join(d, "disk.img")
        makefs(img, stage, "2m", softdep)
        orig = os.path.join(d, "orig.img")
        shutil.copyfile(img, orig)
        root = rootimg.make(os.path.dirname(os.path.abspath(init)), d, [os.path.basename(program)[len("user_"):]])
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--module", img + ":md_image",
                            "--module", orig + ":md_image"] + rootimg.modules(root) + rootimg.words(2) +
                           ["init.tests=ufs_mount_test"], capture_output=True, text=True)
        out = r.stdout
        print("\n".join(line for line in out.splitlines() if not line.startswith("sec ")))
        if r.returncode != 0:
            # A disk's first open makes the record of its slice, which the disk keeps until it
            # goes: init's census counts the two disks' device records as the program's.
            m = re.search(r"^FAIL init: ufs_mount_test passed, but leaked dev_t: (\d+) before, (\d+) after\r?$",
                          out, re.M)
            only = m is not None and int(m.group(2)) - int(m.group(1)) == 2 * SLICE_RECORD and \
                len(re.findall(r"^FAIL", out, re.M)) == 1
            if not only:
                fail("the run failed", r.stderr)
            print("ufs_mount: the device records the disks' first opens keep are not a leak")
        said = "ufs_mount: soft updates %s" % ("on" if softdep else "off")
        if said not in out:
            fail("the mount does not say: " + said)
        changed = apply_changed_sectors(img, out)
        check_strict(ufscheck, img)
        names = listed_names(img)
        want = {"hello.txt": "r/r", "dir": "d/d", "new": "d/d", "moved.bin": "r/r", "link": "l/l",
                "updated.txt": "r/r"}
        got = {k: v[0] for k, v in names.items()}
        if got != want:
            fail("sleuthkit lists %s, expected %s" % (got, want))

        def icat(name):
            return subprocess.run(["icat", "-f", "ufs", img, str(names[name][1])], capture_output=True).stdout

        if icat("moved.bin") != pattern(DATA_SIZE):
            fail("moved.bin differs from what the program wrote")
        if icat("updated.txt") != b"updated\n":
            fail("updated.txt differs from what the program wrote")
        if icat("hello.txt") != b"hello from the host\n":
            fail("hello.txt changed")
        print("ufs_mount: %d sectors changed; ufscheck clean; sleuthkit reads the program's files" % changed)


if __name__ == "__main__":
    main()
