#!/usr/bin/env python3
"""Writes the kernel's symbol table as the loader passes it beside the kernel.

    ksyms.py KERNEL OUT

OUT holds {32-bit size, the ELF symbols, 32-bit size, their string table, 32-bit size, the
names}, little-endian, from KERNEL's SHT_SYMTAB section and the string table it links to.
Booted with `--module OUT:kernel_symbols`, the kernel resolves a loaded module's references to
it by the mangled names; the debugger shows and reads the names part.

The names part is two 32-bit offsets per symbol into the text that follows them (0: the
symbol has none; the text starts with a NUL): the short name, as written in the code (no
namespace prefix, no parameter list: `tsleep`, `Cond::wait`), and the name to print, which
is the short one unless another symbol has the same short name, then the demangled one
(`rk::assert_failed(char const*, char const*, int)`). Names come from llvm-cxxfilt.
"""
import struct
import subprocess
import sys

SHT_SYMTAB = 2
SHN_UNDEF, SHN_ABS = 0, 0xFFF1
OWN_NAMESPACES = ("rk::", "(anonymous namespace)::")
CLONE = " (."


def read_symtab(data):
    if data[:4] != b"\x7fELF" or data[4] != 1:
        return None
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2e)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for _, stype, _, _, off, size, link, _, _, _ in sections:
        if stype == SHT_SYMTAB:
            return data[off:off + size], data[sections[link][4]:sections[link][4] + sections[link][5]]
    return None


def c_string(strtab, off):
    return strtab[off:strtab.index(b"\0", off)].decode()


def demangle(names):
    """llvm-cxxfilt's reading of each name (the name itself when it is not mangled)."""
    out = subprocess.run(["llvm-cxxfilt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return out[:len(names)]


def skip_group(text, i, open_ch, close_ch):
    """The index after the group that opens at text[i], nested groups included."""
    depth = 0
    while i < len(text):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def without_parameters(text):
    """The demangled name without the parameter lists and qualifiers of its functions (the
    enclosing function of a local name too); template arguments stay."""
    out, i = "", 0
    while i < len(text):
        if text.startswith("operator", i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            # The operator's own characters ("()", "<<", "->") are its name, not a group.
            j = i + len("operator")
            k = j + 2 if text.startswith("()", j) else j
            while k < len(text) and text[k] != "(":
                k += 1
            out, i = out + text[i:k], k
            continue
        c = text[i]
        if c == "<":
            j = skip_group(text, i, "<", ">")
            out, i = out + text[i:j], j
        elif text.startswith("(anonymous namespace)", i):
            out, i = out + "(anonymous namespace)", i + len("(anonymous namespace)")
        elif c == "(":
            i = skip_group(text, i, "(", ")")
            # const, volatile and reference qualifiers of a member function end at the next scope.
            end = text.find("::", i)
            i = len(text) if end < 0 else end
        else:
            out, i = out + c, i + 1
    return out


def short_name(mangled, demangled):
    """The name as written in the code: no own namespace prefix, no parameter list."""
    if demangled == mangled:
        return mangled
    clone = ""
    at = demangled.rfind(CLONE)
    if at > 0 and demangled.endswith(")"):
        clone, demangled = "." + demangled[at + len(CLONE):-1], demangled[:at]
    lead = ""
    for special in ("vtable for ", "typeinfo for ", "typeinfo name for ", "guard variable for "):
        if demangled.startswith(special):
            lead, demangled = special, demangled[len(special):]
    name = without_parameters(demangled)
    # Only the scopes of the name itself lose their prefix; template arguments keep theirs.
    parts, depth, start = [], 0, 0
    for i, c in enumerate(name):
        depth += c == "<"
        depth -= c == ">"
        if depth == 0 and name.startswith("::", i) and i >= start:
            parts.append(name[start:i])
            start = i + 2
    parts.append(name[start:])
    parts = [p for p in parts if p + "::" not in OWN_NAMESPACES]
    return lead + "::".join(parts) + clone


def names_part(symtab, strtab):
    count = len(symtab) // 16
    entries = [struct.unpack_from("<IIIBBH", symtab, i * 16) for i in range(count)]
    shown = [e[0] != 0 and e[5] not in (SHN_UNDEF, SHN_ABS) for e in entries]
    raw = [c_string(strtab, e[0]) if e[0] != 0 else "" for e in entries]
    mangled = [i for i in range(count) if raw[i].startswith("_Z")]
    readable = dict(zip(mangled, demangle([raw[i] for i in mangled])))
    short = {i: short_name(raw[i], readable.get(i, raw[i])) for i in range(count) if raw[i]}
    users = {}
    for i in range(count):
        if shown[i]:
            users.setdefault(short[i], set()).add(i)
    text, offsets, table = bytearray(b"\0"), {}, []

    def put(s):
        if s not in offsets:
            offsets[s] = len(text)
            text.extend(s.encode() + b"\0")
        return offsets[s]

    for i in range(count):
        if i not in readable:
            table += [0, 0]
            continue
        ambiguous = len(users.get(short[i], ())) > 1
        table += [put(short[i]), put(readable[i] if ambiguous else short[i])]
    return struct.pack(f"<{len(table)}I", *table) + bytes(text)


def main(src, dst):
    data = open(src, "rb").read()
    tables = read_symtab(data)
    if tables is None:
        sys.exit(f"{src}: no 32-bit ELF symbol table")
    symtab, strtab = tables
    names = names_part(symtab, strtab)
    with open(dst, "wb") as out:
        for part in (symtab, strtab, names):
            out.write(struct.pack("<I", len(part)) + part)
            out.write(b"\0" * (-len(part) % 4) if part is not names else b"")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
