// The debugger's access to a stopped process's registers, FPU state and debug registers.
// The process is stopped, so its frame and pcb do not change underneath; every write is
// checked so that a debugger cannot hand its target kernel privilege.
#include "i386/base/pcb.h"
#include "i386/base/user.h"
#include "i386/bios/vm86.h"
#include "i386/proc/sig_frame.h"
#include "i386/proc/uarea_image.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t DR7_ENABLE_MASK = 0xff;      // local and global bits of dr0-dr3
constexpr uint32_t DR7_RESERVED = 0x0000fc00;   // bits 10-15
constexpr uint32_t DR7_RW_IO = 2;               // type field value: I/O breakpoint
constexpr uint32_t DR6_TRIGGERED = 0xf;
constexpr uint32_t FPU_FIRST = offsetof(pcb, pcb_savefpu);
constexpr uint32_t FPU_LAST_WORD = FPU_FIRST + sizeof(save87) - sizeof(uint32_t);  // 228

pcb* proc_pcb(proc* p) { return &p->p_addr->u_pcb; }

uint32_t frame_offset(proc* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->p_md_regs) - reinterpret_cast<uintptr_t>(p->p_addr));
}

}  // namespace

int dbregs_check(const dbreg* d) {
    uint32_t dr7 = d->dr[7];
    for (int i = 0; i < 8; i++)
        if (((dr7 >> (16 + 2 * i)) & 3) == DR7_RW_IO) return EINVAL;
    if (dr7 & DR7_RESERVED) return EINVAL;
    // Not even the superuser: a breakpoint on kernel memory traps inside the kernel.
    for (int i = 0; i < 4; i++)
        if ((dr7 >> (2 * i)) & 3)
            if (d->dr[i] > USER_DBREG_MAX) return EINVAL;
    return 0;
}

int fill_regs(proc* p, reg* r) {
    const trapframe* f = p->p_md_regs;
    *r = {f->tf_fs, f->tf_es, f->tf_ds, f->tf_edi, f->tf_esi, f->tf_ebp, 0, f->tf_ebx, f->tf_edx, f->tf_ecx, f->tf_eax,
          0, 0, f->tf_eip, f->tf_cs, f->tf_eflags, f->tf_esp, f->tf_ss, proc_pcb(p)->pcb_gs};
    return 0;
}

int set_regs(proc* p, const reg* r) {
    trapframe* f = p->p_md_regs;
    if (!eflags_ok(r->r_eflags, f->tf_eflags) || !cs_ok(r->r_cs)) return EINVAL;
    f->tf_fs = r->r_fs;
    f->tf_es = r->r_es;
    f->tf_ds = r->r_ds;
    f->tf_edi = r->r_edi;
    f->tf_esi = r->r_esi;
    f->tf_ebp = r->r_ebp;
    f->tf_ebx = r->r_ebx;
    f->tf_edx = r->r_edx;
    f->tf_ecx = r->r_ecx;
    f->tf_eax = r->r_eax;
    f->tf_eip = r->r_eip;
    f->tf_cs = r->r_cs;
    f->tf_eflags = r->r_eflags;
    f->tf_esp = r->r_esp;
    f->tf_ss = r->r_ss;
    proc_pcb(p)->pcb_gs = r->r_gs;
    return 0;
}

int fill_fpregs(proc* p, fpreg* r) {
    memcpy(r->fpr_raw, &proc_pcb(p)->pcb_savefpu, sizeof(r->fpr_raw));
    return 0;
}

int set_fpregs(proc* p, const fpreg* r) {
    memcpy(&proc_pcb(p)->pcb_savefpu, r->fpr_raw, sizeof(r->fpr_raw));
    return 0;
}

int fill_dbregs(proc* p, dbreg* r) {
    const pcb* pcb = proc_pcb(p);
    *r = {{pcb->pcb_dr0, pcb->pcb_dr1, pcb->pcb_dr2, pcb->pcb_dr3, 0, 0, pcb->pcb_dr6, pcb->pcb_dr7}};
    return 0;
}

int set_dbregs(proc* p, const dbreg* r) {
    if (int error = dbregs_check(r)) return error;
    pcb* pcb = proc_pcb(p);
    pcb->pcb_dr0 = r->dr[0];
    pcb->pcb_dr1 = r->dr[1];
    pcb->pcb_dr2 = r->dr[2];
    pcb->pcb_dr3 = r->dr[3];
    pcb->pcb_dr6 = r->dr[6];
    pcb->pcb_dr7 = r->dr[7];
    pcb->pcb_flags |= PCB_DBREGS;
    return 0;
}

int ptrace_set_pc(proc* p, uint32_t addr) {
    p->p_md_regs->tf_eip = addr;
    return 0;
}

int ptrace_single_step(proc* p) {
    p->p_md_regs->tf_eflags |= PSL_T;
    return 0;
}

int ptrace_clear_single_step(proc*) { return 0; }

int ptrace_read_u_check(proc* p, uint32_t off, size_t len) {
    uint32_t end = off + static_cast<uint32_t>(len);
    if (end < off) return 1;
    if (end <= UAREA_EXPORTED) return 0;
    uint32_t fo = frame_offset(p);
    return off >= fo && end <= fo + sizeof(trapframe) ? 0 : 1;
}

int ptrace_write_u(proc* p, uint32_t off, uint32_t value) {
    uint32_t fo = frame_offset(p);
    if (off >= fo && off <= fo + sizeof(trapframe) - sizeof(uint32_t) && (off & 3) == (fo & 3)) {
        trapframe f = *p->p_md_regs;
        memcpy(reinterpret_cast<uint8_t*>(&f) + (off - fo), &value, sizeof(value));
        if (!eflags_ok(f.tf_eflags, p->p_md_regs->tf_eflags) || !cs_ok(f.tf_cs)) return EINVAL;
        *p->p_md_regs = f;
        return 0;
    }
    if (off >= FPU_FIRST && off <= FPU_LAST_WORD) {
        memcpy(reinterpret_cast<uint8_t*>(p->p_addr) + off, &value, sizeof(value));
        return 0;
    }
    return EFAULT;
}

int user_dbreg_trap_check(uint32_t dr6, uint32_t dr7, const uint32_t addrs[4]) {
    if ((dr7 & DR7_ENABLE_MASK) == 0 || (dr6 & DR6_TRIGGERED) == 0) return 0;
    int n = 0;
    bool user = false;
    for (int i = 0; i < 4; i++) {
        if (!(dr6 & (1u << i))) continue;
        n++;
        user |= addrs[i] <= USER_DBREG_MAX;
    }
    return user ? n : 0;
}

}  // namespace rk
