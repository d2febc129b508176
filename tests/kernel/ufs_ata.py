#!/usr/bin/env python3
"""Soft updates on an ATA disk, whose writes complete by interrupt (the memory disk's complete
at once and never showed the faults): ata0's master is a soft-updates image made here with a
64 MB file, which the program first reads cold (its bytes and the disk's statistics: read once,
in large transfers; the figures are printed), then works fsync-heavy with three writers and
fills to its last block (user/tests/ufs_ata_test.cc); its slave holds a 2 MB file system cut to 1.5 MB, whose mount must be refused.
The run must end without a panic; afterwards the image must pass ufscheck --strict and every
file the program announced as fsynced must read back from it through sleuthkit, byte for byte:
the file system's last blocks lie at the disk's end, which a disk sized from its geometry left
out while fsync said the data was written.
A second boot, a 32 MB machine on a root of its own, mounts the image again: uid 1000 stores
into every page of the 64 MB file through a shared mapping (the page-out daemon writes the
pages while the stores go on), then msync, munmap and fsync; the run must finish, and the
image must pass ufscheck --strict with every store in the file.
usage: ufs_ata.py QEMU-RUN KERNEL ROOT-IMAGE UFSCHECK
"""
import array
import os
import re
import subprocess
import sys
import tempfile

import ata_disk
import rootimg
import ufs_image


BIG = 64 << 20


def content(seed, size):
    return bytes((i * 13 + seed * 71 + (i >> 9)) & 0xFF for i in range(size))


def main():
    qemu_run, kernel, root, ufscheck = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as d:
        ad0, ad1 = os.path.join(d, "ad0.img"), os.path.join(d, "ad1.img")
        stage, bigstage = os.path.join(d, "stage"), os.path.join(d, "bigstage")
        os.makedirs(stage)
        os.makedirs(bigstage)
        with open(os.path.join(bigstage, "big"), "wb") as f:
            f.write(array.array("I", range(BIG // 4)).tobytes())  # word k holds k
        ufs_image.makefs(ad0, bigstage, "136m", softdep=True, inodes=1000)
        ufs_image.makefs(ad1, stage, "2m")
        os.truncate(ad1, 3 << 19)  # the file system claims 2 MB of a 1.5 MB disk
        out = ata_disk.run_with_disks(qemu_run, kernel, root, (ad0, ad1), "ufs_ata_test", 1200)
        # Programs run from the UFS root: FFS pages them in itself, the generic pager never warns.
        if "stale FS" in out:
            ufs_image.fail("the vnode pager warned of a file system without page-in or page-out")
        m = re.search(r"^ufs_ata: coldread bytes (\d+) transfers (\d+)\r?$", out, re.M)
        if m is None:
            ufs_image.fail("the program did not read the 64 MB file")
        print("ufs_ata: a cold 64 MB sequential read: %s bytes in %s transfers" % m.groups())
        if re.search(r"^ufs_ata: filled \d+ files\r?$", out, re.M) is None:
            ufs_image.fail("the program did not finish its fill")
        synced = [(m.group(1), int(m.group(2)), int(m.group(3))) for m in
                  re.finditer(r"^ufs_ata: synced (\S+) (\d+) (\d+)\r?$", out, re.M)]
        ufs_image.check_strict(ufscheck, ad0)
        names = ufs_image.listed_names(ad0)
        for path, seed, size in synced:
            rel = path.lstrip("/")
            if rel not in names:
                ufs_image.fail("fsynced %s is not in sleuthkit's listing" % path)
            got = subprocess.run(["icat", "-f", "ufs", ad0, str(names[rel][1])], capture_output=True).stdout
            if got != content(seed, size):
                ufs_image.fail("fsynced %s reads back other bytes (%d of %d)" % (path, len(got), size))
        print("ufs_ata: ufscheck --strict passes and all %d fsynced files read back" % len(synced))

        small = rootimg.make(os.path.dirname(os.path.abspath(root)), d, ["ufs_ata_test"], free_kb=2048)
        out = ata_disk.run_with_disks(qemu_run, kernel, small, (ad0,), "ufs_ata_test", 600,
                                      ["-m", "32", "ufs_ata.mapped=1"])
        if re.search(r"^ufs_ata: mapped writer ended with 0\r?$", out, re.M) is None:
            ufs_image.fail("the writer through the shared mapping did not finish")
        ufs_image.check_strict(ufscheck, ad0)
        names = ufs_image.listed_names(ad0)
        got = array.array("I", subprocess.run(["icat", "-f", "ufs", ad0, str(names["big"][1])],
                                              capture_output=True).stdout)
        want = array.array("I", range(BIG // 4))
        for k in range(0, BIG // 4, 1024):
            want[k] = ~k & 0xFFFFFFFF
        if got != want:
            ufs_image.fail("the 64 MB file does not hold the stores made through the shared mapping")
        print("ufs_ata: 32 MB machine: every store through the 64 MB shared mapping is in the image")


if __name__ == "__main__":
    main()
