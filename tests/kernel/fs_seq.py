#!/usr/bin/env python3
"""The file-system sequence tester: root and uid 1000 run random sequences of file calls on a
UFS image, each against its own model (user/tests/fsseq_test.cc), after the fixed truncation
cases as uid 1000.

The image (makefs, 20 MB: sleuthkit reads no file larger than its file system; 8 KB blocks, 1 KB fragments; with --softdep the soft-updates flag set) is
preloaded as md0 and, a second time, as md1 (the original, read raw), before a root image of
the test's own; the program mounts md0 on /mnt, runs, unmounts and prints every changed sector.
The host rebuilds the image, which must pass tools/ufscheck --strict; sleuthkit (fls, icat)
must find every file the users kept with the size and bytes their models say.
A second image of 8 MB (md2, its copy md3) is filled by uid 1000, whose writes then run into
ENOSPC in every shape (stores through a shared mapping into a hole too: msync and fsync must
report the failed write-back, and go on failing until there is room; a reader's fsync is told
nothing), a refused cut and eight users sharing the last room; it must pass ufscheck --strict
too, sleuthkit must find the files its users kept, and the console must hold no
complaint of the kernel's counts (a freed inode still holding blocks, a freeing count that
differs) and no read-only turn.
The seed and the steps per user come from FSSEQ_SEED and FSSEQ_STEPS (a longer run), or from
kernel words after the arguments (fsseq.seed=N fsseq.steps=N fsseq.rmdir_create=0).
With --ata only the ATA round runs (user/tests/fsseq_ata.h): a 16 MB soft-updates image with
2,000 inodes as ad0 of a 256 MB machine, where writes sleep on the device: uid 1000's directory
moves and directory fsyncs, its directory swaps between two parents (user/tests/fsseq_swaps.h,
also on md0 and on a 4 MB ad1 without soft updates: two movers at once, never both moving), a
removed mapped file on the full disk whose blocks and inodes must
come back, and stores through a shared mapping into a sparse file on the full disk under a
memory hog, then room, fsync, munmap and a remount; the image must pass ufscheck --strict.
usage: fs_seq.py [--softdep | --ata] QEMU-RUN KERNEL INIT PROGRAM UFSCHECK [WORD...]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import ata_disk
import rootimg
from ufs_image import apply_changed_sectors, check_strict, fail, image_pair, listed_names, makefs


def nonzero_hash(data):
    """The program's hash: FNV-1a over (offset, byte) of every non-zero byte."""
    h = 2166136261
    for run in re.finditer(rb"[^\x00]+", data):
        for i, b in enumerate(run.group(0), run.start()):
            h = ((h ^ i) * 16777619) & 0xFFFFFFFF
            h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def check_files(img, out, seed, mount, label):
    """Every "fsseq: file" line under the mount point found by sleuthkit with its size and hash."""
    names = listed_names(img)
    files = re.findall(r"^fsseq: file /%s/(\S+) (\d+) (\d+)\r?$" % mount, out, re.M)
    for path, size, h in files:
        if path not in names:
            fail("seed %s: sleuthkit does not list %s in the %s image" % (seed, path, label))
        data = subprocess.run(["icat", "-f", "ufs", img, str(names[path][1])], capture_output=True).stdout
        if len(data) != int(size) or nonzero_hash(data) != int(h):
            kept = os.path.abspath("fs_seq_%s_seed%s.img" % (label, seed))
            shutil.copyfile(img, kept)
            fail("seed %s: %s reads back %d bytes (hash %d), the model says %s (hash %s); image kept as %s" %
                 (seed, path, len(data), nonzero_hash(data), size, h, kept))
    return len(files)


def kernel_complaints(out, seed):
    """The kernel's own complaints of a count or map gone wrong, whatever the checks said."""
    for m in re.finditer(r"^.*(had \d+ blocks|block count|made read-only|panic).*$", out, re.M):
        fail("seed %s: the kernel says: %s" % (seed, m.group(0)))


def ata_round(qemu_run, kernel, init, program, ufscheck, words, seed):
    with tempfile.TemporaryDirectory() as d:
        ad0, ad1, stage = os.path.join(d, "ad0.img"), os.path.join(d, "ad1.img"), os.path.join(d, "stage")
        os.makedirs(stage)
        makefs(ad0, stage, "16m", True, inodes=2000)
        makefs(ad1, stage, "4m", inodes=400)
        root = rootimg.make(os.path.dirname(os.path.abspath(init)), d, [os.path.basename(program)[len("user_"):]],
                            free_kb=2048)
        print("fs_seq: the ATA round, seed %s" % seed)
        out = ata_disk.run_with_disks(qemu_run, kernel, root, (ad0, ad1), "fsseq_test", 300,
                                      ["-m", "256", "fsseq.ata=1"] + words)
        kernel_complaints(out, seed)
        if "fsseq: ata: soft updates on" not in out:
            fail("seed %s: ad0 does not say it mounted with soft updates" % seed)
        check_strict(ufscheck, ad0)
        check_strict(ufscheck, ad1)
        print("fs_seq: seed %s; the ATA round passed; ufscheck clean on ad0 and ad1" % seed)


def main():
    args = sys.argv[1:]
    softdep = args[:1] == ["--softdep"]
    ata = args[:1] == ["--ata"]
    if softdep or ata:
        args = args[1:]
    qemu_run, kernel, init, program, ufscheck = args[:5]
    words = args[5:]
    seed = os.environ.get("FSSEQ_SEED", "17" if softdep else "5")
    words = ["fsseq.seed=" + seed] + (["fsseq.steps=" + os.environ["FSSEQ_STEPS"]] if "FSSEQ_STEPS" in os.environ
                                      else []) + words
    if ata:
        ata_round(qemu_run, kernel, init, program, ufscheck, words, seed)
        return
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(stage)
        img, orig = image_pair(d, stage, "20m", softdep)
        full, full_orig = os.path.join(d, "full.img"), os.path.join(d, "full_orig.img")
        makefs(full, stage, "8m", softdep)
        shutil.copyfile(full, full_orig)
        root = rootimg.make(os.path.dirname(os.path.abspath(init)), d, [os.path.basename(program)[len("user_"):]],
                            free_kb=2048)
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", "600",
                            "--module", img + ":md_image", "--module", orig + ":md_image",
                            "--module", full + ":md_image", "--module", full_orig + ":md_image"] +
                           rootimg.modules(root) + rootimg.words(4) + ["init.tests=fsseq_test"] + words,
                           capture_output=True, text=True, errors="replace")
        out, _, full_out = r.stdout.partition("fsseq: the full disk\n")
        print("\n".join(line for line in r.stdout.splitlines() if not line.startswith("sec ")))
        if r.returncode != 0:
            fail("the run failed (seed %s)" % seed, r.stderr)
        kernel_complaints(r.stdout, seed)
        said = "fsseq: soft updates %s" % ("on" if softdep else "off")
        if said not in out:
            fail("the mount does not say: " + said)
        changed = apply_changed_sectors(img, out)
        check_strict(ufscheck, img)
        files = check_files(img, out, seed, "mnt", "main")
        print("fs_seq: the full disk image:")
        apply_changed_sectors(full, full_out)
        check_strict(ufscheck, full)
        full_files = check_files(full, full_out, seed, "full", "full")
        print("fs_seq: seed %s; %d sectors changed; ufscheck clean; sleuthkit reads the %d files the models hold "
              "and the %d the full disk's users kept" % (seed, changed, files, full_files))


if __name__ == "__main__":
    main()
