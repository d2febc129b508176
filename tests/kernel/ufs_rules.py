#!/usr/bin/env python3
"""The rules a UFS file system keeps against an ordinary user, checked by
user/tests/ufs_rules_test.cc on a makefs image (md0, a copy as md1, the test's root as md2):
names in removed directories, set-id bits after a write, RLIMIT_FSIZE, write opens of a disk
under a mount. The sectors the program changed are put back into the host's copy, which must
pass tools/ufscheck --strict: a refused call that left an inode or a block behind shows there.
With --softdep the image carries the soft-updates flag.
usage: ufs_rules.py [--softdep] QEMU-RUN KERNEL INIT PROGRAM UFSCHECK
"""
import os
import shutil
import subprocess
import sys
import tempfile

import rootimg
from ufs_image import apply_changed_sectors, check_strict, fail, run_failed_only_by_disk_records, set_softdep


def main():
    args = sys.argv[1:]
    softdep = args[:1] == ["--softdep"]
    if softdep:
        args = args[1:]
    qemu_run, kernel, init, program, ufscheck = args[:5]
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(stage)
        img = os.path.join(d, "disk.img")
        subprocess.run(["makefs", "-t", "ffs", "-s", "2m", "-o", "version=1,bsize=8192,fsize=1024", img, stage],
                       check=True, capture_output=True)
        if softdep:
            set_softdep(img)
        orig = os.path.join(d, "orig.img")
        shutil.copyfile(img, orig)
        root = rootimg.make(os.path.dirname(os.path.abspath(init)), d, [os.path.basename(program)[len("user_"):]])
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--module", img + ":md_image",
                            "--module", orig + ":md_image"] + rootimg.modules(root) + rootimg.words(2) +
                           ["init.tests=ufs_rules_test"], capture_output=True, text=True)
        out = r.stdout
        print("\n".join(line for line in out.splitlines() if not line.startswith("sec ")))
        if r.returncode != 0 and not run_failed_only_by_disk_records(out, "ufs_rules_test", 2):
            fail("the run failed", r.stderr)
        said = "ufs_rules: soft updates %s" % ("on" if softdep else "off")
        if said not in out:
            fail("the mount does not say: " + said)
        changed = apply_changed_sectors(img, out)
        check_strict(ufscheck, img)
        print("ufs_rules: %d sectors changed; ufscheck finds nothing lost or leaked" % changed)


if __name__ == "__main__":
    main()
