// System calls made by hand, so that a test sees the registers and the carry flag the
// kernel returns: through int 0x80 or the far call through the LDT call gate.
#pragma once

#include <stdint.h>

struct raw_result {
    uint32_t eax, edx;
    bool carry;
};

// Three argument words after the return-address slot, as a stub's caller leaves them.
#define RAW_CALL(name, insn)                                                                 \
    inline raw_result name(uint32_t num, uint32_t a, uint32_t b, uint32_t c) {               \
        raw_result r;                                                                        \
        uint8_t cf;                                                                          \
        __asm__ volatile("pushl %[c]\n\tpushl %[b]\n\tpushl %[a]\n\tpushl $0\n\t" insn "\n\t" \
                         "setc %[cf]\n\taddl $16, %%esp"                                     \
                         : "=a"(r.eax), "=d"(r.edx), [cf] "=q"(cf)                           \
                         : "a"(num), [a] "r"(a), [b] "r"(b), [c] "r"(c)                      \
                         : "cc", "memory");                                                  \
        r.carry = cf != 0;                                                                   \
        return r;                                                                            \
    }

RAW_CALL(int80, "int $0x80")
RAW_CALL(lcall7, "lcall $7, $0")

// Both entries, for tests that run the same calls through each.
struct raw_entry {
    raw_result (*call)(uint32_t, uint32_t, uint32_t, uint32_t);
    const char* name;
};
inline constexpr raw_entry raw_entries[] = {{int80, "int 0x80"}, {lcall7, "call gate"}};
