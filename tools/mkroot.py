#!/usr/bin/env python3
"""Makes the root file-system image with makefs from a staging tree: /sbin/init, each program
as /bin/NAME (its file name without the "user_" prefix), kernel modules as /boot/NAME (on the
module path), /dev to mount devices on and a sticky /tmp for the names programs bind, and
any data file a test wants at the top (--file SRC:NAME, mode 0644).
Everything belongs to root whoever builds it.

Usage: mkroot.py --image OUT --stage DIR --init INIT [--min-size SIZE] [--free-kb N] [--free-inodes N]
       [--module FILE]... [--file SRC:NAME]... [PROGRAM...]"""
import argparse
import os
import shutil
import subprocess
import sys

BLOCK, FRAGMENT = 8192, 1024
# Room left for the programs that write (cores, files under /tmp): bytes and inodes on top of
# what the tree takes, amounts rather than shares so that the room does not shrink with it.
FREE_BYTES, FREE_INODES = 2560 * 1024, 1024
FREE = "25%"        # and a quarter of the image, makefs's own reckoning
MIN_SIZE = "4m"     # the default; below about 1 MB readers cannot tell what the image holds
DIRS = {"bin": 0o755, "boot": 0o755, "sbin": 0o755, "dev": 0o755, "tmp": 0o1777}
PROGRAM_MODE = 0o555
FILE_MODE = 0o644
MAKEFS = shutil.which("makefs") or "/usr/sbin/makefs"


def stage(root, init, programs, modules, extra):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    files = {"sbin/init": init}
    for m in modules:
        files["boot/" + os.path.basename(m)] = m
    for p in programs:
        name = os.path.basename(p)
        files["bin/" + (name[len("user_"):] if name.startswith("user_") else name)] = p
    for d, mode in DIRS.items():
        os.mkdir(os.path.join(root, d))
        os.chmod(os.path.join(root, d), mode)
    for dest, src in sorted(files.items()):
        shutil.copyfile(src, os.path.join(root, dest))
        os.chmod(os.path.join(root, dest), PROGRAM_MODE)
    for dest, src in sorted(extra.items()):
        shutil.copyfile(src, os.path.join(root, dest))
        os.chmod(os.path.join(root, dest), FILE_MODE)
    return files


def mtree_manifest(files, extra):
    """An mtree manifest naming every node, so owners and modes do not depend on the builder."""
    lines = ["#mtree", "/set uid=0 gid=0", ". type=dir mode=0755"]
    for dest in sorted(extra):
        lines.append("%s type=file mode=%04o" % (dest, FILE_MODE))
    for d, mode in DIRS.items():
        lines.append("%s type=dir mode=%04o" % (d, mode))
        for dest in sorted(files):
            if dest.startswith(d + "/"):
                lines.append("    %s type=file mode=%04o" % (dest[len(d) + 1:], PROGRAM_MODE))
        lines.append("..")
    return "\n".join(lines) + "\n"


def min_size(args):
    """makefs's -M: the asked minimum, or the tree plus the free room when that is more."""
    unit = {"k": 1 << 10, "m": 1 << 20}
    want = int(args.min_size[:-1]) * unit[args.min_size[-1]] if args.min_size[-1] in unit else int(args.min_size)
    tree = 0
    for d, _, names in os.walk(args.stage):
        tree += sum(-(-os.path.getsize(os.path.join(d, n)) // FRAGMENT) * FRAGMENT for n in names)
    return str(max(want, tree + args.free_kb * 1024))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--stage", required=True)
    ap.add_argument("--init", required=True)
    ap.add_argument("--min-size", default=MIN_SIZE)
    ap.add_argument("--free-kb", type=int, default=FREE_BYTES // 1024)
    ap.add_argument("--free-inodes", type=int, default=FREE_INODES)
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("programs", nargs="*")
    args = ap.parse_args()
    extra = {}
    for spec in args.file:
        src, _, name = spec.rpartition(":")
        if not src or not name or "/" in name or name in DIRS:
            ap.error("--file wants SRC:NAME, NAME a new name at the top: " + spec)
        extra[name] = src
    files = stage(args.stage, args.init, args.programs, args.module, extra)
    manifest_path = args.stage + ".mtree"
    with open(manifest_path, "w") as f:
        f.write(mtree_manifest(files, extra))
    tmp = args.image + ".new"
    # makefs sizes the inode table from the image's size: a tree whose file count plus the free
    # inodes just passes a cylinder group's inodes is refused. Then denser inodes, at the same
    # size: machines sized for the image beside their memory must not find it grown.
    for density in (None, 4096, 2048):
        opts = "version=1,bsize=%d,fsize=%d" % (BLOCK, FRAGMENT) + (",density=%d" % density if density else "")
        p = subprocess.run([MAKEFS, "-t", "ffs", "-F", manifest_path, "-M", min_size(args),
                            "-b", FREE, "-f", str(args.free_inodes), "-o", opts, tmp, args.stage],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode == 0 or "free inodes" not in p.stdout:
            break
    if p.returncode:
        sys.stderr.write(p.stdout)
        return 1
    os.replace(tmp, args.image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
