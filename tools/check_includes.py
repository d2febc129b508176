#!/usr/bin/env python3
"""Checks the include rules between the folders of sys/: every include of a header in another
folder must follow an edge of the allowed graph below. A new upward include fails with the
file and line; the graph changes only by editing ALLOWED, in review.

check_includes.py [ROOT]    (ROOT: the source tree, default the parent of tools/)
check_includes.py --graph [ROOT]    prints the folder graph found, with include counts
"""
import collections
import os
import re
import sys

# Folder -> the folders its files may include. Lower layers first.
ALLOWED = {
    "machine": {"i386"},  # the one place machine-independent code names the architecture
    "kern": {"machine", "vm", "vfs", "tty", "ddb"},
    "vm": {"kern", "machine", "vfs"},
    "vfs": {"kern", "machine", "vm", "ddb"},  # ddb: the show commands of buffers and vnodes
    "fs": {"kern", "machine", "vm", "vfs", "ddb", "ipc"},  # ipc: FIFOs are local socket pairs
    "tty": {"kern", "vfs"},  # vfs: the controlling terminal reached through its session's vnode
    "ddb": {"kern", "tty"},
    "chassis": {"kern"},
    # vfs: the buffer requests block devices serve; ipc, net, chassis: network drivers' packets,
    # interfaces and the board they sit on; ddb: the console's debugger key
    "dev": {"kern", "machine", "tty", "vm", "vfs", "ipc", "net", "chassis", "ddb"},
    "ipc": {"kern", "machine", "vfs", "vm", "net"},  # net: interface ioctls on sockets
    "net": {"kern", "ipc", "chassis"},
    "netrtsock": {"kern", "ipc", "net", "chassis", "nettnp"},
    "netinet": {"kern", "ipc", "net"},
    "nettnp": {"kern", "ipc", "net"},
    "i386": {"kern", "machine", "vm", "vfs", "ipc", "tty", "ddb", "dev", "chassis"},
}

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"/]+)/')
SUBINCLUDE = re.compile(r'\s*#\s*include\s+"([^"/]+)/([^"/]+)/')

# Folders whose sub-folders include one another one way only (files at a folder's top are
# outside the rule: its shared vocabulary, start-up and debugger views).
ONE_WAY = ("i386", "vm", "vfs", "ipc")

# Folders of which only the sub-folders named are held to the one-way rule among themselves. In
# sys/kern the older rooms (support, time, sysctl, syscall, start, linker, conf) still tie both
# ways with the process rooms.
ONE_WAY_ROOMS = {
    "kern": {"proc", "exec", "sig", "sched", "cred", "resource", "acct", "trace", "fd", "pipe", "event", "lockf"},
}

# Pairs of sub-folders of a ONE_WAY folder that may include each other, each with its reason.
TWO_WAY = {
    # An object holds its pages and a page names its object; each layer's calls need the other's records.
    ("vm", "object", "page"),
    # The vnode is the file layer's hub: a vnode carries its buffer lists, its mount and the
    # lookup record of its operations, and those layers in turn take and hand out vnodes.
    ("vfs", "bio", "vnode"),
    ("vfs", "lookup", "vnode"),
    ("vfs", "mount", "vnode"),
    # The process record is the hub of the process rooms: each works on the process it is given,
    # and fork and exit set up and tear down the state each one keeps for a process.
    ("kern", "acct", "proc"),
    ("kern", "cred", "proc"),
    ("kern", "event", "proc"),
    ("kern", "fd", "proc"),
    ("kern", "proc", "resource"),
    ("kern", "proc", "sched"),
    ("kern", "proc", "sig"),
    ("kern", "proc", "trace"),
    # Select and event queues watch descriptors, and closing a descriptor drops the watches on it.
    ("kern", "event", "fd"),
    # pathconf on a pipe descriptor answers the pipe's atomic write size.
    ("kern", "fd", "pipe"),
    # The CPU limit is enforced by signals, and the core file a signal writes is held to its limit.
    ("kern", "resource", "sig"),
    # An interruptible sleep ends for a signal, and posting a signal wakes or stops the sleeper.
    ("kern", "sched", "sig"),
    # A traced process stops at its signals for the debugger, whose requests post signals.
    ("kern", "sig", "trace"),
}


def includes(root):
    """(from folder, to folder, file, line number) of every include across folders."""
    sysdir = os.path.join(root, "sys")
    for dirpath, _, files in os.walk(sysdir):
        for name in sorted(files):
            if not name.endswith((".h", ".cc", ".S")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, sysdir)
            src = rel.split(os.sep)[0]
            with open(path, errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) != src:
                        yield src, m.group(1), os.path.join("sys", rel), n


def two_way_ties(root):
    """Pairs of sub-folders of a ONE_WAY folder (or of ONE_WAY_ROOMS) that include each other; prints each pair."""
    bad = 0
    for top in ONE_WAY + tuple(ONE_WAY_ROOMS):
        rooms = ONE_WAY_ROOMS.get(top)
        base = os.path.join(root, "sys", top)
        edges = collections.defaultdict(dict)
        for dirpath, _, files in os.walk(base):
            rel = os.path.relpath(dirpath, base).split(os.sep)[0]
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                with open(path, errors="replace") as f:
                    for line in f:
                        m = SUBINCLUDE.match(line)
                        if m and m.group(1) == top and m.group(2) != rel:
                            edges[rel].setdefault(m.group(2), os.path.relpath(path, root))
        for a in sorted(edges):
            for b in sorted(edges[a]):
                if rooms is not None and (a not in rooms or b not in rooms):
                    continue
                if a < b and a in edges.get(b, {}) and (top, a, b) not in TWO_WAY:
                    print(f"{top}/{a} and {top}/{b} include each other ({edges[a][b]}, {edges[b][a]})")
                    bad += 1
    return bad


def main(argv):
    graph = "--graph" in argv
    args = [a for a in argv if a != "--graph"]
    root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if graph:
        counts = collections.defaultdict(collections.Counter)
        for src, dst, _, _ in includes(root):
            counts[src][dst] += 1
        for src in sorted(counts):
            print(src, "->", " ".join(f"{d}({n})" for d, n in sorted(counts[src].items())))
        return 0
    bad = 0
    for src, dst, path, n in includes(root):
        if dst not in ALLOWED.get(src, set()):
            print(f"{path}:{n}: {src} may not include {dst}/ (tools/check_includes.py holds the allowed graph)")
            bad += 1
    bad += two_way_ties(root)
    if bad:
        print(f"{bad} include(s) against the folder rules")
        return 1
    print("folder include rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
