// The trap and system-call entry points. Traps run in the context of the interrupted process;
// one processor.
#pragma once

#include "i386/base/frame.h"
#include "i386/base/globaldata.h"  // astpending and its bits
#include "kern/types.h"

namespace rk {

// Page-fault error-code bits.
constexpr uint32_t PGEX_P = 0x1, PGEX_W = 0x2, PGEX_U = 0x4;

// Codes the user signal carries (the hardware reason).
enum : int { ILL_PRIVIN_FAULT = 1, FPE_INTOVF_TRAP = 1, FPE_INTDIV_TRAP = 2, FPE_NOFPU = 6,
             FPE_SUBRNG_TRAP = 8, ILL_FPOPFLT = 24 };

constexpr uint32_t PSL_NT = 0x00004000;
constexpr int SYSCALL_INSN_INT80 = 2, SYSCALL_INSN_LCALL = 7;  // err word: the call's length

extern const char* const trap_msg[MAX_TRAP_MSG + 1];

extern "C" {
void trap(trapframe* frame);
void syscall2(trapframe* frame);
extern volatile uint32_t astpending;  // bit 0: AST at the next user return; bit 1: reschedule
}


// 0 resolved or redirected, -1 fatal (reported), -2 dispatch again, else a signal number.
int trap_pfault(trapframe* frame, bool usermode, vm_offset_t eva);
void trap_fatal(trapframe* frame, vm_offset_t eva);
int trapwrite(vm_offset_t addr);
void userret(struct proc* p, trapframe* frame, uint64_t oticks);
void fork_return(struct proc* p, trapframe* frame);
void log_bad_page_fault(trapframe* frame, vm_offset_t eva);
void trap_frame_dump(const trapframe* frame);
// The NMI source of board kinds with a watchdog; true when the NMI is a watchdog timeout.
bool nmi_is_watchdog();

extern int ddb_on_nmi;
extern int (*pmath_emulate)(trapframe* frame);

}  // namespace rk

namespace rk {
// The NMI policy: a board watchdog panics; a hardware failure panics when panic_on_nmi says
// so, else kills the user process it interrupted; an NMI without failure may enter the
// debugger. Returns the signal for the interrupted process (0 for none).
int trap_nmi(trapframe* frame, bool usermode);
enum class nmi_action { none, debugger, panic_watchdog, fatal, panic_failure, kill_process };
nmi_action nmi_decide(bool watchdog, bool hardware_failure, bool usermode, int panic_setting, int ddb_setting);
}  // namespace rk
