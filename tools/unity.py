#!/usr/bin/env python3
"""Batches of sources compiled as one translation unit each (a unity build).

Most of a source's compile time is its headers; a batch of neighbouring sources parses them
once. Joining files must not change what any of them means, so a file joins the batch being
filled only when:
  - no name it declares at namespace scope that other files cannot see without it (file-local
    functions, variables, types and enumerators, and external ones that no header declares)
    appears as a word in another file of the batch, either way: a file-local "lookup" beside
    another file's call of lookup could take the call over, or add an overload to it;
  - no macro it defines is defined by a header too (each file's own macros are undefined after
    it in the batch, so none leaks into the next file);
  - a file with a namespace-scope using-directive ends its batch (its names would reach the
    files after it);
  - a file that defines a macro before an include starts a batch (the header, seen first by an
    earlier file, would not see the macro);
  - a file whose file-local name a header also declares, and a file named by --alone (the
    reason beside it in CMakeLists.txt), are compiled on their own.
Batches hold consecutive files of the given order, and the objects keep that order, so linker
sets keep their order. The check reads words, not C++: it refuses more than it needs to and
batches stay smaller, never wrong in the ways above.

usage: unity.py --out DIR --prefix NAME --size N --headers ROOT... [--alone FILE]... --sources LIST
Writes DIR/NAME_K.cc for each batch (only when its text changed) and prints the list, in order,
of batch files and files compiled alone, separated by ';' for CMake.
"""
import argparse
import hashlib
import os
import pickle
import re
import sys

KEYWORDS = set("""
alignas alignof asm auto bool break case catch char char8_t char16_t char32_t class concept const
consteval constexpr constinit const_cast continue co_await co_return co_yield decltype default delete
do double dynamic_cast else enum explicit export extern false float for friend goto if inline int long
mutable namespace new noexcept nullptr operator private protected public register reinterpret_cast
requires return short signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t
while override final __attribute__ __restrict__ __restrict __volatile__ __asm__ __asm
""".split())

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)")
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])*')
  | (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|\.\.\.|[{}()\[\];,<>=:*&~.?+\-/%^|!#@$\\])
  | (?P<space>\s+)
""", re.X)


def strip_comments(text):
    """Comments become spaces; strings and characters are kept for the tokenizer."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" ")
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(" " + "\n" * text.count("\n", i, j))
            i = j
        elif c == '"' or c == "'":
            m = re.compile(r'R"([^(\s]*)\((?:.|\n)*?\)\1"').match(text, i - 1) if c == '"' and i > 0 and \
                text[i - 1] == "R" else None
            if m:
                out.append(text[i:m.end()])
                i = m.end()
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_preprocessor(text):
    """The directives (continuation lines joined) and the code with them blanked."""
    lines = text.split("\n")
    directives, code = [], []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("#"):
            d = line
            while d.endswith("\\") and i + 1 < len(lines):
                i += 1
                d = d[:-1] + " " + lines[i]
                code.append("")
            directives.append(d.strip())
            code.append("")
        else:
            code.append(line)
        i += 1
    return directives, "\n".join(code)


def tokens(code):
    out = []
    for m in TOKEN.finditer(code):
        kind = m.lastgroup
        if kind == "space":
            continue
        if kind in ("raw", "str", "chr"):
            out.append("\"s\"")
        elif kind == "num":
            out.append("0")
        else:
            out.append(m.group(m.lastgroup if kind != "raw" else 0))
    return out


def skip_balanced(toks, i, open_, close):
    depth = 0
    while i < len(toks):
        if toks[i] == open_:
            depth += 1
        elif toks[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_template_args(toks, i):
    """toks[i] is '<': the index past its matching '>' (parentheses and braces nest)."""
    depth = 0
    while i < len(toks):
        t = toks[i]
        if t in ("(", "[", "{"):
            i = skip_balanced(toks, i, t, {"(": ")", "[": "]", "{": "}"}[t])
            continue
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif t in (";",):
            return i
        i += 1
    return i


def declarator_names(head):
    """Names declared by one namespace-scope declaration's tokens (body braces removed)."""
    names = set()
    # Drop template parameter lists and attributes.
    toks = []
    i = 0
    while i < len(head):
        t = head[i]
        if t == "template" and i + 1 < len(head) and head[i + 1] == "<":
            i = skip_template_args(head, i + 1)
            continue
        if t == "[" and i + 1 < len(head) and head[i + 1] == "[":
            i = skip_balanced(head, i, "[", "]")
            continue
        if t in ("__attribute__", "alignas", "__declspec", "decltype") and i + 1 < len(head) and head[i + 1] == "(":
            i = skip_balanced(head, i + 1, "(", ")")
            toks.append("0")
            continue
        toks.append(t)
        i += 1
    if not toks:
        return names
    if toks[0] == "using":
        if len(toks) > 2 and toks[2] == "=":
            names.add(toks[1])
        elif toks[1] != "namespace":
            names.add(toks[-1])  # using X::y: y now names something here
        return names
    if toks[0] == "namespace" and len(toks) > 2 and toks[2] == "=":
        names.add(toks[1])
        return names
    if toks[0] in ("static_assert", "asm", "__asm__"):
        return names
    # Declarators: split at depth-0 commas; each one's name is the last plain identifier before
    # its first '(' '[' '=' ':' or the end, or the one inside "(*name)".
    parts, cur, depth = [], [], 0
    for t in toks:
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
        elif t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        if t == "," and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(t)
    parts.append(cur)
    for p in parts:
        last = None
        j = 0
        while j < len(p):
            t = p[j]
            if t == "operator":
                last = None
                break
            if t == "(":
                if j + 2 < len(p) and p[j + 1] in ("*", "&") and re.match(r"^[A-Za-z_]\w*$", p[j + 2]) and last is None:
                    last = p[j + 2]
                elif j + 2 < len(p) and p[j + 1] in ("*", "&") and re.match(r"^[A-Za-z_]\w*$", p[j + 2]) and \
                        last in KEYWORDS:
                    last = p[j + 2]
                elif j + 3 < len(p) and p[j + 1] in ("*", "&") and re.match(r"^[A-Za-z_]\w*$", p[j + 2]):
                    last = p[j + 2]
                break
            if t in ("[", "=", ":", "{"):
                break
            if t == "<":
                j = skip_template_args(p, j)
                continue
            if re.match(r"^[A-Za-z_]\w*$", t) and t not in KEYWORDS:
                qualified = j > 0 and p[j - 1] == "::"
                last = None if qualified else t
            j += 1
        if last:
            names.add(last)
    return names


def depth0(toks):
    """The tokens outside parentheses, brackets and braces."""
    out, depth = [], 0
    for t in toks:
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
        elif depth == 0:
            out.append(t)
    return out


class Source:
    def __init__(self, path):
        self.path = path
        text = strip_comments(open(path, encoding="utf-8", errors="replace").read())
        directives, code = split_preprocessor(text)
        self.macros = []
        self.includes = []
        self.define_before_include = False
        seen_define = False
        conds = []  # per open conditional: (macro, defined?) when it is that simple, else None
        for d in directives:
            m = re.match(r"^#\s*(ifdef|ifndef)\s+(\w+)", d)
            if m:
                conds.append((m.group(2), m.group(1) == "ifdef"))
                continue
            m = re.match(r"^#\s*if\s+(.*)$", d)
            terms = [re.match(r"^\s*(!?)\s*defined\s*\(?\s*(\w+)\s*\)?\s*$", t) for t in m.group(1).split("&&")] \
                if m else []
            if terms and all(terms):
                # Only the first term is kept: one known macro is all the includes depend on here.
                known = [(t.group(2), t.group(1) != "!") for t in terms if t.group(2) in ("RK_KERNEL", "RK_HOST")]
                conds.append(known[0] if len(terms) == 1 or (known and len(known) == 1 and
                                                              all(t.group(1) != "!" for t in terms)) else None)
                continue
            if re.match(r"^#\s*if", d):
                conds.append(None)
                continue
            if re.match(r"^#\s*else", d):
                if conds and conds[-1]:
                    conds[-1] = (conds[-1][0], not conds[-1][1])
                continue
            if re.match(r"^#\s*elif", d):
                if conds:
                    conds[-1] = None
                continue
            if re.match(r"^#\s*endif", d):
                if conds:
                    conds.pop()
                continue
            m = re.match(r"^#\s*define\s+([A-Za-z_]\w*)", d)
            if m:
                self.macros.append(m.group(1))
                seen_define = True
            m = re.match(r'^#\s*include\s*([<"])([^>"]+)[>"]', d)
            if m:
                self.includes.append((m.group(1) == "<", m.group(2), tuple(c for c in conds if c)))
                if seen_define:
                    self.define_before_include = True
        self.toks = tokens(code)
        self.words = {t for t in self.toks if re.match(r"^[A-Za-z_]\w*$", t)}
        for d in directives:
            self.words.update(re.findall(r"[A-Za-z_]\w*", re.sub(r'"[^"]*"', "", d)))
        self.local, self.external, self.types, self.macro_args = set(), set(), set(), set()
        self.using_directive = False
        self.scan()

    def scan(self):
        """Walks the namespace-scope declarations, noting each declared name and its linkage."""
        toks = self.toks
        stack = []  # one entry per open namespace-like brace: True if anonymous
        head = []
        i = 0

        def finish(h):
            # Macro calls at namespace scope (SYSINIT(...), a missing ';' after one) declare no
            # name this can see; what follows them in the same run of tokens still counts.
            while len(h) > 1 and re.match(r"^[A-Za-z_]\w*$", h[0]) and h[0] not in KEYWORDS and h[1] == "(":
                end = skip_balanced(h, 1, "(", ")")
                if self.path.endswith(".h"):
                    # A header's macro may declare what it is given (RK_CONST(CR4_PGE, 0x80)).
                    self.macro_args.update(t for t in h[2:end - 1] if re.match(r"^[A-Za-z_]\w*$", t)
                                           and t not in KEYWORDS)
                h = h[end:]
            if not h:
                return
            if h[:2] == ["using", "namespace"]:
                self.using_directive = True
                return
            names = declarator_names(h)
            internal = any(stack) or "static" in h
            (self.local if internal else self.external).update(names)
            top = depth0(h)
            if top and (top[0] in ("struct", "class", "union", "enum", "namespace", "typedef") or
                        (top[0] == "using" and "=" in top) or
                        (top[0] == "template" and any(k in top for k in ("struct", "class", "union")))):
                self.types.update(names)

        while i < len(toks):
            t = toks[i]
            if t == "namespace" and (not head or head[-1] != "using"):
                j = i + 1
                while j < len(toks) and toks[j] not in ("{", ";", "="):
                    j += 1
                if j < len(toks) and toks[j] == "{":
                    finish(head)  # macro calls before it without a ';'
                    head = []
                    stack.append(j == i + 1)
                    i = j + 1
                    continue
            if t == "extern" and not head and i + 2 < len(toks) and toks[i + 1] == "\"s\"" and toks[i + 2] == "{":
                stack.append(False)
                i += 3
                continue
            if t == "}":
                # The end of a namespace: a declaration left open (macro calls without ';') ends too.
                finish(head)
                head = []
                if stack:
                    stack.pop()
                i += 1
                continue
            if t == ";":
                finish(head)
                head = []
                i += 1
                continue
            if t == "{":
                end = skip_balanced(toks, i, "{", "}")
                body = toks[i + 1:end - 1]
                top = depth0(head)
                is_type = any(k in top for k in ("struct", "class", "union", "enum")) and "(" not in top
                is_enum = "enum" in top and "class" not in top and "struct" not in top and "(" not in top
                if is_enum:
                    # Unscoped enumerators are names of the enclosing namespace.
                    depth = 0
                    expect = True
                    for b in body:
                        if b in ("(", "{", "["):
                            depth += 1
                        elif b in (")", "}", "]"):
                            depth -= 1
                        elif depth == 0 and b == ",":
                            expect = True
                            continue
                        if depth == 0 and expect and re.match(r"^[A-Za-z_]\w*$", b) and b not in KEYWORDS:
                            (self.local if any(stack) else self.external).add(b)
                            expect = False
                        elif depth == 0:
                            expect = False
                if "=" in top or is_type:
                    # An initializer or a type's body: the declaration goes on to its ';'.
                    head = head + ["{", "}"] if "=" in top else head
                    i = end
                    continue
                # A function body (or a brace initializer): the declaration ends here.
                finish(head)
                head = []
                i = end
                if i < len(toks) and toks[i] == ";":
                    i += 1
                continue
            head.append(t)
            i += 1
        finish(head)
        self.local.discard("main")


class Cache:
    """What was read from each file, kept beside the batches while the file is unchanged."""
    FIELDS = ("macros", "includes", "define_before_include", "words", "local", "external", "types",
              "macro_args", "using_directive")

    def __init__(self, path):
        self.path = path
        self.entries = {}
        self.dirty = False
        try:
            with open(path, "rb") as f:
                self.entries = pickle.load(f)
            if self.entries.get("fields") != self.version():
                self.entries = {}
        except (OSError, EOFError, pickle.UnpicklingError, AttributeError, ValueError):
            pass

    def version(self):
        """A change of this script reads every file again."""
        with open(__file__, "rb") as f:
            return hashlib.sha1(f.read()).hexdigest()

    def source(self, path):
        st = os.stat(path)
        key = (st.st_mtime_ns, st.st_size)
        got = self.entries.get(path)
        if got and got[0] == key:
            s = Source.__new__(Source)
            s.path = path
            for name, value in zip(self.FIELDS, got[1]):
                setattr(s, name, value)
            return s
        s = Source(path)
        self.entries[path] = (key, tuple(getattr(s, name) for name in self.FIELDS))
        self.dirty = True
        return s

    def save(self):
        if self.dirty:
            self.entries["fields"] = self.version()
            tmp = self.path + ".%d" % os.getpid()
            with open(tmp, "wb") as f:
                pickle.dump(self.entries, f)
            os.replace(tmp, self.path)


class Headers:
    """The headers under the include roots: their names, and which ones each file reaches."""

    def __init__(self, roots, cache, defined):
        self.roots = roots
        self.defined = defined
        self.cache = cache
        self.names, self.macros, self.types = set(), set(), set()
        self.declares = {}  # header path: the names and macros it declares
        self.words = {}
        for root in roots:
            for dirpath, _, files in sorted(os.walk(root)):
                for f in sorted(files):
                    if f.endswith(".h"):
                        path = os.path.join(dirpath, f)
                        s = cache.source(path)
                        self.names.update(s.local | s.external)
                        self.macros.update(s.macros)
                        self.types.update(s.types)
                        # Types are left out: a type of one name in one namespace is one type.
                        self.declares[path] = ((s.local | s.external | s.macro_args) - s.types) | set(s.macros)
                        self.words[path] = s.words
        self.closures = {}

    def resolve(self, system, name, where):
        for d in ([] if system else [os.path.dirname(where)]) + self.roots:
            p = os.path.normpath(os.path.join(d, name))
            if p in self.declares:
                return p
        return "<%s>" % name  # a system header, or one this does not know: its names are unknown

    def closure(self, src):
        """The headers src includes, directly or through others."""
        if src.path in self.closures:
            return self.closures[src.path]
        seen = set()
        todo = [(sys_, n, src.path) for sys_, n, c in src.includes if self.taken(c)]
        while todo:
            system, name, where = todo.pop()
            h = self.resolve(system, name, where)
            if h in seen:
                continue
            seen.add(h)
            if h in self.declares:
                hs = self.cache.source(h)
                todo.extend((s2, n2, h) for s2, n2, c in hs.includes if self.taken(c))
        self.closures[src.path] = frozenset(seen)
        return self.closures[src.path]

    def taken(self, conds):
        """Whether an include under these conditions is read (conditions on other macros: yes)."""
        return all((m in self.defined) == want for m, want in conds if m in ("RK_KERNEL", "RK_HOST"))

    def words_of(self, headers):
        out = set()
        for h in headers:
            out |= self.words.get(h, set())
        return out

    def names_of(self, headers):
        out = set()
        for h in headers:
            out |= self.declares.get(h, set())
        return out


def batches(sources, size, alone, headers):
    """[(kind, [Source...])]: kind "batch" or "alone", in the sources' order."""
    hnames, hmacros = headers.names, headers.macros
    out = []
    cur, cur_words, cur_names, cur_headers = [], set(), set(), set()

    def close():
        nonlocal cur, cur_words, cur_names, cur_headers
        if cur:
            out.append(("batch", cur) if len(cur) > 1 else ("alone", cur))
        cur, cur_words, cur_names, cur_headers = [], set(), set(), set()

    for s in sources:
        if isinstance(s, str):
            close()
            out.append(("alone", [s]))
            continue
        # A name that is a type too (struct socket, and the call socket) hides the type from
        # code after its declaration: it is not taken for the header's entity.
        visible = s.local | (s.external - (hnames - headers.types - s.types))
        reason = None
        if s.path in alone:
            reason = "listed"
        elif s.local & hnames:
            reason = "file-local name a header declares: " + ", ".join(sorted(s.local & hnames)[:5])
        elif set(s.macros) & hmacros:
            reason = "defines a header's macro: " + ", ".join(sorted(set(s.macros) & hmacros)[:5])
        if reason:
            close()
            out.append(("alone", [s]))
            s.reason = reason
            continue
        mine = headers.closure(s)
        # Headers the files before it included and it does not: their names would reach it.
        extra = cur_headers - mine
        # The code it brings to the batch: its own and that of the headers it reads first there.
        fresh = s.words | headers.words_of(mine - cur_headers)
        clash = (visible & cur_words) or (fresh & cur_names) or \
            any(h.startswith("<") for h in extra) or (headers.names_of(extra) & fresh)
        if clash or len(cur) >= size or (s.define_before_include and cur):
            close()
        cur.append(s)
        cur_words |= s.words
        cur_names |= visible
        cur_headers |= mine
        if s.using_directive:
            close()
    close()
    return out


def write_if_changed(path, text):
    try:
        if open(path).read() == text:
            return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def batch_text(members):
    text = "// Made by tools/unity.py: one translation unit for these sources.\n"
    for s in members:
        text += '#include "%s"\n' % s.path
        for m in sorted(set(s.macros)):
            text += "#undef %s\n" % m
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--size", type=int, default=16)
    ap.add_argument("--headers", nargs="+", default=[])
    ap.add_argument("--alone", action="append", default=[])
    ap.add_argument("--define", action="append", default=[], help="RK_KERNEL or RK_HOST: which includes are read")
    ap.add_argument("--sources", help="a file listing the sources, one a line")
    ap.add_argument("--check", metavar="STAMP", help="check the batches made at configure time against the "
                    "sources as they are now; touch STAMP when they hold")
    ap.add_argument("--stale", metavar="FILE", help="with --check: the file to touch so that the next build "
                    "configures again when a batch no longer holds")
    ap.add_argument("--report", action="store_true", help="print the batches and why files stand alone")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    cache = Cache(os.path.join(a.out, "cache.pickle"))
    headers = Headers([os.path.normpath(r) for r in a.headers], cache, set(a.define))
    plan = os.path.join(a.out, a.prefix + ".plan")
    if a.check:
        bad = []
        for line in open(plan).read().splitlines():
            name, members = line.split("\t")[0], line.split("\t")[1:]
            srcs = []
            for m in members:
                if not os.path.exists(m):
                    bad.append("%s is gone" % m)
                    break
                srcs.append(cache.source(m))
            else:
                got = batches(srcs, len(srcs), set(a.alone), headers)
                if len(got) != 1 or got[0][0] != "batch":
                    parts = [" ".join(os.path.basename(x.path) for x in g[1]) for g in got]
                    bad.append("%s no longer holds together: %s" % (name, " | ".join(parts)))
                    continue
                write_if_changed(name, batch_text(srcs))
        cache.save()
        if bad:
            for b in bad:
                print("unity: " + b, file=sys.stderr)
            print("unity: a name now clashes within a batch; the next build makes the batches again", file=sys.stderr)
            if a.stale:
                with open(a.stale, "a"):
                    os.utime(a.stale)
            sys.exit(1)
        with open(a.check, "w"):
            pass
        return
    paths = [p for p in open(a.sources).read().split("\n") if p]
    # Assembler and generated sources keep their place, on their own.
    srcs = [cache.source(p) if p.endswith(".cc") and os.path.exists(p) else p for p in paths]
    result = []
    plan_lines = []
    n = 0
    for kind, members in batches(srcs, a.size, set(a.alone), headers):
        if kind == "alone":
            s = members[0]
            result.append(s if isinstance(s, str) else s.path)
            if a.report:
                print("alone %s%s" % (result[-1], (": " + s.reason) if hasattr(s, "reason") else ""), file=sys.stderr)
            continue
        name = os.path.join(a.out, "%s_%d.cc" % (a.prefix, n))
        n += 1
        write_if_changed(name, batch_text(members))
        result.append(name)
        plan_lines.append("\t".join([name] + [s.path for s in members]))
        if a.report:
            print("batch %s: %s" % (name, " ".join(os.path.basename(s.path) for s in members)), file=sys.stderr)
    for old in os.listdir(a.out):
        m = re.match(r"^%s_(\d+)\.cc$" % re.escape(a.prefix), old)
        if m and int(m.group(1)) >= n:
            os.unlink(os.path.join(a.out, old))
    write_if_changed(plan, "\n".join(plan_lines) + "\n")
    cache.save()
    sys.stdout.write(";".join(result))


if __name__ == "__main__":
    main()
