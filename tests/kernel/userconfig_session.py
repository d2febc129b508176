#!/usr/bin/env python3
"""Drives the boot-time configuration editor over the serial console (scenario userconfig).

    userconfig_session.py QEMU_RUN KERNEL_TEST ROOT_IMAGE

The kernel boots with -c and a preloaded "userconfig_script" whose quit must not end the
editor. At the console the script lists the devices, moves sio1 to IRQ 2 (remapped to 9),
tries hostile lines, disables fdc0 and quits; the kernel scenario then checks the change took
effect in the booted system, and /sbin/init runs uc_devlist_test, which reads the exported list
as uid 1000. Waits are generous: a loaded host makes them slower, never wrong.
"""
import os
import re
import select
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ddb_session  # noqa: E402
from ddb_session import WAIT, check, connect, failures, free_port, stop  # noqa: E402

PROMPT = b"config> "
INVALID = "Invalid command or syntax.  Type `?' for help.\n"


class Console(ddb_session.Console):
    def cmd(self, line):
        """Types a line and returns what followed its echo up to the next prompt."""
        self.s.sendall(line.encode() + b"\r")
        out = self.read_until(PROMPT, f"the answer to {line!r}")[: -len(PROMPT)]
        return out.split("\n", 1)[1] if "\n" in out else ""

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
    con.s.sendall(b"quit\r")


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
