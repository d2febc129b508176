#!/usr/bin/env python3
"""Drives the kernel debugger over the serial console of one boot (scenario ddb_session).

    ddb_session.py QEMU_RUN KERNEL_TEST

The console is a telnet socket on 127.0.0.1 (so the script can send a BREAK) and a second
socket carries QEMU's monitor. The kernel boots with -d and stops six times: the boot flag,
Debugger, a breakpoint, a watchpoint, a BREAK and a panic. Every answer about memory is
checked against the kernel's symbol table (llvm-nm) and QEMU's own view (xp, info registers).
Waits are generous: a loaded host makes them slower, never wrong.
"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

WAIT = int(os.environ.get("DDB_WAIT", "240"))
KERNBASE = 0xC0000000
IAC, BRK = 0xFF, 0xF3
failures = []


def check(ok, what, detail=""):
    print(("ok " if ok else "FAIL ") + what + ("" if ok else f": {detail}"))
    if not ok:
        failures.append(what)
    return ok


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.2)
    sys.exit(f"FAIL nothing listens on port {port}")


def strip_telnet(data):
    """The bytes without telnet commands (QEMU negotiates options at the connection)."""
    out, i = bytearray(), 0
    while i < len(data):
        if data[i] == IAC and i + 1 < len(data):
            i += 3 if 0xFB <= data[i + 1] <= 0xFE else 2
            continue
        out.append(data[i])
        i += 1
    return bytes(out)


class Console:
    def __init__(self, sock):
        self.s, self.seen, self.log = sock, b"", b""

    def read_until(self, want, what):
        deadline = time.time() + WAIT
        while want not in self.seen:
            left = deadline - time.time()
            if left <= 0:
                sys.exit(f"FAIL {what}: {want!r} not seen; got {self.seen[-600:]!r}")
            r, _, _ = select.select([self.s], [], [], left)
            if not r:
                continue
            chunk = self.s.recv(4096)
            if not chunk:
                sys.exit(f"FAIL {what}: the console closed; got {self.seen[-600:]!r}")
            chunk = strip_telnet(chunk)
            self.seen += chunk
            self.log += chunk
        at = self.seen.index(want) + len(want)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before.decode(errors="replace").replace("\r", "")

    def read_lines(self, n):
        """What comes until n lines have ended or a prompt shows."""
        deadline = time.time() + WAIT
        while self.seen.count(b"\n") < n and b"db> " not in self.seen and time.time() < deadline:
            r, _, _ = select.select([self.s], [], [], 1)
            if r:
                chunk = strip_telnet(self.s.recv(4096))
                if not chunk:
                    break
                self.seen += chunk
                self.log += chunk
        text, self.seen = self.seen, b""
        return text.decode(errors="replace").replace("\r", "")

    def cmd(self, line):
        """Types a command and returns its output (up to the next prompt)."""
        self.s.sendall(line.encode() + b"\r")
        out = self.read_until(b"db> ", f"the answer to {line!r}")
        out = out[: -len("db> ")]
        # The echo of the line comes first.
        return out.split("\n", 1)[1] if "\n" in out else ""

    def typed(self, line):
        """A command typed at a person's speed, a key at a time; its output."""
        for ch in line.encode() + b"\r":
            self.s.sendall(bytes([ch]))
            time.sleep(0.05)
        out = self.read_until(b"db> ", f"the answer to the typed {line!r}")
        out = out[: -len("db> ")]
        return out.split("\n", 1)[1] if "\n" in out else out

    def resume(self, line="c"):
        self.s.sendall(line.encode() + b"\r")


class Monitor:
    def __init__(self, sock):
        self.s = sock
        self.read()

    def read(self):
        data = b""
        deadline = time.time() + WAIT
        while not data.endswith(b"(qemu) "):
            if time.time() > deadline:
                sys.exit(f"FAIL the monitor does not answer; got {data[-300:]!r}")
            r, _, _ = select.select([self.s], [], [], 1)
            if r:
                data += self.s.recv(4096)
        return data.decode(errors="replace")

    def ask(self, line):
        self.s.sendall(line.encode() + b"\n")
        return self.read()

    def word(self, vaddr):
        out = self.ask(f"xp /1wx {vaddr - KERNBASE:#x}")
        m = re.search(r":\s+0x([0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None

    def byte(self, vaddr):
        out = self.ask(f"xp /1bx {vaddr - KERNBASE:#x}")
        m = re.search(r":\s+0x([0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None


def symbols(kernel):
    out = subprocess.run(["llvm-nm", "-n", kernel], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def registers(text):
    """The name/value pairs of "show registers"."""
    return {m.group(1): int(m.group(2), 16) for m in re.finditer(r"^(\w+)\s+(0x[0-9a-f]+|0)\b", text, re.M)}


def mon_kernel_map(mon, syms):
    """kernel_map's value, as QEMU reads it."""
    return mon.word(syms["_ZN2rk10kernel_mapE"])


def answers(con, rows):
    """Each command of the table and the exact answer it must give."""
    for line, want, what in rows:
        out = con.cmd(line)
        check(out.strip() == want, what, out)


def boot_flag_stop(con, mon, syms):
    con.read_until(b'Debugger("Boot flags requested debugger")', "the boot flag -d stops the kernel")
    con.read_until(b"db> ", "the first prompt")
    regs = registers(con.cmd("show registers"))
    check({"cs", "ds", "es", "ss", "eip", "esp", "efl"} <= regs.keys(), "show registers lists every register", regs)
    info = mon.ask("info registers")
    for seg in ("cs", "ds", "es", "ss"):
        m = re.search(rf"\b{seg.upper()} =([0-9a-f]{{4}})", info)
        check(m is not None and int(m.group(1), 16) == regs.get(seg), f"{seg} matches QEMU's info registers",
              f"{regs.get(seg)} vs {m.group(1) if m else None}")
    m = re.search(r"ESP=([0-9a-f]{8})", info)
    check(m is not None and int(m.group(1), 16) < regs.get("esp", 0),
          "the debugger runs on the interrupted stack, below the trap", info[:200])
    dbg = syms["_ZN2rk8DebuggerEPKc"]
    check(dbg < regs.get("eip", 0) < dbg + 0x100, "the stop is inside Debugger, after its int3",
          f"eip {regs.get('eip', 0):#x}, Debugger {dbg:#x}")
    # The kernel linker, which gives the debugger its names, takes the symbol table in later.
    trace, lookup = con.cmd("trace"), con.cmd("p ddb_probe_leaf")
    check(re.match(r"\?\([0-9a-f]+\) at 0x[0-9a-f]+\n", trace) is not None and "Debugger" not in trace
          and lookup.strip() == "Symbol not found",
          "at this stop no name resolves yet, and asking for one is only refused", f"{trace!r} {lookup!r}")
    con.resume()


def debugger_stop(con, mon, syms, page):
    con.read_until(b'Debugger("ddb session")', "Debugger stops the kernel")
    con.read_until(b"db> ", "the prompt")
    word, string, leaf = syms["ddb_probe_word"], syms["ddb_probe_string"], syms["ddb_probe_leaf"]
    answers(con, [
        ("call ddb_probe_leaf(2)", "0x7e", "call runs a kernel function and prints its result"),
        ("!ddb_probe_leaf(1)", "0x7b", "! is call"),
        ("call ddb_probe_leaf(1,2,3,4,5,6,7,8,9,0t10,0t11)", "0x7b", "call takes eleven arguments"),
        ("call ddb_probe_leaf(1,2,3,4,5,6,7,8,9,0t10,0t11,0t12)", "Too many arguments", "a twelfth is refused"),
    ])
    out = con.cmd("x/i ddb_probe_leaf")
    check(re.fullmatch(r"ddb_probe_leaf:\s+pushl\s+%ebp", out.strip()) is not None, "x/i prints the instruction", out)
    out = con.cmd("x/x ddb_probe_word")
    check(re.fullmatch(r"ddb_probe_word:\s+12345678", out.strip()) is not None,
          "examine names the symbol and shows the word", out)
    check(mon.word(word) == 0x12345678, "QEMU's xp sees the same word")
    out = con.cmd("print ddb_probe_leaf")
    check(int(out.strip(), 16) == leaf, "print of a symbol gives llvm-nm's address", out)
    out = con.cmd("p/a ddb_probe_leaf+5")
    check(out.strip() == "ddb_probe_leaf+0x5", "p/a prints a symbol and an offset", out)
    out = con.cmd(f"p/a {leaf + 3:#x}")
    check(out.strip() == "ddb_probe_leaf+0x3", "an address inside a function prints as the function", out)
    out = con.cmd("x/s ddb_probe_string")
    check("probe\\001" in out, "x/s shows a control character as octal", out)
    out = con.cmd("x/bx ddb_probe_string,4")
    check(re.search(r"70\s+72\s+6f\s+62", out) is not None, "x/bx shows bytes", out)
    out = con.cmd("w ddb_probe_word 0xcafe0042")
    check("0x12345678" in out and "0xcafe0042" in out, "write shows the old and the new value", out)
    check(mon.word(word) == 0xCAFE0042, "QEMU's xp sees the written word")
    con.cmd("w/b ddb_probe_string 50 52")
    check(mon.byte(string) == 0x50 and mon.byte(string + 1) == 0x52, "byte writes land where xp looks")
    out = con.cmd("x/x 0")
    check("kernel: type 12 trap" in out, "an unmapped address reports the fault and the prompt comes back", out)
    out = con.cmd("search/b ddb_probe_string 62")
    out = con.cmd("p/a .")
    check(out.strip() == "ddb_probe_string+0x3", "search/b moves dot to the byte found", out)
    out = con.cmd("p/d 0x80000000/(0-1)")
    check(out.strip() == "-2147483648", "0x80000000/-1 wraps instead of trapping", out)
    out = con.cmd("p 5/0")
    check(out.strip() == "Divide by 0", "division by 0 is an error", out)
    out = con.cmd("trace")
    lines = out.strip().split("\n")
    check(lines[0].startswith("Debugger(") and "ddb_session_scenario" in lines[1] and "mi_startup" in out,
          "trace starts in Debugger and goes up through the scenario to mi_startup", out)
    out = con.cmd("trace 0")
    check("kernel: type 12 trap" in out or out.strip() == "", "a trace from a bad frame ends at the fault", out)
    out = con.cmd("trace ddb_loop_frame")
    check(out.strip().startswith("ddb_probe_caller(") and out.strip().count("\n") == 0,
          "a frame chain that does not go up ends the trace", out[:300])
    con.cmd("break ddb_probe_leaf")
    out = con.cmd("show breaks")
    check("ddb_probe_leaf" in out and "    1    " in out, "show breaks lists the breakpoint", out)
    con.cmd(f"watch {page + 4:#x} 4")
    out = con.cmd("show watches")
    check(f"{page + 4:x}" in out, "show watches lists the watchpoint", out)
    out = con.cmd("ps")
    check(out.startswith("  pid   proc") and "swapper" in out, "ps lists the processes", out)
    out = con.cmd("help")
    check("DDB Quick Help" in out and "panic" in out, "help lists the commands", out)
    out = con.cmd("show msgbuf")
    check("ddb: watch page at" in out, "show msgbuf shows the kernel's messages", out[-300:])
    show_commands(con)
    answers(con, [
        ("set $radix 0t10", "", "set a variable"),
        ("p/x 10", "a", "with radix 10 a number is read in decimal"),
        ("set $radix = 0x10", "", "set with ="),
        ("p/x 10", "10", "and in hexadecimal again"),
        ("set $nosuch 1", "Unknown variable", "set of an unknown variable"),
    ])
    first, second = con.cmd("gdb").strip(), con.cmd("gdb").strip()
    hint = "No gdb port enabled. Set flag 0x80 on desired port\nin your configuration file (currently sio only)."
    check((first, second) == ("Next trap will enter GDB remote protocol mode", "Next trap will enter DDB debugger")
          or first == second == hint, "gdb twice flips the mode and back", f"{first!r} {second!r}")
    con.resume()


SHOW_SET = {"watches", "pgrpdump", "msgbuf", "cbstat", "buffer", "lockedvnodes", "map", "procvm", "vmochk",
            "object", "vmopag", "page", "pageq", "cyrixreg", "rtc"}


def show_commands(con):
    """Every row of the show table and its set answers."""
    names = con.cmd("show").split()
    check(names[:3] == ["all", "registers", "breaks"] and set(names[3:]) == SHOW_SET and len(names) == 18,
          "show alone lists its table and the 15 set rows", names)
    check(con.cmd("show all").split() == ["procs"], "show all alone lists procs")
    check(con.cmd("show all procs").startswith("  pid   proc"), "show all procs is ps")
    out = con.cmd("show help")
    listed = out.split("restart.", 1)[-1].split()
    check("DDB Quick Help" in out and listed == names, "help after show lists show's rows", out)
    out = con.cmd("show page")
    check(re.fullmatch(r"cnt\.v_free_count: \d+\n(cnt\.\w+: \d+\n){9}vm_uncache_interval: \d+\n"
                       r"vm_uncache_freepg: \d+", out.strip()) is not None, "show page", out)
    out = con.cmd("show pageq")
    check(re.fullmatch(r"PQ_FREE:( \d+){32}\nPQ_CACHE:( \d+){32}\nPQ_ACTIVE: \d+, PQ_INACTIVE: \d+", out.strip())
          is not None, "show pageq", out)
    out = con.cmd("show cbstat")
    m = re.fullmatch(r"tot = (\d+) \(active = (-?\d+), free = (\d+) \(reserved = (-?\d+), slush = (\d+)\)\)",
                     out.strip())
    check(m is not None and int(m.group(1)) == int(m.group(2)) + int(m.group(3)) and int(m.group(1)) % 108 == 0,
          "show cbstat counts the pool in bytes", out)
    out = con.cmd("show rtc")
    check(re.fullmatch(r"([0-9a-f]{2}/){2}[0-9a-f]{2} ([0-9a-f]{2}:){2}[0-9a-f]{2}, A = [0-9a-f]{2}, "
                       r"B = [0-9a-f]{2}, C = [0-9a-f]{2}", out.strip()) is not None, "show rtc", out)
    out = con.cmd("show pgrpdump")
    check(re.search(r"^\tindx \d+\n\tpgrp 0x[0-9a-f]+, pgid \d+, sess 0x[0-9a-f]+, sesscnt \d+, mem ", out, re.M)
          is not None, "show pgrpdump", out)
    out = con.cmd("show map *_ZN2rk10kernel_mapE")
    m = re.match(r"Task map 0x[0-9a-f]+: pmap=0x[0-9a-f]+, nentries=(\d+), version=\d+\n", out)
    check(m is not None and out.count("map entry ") == int(m.group(1)) and " prot=" in out,
          "show map lists kernel_map's entries", out[:400])
    out = con.cmd("show procvm")
    check(re.match(r"p = 0x[0-9a-f]+, vmspace = 0x[0-9a-f]+, map = 0x[0-9a-f]+, pmap = 0x[0-9a-f]+\nTask map", out)
          is not None, "show procvm shows the current process's map", out[:300])
    out = con.cmd("show object *_ZN2rk13kernel_objectE")
    check(re.match(r"Object 0x[0-9a-f]+: type=\d+, size=0x[0-9a-f]+, res=\d+, ref=\d+, flags=0x[0-9a-f]+\n"
                   r" sref=\d+, backing_object\(\d+\)=\((0x[0-9a-f]+|0)\)\+0x[0-9a-f]+$", out.strip()) is not None,
          "show object", out)
    for bad in ("show map 4", "show object 4"):
        out = con.cmd(bad)
        check(out.startswith("kernel: type 12 trap"), f"{bad}: the fault ends the command, not the stop", out)
    out = con.cmd("show vmochk")
    check(all(line.startswith("vmochk: internal obj ") for line in out.strip().splitlines()), "show vmochk", out)
    out = con.cmd("show cyrixreg")
    check(re.search(r"CR0=[0-9a-f]+$", out.strip()) is not None, "show cyrixreg ends with CR0", out)
    out = con.cmd("show lockedvnodes")
    check(out.startswith("Locked vnodes"), "show lockedvnodes", out)
    # vmopag pages every 19 lines: any key but a blank ends it.
    con.s.sendall(b"show vmopag\r")
    text = con.read_lines(20)
    if "db> " not in text:
        con.s.sendall(b"x")
        text += con.read_until(b"db> ", "vmopag ends on a key")
    check("new object: " in text, "show vmopag lists objects and stops on a key", text[-300:])


def breakpoint_stop(con, mon, syms):
    leaf = syms["ddb_probe_leaf"]
    out = con.read_until(b"db> ", "the breakpoint stops the kernel")
    check(re.search(r"Breakpoint at\s+ddb_probe_leaf:", out) is not None, "the stop reports the breakpoint", out[-200:])
    regs = registers(con.cmd("show registers"))
    check(regs.get("eip") == leaf, "eip is the breakpoint's address", regs.get("eip"))
    check(mon.byte(leaf) == 0x55 or mon.byte(leaf) != 0xCC, "no planted byte shows while stopped")
    out = con.cmd("trace ,2")
    lines = out.strip().split("\n")
    check(len(lines) == 2 and lines[0].startswith("ddb_probe_leaf(") and lines[1].startswith("ddb_probe_caller("),
          "a stop at a function's first byte shows its caller next", out)
    out = con.cmd("step")
    check(re.search(r"Stopped at\s+ddb_probe_leaf\+0x1:", out) is not None, "step runs one instruction", out)
    out = con.cmd("s/p ,3")
    shown = re.findall(r"^\s+ddb_probe_leaf\+0x[0-9a-f]+:", out, re.M)
    check(len(shown) == 2 and re.search(r"Stopped at\s+ddb_probe_leaf\+0x[0-9a-f]+:", out) is not None,
          "step/p with count 3 prints the two instructions between", out)
    out = con.cmd("next")
    m = re.search(r"Stopped at\s+ddb_probe_leaf\+(0x[0-9a-f]+):", out)
    check(m is not None, "next stops inside the function", out)
    if m:
        check(mon.byte(leaf + int(m.group(1), 16)) == 0xC3, "next stops at the return that leaves it")
    out = con.cmd("until")
    m = re.search(r"After \d+ instructions \(0 loads, 0 stores\),\nStopped at\s+ddb_probe_caller\+(0x[0-9a-f]+):", out)
    check(m is not None, "until runs on into the caller", out)
    if m:
        check(mon.byte(syms["ddb_probe_caller"] + int(m.group(1), 16)) in (0xC3, 0xE8, 0xFF),
              "until stops before a call or a return")
    con.cmd("delete ddb_probe_leaf")
    out = con.cmd("show breaks")
    check(out.strip() == "No breakpoints set", "delete removes the breakpoint", out)
    con.cmd("break ddb_probe_mark")
    out = con.cmd("c/c")
    check(re.search(r"After [1-9]\d* instructions \(0 loads, 0 stores\),\n(Breakpoint|Stopped) at\s+ddb_probe_mark:", out)
          is not None, "continue/c counts the instructions up to the breakpoint", out)
    con.cmd("delete ddb_probe_mark")
    con.cmd("break ddb_probe_leaf,3")
    out = con.cmd("show breaks")
    kmap = mon_kernel_map(mon, syms)
    check(re.search(rf"^\*\s*(0x)?{kmap:x}\s+3    ddb_probe_leaf$", out, re.M) is not None,
          "show breaks shows kernel_map and the count", out)
    out = con.cmd("c")
    check(re.search(r"Breakpoint at\s+ddb_probe_leaf:", out) is not None, "the counted breakpoint stops", out)
    out = con.cmd("trace ,1")
    check(out.startswith("ddb_probe_leaf(2"), "at the third arrival, not before", out)
    con.cmd("delete ddb_probe_leaf")
    con.resume()


def watchpoint_stop(con, page):
    out = con.read_until(b"db> ", "the watched write stops the kernel")
    check("Watchpoint at" in out, "the stop reports the watchpoint", out[-200:])
    out = con.cmd(f"dwatch {page + 6:#x}")
    check(out.strip() == "", "dwatch by an address inside the range", out)
    con.resume()


def outside_stops(con, mon):
    """The entries from outside the kernel's code, in the scenario's order: the kernel says it
    waits, the host acts, the debugger stops and the host resumes."""
    stops = [
        (b"ddb: waiting for a break", lambda: con.s.sendall(bytes([IAC, BRK])),
         b'Debugger("manual escape to debugger")', "a BREAK on the console enters the debugger"),
        (b"ddb: waiting for the debug key", lambda: mon.ask("sendkey ctrl-alt-esc"),
         b'Debugger("manual escape to debugger")', "the console's debug key enters the debugger"),
        (b"ddb: waiting for an NMI", lambda: mon.ask("nmi"), b"NMI ... entering debugger",
         "an NMI enters the debugger"),
        (None, None, b'Debugger("debug.enter_debugger")', "writing ddb to debug.enter_debugger enters the debugger"),
    ]
    for waits, act, entry, what in stops:
        if waits is not None:
            con.read_until(waits, f"the kernel is ready: {what}")
            act()
        con.read_until(entry, what)
        out = con.read_until(b"db> ", f"the prompt: {what}")
        check("Stopped at" in out, what, out)
        if entry == stops[0][2]:
            hardclock_typing(con)
        else:
            con.resume()


HARDCLOCK = "_ZN2rk9hardclockEPKNS_9trapframeE"


def hardclock_typing(con):
    """From the BREAK's stop, with the console line open: a stop in hardclock (interrupts
    enabled there) where commands come a key at a time and a whole line at once; the serial
    interrupt must not take the keys from the debugger."""
    con.cmd(f"break {HARDCLOCK}")
    con.resume()
    out = con.read_until(b"db> ", "the breakpoint in hardclock stops the kernel")
    check(re.search(r"Breakpoint at\s+hardclock:", out) is not None, "the stop is in hardclock, by its name",
          out[-200:])
    out = con.typed("p/x 0x1234")
    check(out.strip() == "1234", "a command typed key by key reaches the debugger whole", out)
    out = con.cmd("p/x 0x5678")
    check(out.strip() == "5678", "so does a line that comes at once", out)
    out = con.cmd(f"delete {HARDCLOCK}")
    check(out.strip() == "", "the breakpoint is deleted", out)
    con.cmd("w ddb_typed_done 1")
    con.resume()


def panic_stop(con):
    con.read_until(b"panic: ddb session done", "the panic")
    con.read_until(b'Debugger("panic")', "debug.debugger_on_panic enters the debugger")
    con.read_until(b"db> ", "the prompt after the panic")
    out = con.cmd("trace")
    check("panic" in out, "the trace shows the panic", out)
    con.resume()


def stop(q):
    """Ends qemu-run and everything it started."""
    if q.poll() is None:
        os.killpg(q.pid, signal.SIGTERM)
        try:
            q.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(q.pid, signal.SIGKILL)
            q.wait()


def main(qemu_run, kernel):
    syms = symbols(kernel)
    cport, mport = free_port(), free_port()
    q = subprocess.Popen([qemu_run, "--kernel", kernel, "--test", "ddb_session", "--timeout", str(WAIT * 4),
                          "--module", f"{kernel}.syms:kernel_symbols",
                          "--console-chardev", f"socket,host=127.0.0.1,port={cport},server=on,wait=on,telnet=on",
                          "--qemu", "-chardev", "--qemu", f"socket,id=mon1,host=127.0.0.1,port={mport},server=on,wait=off",
                          "--qemu", "-mon", "--qemu", "chardev=mon1,mode=readline", "-d"],
                         stdin=subprocess.DEVNULL, start_new_session=True)
    con = None
    try:
        con = Console(connect(cport))
        mon = Monitor(connect(mport))
        boot_flag_stop(con, mon, syms)
        text = con.read_until(b'Debugger("ddb session")', "the scenario starts")
        page = int(re.search(r"watch page at (0x[0-9a-f]+)", text).group(1), 16)
        con.seen = b'Debugger("ddb session")' + con.seen
        debugger_stop(con, mon, syms, page)
        breakpoint_stop(con, mon, syms)
        watchpoint_stop(con, page)
        outside_stops(con, mon)
        panic_stop(con)
        verdict = con.read_until(b" failed", "the scenario's verdict")
        check(b"uninitialized watchdog" not in con.log, "the stop before start-up leaves the absent watchdog alone")
        rc = q.wait(WAIT)
        check(rc == 0 and re.search(r"\d+ passed, 0 failed", verdict) is not None, "the kernel's own checks pass",
              f"exit {rc}")
    finally:
        stop(q)
        if con is not None:
            sys.stdout.write(con.log.decode(errors="replace"))
    if failures:
        sys.exit(f"{len(failures)} checks failed")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
