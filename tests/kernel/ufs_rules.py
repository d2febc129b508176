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
import sys
import tempfile

from ufs_image import apply_changed_sectors, check_strict, fail, image_args, make_image, run_program_on_image


def main():
    softdep, qemu_run, kernel, init, program, ufscheck = image_args(sys.argv[1:])
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(stage)
        img = os.path.join(d, "disk.img")
        make_image(stage, img, softdep)
        out = run_program_on_image(qemu_run, kernel, init, program, d, img)
        said = "ufs_rules: soft updates %s" % ("on" if softdep else "off")
        if said not in out:
            fail("the mount does not say: " + said)
        changed = apply_changed_sectors(img, out)
        check_strict(ufscheck, img)
        print("ufs_rules: %d sectors changed; ufscheck finds nothing lost or leaked" % changed)


if __name__ == "__main__":
    main()
