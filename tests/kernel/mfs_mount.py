#!/usr/bin/env python3
"""The memory file system: a makefs image put as /mfs.img on a root image of the test's own, read into a user program's
memory and mounted from there (user/tests/mfs_test.cc); a second process uses it and unmounts
it. The server prints every sector of its memory that differs from the image; those sectors
are put back into the host's copy, which must then pass tools/ufscheck --strict and read back
through sleuthkit as the program left it.
usage: mfs_mount.py QEMU-RUN KERNEL INIT PROGRAM UFSCHECK
"""
import os
import subprocess
import sys
import tempfile

import rootimg
from ufs_image import apply_changed_sectors, check_strict, fail, listed_names

DATA_SIZE = 50000


def pattern(n):
    return bytes((i * 13 + i // 509) & 0xFF for i in range(n))


def main():
    qemu_run, kernel, init, program, ufscheck = sys.argv[1:6]
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(os.path.join(stage, "dir"))
        with open(os.path.join(stage, "hello.txt"), "w") as f:
            f.write("hello from the host\n")
        with open(os.path.join(stage, "gone.txt"), "w") as f:
            f.write("to be removed\n")
        img = os.path.join(d, "mfs.img")
        subprocess.run(["makefs", "-t", "ffs", "-s", "1m", "-o", "version=1,bsize=8192,fsize=1024", img, stage],
                       check=True, capture_output=True)
        root = rootimg.make(os.path.dirname(os.path.abspath(init)), d, ["mfs_test"], [(img, "mfs.img")])
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests"] + rootimg.modules(root) +
                           ["init.tests=mfs_test"], capture_output=True, text=True)
        out = r.stdout
        print("\n".join(line for line in out.splitlines() if not line.startswith("sec ")))
        if r.returncode != 0:
            fail("the run failed", r.stderr)
        changed = apply_changed_sectors(img, out)
        check_strict(ufscheck, img)
        names = listed_names(img)
        want = {"hello.txt": "r/r", "dir": "d/d", "new": "d/d", "moved.bin": "r/r", "quota.user": "r/r",
                "u": "d/d", "u/f1": "r/r"}
        got = {k: v[0] for k, v in names.items()}
        if got != want:
            fail("sleuthkit lists %s, expected %s" % (got, want))
        data = subprocess.run(["icat", "-f", "ufs", img, str(names["moved.bin"][1])], capture_output=True).stdout
        if data != pattern(DATA_SIZE):
            fail("moved.bin differs from what the program wrote")
        quota = subprocess.run(["icat", "-f", "ufs", img, str(names["quota.user"][1])], capture_output=True).stdout
        if len(quota) != 1001 * 32 or quota[1000 * 32 + 12:1000 * 32 + 16] != (2).to_bytes(4, "little"):
            fail("the quota file does not hold uid 1000's inode limit")
        print("mfs_mount: %d sectors changed; ufscheck clean; sleuthkit reads the program's files" % changed)


if __name__ == "__main__":
    main()
