#!/usr/bin/env python3
"""Types on QEMU's PS/2 keyboard and moves its mouse while the booted kernel's console reads them.

    vt_keys.py QEMU_RUN KERNEL_TEST ROOT_IMAGE

init runs /bin/vt_keys_test, which says on the serial line what it waits for; the script
answers through QEMU's monitor (a Unix socket): sendkey for keys, mouse_move for the mouse,
and reads the VGA text screen at 0xb8000 with xp to see which screen is shown and what the
scroll-back shows. The program's
verdict and the script's own screen checks decide. Waits are generous: a loaded host makes
them slower, never wrong.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vt_screen import ROWS, Monitor, row_text  # noqa: E402

WAIT = int(os.environ.get("VT_KEYS_WAIT", "300"))
KEYS = ["a", "shift-a", "ctrl-c", "caps_lock", "b", "caps_lock", "1", "shift-1", "f1", "shift-f1", "f12",
        "up", "kp_7", "ret"]


def screen(mon):
    cells = mon.cells()
    return [row_text(cells, y) for y in range(ROWS)]


def main(qemu_run, kernel, root):
    tmp = tempfile.mkdtemp()
    mon_path = os.path.join(tmp, "monitor")
    log_path = os.path.join(tmp, "console.log")
    with open(log_path, "wb") as log:
        q = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(WAIT * 2),
                              "--module", f"{root}:mfs_root",
                              "--qemu", "-monitor", "--qemu", f"unix:{mon_path},server=on,wait=off",
                              "init.tests=vt_keys_test"],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def text():
        return open(log_path, errors="replace").read()

    deadline = time.time() + WAIT
    faults = []

    def wait_for(marker):
        while marker not in text():
            if q.poll() is not None or time.time() > deadline:
                sys.exit(f"FAIL the program never said {marker!r}\n" + text())
            time.sleep(0.2)

    def shown(want, avoid):
        for _ in range(50):
            rows = screen(mon)
            joined = "\n".join(rows)
            if want in joined and avoid not in joined:
                return True
            time.sleep(0.2)
        faults.append(f"screen should show {want!r} and not {avoid!r}:\n" + "\n".join(rows))
        return False

    rc = None
    try:
        while not os.path.exists(mon_path):
            if q.poll() is not None or time.time() > deadline:
                sys.exit("FAIL no monitor\n" + text())
            time.sleep(0.1)
        time.sleep(0.2)
        mon = Monitor(mon_path)
        wait_for("vt_keys: type now")
        time.sleep(0.5)
        for k in KEYS:
            mon.cmd(f"sendkey {k}")
            time.sleep(0.15)
        wait_for("vt_keys: scroll back now")
        time.sleep(0.3)
        # HIST-36..59 are shown; a page back shows 25 lines earlier ones.
        shown("HIST-59", "HIST-20")
        mon.cmd("sendkey scroll_lock")
        time.sleep(0.2)
        mon.cmd("sendkey pgup")
        if shown("HIST-20", "HIST-59"):
            rows = screen(mon)
            nums = [int(r[5:7]) for r in rows if r.startswith("HIST-")]
            if nums == list(range(nums[0], nums[0] + len(nums))) and len(nums) >= 24:
                print("ok scroll-back shows earlier lines in order: HIST-%02d.." % nums[0])
            else:
                faults.append("scroll-back lines out of order:\n" + "\n".join(rows))
        mon.cmd("sendkey scroll_lock")
        if shown("HIST-59", "HIST-20"):
            print("ok the scroll lock's release brings the screen back")
        mon.cmd("sendkey q")
        wait_for("vt_keys: switch to 2")
        shown("SCREEN-ONE of root", "SCREEN-TWO")
        mon.cmd("sendkey alt-f2")
        wait_for("vt_keys: on screen 2")
        if shown("SCREEN-TWO of uid 1000", "SCREEN-ONE"):
            print("ok screen 2 shows its own text")
        mon.cmd("sendkey x")
        wait_for("vt_keys: switch to 1")
        mon.cmd("sendkey alt-f1")
        wait_for("vt_keys: on screen 1")
        if shown("SCREEN-ONE of root", "SCREEN-TWO"):
            print("ok screen 1 kept its text")
        wait_for("vt_keys: move the mouse")
        moves = 0
        while "vt_keys: mouse seen" not in text() and q.poll() is None and time.time() < deadline:
            mon.cmd("mouse_move 10 5")
            moves += 1
            time.sleep(0.3)
        print(f"ok {moves} mouse moves")
        wait_for("vt_keys: console now")
        time.sleep(0.5)
        mon.cmd("sendkey z")
        rc = q.wait(max(1, deadline - time.time()))
    finally:
        if q.poll() is None:
            os.killpg(q.pid, signal.SIGTERM)
            q.wait()
        print(text())
    out = text()
    shutil.rmtree(tmp, ignore_errors=True)
    for f in faults:
        print("FAIL " + f)
    if faults or rc != 0 or not re.search(r"^\d+ passed, 0 failed", out, re.M):
        sys.exit(f"FAIL the program's verdict (exit {rc}) or the screen checks")


if __name__ == "__main__":
    main(*sys.argv[1:])
