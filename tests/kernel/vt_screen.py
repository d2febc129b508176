#!/usr/bin/env python3
"""Reads QEMU's VGA screen while the booted kernel's console draws on it.

    vt_screen.py QEMU_RUN KERNEL_TEST ROOT_IMAGE

init runs /bin/vt_test, which draws on a second virtual terminal through the emulator's escape
sequences, moves between screens, loads a font and a palette and changes the cursor's form;
at each step it prints
"vt_test: look NAME" and waits for the mouse. The script reads the text window (the monitor's
xp over 0xb8000) or the rendered screen (screendump), checks cells, attributes and pixels, and
moves the mouse (mouse_move) to let the program go on; then it takes the program's verdict.
Then /bin/vt_bench (make bench's console benchmark) runs once on the console screen, so that
it keeps working; its figures are printed, not judged.
Waits are generous: a loaded host makes them slower, never wrong.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

WAIT = int(os.environ.get("VT_SCREEN_WAIT", "240"))
COLS, ROWS = 80, 25


class Monitor:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.s.settimeout(30)
        self.read_until_prompt()

    def read_until_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")

    def cmd(self, line):
        self.s.sendall(line.encode() + b"\n")
        return self.read_until_prompt()

    def cells(self):
        out = self.cmd(f"xp /{COLS * ROWS}hx 0xb8000")
        words = [int(w, 16) for w in re.findall(r"0x([0-9a-f]{4})\b", out.split("\n", 1)[1])]
        if len(words) < COLS * ROWS:
            raise RuntimeError("short read of the text window:\n" + out[:400])
        return words[:COLS * ROWS]


def row_text(cells, y):
    return "".join(chr(c & 0xff) if 32 <= (c & 0xff) < 127 else "?" for c in cells[y * COLS:(y + 1) * COLS]).rstrip()


def attr(cells, x, y):
    return cells[y * COLS + x] >> 8


def read_ppm(path):
    data = open(path, "rb").read()
    parts = data.split(maxsplit=4)
    if parts[0] != b"P6":
        raise RuntimeError("not a P6 image")
    w, h = int(parts[1]), int(parts[2])
    pix = parts[4] if len(parts) > 4 else b""
    pix = data[len(data) - w * h * 3:]
    return w, h, pix


def main(qemu_run, kernel, root):
    tmp = tempfile.mkdtemp()
    mon_path = os.path.join(tmp, "monitor")
    log_path = os.path.join(tmp, "console.log")
    faults = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            faults.append(what)

    with open(log_path, "wb") as log:
        q = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(WAIT * 2),
                              "--module", f"{root}:mfs_root",
                              "--qemu", "-monitor", "--qemu", f"unix:{mon_path},server=on,wait=off",
                              "init.tests=vt_test,vt_bench"],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def text():
        return open(log_path, errors="replace").read()

    def wait_for(marker):
        deadline = time.time() + WAIT
        while marker not in text():
            if q.poll() is not None or time.time() > deadline:
                sys.exit(f"FAIL never saw {marker!r}\n" + text())
            time.sleep(0.2)

    def wait_cells(mon, ok):
        # The screen is redrawn by the console's timer: give it its ticks.
        deadline = time.time() + 30
        cells = mon.cells()
        while not ok(cells) and time.time() < deadline:
            time.sleep(0.2)
            cells = mon.cells()
        return cells

    rc = None
    try:
        wait_for("sc0: VGA")  # the console attached; the monitor socket exists once QEMU runs
        boot = text()
        check(re.search(r"sc0: <System console>.* on isa0", boot) is not None and
              boot.find("sc0: <System console>") < boot.find("sc0: VGA <16 virtual consoles"),
              "the console unit attaches on the ISA bus")
        time.sleep(0.5)
        mon = Monitor(mon_path)
        wait_for("vt_test: look draw")
        c = wait_cells(mon, lambda c: row_text(c, 19) == "last line")
        check(row_text(c, 2) == "    RED" and all(attr(c, x, 2) == 0x0c for x in range(4, 7)), "bold red: attribute 0x0c")
        check(row_text(c, 4) == "BLUE" and attr(c, 0, 4) == 0x16, "yellow on blue: attribute 0x16")
        check(row_text(c, 6) == "         REV" and attr(c, 9, 6) == 0x70 and attr(c, 12, 6) == 0x07, "reverse and off again")
        check(row_text(c, 8) == "abefgh", "delete two cells")
        check(row_text(c, 10) == "     XXXXX", "erase to the start of the line, the cursor's cell included")
        check(row_text(c, 12) == "COL" and attr(c, 0, 12) == 0x14, "the console's colour sequences: 0x14")
        check(row_text(c, 14) == "  one     two", "a tab stop and two inserted cells")
        check(row_text(c, 0) == "" and row_text(c, 24) == "", "cleared elsewhere")
        mon.cmd("mouse_move 10 5")

        wait_for("vt_test: look console")
        c = wait_cells(mon, lambda c: any("vt_test: look console" in row_text(c, y) for y in range(ROWS)))
        screen = "\n".join(row_text(c, y) for y in range(ROWS))
        check("vt_test: look console" in screen and "BLUE" not in screen, "the console screen keeps its own contents")
        # The boot is over long before the first look (the program draws at once), so the boot
        # messages are checked here, on the console's own screen, among its last lines.
        check("Mounting root from" in screen or "start-up complete" in screen, "the boot messages reach the VGA screen")
        serial = text()
        check(all(line in serial for line in screen.splitlines() if line), "the screen's console lines are the serial line's")
        check("vga0: <Generic ISA VGA> at port 0x3c0-0x3df iomem 0xa0000-0xbffff on isa0" in serial,
              "the adapter attaches on the ISA bus with its ports and memory")
        mon.cmd("mouse_move 10 5")

        wait_for("vt_test: look again")
        c = wait_cells(mon, lambda c: row_text(c, 21) == "written while hidden")
        check(row_text(c, 21) == "written while hidden", "output to a hidden screen shows when it comes back")
        check(row_text(c, 4) == "BLUE" and attr(c, 0, 4) == 0x16 and row_text(c, 8) == "abefgh",
              "the drawn screen kept its cells")
        mon.cmd("mouse_move 10 5")

        wait_for("vt_test: look font")
        shot = os.path.join(tmp, "screen.ppm")
        mon.cmd(f"screendump {shot}")
        w, h, pix = read_ppm(shot)
        cw, ch = w // COLS, h // ROWS

        def pixel(px, py):
            i = (py * w + px) * 3
            return tuple(pix[i:i + 3])

        r_cell = [pixel(4 * cw + dx, 2 * ch + dy) for dx in range(8) for dy in range(ch)]
        check(all(p == (0, 255, 0) for p in r_cell), "the loaded glyph and palette entry: 'R' a solid green block")
        e_cell = [pixel(5 * cw + dx, 2 * ch + dy) for dx in range(8) for dy in range(ch)]
        check((0, 255, 0) in e_cell and (0, 0, 0) in e_cell, "'E' keeps its glyph in the new colour")
        b_cell = [pixel(0 * cw + dx, 4 * ch + dy) for dx in range(8) for dy in range(ch)]
        check((0, 255, 0) not in b_cell, "other colours unchanged")
        mon.cmd("mouse_move 10 5")

        # The plain cursor is drawn by reversing its cell; the hardware cursor is the program's
        # to read back.
        wait_for("vt_test: look cursor")
        c = wait_cells(mon, lambda c: c[23 * COLS] == 0x7020)
        check(c[23 * COLS] == 0x7020, "the plain cursor: its blank cell reversed (0x70)")
        mon.cmd("mouse_move 10 5")
        wait_for("vt_test: look plain cursor")
        c = wait_cells(mon, lambda c: c[23 * COLS + 4] == 0x7020 and c[23 * COLS] == 0x0720)
        check(c[23 * COLS + 4] == 0x7020 and c[23 * COLS] == 0x0720,
              "back to the plain cursor at its new cell; the old cell plain again")
        mon.cmd("mouse_move 10 5")
        rc = q.wait(WAIT)
    finally:
        if q.poll() is None:
            os.killpg(q.pid, signal.SIGTERM)
            q.wait()
        print(text())
    out = text()
    shutil.rmtree(tmp, ignore_errors=True)
    if faults:
        sys.exit(f"FAIL {len(faults)} screen checks")
    for line in out.splitlines():
        if line.startswith("bench: "):
            print(line)
    if rc != 0 or "ok init: vt_test passed" not in out or "ok init: vt_bench passed" not in out:
        sys.exit(f"FAIL the program's verdict (exit {rc})")


if __name__ == "__main__":
    main(*sys.argv[1:])
