#!/usr/bin/env python3
"""The root prompt over the serial console: booted with -a (ask for the root) and the root
image preloaded, the operator lists the devices ("?"), types a root name that does not
parse, one naming a device that does not exist, then the image's; the root mounts from it and
init runs a program from the disk.
usage: root_prompt.py QEMU-RUN KERNEL ROOT-IMAGE
"""
import os
import re
import subprocess
import sys

TYPED = ["?", "nocolon", "ufs:/dev/nodisk0", "ufs:/dev/md0c"]


def main():
    qemu_run, kernel, image = sys.argv[1:4]
    # Each line is typed once its prompt is shown, as an operator would.
    p = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "init_tests", "--module", image + ":mfs_root",
                          "--console-input", "-a", "init.tests=sysctl_test"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = ""
    typed = 0
    while True:
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            break
        out += chunk.decode("latin-1")
        if typed < len(TYPED) and out.count("mountroot> ") > typed:
            p.stdin.write((TYPED[typed] + "\r").encode())
            p.stdin.flush()
            typed += 1
    p.stdin.close()
    rc = p.wait()
    err = p.stderr.read().decode("latin-1")
    print(out)
    want = [
        (r"mountroot> \?", "the prompt, the question mark echoed"),
        (r"Possibly valid devices for 'ufs' root:\r?\n.* \"md\"", "the device list names md"),
        (r"mountroot> nocolon\r?\nMounting root from nocolon\r?\nRoot mount failed: 22",
         "a name without a type fails with EINVAL"),
        (r"no such device 'nodisk0'\r?\nsetrootbyname failed\r?\nRoot mount failed: 6",
         "an unknown device fails that try"),
        (r"Mounting root from ufs:/dev/md0c\r?\n", "the image's root name is tried"),
        (r"ok init: sysctl_test passed", "init runs a program from the disk root"),
    ]
    at = 0
    for pattern, what in want:
        m = re.compile(pattern).search(out, at)
        if m is None:
            print("FAIL: " + what)
            sys.exit(1)
        at = m.end()
        print("ok: " + what)
    if out.count("mountroot> ") != 4:
        print("FAIL: the prompt comes once per typed line")
        sys.exit(1)
    if rc != 0:
        print("FAIL: the run failed\n" + err)
        sys.exit(1)


if __name__ == "__main__":
    main()
