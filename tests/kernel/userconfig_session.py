#!/usr/bin/env python3
"""Drives the boot-time configuration editor over the serial console (scenario userconfig).

    userconfig_session.py QEMU_RUN KERNEL_TEST ROOT_IMAGE

The kernel boots with -c and a preloaded "userconfig_script" whose quit must not end the
editor. At the console the script lists the devices, moves sio1 to IRQ 2 (remapped to 9),
tries hostile lines and disables fdc0; then in the full-screen editor it moves psm0 to the
inactive list, edits pcic0's port and saves. The kernel scenario checks the changes took effect
in the booted system, and /sbin/init runs uc_devlist_test, which reads the exported list as
uid 1000. Waits are generous: a loaded host makes them slower, never wrong.
"""
import os
import re
import select
import time
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ddb_session  # noqa: E402
from ddb_session import WAIT, check, connect, failures, free_port, stop, strip_telnet  # noqa: E402

PROMPT = b"config> "
INVALID = "Invalid command or syntax.  Type `?' for help.\n"
# The full-screen editor's keys, and the ends of its redraws in the lists (the help line).
DOWN, DEL, ENTER = b"\33[B", b"\x7f", b"\r"
REDRAWN = (b"device list\33[m", b"Enable device\33[m", b"Edit device parameters\33[m", b"Disable device\33[m")
SELECTED = re.compile(r"\x1b\[7m([^\x1b]*)")


class Console(ddb_session.Console):
    def cmd(self, line):
        """Types a line and returns what followed its echo up to the next prompt."""
        self.s.sendall(line.encode() + b"\r")
        out = self.read_until(PROMPT, f"the answer to {line!r}")[: -len(PROMPT)]
        return out.split("\n", 1)[1] if "\n" in out else ""

    def read_any(self, wants, what):
        """Reads until one of wants; returns what came before it and the marker itself."""
        deadline = time.time() + WAIT
        while not any(w in self.seen for w in wants):
            left = deadline - time.time()
            r, _, _ = select.select([self.s], [], [], max(left, 0))
            chunk = self.s.recv(4096) if r else b""
            if not chunk:
                sys.exit(f"FAIL {what}: {wants!r} not seen; got {self.seen[-600:]!r}")
            chunk = strip_telnet(chunk)
            self.seen += chunk
            self.log += chunk
        at = min(self.seen.index(w) + len(w) for w in wants if w in self.seen)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before.decode(errors="replace")

    def key(self, k, what):
        """Types a key in the lists and returns the redraw it caused."""
        self.s.sendall(k)
        return self.read_any(REDRAWN, what)

    def select(self, device):
        """Moves the selection down until it is on the device's line."""
        for _ in range(40):
            picked = SELECTED.findall(self.key(DOWN, f"a step down to {device}"))
            for line in picked:
                if re.search(rf"\b{device}\b", line):
                    return line
        check(False, f"{device} is in the active list")
        return ""

    def read_rest(self):
        """Everything until QEMU ends and closes the console."""
        while True:
            r, _, _ = select.select([self.s], [], [], WAIT)
            chunk = self.s.recv(4096) if r else b""
            if not chunk:
                break
            self.seen += chunk
            self.log += chunk
        rest, self.seen = self.seen, b""
        return rest.decode(errors="replace").replace("\r", "")


def session(con):
    before = con.read_until(b"Oakvale Kernel Configuration Utility", "the banner")
    check("config> flags sio1 0x30\n" in before and "config> quit\n" in before,
          "the preloaded script ran first and its quit did not end the editor", before[-300:])
    con.read_until(PROMPT, "the first interactive prompt")

    out = con.cmd("ls")
    check(out.startswith("Device   port       irq   drq   iomem   iosize   unit  flags      enab\n"), "ls header", out)
    check("fdc0     0x3f0      6     2     0       0        0     0          Yes  \n" in out, "ls shows fdc0", out)
    check(re.search(r"sio1     0x2f8      3 .* 0x30       Yes", out) is not None, "ls shows the script's flags", out)

    out = con.cmd("irq sio1 2")
    check(out == "Warning: Remapping IRQ 2 to IRQ 9\n", "IRQ 2 is remapped", out)
    cases = [
        ("d fdc0", INVALID),
        ("irq sio1 16", "An IRQ > 15 would be invalid.\n"),
        ("disable ed0", "No such device: ed0\n" + INVALID),
        ("port sio1 0x1ffffffff", "Invalid numeric argument\n" + INVALID),
        ("disable fdc0 now", "Extra arg(s): now\n" + INVALID),
        ("x" * 300, INVALID),
    ]
    for line, want in cases:
        out = con.cmd(line)
        check(out == want, f"hostile line {line[:24]!r}", out)
    check(con.cmd("disable fdc0") == "", "fdc0 disabled")
    visual(con)


def visual(con):
    con.s.sendall(b"visual\r")
    screen = con.read_any(REDRAWN, "the full-screen editor")
    check("Active\x1b[m-\x1b[1mDrivers" in screen and "Miscellaneous :    (Collapsed)" in screen,
          "the editor drew its lists, headers collapsed", screen[-300:])
    con.key(b"X", "the headers expanded")
    line = con.select("psm0")
    check(line.startswith(" PS/2 Mouse "), "psm0 is described", line)
    screen = con.key(DEL, "psm0 moved out")
    check("psm0" not in "".join(SELECTED.findall(screen)), "the selection left psm0", screen[-300:])
    con.select("pcic0")
    # Edit its port 0x3e0 to 0x3e4; Q ends editing and the lists are drawn again.
    con.s.sendall(ENTER)
    con.read_any((b"IO Port address (Hexadecimal, 0x1-0xffff)",), "the port field")
    screen = con.key(DEL + b"4Q", "the end of editing")
    check("Port address : 0x3e4" in screen, "the edited port is shown", screen[-300:])
    con.s.sendall(b"Q")
    con.read_any((b"[\x1b[1mC\x1b[m]ancel) ",), "the save question")
    con.s.sendall(b"Y")


def main(qemu_run, kernel, root):
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
        f.write("flags sio1 0x30\nquit\n")
        script = f.name
    cport = free_port()
    q = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "userconfig,init_tests", "--timeout", str(WAIT * 2),
                          "--module", f"{root}:mfs_root", "--module", f"{script}:userconfig_script",
                          "--console-chardev", f"socket,host=127.0.0.1,port={cport},server=on,wait=on", "-c",
                          "init.tests=uc_devlist_test"],
                         stdin=subprocess.DEVNULL, start_new_session=True)
    con = None
    try:
        con = Console(connect(cport))
        session(con)
        verdict = con.read_until(b" failed", "the scenario's verdict")
        check(re.search(r"\d+ passed, 0 failed", verdict) is not None, "the kernel's own checks pass", verdict[-300:])
        rest = con.read_rest()
        rc = q.wait(WAIT)
        check(rc == 0 and "no kernel pointer reaches the reader" in rest and "FAIL" not in rest,
              "uc_devlist_test passes as uid 1000", f"exit {rc}")
    finally:
        stop(q)
        os.unlink(script)
        if con is not None:
            sys.stdout.write(con.log.decode(errors="replace"))
    if failures:
        sys.exit(f"{len(failures)} checks failed")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3])
