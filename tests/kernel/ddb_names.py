#!/usr/bin/env python3
"""The debugger as a new user meets it: `make run ARGS=-d`, a breakpoint on start_init set by
address at the first stop, then names as the code writes them (scenario ddb_names).

    ddb_names.py QEMU_RUN KERNEL ROOT_IMAGE

Boots the real kernel with the root image and its symbol block; checks that names print and
read as in the code, that numbers stay numbers, and that traces at process 1's first function,
at a kernel process, at a system call and in an interrupt end without a fault.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ddb_session import WAIT, Console, check, connect, failures, free_port, stop, symbols  # noqa: E402

MANGLED = re.compile(r"_Z[A-Za-z0-9_]+")
SEGMENTS = ("cs", "ds", "es", "fs", "ss")


def clean_trace(out, what):
    """A trace that printed no fault and no mangled name; its lines."""
    fault = "kernel: type" in out or "Fatal trap" in out
    check(not fault and MANGLED.search(out) is None, f"{what}: no fault, no mangled name", out)
    return out.strip().split("\n")


def at_start_init(con, syms):
    out = con.read_until(b"db> ", "the breakpoint at start_init")
    check(re.search(r"Breakpoint at\s+start_init:\s+pushl\s+%ebp", out) is not None,
          "the stop names start_init", out[-200:])
    lines = clean_trace(con.cmd("trace"), "trace at start_init")
    check(len(lines) == 2 and re.fullmatch(r"start_init\([0-9a-f,]*\) at start_init", lines[0]) is not None
          and re.fullmatch(r"fork_trampoline\(\) at fork_trampoline\+0x[0-9a-f]+", lines[1]) is not None,
          "process 1's trace is start_init and the frame it was started from", lines)
    regs = con.cmd("show registers")
    for seg in SEGMENTS:
        m = re.search(rf"^{seg}\s+(0x[0-9a-f]+|0)$", regs, re.M)
        check(m is not None, f"show registers prints {seg} as a number alone", regs)
    check(re.search(r"^eip\s+0x[0-9a-f]+\s+start_init$", regs, re.M) is not None, "eip names start_init", regs)
    ticks = syms["_ZN2rk5ticksE"]
    for typed in ("ticks", "rk::ticks", "_ZN2rk5ticksE", "kernel:ticks", "kernel:rk::ticks"):
        out = con.cmd(f"p {typed}")
        check(out.strip() == f"{ticks:x}", f"print {typed} is ticks' address", out)
    out = con.cmd("x/d ticks")
    check(re.fullmatch(r"ticks:\s+\d+", out.strip()) is not None, "x/d ticks shows its value by name", out)
    out = con.cmd("x/i tsleep")
    check(re.fullmatch(r"tsleep:\s+pushl\s+%ebp", out.strip()) is not None, "x/i names the function", out)
    out = con.cmd("p/a Debugger+3")
    check(out.strip() == "Debugger+0x3", "an address inside a function prints by its name", out)
    out = con.cmd("p/a assert_failed")
    check(re.fullmatch(r"rk::assert_failed\(char const\*, char const\*, int(, char const\*, \.\.\.)?\)", out.strip())
          is not None, "an overloaded name prints qualified, with its parameters", out)
    out = con.cmd("p nosuch_name")
    check(out.strip() == "Symbol not found", "an unknown name is still refused", out)
    answers = [("break tsleep", ""), ("break _ZN2rk6tsleepEPKviPKci", "Already set."), ("break rk::write", "")]
    for typed, want in answers:
        out = con.cmd(typed)
        check(out.strip() == want, f"{typed}: {want or 'set'}", out)
    out = con.cmd("show breaks")
    check(all(re.search(rf"\s1    {n}$", out, re.M) for n in ("tsleep", "write", "start_init")),
          "show breaks names the breakpoints", out)
    out = con.cmd("call 0")
    check(out.strip() == "kernel: type 12 trap, code=0", "a fault in a called function ends the command", out)
    con.cmd("delete start_init")


def at_write(con):
    lines = clean_trace(con.cmd("trace"), "trace at write")
    check(re.fullmatch(r"write\([0-9a-f,]+\) at write", lines[0]) is not None, "the trace starts in write", lines)
    con.cmd("delete write")


def stops(con):
    """Stops in tsleep until one is a kernel process's (its trace ends at fork_trampoline) and
    one in write, whichever comes first."""
    kernel_process = wrote = False
    for _ in range(60):
        if kernel_process and wrote:
            return
        con.resume()
        out = con.read_until(b"db> ", "a stop at tsleep or write")
        if re.search(r"Breakpoint at\s+write:", out) is not None:
            at_write(con)
            wrote = True
            continue
        check(re.search(r"Breakpoint at\s+tsleep:", out) is not None, "the stop names tsleep", out[-200:])
        lines = clean_trace(con.cmd("trace"), "trace at tsleep")
        check(lines[0].startswith("tsleep(") and lines[0].endswith(" at tsleep"), "the trace starts in tsleep", lines)
        if lines[-1].startswith("fork_trampoline() at fork_trampoline+"):
            check(len(lines) >= 3, "a kernel process's trace reaches its first function", lines)
            con.cmd("delete tsleep")
            kernel_process = True
    check(kernel_process and wrote, "a kernel process sleeps and init writes within 60 stops")


def in_interrupt(con):
    """A stop in the clock interrupt: its trace crosses the interrupt and ends without a fault."""
    con.cmd("break hardclock")
    con.resume()
    out = con.read_until(b"db> ", "the clock interrupt")
    check(re.search(r"Breakpoint at\s+hardclock:", out) is not None, "the stop names hardclock", out[-200:])
    lines = clean_trace(con.cmd("trace"), "trace in an interrupt")
    check(lines[0].startswith("hardclock(") and len(lines) >= 2, "the trace starts in hardclock and goes on", lines)
    con.cmd("delete hardclock")


def main(qemu_run, kernel, root):
    syms = symbols(kernel)
    cport = free_port()
    q = subprocess.Popen([qemu_run, "--kernel", kernel, "--module", f"{root}:mfs_root",
                          "--module", f"{kernel}.syms:kernel_symbols", "--timeout", str(WAIT * 4),
                          "--console-chardev", f"socket,host=127.0.0.1,port={cport},server=on,wait=on,telnet=on",
                          "-d"], stdin=subprocess.DEVNULL, start_new_session=True)
    con = None
    try:
        con = Console(connect(cport))
        con.read_until(b'Debugger("Boot flags requested debugger")', "the boot flag -d stops the kernel")
        con.read_until(b"db> ", "the first prompt")
        con.cmd(f"break {syms['_ZN2rk10start_initEPv']:#x}")
        con.resume()
        at_start_init(con, syms)
        stops(con)
        in_interrupt(con)
    finally:
        stop(q)
        if con is not None:
            sys.stdout.write(con.log.decode(errors="replace"))
    print(f"{len(failures)} failed" if failures else "all checks passed")
    if failures:
        sys.exit(f"{len(failures)} checks failed")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
