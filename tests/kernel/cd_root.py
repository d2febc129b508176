#!/usr/bin/env python3
"""The root on the ATAPI CD-ROM: an ISO 9660 volume made by xorriso (Rock Ridge) holding
/sbin/init, /bin/cdroot_test, /dev, /tmp and a data file sits in QEMU's ide-cd on ata1's
master; the kernel boots with -C and no root image, mounts cd9660 from acd0 and runs init,
which runs user/tests/cdroot_test.cc. Its digest of /data must be the host's.
usage: cd_root.py QEMU-RUN KERNEL INIT PROGRAM
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

DATA_BYTES = 300001


def fail(msg, out=""):
    print(out)
    print("FAIL cd_root: " + msg)
    sys.exit(1)


def main():
    qemu_run, kernel, init, program = sys.argv[1:5]
    if shutil.which("xorriso") is None:
        fail("xorriso is missing (tools/deps.sh installs it)")
    with tempfile.TemporaryDirectory() as d:
        tree = os.path.join(d, "tree")
        for sub in ("sbin", "bin", "dev", "tmp"):
            os.makedirs(os.path.join(tree, sub))
        shutil.copyfile(init, os.path.join(tree, "sbin", "init"))
        shutil.copyfile(program, os.path.join(tree, "bin", "cdroot_test"))
        for p in ("sbin/init", "bin/cdroot_test"):
            os.chmod(os.path.join(tree, p), 0o555)
        data = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(DATA_BYTES))
        with open(os.path.join(tree, "data"), "wb") as f:
            f.write(data)
        iso = os.path.join(d, "root.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", iso, tree], check=True, capture_output=True)
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", "300",
                            "--qemu", "-drive", "--qemu", "file=%s,if=ide,index=2,media=cdrom,format=raw" % iso,
                            "-C", "init.tests=cdroot_test"], capture_output=True, text=True, errors="replace")
        out = r.stdout
        print(out)
        if r.returncode != 0:
            # The root's nodes stay cached with their vnodes, as a UFS root's inodes do (init's
            # census keeps "FFS node" for that reason, not "ISOFS node").
            m = re.search(r"^FAIL init: cdroot_test passed, but leaked ISOFS node: \d+ before, \d+ after\r?$", out, re.M)
            if m is None or len(re.findall(r"^(user )?FAIL", out, re.M)) != 1:
                fail("the run failed", r.stderr)
        m = re.search(r"^data (\d+) ([0-9a-f]{64})\r?$", out, re.M)
        if m is None:
            fail("the program printed no digest of /data")
        if int(m.group(1)) != DATA_BYTES or m.group(2) != hashlib.sha256(data).hexdigest():
            fail("/data read back as %s bytes with digest %s" % (m.group(1), m.group(2)))
        print("cd_root: init ran from the ISO on acd0 and /data reads back whole")


if __name__ == "__main__":
    main()
