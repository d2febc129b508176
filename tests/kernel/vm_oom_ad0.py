#!/usr/bin/env python3
"""A uid 1000 writer of a 48 MB shared file mapping alone on a fresh 24 MB machine, the file on
ad0 (an empty 24 MB plain file system made here: the write-backs past its room fail), beside
root's programs: a fork and exec and a write and fsync of a file of root's, each going round
until the writer has ended (user/tests/oom_cycle_test.cc, oom.ad0=1). The unwritable pages must
be given up before anyone is killed: root's programs live through it, the writer ends told of
its loss (or is killed), the memory comes back, and the image passes ufscheck --strict.
usage: vm_oom_ad0.py QEMU-RUN KERNEL ROOT-IMAGE UFSCHECK
"""
import os
import sys
import tempfile

import ata_disk
import rootimg
import ufs_image


def main():
    qemu_run, kernel, root, ufscheck = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as d:
        ad0, stage = os.path.join(d, "ad0.img"), os.path.join(d, "stage")
        os.makedirs(stage)
        ufs_image.makefs(ad0, stage, "24m")
        small = rootimg.make(os.path.dirname(os.path.abspath(root)), d, ["oom_cycle_test"], free_kb=2048)
        ata_disk.run_with_disks(qemu_run, kernel, small, (ad0,), "oom_cycle_test", 240, ["-m", "24", "oom.ad0=1"])
        ufs_image.check_strict(ufscheck, ad0)
        print("vm_oom_ad0: root's programs lived through the writer, memory came back, the image is sound")


if __name__ == "__main__":
    main()
