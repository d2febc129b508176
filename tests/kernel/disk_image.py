#!/usr/bin/env python3
"""Disks over preloaded files, read by user programs and compared with the host's copies.

md: an image of random bytes (fixed seed) whose length is not a whole number of sectors,
preloaded as an md_image; the user_md scenario (user/tests/md_test.cc) must report it as md0
(the root image md1 and the malloc disk md2 after it) and print exactly its whole sectors' size
and SHA-256. Each run boots from a root image of its own holding the program it runs.
vn: mixed data made into a compressed image by tools/mkvnz.py (zlib), the file /vn.img of the
root image; the user_vn scenario (user/tests/vn_test.cc) attaches vn0 to it and must print the
data's size (whole sectors, zero-padded) and SHA-256.
mbr: an image partitioned by the host's sfdisk (two primaries, an empty entry, an extended
partition with two logical ones) with random data; user_md_slices must print, for every slice
sfdisk lists, the digest of exactly the sectors sfdisk gives it (numbered as sfdisk numbers
them: s1-s4 the primary entries, s5 on the logical ones), and "absent" for the rest.
md-bench: user_md_bench (user/tests/md_bench.cc) over a larger image; its line is printed.
usage: disk_image.py md|vn|mbr|md-bench QEMU-RUN KERNEL
"""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import mkvnz  # noqa: E402
import rootimg  # noqa: E402

MD_SIZE = 1024 * 1024 + 3 * 512 + 100
BENCH_SIZE = 32 * 1024 * 1024
VN_SIZE = 5 * 65536 + 777


def fail(msg, detail=""):
    print("FAIL: " + msg)
    if detail:
        print(detail)
    sys.exit(1)


def vn_data():
    """Text, noise (stored chunks) and runs, so that chunks of both kinds occur."""
    r = random.Random(27)
    words = [b"route", b"disk", b"chunk", b"kernel", b"the", b"0x1f", b"inet"]
    out = bytearray()
    while len(out) < VN_SIZE:
        kind = len(out) // 65536 % 3
        if kind == 0:
            out += b" ".join(r.choice(words) for _ in range(2000))
        elif kind == 1:
            out += r.randbytes(70000)
        else:
            out += bytes([r.randrange(4)]) * r.randrange(1, 3000)
    return bytes(out[:VN_SIZE])


def run(qemu_run, kernel, scenario, program, image=None, files=()):
    """Boots the scenario from a root holding the program (and files), after the image as md0."""
    with tempfile.TemporaryDirectory() as work:
        root = rootimg.make(os.path.dirname(os.path.abspath(kernel)), work, [program], files)
        disks = ["--module", image + ":md_image"] if image else []
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", scenario] + disks +
                           rootimg.modules(root) + rootimg.words(1 if image else 0),
                           capture_output=True, text=True)
    print(r.stdout)
    if r.returncode != 0:
        fail("the run failed", r.stderr)
    return r.stdout


def check_digest(out, unit, want):
    m = re.search(r"^%s: bytes (\d+) sha256 ([0-9a-f]{64})\r?$" % unit, out, re.M)
    if m is None:
        fail("no digest of %s" % unit)
    if int(m.group(1)) != len(want):
        fail("%s: %s bytes read, %d expected" % (unit, m.group(1), len(want)))
    if m.group(2) != hashlib.sha256(want).hexdigest():
        fail("SHA-256 of %s differs from the host's" % unit)
    print("%s: %d bytes, SHA-256 equal to the host's" % (unit, len(want)))


MBR_SECTORS = 16384
# start, size, type; the entries sit where sfdisk must keep room for the extended tables.
MBR_SCRIPT = """label: dos
unit: sectors
start=64, size=2000, type=a5
start=2100, size=1000, type=83
start=3200, size=12000, type=5
start=3264, size=1500, type=83
start=4900, size=2048, type=b
"""


def sfdisk():
    """sfdisk lives in sbin, which an ordinary user's PATH may lack."""
    for p in (shutil.which("sfdisk"), "/usr/sbin/sfdisk", "/sbin/sfdisk"):
        if p and os.access(p, os.X_OK):
            return p
    fail("sfdisk is not installed (Debian package fdisk; tools/deps.sh installs it)")


def mbr_check(qemu_run, kernel, path):
    image = bytearray(random.Random(135).randbytes(MBR_SECTORS * 512))
    with open(path, "wb") as f:
        f.write(image)
    r = subprocess.run([sfdisk(), "-q", path], input=MBR_SCRIPT, capture_output=True, text=True)
    if r.returncode != 0:
        fail("sfdisk could not write the table", r.stderr)
    table = json.loads(subprocess.run([sfdisk(), "--json", path], capture_output=True, text=True,
                                      check=True).stdout)["partitiontable"]
    with open(path, "rb") as f:
        image = f.read()
    out = run(qemu_run, kernel, "user_md_slices", "md_test", path)
    listed = {}
    for p in table["partitions"]:
        n = int(re.search(r"(\d+)$", p["node"]).group(1))
        listed[n] = p
    if sorted(listed) != [1, 2, 3, 5, 6]:
        fail("sfdisk lists unexpected partitions: %s" % sorted(listed))
    for n in range(1, 9):
        unit = "md0s%d" % n
        if n in listed:
            p = listed[n]
            start, size = int(p["start"]), int(p["size"])
            check_digest(out, unit, image[start * 512:(start + size) * 512])
        elif not re.search(r"^%s: (absent|bytes 0 sha256 [0-9a-f]{64})\r?$" % unit, out, re.M):
            fail("%s is not in sfdisk's table, yet the kernel reads it" % unit)


def main():
    mode, qemu_run, kernel = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "root.img")
        if mode == "mbr":
            mbr_check(qemu_run, kernel, path)
            return
        if mode == "vn":
            data = vn_data()
            with open(path, "wb") as f:
                f.write(mkvnz.image(data))
            out = run(qemu_run, kernel, "user_vn", "vn_test", files=[(path, "vn.img")])
            check_digest(out, "vn0", data + b"\0" * (-len(data) % 512))
            return
        size = BENCH_SIZE if mode == "md-bench" else MD_SIZE
        image = random.Random(24).randbytes(size)
        with open(path, "wb") as f:
            f.write(image)
        bench = mode == "md-bench"
        out = run(qemu_run, kernel, "user_md_bench" if bench else "user_md", "md_bench" if bench else "md_test", path)
    if not re.search(r"^md0: Preloaded image <root.img> %d bytes at 0x[0-9a-f]+\r?$" % size, out, re.M):
        fail("no md0 line for the preloaded image")
    if not re.search(r"^md2: Malloc disk\r?$", out, re.M):
        fail("the malloc disk is not md2, after the root image")
    if mode == "md-bench":
        if not re.search(r"^bench: md0 sequential read", out, re.M):
            fail("no bench line")
        return
    check_digest(out, "md0", image[: len(image) // 512 * 512])


if __name__ == "__main__":
    main()
