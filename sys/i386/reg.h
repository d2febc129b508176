// A process's registers as debuggers and core files see them.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;

struct reg {
    uint32_t r_fs, r_es, r_ds, r_edi, r_esi, r_ebp, r_isp, r_ebx, r_edx, r_ecx, r_eax;
    uint32_t r_trapno, r_err, r_eip, r_cs, r_eflags, r_esp, r_ss, r_gs;
};
static_assert(sizeof(reg) == 76, "core files and ptrace carry this record");

struct fpreg {
    uint8_t fpr_raw[176];  // the FPU's save-instruction image
};
static_assert(sizeof(fpreg) == 176);

// The user registers of the process's last trap or call frame; the FPU state as last saved.
void fill_regs(proc* p, reg* regs);
void fill_fpregs(proc* p, fpreg* fpregs);

}  // namespace rk
