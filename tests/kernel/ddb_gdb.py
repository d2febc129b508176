#!/usr/bin/env python3
"""Debian's gdb attaches to the kernel's remote stub over the serial console (scenario ddb_gdb).

    ddb_gdb.py QEMU_RUN KERNEL_TEST

The console is a TCP socket on 127.0.0.1 that gdb connects to. gdb reads registers and
memory, sets and hits a breakpoint, continues, single-steps, writes memory, is refused a
register the stub does not carry, and detaches; the kernel then finishes its own checks.
"""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ddb_session import WAIT, free_port, stop, symbols  # noqa: E402


def main(qemu_run, kernel):
    syms = symbols(kernel)
    port = free_port()
    q = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "ddb_gdb", "--timeout", str(WAIT * 2),
                          "--module", f"{kernel}.syms:kernel_symbols",
                          "--console-chardev", f"socket,host=127.0.0.1,port={port},server=on,wait=off"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
    failures = []

    def check(ok, what, detail=""):
        print(("ok " if ok else "FAIL ") + what + ("" if ok else f": {detail}"))
        if not ok:
            failures.append(what)

    try:
        # Wait for the stub's first stop report on the line, then hand the line to gdb.
        deadline = time.time() + WAIT
        sock, seen = None, b""
        while sock is None and time.time() < deadline:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                time.sleep(0.2)
        sock.settimeout(WAIT)
        while b"$T05" not in seen:
            chunk = sock.recv(4096)
            if not chunk:
                sys.exit(f"FAIL the console closed before the stub spoke: {seen[-300:]!r}")
            seen += chunk
        sock.close()
        check(b'Debugger("gdb session")' in seen, "the kernel entered the stub")
        leaf = syms["ddb_probe_leaf"]
        cmds = ["set architecture i386", "set osabi none", "set remotetimeout 60", "set confirm off", "set pagination off",
                f"target remote 127.0.0.1:{port}",
                "printf \"EIP=%x\\n\", $eip",
                "printf \"WORD=%x\\n\", *(unsigned int *)&ddb_probe_word",
                "break *ddb_probe_leaf",
                "continue",
                "printf \"HIT=%x\\n\", $eip",
                "set var ddb_probe_word = 0x5a5a5a5a",
                "printf \"WROTE=%x\\n\", *(unsigned int *)&ddb_probe_word",
                "stepi",
                "printf \"STEP=%x\\n\", $eip",
                "set $fs = 0x10",
                "delete",
                "detach"]
        args = ["gdb", "-nx", "-batch", kernel]
        for c in cmds:
            args += ["-ex", c]
        g = subprocess.run(args, capture_output=True, text=True, timeout=WAIT)
        out = g.stdout + g.stderr
        print(out)
        dbg = syms["_ZN2rk8DebuggerEPKc"]
        m = re.search(r"EIP=([0-9a-f]+)", out)
        check(m is not None and dbg < int(m.group(1), 16) < dbg + 0x100, "gdb reads eip: inside Debugger", out[-300:])
        check("WORD=12345678" in out, "gdb reads memory")
        check(re.search(r"Breakpoint 1, .*ddb_probe_leaf", out) is not None, "gdb's breakpoint is hit after continue")
        check(f"HIT={leaf:x}" in out, "the pc is the breakpoint's address")
        check("WROTE=5a5a5a5a" in out, "gdb writes memory")
        m = re.search(r"STEP=([0-9a-f]+)", out)
        check(m is not None and leaf < int(m.group(1), 16) <= leaf + 4, "stepi runs one instruction", out[-300:])
        check(re.search(r"Could not write register \"fs\"; remote failure reply 'E01'", out) is not None,
              "a register the stub does not carry is refused with an error")
        check("Detaching from" in out or "detached" in out.lower(), "gdb detaches")
        rc = q.wait(WAIT)
        check(rc == 0, "the system ran on and its own checks passed", f"exit {rc}")
    finally:
        stop(q)
    if failures:
        sys.exit(f"{len(failures)} checks failed")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
