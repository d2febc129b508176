#!/usr/bin/env python3
"""Lists every stand-in with the first line that says what it waits for.

A stand-in is a source named *_standin.*: its first line begins with "Stand-in" and names
what it waits for ("waits for", "waiting for", "until"), so that whoever lands the real
thing finds it with grep. A source file (not a header, which stays when the real code lands)
whose first line calls itself a stand-in carries the name too. Exits 1 on any disagreement.
"""
import re
import sys
from pathlib import Path

SOURCES = (".cc", ".h", ".S")
WAITS = re.compile(r"\b(wait|waits|waiting) for\b|\buntil\b")


def first_line(path):
    with open(path, encoding="utf-8") as f:
        line = f.readline().strip()
    return re.sub(r"^(//|/\*)\s*", "", line)


def check(root):
    listed, faults = [], []
    for path in sorted(p for p in (root / "sys").rglob("*") if p.suffix in SOURCES):
        rel = path.relative_to(root)
        line = first_line(path)
        named = "_standin." in path.name
        says = line.startswith("Stand-in")
        if named:
            listed.append(f"{rel}: {line}")
            if not says or not WAITS.search(line):
                faults.append(f"{rel}: its first line must begin with 'Stand-in' and say what it waits for")
        elif says and path.suffix != ".h":
            faults.append(f"{rel}: its first line calls it a stand-in; name it *_standin{path.suffix}")
    return listed, faults


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    listed, faults = check(root)
    print("\n".join(listed))
    print(f"{len(listed)} stand-ins")
    for f in faults:
        print("FAIL " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
