#!/usr/bin/env python3
"""Writes the kernel's symbol table as the loader passes it beside the kernel.

    ksyms.py KERNEL OUT

OUT holds {32-bit size, the ELF symbols, 32-bit size, their string table}, little-endian,
from KERNEL's SHT_SYMTAB section and the string table it links to. Booted with
`--module OUT:kernel_symbols`, the kernel resolves a loaded module's references to it.
"""
import struct
import sys

SHT_SYMTAB = 2


def main(src, dst):
    data = open(src, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        sys.exit(f"{src}: not a 32-bit ELF file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2e)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for _, stype, _, _, off, size, link, _, _, _ in sections:
        if stype == SHT_SYMTAB:
            stroff, strsize = sections[link][4], sections[link][5]
            with open(dst, "wb") as out:
                out.write(struct.pack("<I", size) + data[off:off + size])
                out.write(struct.pack("<I", strsize) + data[stroff:stroff + strsize])
            return
    sys.exit(f"{src}: no symbol table")


if __name__ == "__main__":
    main(*sys.argv[1:])
