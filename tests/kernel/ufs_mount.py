#!/usr/bin/env python3
"""A UFS image made by makefs, mounted by a user program and changed, then checked on the host.

The image is preloaded as md0 and, a second time, as md1 (the original, read raw), before a root
image of the test's own (md2); init runs user/tests/ufs_mount_test.cc, which mounts md0 on /mnt, works on it, unmounts it and prints
every sector that differs from md1. Those sectors are put back into the host's copy,
which must then pass tools/ufscheck --strict and read back through sleuthkit as the program
left it.
With --softdep the image's superblock carries the soft-updates flag: the mount must say so in
statfs and the unmounted image must be as clean.
With --olddir the image is first turned into the old directory format (tools/ufs_olddir):
listings carry no type, and as sleuthkit cannot read that format, the names and bytes are
taken from ufscheck's listing instead.
usage: ufs_mount.py [--olddir] [--softdep] QEMU-RUN KERNEL INIT PROGRAM UFSCHECK
"""
import json
import os
import subprocess
import sys
import tempfile

from ufs_image import apply_changed_sectors, check_strict, fail, image_args, listed_names, make_image, \
    run_program_on_image

DATA_SIZE = 20000


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


TYPES = {"reg": "r/r", "dir": "d/d", "symlink": "l/l"}


def ufscheck_files(ufscheck, img, d):
    """Name -> (fls-style type, bytes) of the root's entries, as ufscheck --list reads them."""
    listing = os.path.join(d, "list.json")
    subprocess.run([sys.executable, ufscheck, "--list", listing, img], capture_output=True)
    with open(listing) as f:
        lst = json.load(f)
    fsize = lst["superblock"]["fragment size"]
    image = open(img, "rb").read()
    out = {}
    for path, item in lst["tree"].items():
        if path.count("/") != 1 or path == "/":
            continue
        data = b"".join(image[a * fsize:(a + 1) * fsize] if a else bytes(fsize) for a in item["data"])
        out[path[1:]] = (TYPES.get(item["type"], "?"), data[:item["size"]])
    return out


def main():
    argv = sys.argv[1:]
    olddir = argv[:1] == ["--olddir"]
    softdep, qemu_run, kernel, init, program, ufscheck = image_args(argv[1:] if olddir else argv)
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(os.path.join(stage, "dir"))
        with open(os.path.join(stage, "hello.txt"), "w") as f:
            f.write("hello from the host\n")
        with open(os.path.join(stage, "gone.txt"), "w") as f:
            f.write("to be removed\n")
        img = os.path.join(d, "disk.img")
        make_image(stage, img, softdep)
        if olddir:
            subprocess.run([sys.executable, os.path.join(os.path.dirname(ufscheck), "ufs_olddir"), img], check=True)
        out = run_program_on_image(qemu_run, kernel, init, program, d, img)
        said = "ufs_mount: soft updates %s" % ("on" if softdep else "off")
        if said not in out:
            fail("the mount does not say: " + said)
        listed = "ufs_mount: listed %s types" % ("without" if olddir else "with")
        if listed not in out:
            fail("the listing does not say: " + listed)
        changed = apply_changed_sectors(img, out)
        check_strict(ufscheck, img)
        if olddir:
            files = ufscheck_files(ufscheck, img, d)
            got = {k: v[0] for k, v in files.items()}

            def icat(name):
                return files[name][1]
        else:
            names = listed_names(img)
            got = {k: v[0] for k, v in names.items()}

            def icat(name):
                return subprocess.run(["icat", "-f", "ufs", img, str(names[name][1])], capture_output=True).stdout
        want = {"hello.txt": "r/r", "dir": "d/d", "new": "d/d", "moved.bin": "r/r", "link": "l/l",
                "updated.txt": "r/r"}
        if got != want:
            fail("%s lists %s, expected %s" % ("ufscheck" if olddir else "sleuthkit", got, want))

        if icat("moved.bin") != pattern(DATA_SIZE):
            fail("moved.bin differs from what the program wrote")
        if icat("updated.txt") != b"updated\n":
            fail("updated.txt differs from what the program wrote")
        if icat("hello.txt") != b"hello from the host\n":
            fail("hello.txt changed")
        print("ufs_mount: %d sectors changed; ufscheck clean; %s reads the program's files"
              % (changed, "ufscheck" if olddir else "sleuthkit"))


if __name__ == "__main__":
    main()
