#!/usr/bin/env python3
"""Swap on an ATA disk of a 16 MB machine: the root image is ata0's master (a copy, padded to
whole cylinders of QEMU's 16-head, 63-sector geometry so that the disk covers it), a sparse
96 MB image its slave; user/tests/swap_test.cc has the 64 MB hog killed without swap, then
swaps on /dev/rad1 and checks every page of the hog as it comes back.
usage: swap_disk.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import shutil
import subprocess
import sys
import tempfile

CYLINDER = 16 * 63 * 512
SWAP_BYTES = 96 << 20


def main():
    qemu_run, kernel, root = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        rootdisk, swapdisk = os.path.join(d, "root.img"), os.path.join(d, "swap.img")
        shutil.copyfile(root, rootdisk)
        size = os.path.getsize(rootdisk)
        os.truncate(rootdisk, (size + CYLINDER - 1) // CYLINDER * CYLINDER)
        with open(swapdisk, "wb") as f:
            f.truncate(SWAP_BYTES)
        drives = []
        for index, img in enumerate((rootdisk, swapdisk)):
            drives += ["--qemu", "-drive", "--qemu", "file=%s,if=ide,format=raw,index=%d" % (img, index)]
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "-m", "16", "--timeout", "900"] +
                           drives + ["vfs.root.mountfrom=ufs:/dev/ad0c", "init.tests=swap_test"],
                           capture_output=True, text=True, errors="replace")
        print(r.stdout)
        if r.returncode != 0:
            print(r.stderr)
            print("FAIL swap_disk: the run failed")
            sys.exit(1)


if __name__ == "__main__":
    main()
