#!/usr/bin/env python3
"""Moves QEMU's PS/2 mouse from the host while the booted kernel reads it.

    psm_motion.py QEMU_RUN KERNEL_TEST ROOT_IMAGE

init runs /bin/psm_motion (psm_test under that name), which opens the blocking mouse node and waits; the
script then types "mouse_move 10 5" into QEMU's monitor (a Unix socket) again and again until
the program has seen the motion, and takes the program's verdict.
Waits are generous: a loaded host makes them slower, never wrong.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

WAIT = int(os.environ.get("PSM_MOTION_WAIT", "240"))


def main(qemu_run, kernel, root):
    tmp = tempfile.mkdtemp()
    mon_path = os.path.join(tmp, "monitor")
    log_path = os.path.join(tmp, "console.log")
    with open(log_path, "wb") as log:
        q = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(WAIT * 2),
                              "--module", f"{root}:mfs_root",
                              "--qemu", "-monitor", "--qemu", f"unix:{mon_path},server=on,wait=off",
                              "init.tests=psm_motion"],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def text():
        return open(log_path, errors="replace").read()

    rc = None
    try:
        deadline = time.time() + WAIT
        while "psm_test: move the mouse" not in text():
            if q.poll() is not None or time.time() > deadline:
                sys.exit("FAIL the program never waited for motion\n" + text())
            time.sleep(0.2)
        mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mon.connect(mon_path)
        moves = 0
        while "psm_test: motion seen" not in text() and q.poll() is None:
            if time.time() > deadline:
                sys.exit("FAIL the program never saw the motion\n" + text())
            mon.sendall(b"mouse_move 10 5\n")
            moves += 1
            time.sleep(0.3)
        print(f"ok {moves} moves typed into the monitor")
        rc = q.wait(WAIT)
    finally:
        if q.poll() is None:
            os.killpg(q.pid, signal.SIGTERM)
            q.wait()
        print(text())
    out = text()
    shutil.rmtree(tmp, ignore_errors=True)
    if rc != 0 or "1 passed, 0 failed" not in out:
        sys.exit(f"FAIL the program's verdict (exit {rc})")


if __name__ == "__main__":
    main(*sys.argv[1:])
