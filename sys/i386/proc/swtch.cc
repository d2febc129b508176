// The context switch and the idle loop. cpu_switch saves the running process in its pcb
// and resumes the next runnable one; when none can run it idles here, zeroing free pages
// or halting. Interrupts are disabled from the choice of the next process to the resume.
#include "i386/base/cpufunc.h"
#include "i386/base/globaldata.h"
#include "i386/base/md_proc.h"
#include "i386/base/md_var.h"
#include "i386/base/pcb.h"
#include "i386/base/segments.h"
#include "i386/base/user.h"
#include "i386/intr/spl.h"
#include "i386/npx/npx.h"
#include "i386/proc/kstack.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"
#include "vm/map/vm_vmspace.h"

extern "C" {
__attribute__((returns_twice)) int pcb_save(rk::pcb* pcb);
[[noreturn]] void pcb_resume(rk::pcb* pcb);
void fork_spl0() { rk::spl0(); }
}

namespace rk {

int vm_page_zero_idle();
uint32_t private_tss;  // bit 0: GDT slot 4 holds a process's private TSS

void default_halt() { __asm__ volatile("sti; hlt" ::: "memory"); }
void (*_hlt_vector)() = default_halt;

static pmap* proc_pmap(proc* p) { return p->p_vmspace != nullptr ? &p->p_vmspace->vm_pmap : nullptr; }

// Nothing to run: let interrupts in and wait, zeroing pages meanwhile. Returns the next
// process with interrupts disabled.
static proc* idle() {
    switchtime.tv_sec = 0;
    enable_intr();
    spl0();
    for (;;) {
        disable_intr();
        if (procrunnable()) return chooseproc();
        if (vm_page_zero_idle() == 0) _hlt_vector();
    }
}

static void install_tss(pcb* pcb, user* up) {
    if (pcb->pcb_ext_p != nullptr) {
        private_tss |= 1;
        *tss_gdt = *reinterpret_cast<segment_descriptor*>(pcb->pcb_ext_p);
        ltr(GSEL(GPROC0_SEL, SEL_KPL));
        return;
    }
    common_tss.tss_esp0 = reinterpret_cast<uint32_t>(up) + UAREA_KSTACK_TOP;
    if (private_tss & 1) {
        private_tss &= ~1u;
        *tss_gdt = common_tssd;
        ltr(GSEL(GPROC0_SEL, SEL_KPL));
    }
}

[[noreturn]] static void switch_to(proc* np) {
    astpending = astpending & ~AST_RESCHED;
    pcb* pcb = &np->p_addr->u_pcb;
    if (pcb->pcb_cr3 == 0) panic("cpu_switch: process %d has no page directory", np->p_pid);
    // A kernel process (on the kernel's directory) reaches only kernel addresses, the same in
    // every directory: like the idle loop it runs on the one loaded, and the process it came
    // between finds its TLB entries again. Invalidations follow the loaded directory
    // (pmap_is_current), not the running process.
    if (pcb->pcb_cr3 != IdlePTD && rcr3() != pcb->pcb_cr3) load_cr3(pcb->pcb_cr3);
    install_tss(pcb, np->p_addr);
    if (pmap* pm = proc_pmap(np)) pm->pm_active |= 1;
    curpcb = pcb;
    curproc = np;
    if (pcb->pcb_flags & PCB_DBREGS) load_dbregs(pcb);
    pcb_resume(pcb);
}

void cpu_switch(proc*) {
    proc* cur = curproc;
    intrmask_t level = cpl;
    if (cur != nullptr) {
        kstack_check(cur);
        pcb* pcb = &cur->p_addr->u_pcb;
        if (pcb_save(pcb) != 0) {
            // Resumed: back at the level this process switched away at.
            cpl = level;
            enable_intr();
            return;
        }
        if (pmap* pm = proc_pmap(cur)) pm->pm_active &= ~1u;
        if (pcb->pcb_flags & PCB_DBREGS) save_dbregs(pcb);
        if (npxproc == cur) npxsave(&pcb->pcb_savefpu);
        curproc = nullptr;
    }
    disable_intr();
    proc* np = procrunnable() ? chooseproc() : idle();
    switch_to(np);
}

// For crash dumps: the running context as a switch would save it.
void savectx(pcb* pcb) {
    if (pcb_save(pcb) != 0) return;
    pcb->pcb_cr3 = rcr3();
    if (npxproc != nullptr && curpcb != nullptr) {
        npxsave(&curpcb->pcb_savefpu);
        pcb->pcb_savefpu = curpcb->pcb_savefpu;
    }
}

}  // namespace rk
