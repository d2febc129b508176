"""The host's side of the UFS programs that print the sectors they changed: the image is
rebuilt from those lines, checked by ufscheck --strict and listed by sleuthkit."""
import os
import re
import shutil
import subprocess
import sys

import rootimg

SECTOR = 512
SB_FLAGS = 8192 + 211  # the superblock's flag byte
FS_DOSOFTDEP = 2


def set_softdep(img):
    """Sets the soft-updates flag in img's superblock: the kernel mounts it with soft updates."""
    with open(img, "r+b") as f:
        f.seek(SB_FLAGS)
        flags = f.read(1)[0]
        f.seek(SB_FLAGS)
        f.write(bytes([flags | FS_DOSOFTDEP]))


DEVICE_RECORD = 128  # bytes of one device record


def run_failed_only_by_device_nodes(out, program):
    """Whether init's one failure is its census counting device records that device nodes on the
    program's disks made: a device number met keeps its record. Opening, reading and closing a
    disk keeps none, so a disk's own record is a leak."""
    m = re.search(r"^FAIL init: %s passed, but leaked dev_t: (\d+) before, (\d+) after\r?$" % program, out, re.M)
    if m is None or len(re.findall(r"^FAIL", out, re.M)) != 1:
        return False
    grown = int(m.group(2)) - int(m.group(1))
    return grown > 0 and grown % DEVICE_RECORD == 0


def fail(msg, detail=""):
    print("FAIL: " + msg)
    if detail:
        print(detail)
    sys.exit(1)


def makefs(img, stage, size, softdep=False, inodes=None):
    """A makefs image of stage's files, size "2m" and the like, 8K blocks; softdep sets the
    superblock's soft-updates flag; inodes: at least that many free."""
    extra = ["-f", str(inodes)] if inodes is not None else []
    subprocess.run(["makefs", "-t", "ffs", "-s", size] + extra + ["-o", "version=1,bsize=8192,fsize=1024", img, stage],
                   check=True, capture_output=True)
    if softdep:
        set_softdep(img)


def apply_changed_sectors(img, out):
    """Writes the "sec N HEX" lines of out into img and gives their number; every sector the
    program counted must be there."""
    image = bytearray(open(img, "rb").read())
    changed = 0
    for m in re.finditer(r"^sec (\d+) ([0-9a-f]{1024})\r?$", out, re.M):
        n = int(m.group(1))
        image[n * SECTOR:(n + 1) * SECTOR] = bytes.fromhex(m.group(2))
        changed += 1
    m = re.search(r"^sectors changed (\d+)\r?$", out, re.M)
    if m is None or int(m.group(1)) != changed:
        fail("the changed sectors did not all arrive")
    with open(img, "wb") as f:
        f.write(image)
    return changed


def check_strict(ufscheck, img):
    c = subprocess.run([sys.executable, ufscheck, "--strict", img], capture_output=True, text=True)
    print(c.stdout + c.stderr)
    if c.returncode != 0:
        fail("ufscheck --strict finds the image unclean")


def listed_names(img):
    """Path -> (type, inode) as fls lists the live names of img."""
    fls = subprocess.run(["fls", "-f", "ufs", "-r", "-p", img], capture_output=True, text=True).stdout
    names = {}
    for line in fls.splitlines():
        m = re.match(r"^(\S+) (\d+):\t(.*)$", line)
        if m and "$OrphanFiles" not in line:
            names[m.group(3)] = (m.group(1), int(m.group(2)))
    return names


def image_pair(d, stage, size, softdep):
    """makefs's image of stage (room for 2,000 more files: soft updates free removed inodes
    late) as d/disk.img, with the soft-updates flag when asked, and its untouched copy
    d/orig.img: the two md images."""
    img, orig = os.path.join(d, "disk.img"), os.path.join(d, "orig.img")
    makefs(img, stage, size, softdep, inodes=2000)
    shutil.copyfile(img, orig)
    return img, orig


def image_args(argv):
    """[--softdep] QEMU-RUN KERNEL INIT PROGRAM UFSCHECK: (softdep, qemu_run, kernel, init, program,
    ufscheck)."""
    softdep = argv[:1] == ["--softdep"]
    if softdep:
        argv = argv[1:]
    return (softdep,) + tuple(argv[:5])


def make_image(stage, img, softdep=False):
    """A 2 MB makefs image of the stage tree (8 KB blocks, 1 KB fragments), soft updates if asked."""
    makefs(img, stage, "2m", softdep)


def run_program_on_image(qemu_run, kernel, init, program, work, img):
    """Boots with img as md0, its untouched copy as md1 and a root holding the program as md2;
    init runs the program, which prints the sectors it changed. The console output (without the
    sector lines printed); fails unless the run passed, init's leak check included."""
    orig = os.path.join(work, "orig.img")
    shutil.copyfile(img, orig)
    name = os.path.basename(program)[len("user_"):]
    root = rootimg.make(os.path.dirname(os.path.abspath(init)), work, [name])
    r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--module", img + ":md_image",
                        "--module", orig + ":md_image"] + rootimg.modules(root) + rootimg.words(2) +
                       ["init.tests=" + name], capture_output=True, text=True)
    print("\n".join(line for line in r.stdout.splitlines() if not line.startswith("sec ")))
    if r.returncode != 0:
        fail("the run failed", r.stderr)
    return r.stdout
