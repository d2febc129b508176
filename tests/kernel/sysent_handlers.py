#!/usr/bin/env python3
"""Every system-call handler the kernel defines is the one its table holds.

The generated table names each handler weakly as rk::NAME(rk::proc*, void*); a handler
defined with other parameters (with or without the process) is another overload, so its
table entry stays empty and the call answers as absent. Lists each name the kernel defines
only under other parameters. Runs after every link of a kernel image, so such a handler
fails the build.
usage: sysent_handlers.py KERNEL
"""
import re
import subprocess
import sys

TABLE_FORM = "(rk::proc*, void*)"


def main():
    out = subprocess.run(["nm", "-C", sys.argv[1]], capture_output=True, text=True, check=True).stdout
    wanted, defined = set(), {}
    for line in out.splitlines():
        m = re.match(r"^\s*(?:[0-9a-f]+\s+)?([A-Za-z])\s+rk::(\w+)(\(.*\))$", line)
        if not m:
            continue
        kind, name, params = m.groups()
        if kind == "w" and params == TABLE_FORM:
            wanted.add(name)
        elif kind in "TtW":
            defined.setdefault(name, set()).add(params)
    missed = sorted(n for n in wanted if n in defined and TABLE_FORM not in defined[n])
    for n in missed:
        print(f"FAIL: {n} is defined as {', '.join(sorted(defined[n]))}, not as the table's {TABLE_FORM}")
    print(f"{len(wanted)} handlers absent from the kernel, {len(missed)} of them defined with other parameters")
    sys.exit(1 if missed else 0)


main()
