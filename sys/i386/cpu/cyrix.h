// Cyrix configuration registers: index at port 0x22, data at port 0x23. Callers keep
// interrupts disabled around a sequence.
#pragma once

#include "i386/base/cpufunc.h"

namespace rk {

enum : uint8_t { CCR0 = 0xc0, CCR1 = 0xc1, CCR2 = 0xc2, CCR3 = 0xc3, CCR4 = 0xe8, CCR5 = 0xe9, PCR0 = 0x20,
                 DIR0 = 0xfe, DIR1 = 0xff };

inline uint8_t read_cyrix_reg(uint8_t reg) {
    outb(0x22, reg);
    return inb(0x23);
}

inline void write_cyrix_reg(uint8_t reg, uint8_t v) {
    outb(0x22, reg);
    outb(0x23, v);
}

// CCR4 and the registers above it are visible only while CCR3 holds the map-enable value.
template <typename Op>
void with_ccr_map(Op op) {
    uint8_t ccr3 = read_cyrix_reg(CCR3);
    write_cyrix_reg(CCR3, 0x10);
    op();
    write_cyrix_reg(CCR3, ccr3);
}

}  // namespace rk
