// Reading a process's registers from its frame and pcb, for core files. The process is the
// running one or stopped; its frame lies in its u-area.
#include "i386/reg.h"
#include "i386/frame.h"
#include "i386/pcb.h"
#include "kern/proc.h"
#include "kern/systm.h"

namespace rk {

static_assert(sizeof(reg) == sizeof(trapframe) + 4, "the frame, then gs");

void fill_regs(proc* p, reg* regs) {
    const trapframe* f = p->p_md_regs;
    if (f == nullptr) {
        memset(regs, 0, sizeof *regs);
        return;
    }
    *regs = {f->tf_fs,  f->tf_es,  f->tf_ds,  f->tf_edi,    f->tf_esi, f->tf_ebp, f->tf_isp,
             f->tf_ebx, f->tf_edx, f->tf_ecx, f->tf_eax,    f->tf_trapno, f->tf_err, f->tf_eip,
             f->tf_cs,  f->tf_eflags, f->tf_esp, f->tf_ss, 0};
    if (p->p_addr != nullptr) regs->r_gs = reinterpret_cast<const pcb*>(p->p_addr)->pcb_gs;
}

void fill_fpregs(proc* p, fpreg* fpregs) {
    if (p->p_addr == nullptr) {
        memset(fpregs, 0, sizeof *fpregs);
        return;
    }
    memcpy(fpregs, &reinterpret_cast<const pcb*>(p->p_addr)->pcb_savefpu, sizeof *fpregs);
}

}  // namespace rk
