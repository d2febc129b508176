// The register frame the trap and interrupt entry stubs build on the stack.
#pragma once

#include "kern/types.h"

namespace rk {

// Trap types the entry stubs store in a frame's trapno.
enum : uint32_t {
    T_PRIVINFLT = 1, T_BPTFLT = 3, T_ARITHTRAP = 6, T_ASTFLT = 7, T_PROTFLT = 9, T_TRCTRAP = 10,
    T_PAGEFLT = 12, T_ALIGNFLT = 14, T_DIVIDE = 18, T_NMI = 19, T_OFLOW = 20, T_BOUND = 21,
    T_DNA = 22, T_DOUBLEFLT = 23, T_FPOPFLT = 24, T_TSSFLT = 25, T_SEGNPFLT = 26, T_STKFLT = 27,
    T_MCHK = 28, T_RESERVED = 29, MAX_TRAP_MSG = 28,
};

struct trapframe {
    uint32_t tf_fs, tf_es, tf_ds, tf_edi, tf_esi, tf_ebp, tf_isp, tf_ebx, tf_edx, tf_ecx, tf_eax;
    uint32_t tf_trapno, tf_err, tf_eip, tf_cs, tf_eflags, tf_esp, tf_ss;
};
static_assert(sizeof(trapframe) == 72, "exception.S and icu_vector.S build this frame");

// What the clock interrupts see of the interrupted context.
using clockframe = trapframe;

constexpr uint32_t PSL_VM = 0x00020000;  // virtual-8086 mode

inline bool clkf_usermode(const clockframe* f) {
    return f != nullptr && ((f->tf_cs & 3) == 3 || (f->tf_eflags & PSL_VM) != 0);
}
inline uint32_t clkf_pc(const clockframe* f) { return f != nullptr ? f->tf_eip : 0; }

}  // namespace rk
