#!/usr/bin/env python3
"""Soft updates on ATA disks whose writes to one block keep failing: four soft-updates images
made here, each holding a directory w that uid 1000 may write, as ata0's and ata1's master and
slave, each behind QEMU's blkdebug failing every write that touches one sector: on ad0 and ad1
the first sector of the inode block holding w (and the files made in it), on ad2 and ad3 the
first sector of w's block. user/tests/ufs_write_error_test.cc mounts them (ad0 and ad2 through
their block names, ad1 and ad3 through their raw ones) and has uid 1000 create and fsync files
in w: the first failed fsync must leave the file system read-only and every later create
EROFS. The console must say so for each, and each image must still pass ufscheck --relaxed.
The soft-update records of a buffer whose write failed for good stay in kernel memory (other
records point at them), which init's census sees: a few per mount, never more than the files
made there could need.
usage: ufs_write_error.py QEMU-RUN KERNEL ROOT-IMAGE UFSCHECK
"""
import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile

import ata_disk
import ufs_image

SECTOR = 512
FILES = 8  # the most files uid 1000 makes on one disk
SOFTDEP_RECORDS = ("pagedep", "inodedep", "newblk", "bmsafemap", "allocdirect", "indirdep", "allocindir",
                   "freefrag", "freeblks", "freefile", "diradd", "mkdir", "dirrem")


def ufscheck_module(path):
    loader = importlib.machinery.SourceFileLoader("ufscheck", path)
    spec = importlib.util.spec_from_loader("ufscheck", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def failing_sector(uc, img, ufscheck, inode_block):
    """The first sector of the block holding w's inode, or of w's first block."""
    listing = img + ".json"
    subprocess.run([sys.executable, ufscheck, "--strict", "--list", listing, img], check=True, capture_output=True)
    with open(listing) as f:
        w = json.load(f)["tree"]["/w"]
    with open(img, "rb") as f:
        sb = uc.Superblock(f.read()[uc.SBLOCK_OFF:uc.SBLOCK_OFF + uc.SBLOCK_READ])
    if not inode_block:
        return w["data"][0] * sb.fsize // SECTOR
    c, i = divmod(w["inode"], sb.ipg)
    frag = sb.cgstart(c) + sb.iblkno + (i // sb.inopb) * sb.frag
    return frag * sb.fsize // SECTOR


def main():
    qemu_run, kernel, root, ufscheck = sys.argv[1:5]
    uc = ufscheck_module(ufscheck)
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(os.path.join(stage, "w"))
        os.chmod(os.path.join(stage, "w"), 0o777)
        with open(os.path.join(stage, "keep"), "w") as f:
            f.write("kept\n")
        drives = []
        images = []
        for unit in range(4):
            img = os.path.join(d, "ad%d.img" % unit)
            ufs_image.makefs(img, stage, "4m", softdep=True)
            sector = failing_sector(uc, img, ufscheck, unit < 2)
            conf = os.path.join(d, "blkdebug%d.conf" % unit)
            with open(conf, "w") as f:
                f.write('[inject-error]\nevent = "write_aio"\niotype = "write"\nerrno = "5"\nsector = "%d"\n' % sector)
            print("ad%d: writes touching sector %d fail (%s)" % (unit, sector, "inode block" if unit < 2 else "directory block"))
            drives.append("blkdebug:%s:%s" % (conf, img))
            images.append(img)
        out = ata_disk.run_with_disks(qemu_run, kernel, root, drives, "ufs_write_error_test", 300,
                                      also_kept=SOFTDEP_RECORDS)
        for unit in range(4):
            line = r"^/m%d: write error on a buffer with dependencies \(inode 0\): file system made read-only\r?$" % unit
            if re.search(line, out, re.M) is None:
                ufs_image.fail("ad%d: the console does not say /m%d was made read-only" % (unit, unit))
            m = re.search(r"^/m%d: (\d+) soft-update records left after a write error\r?$" % unit, out, re.M)
            if m is not None and int(m.group(1)) > 2 * (FILES + 1):
                ufs_image.fail("/m%d kept %s soft-update records" % (unit, m.group(1)))
        for img in images:
            c = subprocess.run([sys.executable, ufscheck, "--relaxed", img], capture_output=True, text=True)
            print(c.stdout + c.stderr)
            if c.returncode != 0:
                ufs_image.fail("%s does not pass ufscheck --relaxed" % os.path.basename(img))
        print("ufs_write_error: a failing inode or directory block makes each mount read-only")


if __name__ == "__main__":
    main()
