#!/usr/bin/env python3
"""The accounting records the kernel wrote, parsed on the host and checked against what ran.

    acct_records.py QEMU_RUN KERNEL_TEST ROOT_IMAGE

init runs svc_test, which turns accounting on, runs three children (one that becomes uid 1000
and exits 3, one that kills itself with SIGKILL, one that sleeps 300 ms), turns it off and
prints every record of the file as hex ("acct-record: "). Here each is unpacked with the layout
of sys/kern/acct/acct.h and checked: command name, user and group, the exit flags, times that
fit the lives (start within a day of the host's clock, elapsed time against the sleep, CPU time
within the elapsed time), zero padding, and no record left over.
"""
import os
import re
import struct
import subprocess
import sys
import time

ACCT = struct.Struct("<16sHHHHIIIHHIB3s")  # sys/kern/acct/acct.h, 48 bytes
assert ACCT.size == 48
ACCT_FORKED, ACCT_SUPERUSER, ACCT_CORED, ACCT_SIGNALED = 0x1, 0x2, 0x8, 0x10
NOUDEV = 0xffffffff
WAIT = 300


def comp_t(v):
    """Seconds from a compressed time: 13-bit mantissa of 1/64 s, base-8 exponent on top."""
    return ((v & 0x1fff) << (3 * (v >> 13))) / 64


def parse(out):
    recs = []
    for m in re.finditer(r"acct-record: ([0-9a-f]{96})", out):
        f = ACCT.unpack(bytes.fromhex(m.group(1)))
        recs.append(dict(comm=f[0].rstrip(b"\0").decode(errors="replace"), raw_comm=f[0],
                         utime=comp_t(f[1]), stime=comp_t(f[2]), etime=comp_t(f[3]), pad0=f[4], btime=f[5],
                         uid=f[6], gid=f[7], mem=f[8], io=f[9], tty=f[10], flag=f[11], pad1=f[12]))
    return recs


def main(qemu_run, kernel, root):
    started = time.time()
    p = subprocess.run([qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", str(WAIT),
                        "--module", f"{root}:mfs_root", "init.tests=svc_test"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
    ended = time.time()
    out = p.stdout
    faults = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            faults.append(what)

    recs = parse(out)
    check(len(recs) == 3, f"three records while accounting was on ({len(recs)})")
    by_kind = {}
    for r in recs:
        kind = "uid1000" if r["uid"] == 1000 else "killed" if r["flag"] & ACCT_SIGNALED else "slept"
        by_kind[kind] = r
        check(r["comm"] == "svc_test" and r["raw_comm"].endswith(b"\0"), f"{kind}: the command name, terminated")
        check(r["pad0"] == 0 and r["pad1"] == b"\0\0\0", f"{kind}: zero padding")
        check(started - 86400 <= r["btime"] <= ended + 86400, f"{kind}: start time near the host's clock")
        check(r["utime"] + r["stime"] <= r["etime"] + 2 / 64, f"{kind}: CPU time within the elapsed time")
        check(r["etime"] < 60, f"{kind}: a short life ({r['etime']:.3f} s)")
        check(r["tty"] == NOUDEV or (r["tty"] & 0xff00) != 0, f"{kind}: a terminal's device number or none")
        check(r["flag"] & ACCT_FORKED and not r["flag"] & ACCT_CORED, f"{kind}: forked, no core (flag {r['flag']:#x})")
    check(set(by_kind) == {"uid1000", "killed", "slept"}, "one record for each child")
    if "uid1000" in by_kind:
        r = by_kind["uid1000"]
        check(r["gid"] == 1000 and not r["flag"] & ACCT_SIGNALED, "the uid 1000 child: its group, a normal exit")
    if "killed" in by_kind:
        r = by_kind["killed"]
        check(r["uid"] == 0 and r["flag"] & ACCT_SIGNALED, "the killed child: root, killed by a signal")
    if "slept" in by_kind:
        r = by_kind["slept"]
        check(r["uid"] == 0 and r["flag"] == ACCT_FORKED, "the sleeper: root, no other flag")
        check(r["etime"] >= 0.3 - 1 / 64 and r["utime"] + r["stime"] < r["etime"],
              f"the sleeper: at least 300 ms elapsed, mostly asleep ({r['etime']:.3f} s)")
    if faults or p.returncode != 0 or "1 passed, 0 failed" not in out:
        print(out)
        sys.exit(f"FAIL {len(faults)} record checks; the program's verdict: exit {p.returncode}")


if __name__ == "__main__":
    main(*sys.argv[1:])
