#!/usr/bin/env python3
"""ISO 9660 volumes in one boot: three good ones (xorriso with Rock Ridge and Joliet, genisoimage
with Rock Ridge, genisoimage with Joliet only) and crafted ones made from the first (a block size
above 65536, a Rock Ridge continuation that points at itself, entries and records whose lengths
lie, a volume size past any disk, random damage to the directory area from a fixed seed), all
preloaded as md images before a root holding user/tests/cd9660_test.cc.

The guest lists every good volume; each listing must equal isoinfo's (names, types, modes, link
counts, sizes, link targets) and each file's SHA-256 the host's copy extracted by xorriso. The
crafted volumes must be refused or read, never panic or hang the kernel.
usage: cd9660_mount.py QEMU-RUN KERNEL INIT PROGRAM
"""
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile

import rootimg
from ufs_image import fail, run_failed_only_by_device_nodes

TIMEOUT = 300
SEED = 46
SECTOR = 2048


def pattern(seed, n):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def stage_tree(root, deep):
    """The tree the volumes are made of."""
    files = {"small.txt": 100, "empty": 0, "one": 1, "block": 2048, "block+1": 2049, "big.bin": 300000,
             "Mixed Case Name.data": 5000, "dir/inner": 4097, "dir/sub/leaf": 2047, "victim": 10,
             "x" * 100: 7, "mode0600": 33, "tool.sh": 44}
    for name, size in files.items():
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(pattern(name, size))
    os.chmod(os.path.join(root, "mode0600"), 0o600)
    os.chmod(os.path.join(root, "tool.sh"), 0o755)
    os.chmod(os.path.join(root, "dir/sub"), 0o700)
    os.symlink("dir/inner", os.path.join(root, "link"))
    os.symlink("/absolute/target", os.path.join(root, "abslink"))
    os.mkfifo(os.path.join(root, "fifo"))
    if deep:
        d = os.path.join(root, "a/b/c/d/e/f/g/h/i/j")
        os.makedirs(d)
        with open(os.path.join(d, "deepfile"), "wb") as f:
            f.write(b"deep\n")


TYPES = {"d": stat.S_IFDIR, "l": stat.S_IFLNK, "-": stat.S_IFREG, "f": stat.S_IFIFO, "p": stat.S_IFIFO}


def isoinfo_listing(img, ext):
    """Path -> (mode, links, size, target) as isoinfo lists the volume (ext: -R or -J)."""
    out = subprocess.run(["isoinfo", ext, "-l", "-i", img], capture_output=True, text=True, check=True).stdout
    entries = {}
    d = "/"
    for line in out.splitlines():
        m = re.match(r"^Directory listing of (.*)$", line)
        if m:
            d = m.group(1)
            continue
        m = re.match(r"^(\S{10})\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+) .*?\]  (.*)$", line)
        if not m:
            continue
        name = m.group(6).rstrip(" ")
        target = None
        if m.group(1)[0] == "l" and " -> " in name:
            name, target = name.split(" -> ", 1)
        if name in (".", "..") or (ext == "-J" and name in ("\x00", "\x01")):
            continue
        bits = 0
        for i, ch in enumerate(m.group(1)[1:]):
            if ch != "-":
                bits |= 1 << (8 - i)
        entries[(d + name).lstrip("/")] = (TYPES[m.group(1)[0]] | bits, int(m.group(2)), int(m.group(5)), target)
    return entries


def extracted_hashes(img, work):
    """Path -> SHA-256 of every regular file xorriso extracts from the volume."""
    out = os.path.join(work, "x_" + os.path.basename(img))
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", img, "-extract", "/", out], capture_output=True,
                   check=True)
    hashes = {}
    for dirpath, _, files in os.walk(out):
        for f in files:
            p = os.path.join(dirpath, f)
            if os.path.isfile(p) and not os.path.islink(p) and stat.S_ISREG(os.lstat(p).st_mode):
                with open(p, "rb") as fh:
                    hashes[os.path.relpath(p, out)] = hashlib.sha256(fh.read()).hexdigest()
    shutil.rmtree(out, ignore_errors=True)
    return hashes


def stage_hashes(root):
    out = set()
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            if stat.S_ISREG(os.lstat(p).st_mode):
                with open(p, "rb") as fh:
                    out.add(hashlib.sha256(fh.read()).hexdigest())
    return out


def find_record(data, iso_name):
    """Offset of the first directory record whose recorded name starts with iso_name."""
    at = data.find(iso_name, 16 * SECTOR)
    while at >= 0:
        start = at - 33
        if start >= 0 and data[at - 1] >= len(iso_name) and data[start] >= 33 + data[at - 1]:
            return start
        at = data.find(iso_name, at + 1)
    fail("no record named %r" % iso_name)


def crafted(clean):
    """(description, bytes) of the crafted volumes."""
    pvd = 16 * SECTOR
    out = []

    def changed(what, fn):
        b = bytearray(clean)
        fn(b)
        out.append((what, bytes(b)))

    def bsize(n):
        return lambda b: b.__setitem__(slice(pvd + 128, pvd + 132), bytes([n & 255, n >> 8, n >> 8, n & 255]))

    changed("block size 65536*2 (wraps to 0)", bsize(0))
    changed("block size 4096 (lying)", bsize(4096))
    changed("volume of 2^32 blocks", lambda b: b.__setitem__(slice(pvd + 80, pvd + 84), b"\xff" * 4))
    changed("root extent past the volume", lambda b: b.__setitem__(slice(pvd + 156 + 2, pvd + 156 + 6),
                                                                  b"\x00\x00\xff\x7f"))
    victim = find_record(clean, b"VICTIM")
    namelen = clean[victim + 32]
    susp = victim + 33 + namelen + (1 - namelen % 2)
    blk, off = susp // SECTOR, susp % SECTOR

    def ce_cycle(b):
        le = lambda v: v.to_bytes(4, "little") + v.to_bytes(4, "big")
        b[susp:susp + 28] = b"CE\x1c\x01" + le(blk) + le(off) + le(28)
    changed("a continuation area that is itself", ce_cycle)
    changed("an entry longer than its record", lambda b: b.__setitem__(susp + 2, 255))
    changed("a record longer than its block", lambda b: b.__setitem__(victim, 255))
    changed("a name longer than its record", lambda b: b.__setitem__(victim + 32, 250))
    changed("a directory extent past the volume",
            lambda b: b.__setitem__(slice(victim + 2, victim + 6), b"\xf0\xff\xff\x0f"))
    r = random.Random(SEED)
    root_extent = int.from_bytes(clean[pvd + 158:pvd + 162], "little")
    first_file = min(int.from_bytes(clean[victim + 2:victim + 6], "little"), root_extent + 16)
    for i in range(2):  # the loader takes 16 modules, the root among them
        b = bytearray(clean)
        flips = []
        for _ in range(30):
            at = r.randrange(root_extent * SECTOR, first_file * SECTOR)
            b[at] ^= 1 << r.randrange(8)
            flips.append(at)
        out.append(("random damage %d at %s" % (i, flips[:6]), bytes(b)))
    return out


def main():
    qemu_run, kernel, init, program = sys.argv[1:5]
    for tool in ("xorriso", "genisoimage", "isoinfo"):
        if shutil.which(tool) is None:
            fail("%s missing: tools/deps.sh installs it" % tool)
    with tempfile.TemporaryDirectory() as work:
        full, shallow = os.path.join(work, "full"), os.path.join(work, "shallow")
        stage_tree(full, True)
        stage_tree(shallow, False)
        imgs = [os.path.join(work, "md%d.iso" % i) for i in range(3)]
        for cmd in (["xorriso", "-as", "mkisofs", "-R", "-J", "-o", imgs[0], full],
                    ["genisoimage", "-R", "-o", imgs[1], shallow],
                    ["genisoimage", "-J", "-o", imgs[2], shallow]):
            subprocess.run(cmd, capture_output=True, check=True)
        with open(imgs[0], "rb") as f:
            clean = f.read()
        bad = crafted(clean)
        paths = list(imgs)
        for i, (what, data) in enumerate(bad):
            p = os.path.join(work, "crafted%d.iso" % i)
            with open(p, "wb") as f:
                f.write(data)
            paths.append(p)
            print("md%d: %s" % (len(imgs) + i, what))
        root = rootimg.make(os.path.dirname(os.path.abspath(init)), work, [os.path.basename(program)[len("user_"):]])
        cmd = [qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(TIMEOUT)]
        for p in paths:
            cmd += ["--module", p + ":md_image"]
        cmd += rootimg.modules(root) + rootimg.words(len(paths)) + ["init.tests=cd9660_test"]
        r = subprocess.run(cmd, capture_output=True, text=True)
        out = r.stdout
        print("\n".join(line for line in out.splitlines() if not line.startswith("iso ")))
        if not (re.search(r"^ok init: cd9660_test", out, re.M) and r.returncode == 0):
            # Rock Ridge device nodes met keep their device records; nothing else may stay.
            if r.returncode == 0 or not run_failed_only_by_device_nodes(out, "cd9660_test"):
                units = re.findall(r"^crafted md(\d+)\r?$", out, re.M)
                if units:
                    print("the guest was on md%s: %s" % (units[-1], bad[int(units[-1]) - len(imgs)][0]))
                fail("the run failed", r.stderr[-2000:])
        if "stale FS" in out:
            fail("mapped pages went through the pager's fallback, not the file system's own operations")

        listed = {}
        for m in re.finditer(r"^iso (\d) (\S.*) ([0-7]+) (\d+) (\d+) (\S+)\r?$", out, re.M):
            listed.setdefault(int(m.group(1)), {})[m.group(2).lstrip("/")] = (int(m.group(3), 8), int(m.group(4)),
                                                                   int(m.group(5)), m.group(6))
        for disk, (img, ext) in enumerate(zip(imgs, ("-R", "-R", "-J"))):
            want = isoinfo_listing(img, ext)
            got = listed.get(disk, {})
            if set(got) != set(want):
                fail("md%d: the guest lists %s, isoinfo %s" % (disk, sorted(set(got) ^ set(want)), ""))
            hashes = extracted_hashes(img, work) if ext == "-R" else {}
            for path, (mode, links, size, target) in want.items():
                gmode, glinks, gsize, gtail = got[path]
                if ext == "-J":
                    # No Rock Ridge: every file 0555, one link, typed by the directory flag.
                    mode = (stat.S_IFDIR if stat.S_ISDIR(mode) else stat.S_IFREG) | 0o555
                    links = 1
                if (gmode, glinks) != (mode, links):
                    fail("md%d %s: mode %o links %d, isoinfo says %o %d" % (disk, path, gmode, glinks, mode, links))
                if stat.S_ISREG(mode) and gsize != size:
                    fail("md%d %s: size %d, isoinfo says %d" % (disk, path, gsize, size))
                if target is not None and gtail != "->" + target:
                    fail("md%d %s: link %s, isoinfo says %s" % (disk, path, gtail, target))
                if stat.S_ISREG(mode):
                    if ext == "-R":
                        want_hash = hashes.get(path)
                    else:
                        # Joliet may shorten a name: then any staged file of that size and hash.
                        staged = os.path.join(shallow, path)
                        if os.path.lexists(staged) and stat.S_ISREG(os.lstat(staged).st_mode):
                            with open(staged, "rb") as fh:
                                want_hash = hashlib.sha256(fh.read()).hexdigest()
                        elif os.path.lexists(staged):
                            want_hash = hashlib.sha256(b"").hexdigest()  # a FIFO or link: an empty file
                        else:
                            want_hash = gtail if gtail in stage_hashes(shallow) else "a staged file's hash"
                    if gtail != want_hash:
                        fail("md%d %s: SHA-256 %s, the host's copy %s" % (disk, path, gtail, want_hash))
            print("md%d: %d entries equal isoinfo's listing and the extracted files" % (disk, len(want)))
    print("cd9660_mount: %d crafted volumes, no panic or hang" % len(bad))


if __name__ == "__main__":
    main()
