#!/usr/bin/env python3
"""md0 over a preloaded image, read by a user program and compared with the host's copy.

Makes an image of random bytes (fixed seed) whose length is not a whole number of sectors,
preloads it as an md_image, runs the user_md scenario (user/tests/md_test.cc) and checks the
kernel's "md0: Preloaded image" line, the malloc disk after it, and that the program read
exactly the image's whole sectors with the host's SHA-256 of them.
With --bench, runs user_md_bench (user/tests/md_bench.cc) over a larger image and prints it.
usage: md_image.py [--bench] QEMU-RUN KERNEL
"""
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile

IMAGE_SIZE = 1024 * 1024 + 3 * 512 + 100
BENCH_SIZE = 32 * 1024 * 1024


def fail(msg, detail=""):
    print("FAIL: " + msg)
    if detail:
        print(detail)
    sys.exit(1)


def main():
    args = sys.argv[1:]
    bench = args[0] == "--bench"
    if bench:
        args = args[1:]
    qemu_run, kernel = args
    size = BENCH_SIZE if bench else IMAGE_SIZE
    image = random.Random(24).randbytes(size)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "root.img")
        with open(path, "wb") as f:
            f.write(image)
        scenario = "user_md_bench" if bench else "user_md"
        cmd = [qemu_run, "--kernel", kernel, "--test", scenario, "--module", path + ":md_image"]
        r = subprocess.run(cmd, capture_output=True, text=True)
    print(r.stdout)
    if r.returncode != 0:
        fail("the run failed", r.stderr)
    if not re.search(r"^md0: Preloaded image <root.img> %d bytes at 0x[0-9a-f]+\r?$" % size, r.stdout, re.M):
        fail("no md0 line for the preloaded image")
    if not re.search(r"^md1: Malloc disk\r?$", r.stdout, re.M):
        fail("the malloc disk is not md1")
    if bench:
        if not re.search(r"^bench: md0 sequential read", r.stdout, re.M):
            fail("no bench line")
        return
    whole = image[: len(image) // 512 * 512]
    m = re.search(r"^md0: bytes (\d+) sha256 ([0-9a-f]{64})\r?$", r.stdout, re.M)
    if m is None:
        fail("md_test printed no digest")
    if int(m.group(1)) != len(whole):
        fail("md_test read %s bytes, the image has %d in whole sectors" % (m.group(1), len(whole)))
    if m.group(2) != hashlib.sha256(whole).hexdigest():
        fail("SHA-256 of /dev/rmd0 differs from the host's")
    print("md0: %d bytes, SHA-256 equal to the host's" % len(whole))


if __name__ == "__main__":
    main()
