#!/usr/bin/env python3
"""tools/unity.py: which neighbouring sources may share a translation unit.

Each case writes a few sources and headers, asks for the batches and compares them with the
grouping wanted; every batch made must compile as one unit. Then the build-time check: an edit
that gives a batch member a file-local name another member uses must fail the check, name the
batch and mark the plan stale; a macro added to a member is undefined after it in the batch.
usage: unity_test.py UNITY_PY CXX
"""
import os
import subprocess
import sys
import tempfile

UNITY, CXX = sys.argv[1], sys.argv[2]

# (case, {file: text}, the sources in order, the grouping wanted)
CASES = [
    ("unrelated files share a batch",
     {"a.cc": "static int helper_a() { return 1; }\nint use_a() { return helper_a(); }\n",
      "b.cc": "namespace { int helper_b() { return 2; } }\nint use_b() { return helper_b(); }\n",
      "c.cc": "int use_c(int v) { return v + 3; }\n"},
     ["a.cc", "b.cc", "c.cc"], [["a.cc", "b.cc", "c.cc"]]),
    ("a file-local name the next file uses keeps them apart (an overload it would take)",
     {"a.cc": "static int pick(int v) { return v; }\nint use_a() { return pick(1); }\n",
      "b.cc": "namespace { int pick(long v) { return int(v) + 1; } }\nint use_b() { return pick(2); }\n"},
     ["a.cc", "b.cc"], [["a.cc"], ["b.cc"]]),
    ("an external name no header declares is seen by the next file",
     {"a.cc": "int total(long v) { return int(v); }\n",
      "b.cc": "int total(int);\nint use_b() { return total(2); }\n"},
     ["a.cc", "b.cc"], [["a.cc"], ["b.cc"]]),
    ("a file-local name a header declares keeps its file alone",
     {"inc/h.h": "#pragma once\nint measure(long);\n",
      "a.cc": "int other() { return 0; }\n",
      "b.cc": "static int measure(int v) { return v; }\nint use_b() { return measure(1); }\n",
      "c.cc": "#include \"h.h\"\nint use_c() { return measure(2L); }\n"},
     ["a.cc", "b.cc", "c.cc"], [["a.cc"], ["b.cc"], ["c.cc"]]),
    ("a header only an earlier file reads: its names must not reach a later file's code",
     {"inc/cfg.h": "#pragma once\nextern int limit;\n",
      "a.cc": "#include \"cfg.h\"\nint limit = 4;\n",
      "b.cc": "int clip(int v) { int limit = 8; return v < limit ? v : limit; }\n"},
     ["a.cc", "b.cc"], [["a.cc"], ["b.cc"]]),
    ("a file's macros are undefined after it; one a header defines keeps the file alone",
     {"inc/m.h": "#pragma once\n#define SHARED_MACRO 1\n",
      "a.cc": "#define LOCAL_MACRO 2\nint use_a() { return LOCAL_MACRO; }\n",
      "b.cc": "int use_b() { int LOCAL_MACRO = 3; return LOCAL_MACRO; }\n",
      "c.cc": "#define SHARED_MACRO 5\nint use_c() { return SHARED_MACRO; }\n"},
     ["a.cc", "b.cc", "c.cc"], [["a.cc", "b.cc"], ["c.cc"]]),
    ("a using-directive ends its batch",
     {"inc/n.h": "#pragma once\nnamespace inner { inline int deep() { return 1; } }\n",
      "a.cc": "int first() { return 0; }\n",
      "b.cc": "#include \"n.h\"\nusing namespace inner;\nint use_b() { return deep(); }\n",
      "c.cc": "int third() { return 2; }\n",
      "d.cc": "int fourth() { return 3; }\n"},
     ["a.cc", "b.cc", "c.cc", "d.cc"], [["a.cc", "b.cc"], ["c.cc", "d.cc"]]),
    ("a macro defined before an include starts a batch",
     {"inc/opt.h": "#pragma once\n#ifdef WANT_WIDE\nusing word = long;\n#else\nusing word = int;\n#endif\n",
      "a.cc": "#include \"opt.h\"\nword narrow() { return 1; }\n",
      "b.cc": "#define WANT_WIDE\n#include \"opt.h\"\nword wide() { return 2; }\n",
      "c.cc": "int plain() { return 3; }\n"},
     ["a.cc", "b.cc", "c.cc"], [["a.cc"], ["b.cc", "c.cc"]]),
]


def write(d, files):
    for name, text in files.items():
        path = os.path.join(d, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def plan(d, order, extra=()):
    sources = os.path.join(d, "sources.txt")
    with open(sources, "w") as f:
        f.write("\n".join(os.path.join(d, s) for s in order) + "\n")
    r = subprocess.run([sys.executable, UNITY, "--out", os.path.join(d, "out"), "--prefix", "t", "--define", "RK_HOST",
                        "--headers", os.path.join(d, "inc"), "--sources", sources] + list(extra),
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("FAIL: unity.py: " + r.stderr)
    groups = []
    for unit in r.stdout.split(";"):
        if unit.startswith(os.path.join(d, "out")):
            text = open(unit).read()
            groups.append([line.split('"')[1][len(d) + 1:] for line in text.splitlines() if line.startswith("#include")])
        else:
            groups.append([unit[len(d) + 1:]])
    return groups, r.stdout.split(";")


def compiles(d, unit):
    r = subprocess.run([CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Wshadow", "-Werror", "-I", os.path.join(d, "inc"),
                        unit], capture_output=True, text=True)
    return r.returncode == 0, r.stderr


def main():
    passed = failed = 0
    for name, files, order, want in CASES:
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "inc"), exist_ok=True)
            write(d, files)
            got, units = plan(d, order)
            ok = got == want
            why = "" if ok else "batches %s, wanted %s" % (got, want)
            for unit in units:
                good, err = compiles(d, unit)
                if not good:
                    ok, why = False, "%s does not compile: %s" % (unit, err)
            print("%s: %s%s" % ("PASS" if ok else "FAIL", name, "" if ok else ": " + why))
            passed, failed = passed + ok, failed + (not ok)

    # The check before a build: an edit that makes a batch unsound fails it and marks the plan stale.
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "inc"), exist_ok=True)
        write(d, {"a.cc": "int one() { return 1; }\n", "b.cc": "int two() { return gauge(); }\nint gauge();\n"})
        got, units = plan(d, ["a.cc", "b.cc"])
        stale = os.path.join(d, "stale")
        args = [sys.executable, UNITY, "--out", os.path.join(d, "out"), "--prefix", "t", "--define", "RK_HOST",
                "--headers", os.path.join(d, "inc"), "--check", os.path.join(d, "ok"), "--stale", stale]
        first = subprocess.run(args, capture_output=True, text=True)
        write(d, {"a.cc": "#define ONE 1\nint one() { return ONE; }\n"})
        second = subprocess.run(args, capture_output=True, text=True)
        undefined = "#undef ONE" in open(units[0]).read()
        write(d, {"a.cc": "static int gauge() { return 7; }\nint one() { return gauge(); }\n"})
        third = subprocess.run(args, capture_output=True, text=True)
        checks = [
            ("the batch made", got == [["a.cc", "b.cc"]]),
            ("the check passes on the sources as batched", first.returncode == 0 and os.path.exists(os.path.join(d, "ok"))),
            ("a macro added to a member is undefined after it", second.returncode == 0 and undefined),
            ("a file-local name another member uses fails the check",
             third.returncode == 1 and "no longer holds together" in third.stderr and os.path.exists(stale)),
        ]
        for what, ok in checks:
            print("%s: %s" % ("PASS" if ok else "FAIL", what))
            passed, failed = passed + ok, failed + (not ok)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
