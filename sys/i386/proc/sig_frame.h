// The user-visible records of signal delivery and the debugger: the signal frames a handler
// runs on, the contexts sigreturn restores, and the register records of ptrace. Checks
// that keep a forged record from raising privilege live beside them (sig_frame_check.cc).
#pragma once

#include "i386/base/frame.h"
#include "kern/exec/imgact.h"
#include "kern/proc/proc.h"

namespace rk {

constexpr uint32_t PS_STRINGS_TOP = PS_STRINGS;  // exec puts the trampoline just below it
constexpr uint32_t USER_DBREG_MAX = 0xbfbfffff;   // highest user address a breakpoint may watch
constexpr uint32_t OSIGCONTEXT_MAGIC = 0x1d516;   // marks an old context for sigreturn
constexpr int SYS_sigreturn_nr = 344;

// Flag bits a handler may change in its context; the others must match the current frame.
constexpr uint32_t PSL_USERCHANGE = 0x00054dd5;
constexpr uint32_t PSL_USERCHANGE_VME = 0x001d4dd5;

struct sigcontext {
    sigset_t sc_mask;
    int32_t sc_onstack;
    uint32_t sc_gs;
    trapframe sc_tf;
    uint8_t sc_unused[184];
    sigaltstack_t sc_stack;
    uint8_t sc_unused2[32];
};
static_assert(sizeof(sigcontext) == 324);
static_assert(offsetof(sigcontext, sc_tf) == 24);
static_assert(offsetof(sigcontext, sc_stack) == 280);

struct siginfo_rec {
    int32_t sgi_signo;
    int32_t sgi_errno;
    int32_t sgi_code;
    int32_t sgi_pid;
    uint32_t sgi_addr;
    uint8_t sgi_rest[44];
};
static_assert(sizeof(siginfo_rec) == 64);
static_assert(offsetof(siginfo_rec, sgi_code) == 8);
static_assert(offsetof(siginfo_rec, sgi_addr) == 16);

struct sigframe {
    int32_t sf_signum;
    uint32_t sf_arg2;  // siginfo address, or the trap code
    uint32_t sf_scp;
    uint32_t sf_addr;
    uint32_t sf_handler;
    sigcontext sf_sc;
    siginfo_rec sf_si;
};
static_assert(sizeof(sigframe) == 408);
static_assert(offsetof(sigframe, sf_sc) == 20);
static_assert(offsetof(sigframe, sf_si) == 344);

struct osigcontext {
    int32_t sc_onstack;
    uint32_t sc_mask;
    uint32_t sc_esp, sc_ebp, sc_isp, sc_eip, sc_eflags, sc_es, sc_ds, sc_cs, sc_ss;
    uint32_t sc_edi, sc_esi, sc_ebx, sc_edx, sc_ecx, sc_eax, sc_gs, sc_fs;
    uint32_t sc_trapno;  // OSIGCONTEXT_MAGIC from the old trampoline
    uint32_t sc_err;
};
static_assert(sizeof(osigcontext) == 84);
static_assert(offsetof(osigcontext, sc_trapno) == 76);

struct osigframe {
    int32_t sf_signum;
    uint32_t sf_arg2;
    uint32_t sf_scp;
    uint32_t sf_addr;
    uint32_t sf_handler;
    osigcontext sf_sc;
    int32_t sf_si_signo;
    uint32_t sf_si_code;
    uint32_t sf_zero;
};
static_assert(sizeof(osigframe) == 116);

// ptrace's general registers.
struct reg {
    uint32_t r_fs, r_es, r_ds, r_edi, r_esi, r_ebp, r_isp, r_ebx, r_edx, r_ecx, r_eax;
    uint32_t r_trapno, r_err, r_eip, r_cs, r_eflags, r_esp, r_ss, r_gs;
};
static_assert(sizeof(reg) == 76);

struct fpreg {
    uint8_t fpr_raw[176];
};
static_assert(sizeof(fpreg) == 176);

struct dbreg {
    uint32_t dr[8];
};
static_assert(sizeof(dbreg) == 32);

// Whether a user-supplied eflags may replace cur: only the user-changeable bits differ.
inline bool eflags_ok(uint32_t neweflags, uint32_t cur) { return ((neweflags ^ cur) & ~PSL_USERCHANGE) == 0; }
// The virtual interrupt flags. Outside virtual-8086 mode they mean nothing, and a processor
// that does not load them at the return to user mode (QEMU) leaves them as the kernel's last
// BIOS call set them: a context taken from the frame or from pushfl may carry either value.
constexpr uint32_t PSL_VINTR = 0x00180000;
// eflags_ok for a context outside virtual-8086 mode: the virtual interrupt flags are not
// compared; the return keeps the current frame's (context_eflags).
inline bool context_eflags_ok(uint32_t neweflags, uint32_t cur) { return eflags_ok(neweflags | PSL_VINTR, cur | PSL_VINTR); }
inline uint32_t context_eflags(uint32_t neweflags, uint32_t cur) { return (neweflags & ~PSL_VINTR) | (cur & PSL_VINTR); }
// Whether a code selector runs at user privilege.
inline bool cs_ok(uint32_t cs) { return (cs & 3) == 3; }
// A debug-register record a process may load: no I/O breakpoints, no reserved dr7 bits,
// and no enabled breakpoint on a kernel address.
[[nodiscard]] int dbregs_check(const dbreg* d);

// Register access for the debugger (ptrace_machdep.cc).
int fill_regs(proc* p, reg* r);
[[nodiscard]] int set_regs(proc* p, const reg* r);
int fill_fpregs(proc* p, fpreg* r);
int set_fpregs(proc* p, const fpreg* r);
int fill_dbregs(proc* p, dbreg* r);
[[nodiscard]] int set_dbregs(proc* p, const dbreg* r);
int ptrace_set_pc(proc* p, uint32_t addr);
int ptrace_single_step(proc* p);
int ptrace_clear_single_step(proc* p);
int ptrace_read_u_check(proc* p, uint32_t off, size_t len);
[[nodiscard]] int ptrace_write_u(proc* p, uint32_t off, uint32_t value);
// Breakpoints that fired on user addresses: their count, 0 when none (dr6, dr7 given).
int user_dbreg_trap_check(uint32_t dr6, uint32_t dr7, const uint32_t addrs[4]);

}  // namespace rk
