"""The host's side of the UFS programs that print the sectors they changed: the image is
rebuilt from those lines, checked by ufscheck --strict and listed by sleuthkit."""
import re
import subprocess
import sys

SECTOR = 512
SB_FLAGS = 8192 + 211  # the superblock's flag byte
FS_DOSOFTDEP = 2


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
        with open(img, "r+b") as f:
            f.seek(SB_FLAGS)
            flags = f.read(1)[0]
            f.seek(SB_FLAGS)
            f.write(bytes([flags | FS_DOSOFTDEP]))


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
