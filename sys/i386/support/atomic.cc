// The out-of-line atomic operations: or, and-not, add and subtract on 8, 16 and 32 bits.
// Also built for the host tests (x86 in 32-bit mode there too).
#include "i386/support/atomic.h"

namespace rk {

// One instruction on memory; "q" keeps 8-bit values in a register with a byte form.
#define RK_ATOMIC_OP(name, type, suffix, insn, reg, expr)                                 \
    void atomic_##name##_##suffix(volatile type* p, type v) {                            \
        __asm__ volatile(insn " %1, %0" : "+m"(*p) : reg(static_cast<type>(expr)) : "cc"); \
    }

#define RK_ATOMIC_DEFINE(type, suffix, w, reg)                   \
    RK_ATOMIC_OP(set, type, suffix, "or" w, reg, v)              \
    RK_ATOMIC_OP(clear, type, suffix, "and" w, reg, ~v)          \
    RK_ATOMIC_OP(add, type, suffix, "add" w, reg, v)             \
    RK_ATOMIC_OP(subtract, type, suffix, "sub" w, reg, v)

RK_ATOMIC_DEFINE(u_char, char, "b", "iq")
RK_ATOMIC_DEFINE(u_short, short, "w", "ir")
RK_ATOMIC_DEFINE(u_int, int, "l", "ir")
RK_ATOMIC_DEFINE(u_long, long, "l", "ir")

}  // namespace rk
