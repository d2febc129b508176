#!/usr/bin/env python3
"""FAT12, FAT16 and FAT32 volumes made by mkfs.fat, written by a user program in one boot
(user/tests/fat_test.cc), rebuilt on the host from the sectors the guest prints and checked:
fsck.fat -n must exit 0 and mtools must list the long names and read every file as written.
Crafted volumes beside them (a file chain that loops, a directory chain that loops, a ".."
that loops back into its own subtree, parameter blocks that lie) are mounted, walked, written
and unmounted: refusals are fine, a panic or a hang is not.
usage: fat_mount.py QEMU-RUN KERNEL INIT PROGRAM
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import rootimg
from ufs_image import apply_changed_sectors, fail

TIMEOUT = 600
KINDS = [(12, 1440, []), (16, 4096, ["-s", "1"]), (32, 34000, ["-s", "1"])]
# path, size (the guest's table: file i has seed i)
FILES = [("README.TXT", 10), ("lower.txt", 700), ("A long file name with spaces.text", 5000),
         ("Sub Dir/inner file.bin", 70000), ("Sub Dir/deeper/leaf", 100),
         ("a name that needs three slots of thirteen", 1), ("empty", 0), ("big.bin", 300000)]
MOVED = {"README.TXT": "Sub Dir/moved readme.txt", "Sub Dir/deeper/leaf": "deeper moved/leaf"}
MAPPED_STORES = (5000, 70000, 9000, 80000)  # fat_test.cc's stores through shared mappings


def pattern(n, seed):
    return bytes((i * 131 + i // 509 + seed * 17) & 0xFF for i in range(n))


def user_files():
    """uid 1000's files: (path, bytes) as fat_test.cc leaves them (past_end.h for the grown two)."""
    mapped = bytearray(pattern(96 * 1024, 13))
    for at in MAPPED_STORES:
        mapped[at] ^= 0xFF
    head = bytes(i % 251 + 1 for i in range(5000))
    by_write = head + bytes(10000 - 5000) + b"W"
    return [("mapped.bin", bytes(mapped)), ("grown by truncate.bin", head + bytes(3 * 4096 - 5000)),
            ("grown by write.bin", by_write)]


def mkfat(path, bits, kib, extra):
    subprocess.run(["mkfs.fat", "-F", str(bits)] + extra + ["-C", path, str(kib)], capture_output=True, check=True)


def mtools(*args):
    return subprocess.run(list(args), capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def crafted(work):
    """(description, path) of the crafted volumes, made with mtools and changed in place."""
    out = []
    base = os.path.join(work, "base16.img")
    mkfat(base, 16, 2560, ["-s", "1"])  # small: the loader maps 120 MB of modules
    stage = os.path.join(work, "loop.bin")
    with open(stage, "wb") as f:
        f.write(pattern(20000, 1))
    mtools("mmd", "-i", base, "::d1", "::d2", "::d1/x")
    mtools("mcopy", "-i", base, stage, "::loop.bin")
    for i in range(60):
        mtools("mcopy", "-i", base, stage, "::d2/entry%d" % i)
    data = bytearray(open(base, "rb").read())
    bps = int.from_bytes(data[11:13], "little")
    spc = data[13]
    res = int.from_bytes(data[14:16], "little")
    nfats = data[16]
    rootents = int.from_bytes(data[17:19], "little")
    fatsz = int.from_bytes(data[22:24], "little")
    fat = res * bps
    first = (res + nfats * fatsz) * bps + rootents * 32
    clbytes = spc * bps

    def entry(cn):
        return int.from_bytes(data[fat + 2 * cn:fat + 2 * cn + 2], "little")

    def set_entry(b, cn, v):
        for k in range(nfats):
            at = fat + k * fatsz * bps + 2 * cn
            b[at:at + 2] = v.to_bytes(2, "little")

    def find(dir_off, dir_len, name83):
        for at in range(dir_off, dir_off + dir_len, 32):
            if data[at:at + 11] == name83:
                return int.from_bytes(data[at + 26:at + 28], "little")
        fail("no entry %r" % name83)

    root_off = (res + nfats * fatsz) * bps
    loop = find(root_off, rootents * 32, b"LOOP    BIN")
    d1 = find(root_off, rootents * 32, b"D1         ")
    d2 = find(root_off, rootents * 32, b"D2         ")
    x = find(first + (d1 - 2) * clbytes, clbytes, b"X          ")

    def save(what, b):
        p = os.path.join(work, "crafted%d.img" % len(out))
        with open(p, "wb") as f:
            f.write(b)
        out.append((what, p))

    b = bytearray(data)
    c = loop
    while entry(c) < 0xFFF8:
        c = entry(c)
    set_entry(b, c, loop)
    save("a file chain that loops back to its start", b)
    b = bytearray(data)
    set_entry(b, d2, d2)
    save("a directory chain that points at itself", b)
    b = bytearray(data)
    at = first + (d1 - 2) * clbytes + 32 + 26
    b[at:at + 2] = x.to_bytes(2, "little")
    save("d1's .. names d1/x", b)
    b = bytearray(data)
    set_entry(b, loop, 0xFFF0)  # a link past the last cluster
    set_entry(b, d2, 1)  # a link to cluster 1
    save("chain links past the last cluster and to cluster 1", b)
    for what, off, val in (("0 sectors per cluster", 13, b"\x00"), ("64 sectors per track", 24, b"\x40\x00"),
                           ("8 bytes per sector", 11, b"\x08\x00"), ("no FAT", 16, b"\x00"),
                           ("a volume bigger than the disk", 32, b"\xff\xff\xff\x00")):
        b = bytearray(data)
        b[off:off + len(val)] = val
        if what == "a volume bigger than the disk":
            b[19:21] = b"\x00\x00"
        save(what, b)
    return out


def main():
    qemu_run, kernel, init, program = sys.argv[1:5]
    for tool in ("mkfs.fat", "fsck.fat", "mcopy", "mdir", "mtype"):
        if shutil.which(tool) is None:
            fail("%s missing: tools/deps.sh installs it" % tool)
    with tempfile.TemporaryDirectory() as work:
        imgs, paths = [], []
        for bits, kib, extra in KINDS:
            img = os.path.join(work, "fat%d.img" % bits)
            mkfat(img, bits, kib, extra)
            orig = img + ".orig"
            shutil.copyfile(img, orig)
            imgs.append(img)
            paths += [img, orig]
        bad = crafted(work)
        for i, (what, p) in enumerate(bad):
            print("md%d: %s" % (len(paths) + i, what))
        disks = paths + [p for _, p in bad]
        root = rootimg.make(os.path.dirname(os.path.abspath(init)), work, [os.path.basename(program)[len("user_"):]])
        cmd = [qemu_run, "--kernel", kernel, "--test", "init_tests", "-m", "384", "--timeout", str(TIMEOUT)]
        for p in disks:
            cmd += ["--module", p + ":md_image"]
        cmd += rootimg.modules(root) + rootimg.words(len(disks)) + ["init.tests=fat_test"]
        r = subprocess.run(cmd, capture_output=True, text=True)
        out = r.stdout
        print("\n".join(line for line in out.splitlines() if not line.startswith("sec ")))
        if not (re.search(r"^ok init: fat_test", out, re.M) and r.returncode == 0):
            units = re.findall(r"^crafted md(\d+)\r?$", out, re.M)
            if units:
                print("the guest was on md%s: %s" % (units[-1], bad[int(units[-1]) - len(paths)][0]))
            fail("the run failed", r.stderr[-2000:])
        before_crafted = out.split("crafted md")[0]
        if "detrunc()" in before_crafted:
            fail("a truncate on a good volume complained (rmdir of an emptied directory?)")
        if "stale FS" in out:
            fail("mapped pages went through the pager's fallback, not the file system's own operations")
        parts = re.split(r"^fatdisk (\d+)\r?$", out, flags=re.M)
        chunks = {int(parts[i]): parts[i + 1] for i in range(1, len(parts) - 1, 2)}
        for k, (bits, _, _) in enumerate(KINDS):
            img = imgs[k]
            if k not in chunks:
                fail("FAT%d: no sectors came back" % bits)
            n = apply_changed_sectors(img, chunks[k])
            fsck = subprocess.run(["fsck.fat", "-n", img], capture_output=True, text=True)
            if fsck.returncode != 0:
                fail("FAT%d: fsck.fat -n exits %d" % (bits, fsck.returncode), fsck.stdout + fsck.stderr)
            listing = mtools("mdir", "-i", img, "-/", "-b", "::").stdout.decode("latin-1")
            for i, (path, size) in enumerate(FILES):
                path = MOVED.get(path, path)
                if "::/" + path not in listing:
                    fail("FAT%d: mdir does not list %s" % (bits, path), listing)
                got = mtools("mtype", "-i", img, "::" + path).stdout
                if got != pattern(size, i):
                    fail("FAT%d: mtype reads %d bytes of %s, not what was written" % (bits, len(got), path))
            for path, want in user_files():
                got = mtools("mtype", "-i", img, "::" + path).stdout
                if got != want:
                    at = next((j for j in range(min(len(got), len(want))) if got[j] != want[j]), min(len(got), len(want)))
                    fail("FAT%d: %s reads %d bytes, %d expected, first difference at %d" % (bits, path, len(got), len(want), at))
            for i in range(80):
                if "::/many/entry number %d" % i not in listing:
                    fail("FAT%d: many/entry number %d missing" % (bits, i))
            if "removed.dat" in listing or "::/gone" in listing:
                fail("FAT%d: removed names are listed" % bits)
            print("FAT%d: %d sectors changed; fsck.fat -n exits 0; mtools reads every file" % (bits, n))
    print("fat_mount: %d crafted volumes, no panic or hang" % len(bad))


if __name__ == "__main__":
    main()
