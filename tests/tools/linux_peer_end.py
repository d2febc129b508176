#!/usr/bin/env python3
"""Ending a console ends its QEMU: our kernel under tools/qemu-run (no time limit, so nothing
but the kill can end it) and a timed scenario run are killed once they print, and then no
process of theirs is left. Killing only the qemu-run script left QEMU running to its limit.

    linux_peer_end.py QEMU_RUN KERNEL
"""
import os
import sys
import time

import linux_peer as lp


def group_members(pgid):
    """The processes in process group pgid (zombies included)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid:
            found.append("%s %s" % (pid, stat[stat.index("(") + 1:stat.rindex(")")]))
    return found


def body():
    qemu_run, kernel = sys.argv[1:3]
    runs = [("untimed boot", [qemu_run, "--kernel", kernel]),
            ("timed scenario", [qemu_run, "--kernel", kernel, "--test", "init_tests", "--timeout", "600"])]
    for what, cmd in runs:
        con = lp.Console(cmd, what)
        try:
            if con.next_line(time.monotonic() + lp.BOOT_TIMEOUT) is None:
                raise lp.Failure("%s: ended before printing\n%s" % (what, con.tail()))
            pgid = con.proc.pid
            if not any("qemu-system" in m for m in group_members(pgid)):
                raise lp.Failure("%s: no QEMU in the console's group: %s" % (what, group_members(pgid)))
        finally:
            con.kill()
        deadline = time.monotonic() + 30
        while group_members(pgid):
            if time.monotonic() > deadline:
                raise lp.Failure("%s: still running after the kill: %s" % (what, group_members(pgid)))
            time.sleep(0.1)
        print("%s: the script and its QEMU ended" % what, flush=True)


if __name__ == "__main__":
    lp.main(body)
