#!/usr/bin/env python3
"""The crafted-image mounter: UFS images with damaged metadata (tests/kernel/ufs_mutate.py: a
makefs image changed at random from a fixed seed, and the fixed damages that once brought the
kernel down) preloaded as md0.. before a root image of the test's own; init runs
user/tests/ufs_crafted_test.cc, which mounts each on /mnt as root, walks it, writes to it and
unmounts it. A refusal or a read-only mount is fine; a panic, a hang (QEMU's time limit) or a
mount that will not come off fails, and the failure prints the seed and the changes of the image
the guest was on.

The short run (make test) is one boot; a longer one is a word away:
    ufs_crafted.py QEMU-RUN KERNEL INIT PROGRAM [--seed N] [--boots N] [--per-boot N]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import rootimg
import ufs_mutate
from ufs_image import fail, run_failed_only_by_device_nodes

TIMEOUT = 300


def boot(args, work, imgs, seed):
    paths = []
    for i, img in enumerate(imgs):
        p = os.path.join(work, "crafted%d.img" % i)
        with open(p, "wb") as f:
            f.write(img.raw)
        paths.append(p)
    root = rootimg.make(os.path.dirname(os.path.abspath(args.init)), work,
                        [os.path.basename(args.program)[len("user_"):]])
    cmd = [args.qemu_run, "--kernel", args.kernel, "--test", "init_tests", "--timeout", str(TIMEOUT)]
    for p in paths:
        cmd += ["--module", p + ":md_image"]
    cmd += rootimg.modules(root) + rootimg.words(len(imgs)) + ["init.tests=ufs_crafted_test"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    out = r.stdout
    print(out)
    if re.search(r"^ok init: ufs_crafted_test", out, re.M) is not None and r.returncode == 0:
        return
    # Damage can make any inode a device node: the device numbers met keep their records.
    if r.returncode != 0 and run_failed_only_by_device_nodes(out, "ufs_crafted_test"):
        print("ufs_crafted: the device records of the device nodes met are not a leak")
        return
    # The image the guest was on when it stopped.
    units = [int(u) for u in re.findall(r"^crafted md(\d+)\r?$", out, re.M)]
    print("FAIL: the crafted-image run with seed %d failed (exit %d)" % (seed, r.returncode))
    print(r.stderr[-2000:])
    at = units[-1] if units else None
    for i, img in enumerate(imgs):
        if at is None or i == at:
            print("md%d: %s" % (i, "; ".join(img.changes)))
    fail("a crafted image brought the kernel down or stuck a mount")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qemu_run")
    ap.add_argument("kernel")
    ap.add_argument("init")
    ap.add_argument("program")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--boots", type=int, default=1)
    ap.add_argument("--per-boot", type=int, default=9)
    args = ap.parse_args()
    for b in range(args.boots):
        seed = args.seed + b
        with tempfile.TemporaryDirectory() as work:
            imgs = ufs_mutate.images(work, seed, args.per_boot, fixed=(b == 0))
            for i, img in enumerate(imgs):
                print("md%d: %s" % (i, "; ".join(img.changes)))
            boot(args, work, imgs, seed)
    print("ufs_crafted: %d boots from seed %d, no panic, hang or stuck mount" % (args.boots, args.seed))


if __name__ == "__main__":
    main()
