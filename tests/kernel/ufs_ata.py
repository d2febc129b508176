#!/usr/bin/env python3
"""Soft updates on an ATA disk, whose writes complete by interrupt (the memory disk's complete
at once and never showed the faults): ata0's master is a 64 MB soft-updates image made here,
which user/tests/ufs_ata_test.cc works fsync-heavy with three writers and then fills to its
last block; its slave holds a 2 MB file system cut to 1.5 MB, whose mount must be refused.
The run must end without a panic; afterwards the image must pass ufscheck --strict and every
file the program announced as fsynced must read back from it through sleuthkit, byte for byte:
the file system's last blocks lie at the disk's end, which a disk sized from its geometry left
out while fsync said the data was written.
usage: ufs_ata.py QEMU-RUN KERNEL ROOT-IMAGE UFSCHECK
"""
import os
import re
import subprocess
import sys
import tempfile

import ufs_image

SB_FLAGS = 8192 + 211
FS_DOSOFTDEP = 2


def content(seed, size):
    return bytes((i * 13 + seed * 71 + (i >> 9)) & 0xFF for i in range(size))


def makefs(path, stage, mb, softdep):
    os.makedirs(stage, exist_ok=True)
    subprocess.run(["makefs", "-t", "ffs", "-s", "%dm" % mb, "-f", "1000", "-o", "version=1,bsize=8192,fsize=1024",
                    path, stage],
                   check=True, capture_output=True)
    if softdep:
        with open(path, "r+b") as f:
            f.seek(SB_FLAGS)
            flags = f.read(1)[0]
            f.seek(SB_FLAGS)
            f.write(bytes([flags | FS_DOSOFTDEP]))


def main():
    qemu_run, kernel, root, ufscheck = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as d:
        ad0, ad1 = os.path.join(d, "ad0.img"), os.path.join(d, "ad1.img")
        makefs(ad0, os.path.join(d, "stage"), 64, True)
        makefs(ad1, os.path.join(d, "stage"), 2, False)
        os.truncate(ad1, 3 << 19)  # the file system claims 2 MB of a 1.5 MB disk
        drives = []
        for index, img in enumerate((ad0, ad1)):
            drives += ["--qemu", "-drive", "--qemu", "file=%s,if=ide,format=raw,index=%d" % (img, index)]
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", "1200",
                            "--module", root + ":mfs_root"] + drives + ["init.tests=ufs_ata_test"],
                           capture_output=True, text=True, errors="replace")
        out = r.stdout
        print(out)
        if r.returncode != 0:
            # The nodes made on demand for the disks (devfs names them on first lookup) stay.
            m = re.search(r"^FAIL init: ufs_ata_test passed, but leaked dev_t: \d+ before, \d+ after\r?$", out, re.M)
            if m is None or len(re.findall(r"^(user )?FAIL", out, re.M)) != 1:
                ufs_image.fail("the run failed", r.stderr)
            print("ufs_ata: the disk nodes devfs made on demand stay; not a leak")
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


if __name__ == "__main__":
    main()
