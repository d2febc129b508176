// Stand-in: waits for the signal work's program start registers (setregs) and execsigs. Only
// the frame: the debug registers and the FPU are left as they are.
#include "i386/frame.h"
#include "i386/md_var.h"
#include "kern/proc.h"
#include "kern/signalvar.h"
#include "kern/systm.h"

namespace rk {

namespace {
constexpr uint32_t PSL_USER = 0x202;  // interrupts on, the reserved bit
}

void setregs(proc* p, u_long entry, u_long stack, u_long ps_strings) {
    trapframe* f = p->p_md_regs;
    memset(f, 0, sizeof *f);
    f->tf_eip = entry;
    f->tf_esp = stack;
    f->tf_eflags = PSL_USER;
    f->tf_ss = f->tf_ds = f->tf_es = f->tf_fs = _udatasel;
    f->tf_cs = _ucodesel;
    f->tf_ebx = ps_strings;
    p->p_retval[1] = 0;
}

void execsigs(proc* p) {
    p->p_sigstk = {0, 0, 4};  // disabled
}

}  // namespace rk
