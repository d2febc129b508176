#!/usr/bin/env python3
"""A crashing program's core file, checked by the host's own ELF readers.

Runs the exec_core scenario (booted from the root image, where the program is), takes the core file the kernel printed in hex between
"core-begin" and "core-end", and has `readelf -h -l -n` and `llvm-readelf --notes` parse it.
The byte the program stored in its bss just before crashing must be in the core's data.
usage: core_readelf.py QEMU-RUN KERNEL PROGRAM ROOT_IMAGE
"""
import re
import subprocess
import sys
import tempfile


def fail(msg, detail=""):
    print("FAIL: " + msg)
    if detail:
        print(detail)
    sys.exit(1)


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0 or r.stderr.strip():
        fail(" ".join(cmd) + " did not parse the core cleanly", r.stdout + r.stderr)
    return r.stdout


def symbol_address(program, name):
    for line in run(["readelf", "-sW", program]).splitlines():
        f = line.split()
        if len(f) >= 8 and f[7] == name:
            return int(f[1], 16)
    fail("no symbol " + name + " in " + program)


def main():
    qemu_run, kernel, program, root = sys.argv[1:5]
    # The console's polled output gives up on a character when a loaded host leaves the serial
    # line stalled: a dump that arrives damaged is taken again, a kernel failure is not.
    for attempt in range(3):
        r = subprocess.run([qemu_run, "--kernel", kernel, "--test", "exec_core", "--module", root + ":mfs_root"],
                           capture_output=True, text=True)
        print("\n".join(l for l in r.stdout.splitlines() if not re.fullmatch(r"[0-9a-f]+", l)))
        if r.returncode != 0:
            fail("the exec_core scenario failed", r.stderr)
        m = re.search(r"^core-begin (\d+)\n(.*?)^core-end$", r.stdout, re.S | re.M)
        if m is None:
            fail("no core file on the console")
        text = "".join(m.group(2).split())
        if re.fullmatch(r"[0-9a-f]*", text) and len(text) == 2 * int(m.group(1)):
            break
        print("the dump arrived damaged (%d hex digits for %s bytes); again" % (len(text), m.group(1)))
    else:
        fail("the core dump arrived damaged three times")
    core = bytes.fromhex(text)
    with tempfile.NamedTemporaryFile(suffix=".core") as f:
        f.write(core)
        f.flush()
        out = run(["readelf", "-h", "-l", "-n", f.name])
        for want in ["CORE (Core file)", "Intel 80386", "NT_PRSTATUS", "NT_FPREGSET", "NT_PRPSINFO"]:
            if want not in out:
                fail("readelf: no " + want, out)
        if out.count("Oakvale") != 3:
            fail("readelf: not three notes of owner Oakvale", out)
        loads = re.findall(r"^\s*LOAD\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+)", out, re.M)
        out = run(["llvm-readelf", "--notes", f.name])
        for want in ["NT_PRSTATUS", "NT_FPREGSET", "NT_PRPSINFO"]:
            if want not in out:
                fail("llvm-readelf: no " + want, out)
    addr = symbol_address(program, "bss_small")
    for off, vaddr, size in ((int(a, 16), int(b, 16), int(c, 16)) for a, b, c in loads):
        if vaddr <= addr < vaddr + size:
            if core[off + addr - vaddr] != ord("c"):
                fail("the program's last store is not in the core's data segment")
            print("ok: readelf and llvm-readelf parse the core; the data segment holds the program's store")
            return
    fail("no load segment covers the bss", str(loads))


main()
