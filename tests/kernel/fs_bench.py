#!/usr/bin/env python3
"""File-system benchmark in our kernel: an empty 96 MB makefs image preloaded as md0, on which
user/tests/fs_bench.cc mounts UFS and measures; prints the program's "bench:" lines.
(tools/bench-ratio fs_bench runs the same program against Linux.)
usage: fs_bench.py QEMU-RUN KERNEL INIT (the root image holds init and fs_bench of the same build)
"""
import os
import re
import subprocess
import sys
import tempfile

import rootimg


def main():
    qemu_run, kernel, init = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as d:
        stage = os.path.join(d, "stage")
        os.makedirs(stage)
        img = os.path.join(d, "bench.ufs")
        subprocess.run(["makefs", "-t", "ffs", "-s", "96m", "-f", "12000",
                        "-o", "version=1,bsize=8192,fsize=1024", img, stage], check=True, capture_output=True)
        r = subprocess.run([qemu_run, "--kernel", kernel, "-m", "384", "--timeout", "1500", "--test", "init_tests",
                            "--module", img] +
                           rootimg.modules(rootimg.make(os.path.dirname(os.path.abspath(init)), d, ["fs_bench"])) + rootimg.words(1) +
                           ["init.tests=fs_bench"], capture_output=True, text=True)
    out = r.stdout
    for line in out.splitlines():
        if line.startswith("bench:") or "FAIL" in line:
            print(line)
    if len(re.findall(r"^bench: fs ", out, re.M)) != 6:
        print(out[-3000:])
        print("FAIL: not every figure came")
        return 1
    if r.returncode != 0:
        print("FAIL: the run failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
