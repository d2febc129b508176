#!/usr/bin/env python3
"""Compares the debugger's instruction printer with llvm-objdump on the same bytes.

    disasm_objdump.py CASES

CASES is the file db_disasm_test writes: per line the bytes in hex, our length and our text.
The bytes are assembled one instruction after another into an i386 object (clang) and read
back by llvm-objdump; each instruction must have our length, our mnemonic and our operands.
Where the two syntaxes differ the tables below map one to the other: nothing is expected
by hand.
"""
import os
import re
import subprocess
import sys
import tempfile

# Our mnemonic -> llvm-objdump's, where only the spelling differs.
MNEMONICS = {
    "jz": "je", "jnz": "jne", "jnb": "jae", "jnbe": "ja", "jnl": "jge", "jnle": "jg",
    "setz": "sete", "setnz": "setne", "setnb": "setae", "setnbe": "seta", "setnl": "setge", "setnle": "setg",
    "cwde": "cwtl", "cdq": "cltd", "cbw": "cbtw", "cwd": "cwtd",
    "ret": "retl", "lret": "lretl", "call": "calll", "iret": "iretl",
    "movzbl": "movzbl", "movzwl": "movzwl", "movsbl": "movsbl", "movswl": "movswl",
    "pushal": "pushal", "popal": "popal", "pushfl": "pushfl", "popfl": "popfl",
    "movsb": "movsb", "movsl": "movsl", "wait": "wait", "xlatb": "xlatb",
    "fnstsw": "fnstsw", "bswapl": "bswapl", "fildq": "fildll", "fistpq": "fistpll",
    # The string instructions name their operands; objdump spells the size once more.
    "insl": "insl", "outsl": "outsl",
}
# Register forms of the reversed x87 operations: AT&T's historic names are swapped in one
# of the two spellings (the same bytes, two traditions).
REVERSED = {"fsub": "fsubr", "fsubr": "fsub", "fdiv": "fdivr", "fdivr": "fdiv",
            "fsubp": "fsubrp", "fsubrp": "fsubp", "fdivp": "fdivrp", "fdivrp": "fdivp"}
# Whole instructions whose spelling differs beyond the mnemonic: ours -> objdump's.
WHOLE = {
    "int $3": "int3",
    "xlatb (%ebx)": "xlatb",
    "mov %ax,%ds": "movl %eax,%ds",  # objdump names the long register of a segment move
}
# The string instructions' implicit accumulator, which objdump writes out.
IMPLICIT = {"stosb": "%al,{}", "stosl": "%eax,{}", "lodsb": "{},%al", "lodsl": "{},%eax", "scasb": "{},%al",
            "scasl": "{},%eax"}
# Operands objdump writes in the other order (xchg is symmetric; cmps compares the other way).
SWAPPED = {"xchgl", "xchgb", "cmpsb", "cmpsl"}
# Ours writes the shift count 1 and the accumulator of the one-operand multiply and divide;
# objdump leaves them implied.
SHIFTS = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sar"}
MULDIV = {"mul", "imul", "div", "idiv"}
# Ours prints no size where the operands tell it; objdump names one: these mnemonics are
# compared without their size letter.
SIZE_FREE = {"mov", "push", "pop", "lcall", "ljmp", "sldt", "str", "lldt", "ltr", "verr", "verw", "smsw",
             "lmsw", "lar", "lsl", "lidt", "lgdt", "sidt", "sgdt", "invlpg"}


def number(tok):
    """A displacement or immediate in either spelling, as a 32-bit value."""
    neg = tok.startswith("-")
    t = tok[1:] if neg else tok
    v = int(t, 16) if t.startswith("0x") else int(t, 10)
    return (-v if neg else v) & 0xFFFFFFFF


def normal_operands(ops, byte=False):
    ops = ops.split("#", 1)[0].replace(" ", "")
    # A zero displacement before a base: ours shows it, objdump leaves it out.
    ops = re.sub(r"(^|[,:*])0\(", r"\1(", ops)
    ops = re.sub(r"(\$?)(-?(?:0x[0-9a-f]+|\d+))(?=\(|$|,)",
                 lambda m: m.group(1) + "@%x" % (number(m.group(2)) & (0xFF if byte and m.group(1) else 0xFFFFFFFF)),
                 ops)
    return ops


def normal_mnemonic(m):
    m = MNEMONICS.get(m, m)
    return m


def ours_to_objdump(text, hexbytes):
    text = re.sub(r"\s+", " ", text.strip())
    if text in WHOLE:
        text = WHOLE[text]
    parts = text.split(" ", 1)
    mnem, ops = parts[0], parts[1] if len(parts) > 1 else ""
    if ops.startswith("%st,%st(") and mnem in REVERSED:
        mnem = REVERSED[mnem]
    if mnem in IMPLICIT:
        ops = IMPLICIT[mnem].format(ops)
    if mnem in SWAPPED:
        ops = ",".join(reversed(split_operands(ops)))
    if mnem[:-1] in SHIFTS and ops.startswith("$1,"):
        ops = ops[3:]
    if mnem[:-1] in MULDIV and hexbytes[:2] in ("f6", "f7") and len(split_operands(ops)) == 2:
        ops = split_operands(ops)[0]
    return normal_mnemonic(mnem), normal_operands(ops, mnem.endswith("b"))


def split_operands(ops):
    """Operands split at the commas outside parentheses."""
    out, depth, cur = [], 0, ""
    for ch in ops.replace(" ", ""):
        depth += ch == "("
        depth -= ch == ")"
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    return out + [cur] if cur else out


def objdump_form(text):
    text = re.sub(r"\s+", " ", text.strip())
    parts = text.split(" ", 1)
    return parts[0], normal_operands(parts[1] if len(parts) > 1 else "", parts[0].endswith("b"))


def same_mnemonic(a, b):
    if a == b:
        return True
    # A size letter one side adds where the other leaves it to the operands.
    for x, y in ((a, b), (b, a)):
        if x[:-1] == y and x[-1] in "bwlq" and y.rstrip("bwl") in SIZE_FREE | {y}:
            return y in SIZE_FREE or y[:-1] in SIZE_FREE
    return False


def main(cases_path):
    cases = []
    for line in open(cases_path):
        hexbytes, length, text = line.rstrip("\n").split("\t", 2)
        cases.append((hexbytes, int(length), text))
    with tempfile.TemporaryDirectory() as tmp:
        src, obj = os.path.join(tmp, "c.s"), os.path.join(tmp, "c.o")
        with open(src, "w") as f:
            f.write(".text\n")
            for hexbytes, _, _ in cases:
                f.write(".byte " + ",".join("0x" + hexbytes[i:i + 2] for i in range(0, len(hexbytes), 2)) + "\n")
        subprocess.run(["clang", "-c", "-target", "i386-unknown-none-elf", src, "-o", obj], check=True)
        out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", obj], capture_output=True, text=True,
                             check=True).stdout
    theirs = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)$", line)
        if m:
            theirs.append((int(m.group(1), 16), m.group(2)))
    failures = 0
    offset = 0
    for i, (hexbytes, length, text) in enumerate(cases):
        if i >= len(theirs):
            print(f"FAIL {hexbytes}: objdump has no instruction here")
            failures += 1
            continue
        at, their_text = theirs[i]
        next_at = theirs[i + 1][0] if i + 1 < len(theirs) else at + len(hexbytes) // 2
        ours = ours_to_objdump(text, hexbytes)
        want = objdump_form(their_text)
        ok = at == offset and next_at - at == length and same_mnemonic(ours[0], want[0]) and ours[1] == want[1]
        print(("ok " if ok else "FAIL ") + f"{hexbytes}: ours {text!r} ({length}), objdump {their_text!r} ({next_at - at})")
        failures += not ok
        offset += len(hexbytes) // 2
    print(f"{len(cases) - failures} of {len(cases)} instructions agree")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
