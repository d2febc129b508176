#!/usr/bin/env python3
"""A soak of soft updates on a 63 MB ATA disk (user/tests/fs_soak_test.cc): churners as root and
uid 1000 in one shared tree and TCP over 127.0.0.1, for SECONDS of guest time (--dir-moves: the
churners rename directories too; --fill: a filler keeps the disk near full). The run must end
without a panic or a hang, the program's checks must pass, and the image must pass ufscheck
--strict. The console's kstack lines say how deep the kernel stacks went, and where.
usage: fs_soak.py [--seconds N] [--dir-moves] [--fill] QEMU-RUN KERNEL ROOT-IMAGE UFSCHECK
"""
import argparse
import os
import re
import subprocess
import tempfile

import ufs_image


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=90)
    ap.add_argument("--fill", action="store_true", help="a filler keeps the disk near full")
    ap.add_argument("--dir-moves", action="store_true", help="the churners rename directories too")
    ap.add_argument("qemu_run")
    ap.add_argument("kernel")
    ap.add_argument("root")
    ap.add_argument("ufscheck")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        ad0, stage = os.path.join(d, "ad0.img"), os.path.join(d, "stage")
        os.makedirs(stage)
        ufs_image.makefs(ad0, stage, "63m", softdep=True, inodes=4000)
        # The kernel's symbols name the functions of the kstack paths and of a panic's trace.
        syms = ["--module", a.kernel + ".syms:kernel_symbols"] if os.path.exists(a.kernel + ".syms") else []
        r = subprocess.run([a.qemu_run, "--kernel", a.kernel, "--test", "init_tests,inet_loopback",
                            "--timeout", str(a.seconds + 600), "--module", a.root + ":mfs_root"] + syms + [
                            "--qemu", "-drive", "--qemu", "file=%s,if=ide,format=raw,index=0" % ad0,
                            "fs_soak.seconds=%d" % a.seconds, "fs_soak.fill=%d" % a.fill,
                            "fs_soak.dirmoves=%d" % a.dir_moves,
                            "init.tests=fs_soak_test"],
                           capture_output=True, text=True, errors="replace")
        out = r.stdout
        print(out)
        if r.returncode != 0:
            ufs_image.fail("the soak failed", r.stderr)
        m = re.search(r"^kstack: deepest (\d+) of (\d+) bytes.*$", out, re.M)
        if m:
            print("fs_soak: " + m.group(0).strip())
        ufs_image.check_strict(a.ufscheck, ad0)
        print("fs_soak: %d s of churn; ufscheck --strict passes" % a.seconds)


if __name__ == "__main__":
    main()
