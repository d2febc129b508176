// Machine-dependent process and VM work: the machine side of fork, exit and reaping,
// small address helpers, the reset, and the work of software interrupt 23.
#include "i386/base/cpufunc.h"
#include "i386/base/frame.h"
#include "i386/base/md_proc.h"
#include "i386/base/md_var.h"
#include "i386/base/user.h"
#include "i386/bios/tss_ext.h"
#include "i386/bus/busdma.h"
#include "i386/clock/clock.h"
#include "i386/npx/npx.h"
#include "i386/pmap/pmap.h"
#include "i386/proc/kstack.h"
#include "i386/trap/trap.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/bio/buf.h"
#include "vm/map/vm_vmspace.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

extern "C" void fork_trampoline();

namespace rk {

void swi_vm() {
    if (busdma_swi_pending) busdma_swi();
}

}  // namespace rk

namespace rk {

void vm_waitproc(proc* p);

void cpu_fork(proc* p1, proc* p2, uint32_t flags) {
    if (!(flags & FORK_NEWPROC)) return;
    pcb* pcb1 = &p1->p_addr->u_pcb;
    if (npxproc == p1) npxsave(&pcb1->pcb_savefpu);
    pcb* pcb2 = &p2->p_addr->u_pcb;
    *pcb2 = *pcb1;
    kstack_paint(p2->p_addr, UAREA_FRAME);
    auto* frame = reinterpret_cast<trapframe*>(reinterpret_cast<char*>(p2->p_addr) + UAREA_FRAME);
    p2->p_md_regs = frame;
    if (p1->p_md_regs != nullptr) *frame = *p1->p_md_regs;
    else *frame = {};
    pcb2->pcb_cr3 = pmap_kextract(reinterpret_cast<vm_offset_t>(p2->p_vmspace->vm_pmap.pm_pdir));
    pcb2->pcb_edi = frame->tf_edi;
    pcb2->pcb_ebp = frame->tf_ebp;
    pcb2->pcb_esi = reinterpret_cast<uint32_t>(&fork_return);
    pcb2->pcb_ebx = reinterpret_cast<uint32_t>(p2);
    pcb2->pcb_esp = reinterpret_cast<uint32_t>(frame) - 4;
    pcb2->pcb_eip = reinterpret_cast<uint32_t>(&fork_trampoline);
    pcb2->pcb_ext_p = nullptr;
}

void cpu_set_fork_handler(proc* p, void (*func)(void*), void* arg) {
    // A kernel process's first function has no caller's frame: the chain ends there, not at
    // whatever frame pointer the parent's trap frame held.
    p->p_addr->u_pcb.pcb_ebp = 0;
    p->p_addr->u_pcb.pcb_esi = reinterpret_cast<uint32_t>(func);
    p->p_addr->u_pcb.pcb_ebx = reinterpret_cast<uint32_t>(arg);
}

void cpu_restart_in(proc* p, void (*func)(void*), void* arg) {
    pcb* pcb = &p->p_addr->u_pcb;
    *pcb = {};
    kstack_paint(p->p_addr, UAREA_FRAME);
    auto* frame = reinterpret_cast<trapframe*>(reinterpret_cast<char*>(p->p_addr) + UAREA_FRAME);
    *frame = {};
    p->p_md_regs = frame;
    pcb->pcb_cr3 = pmap_kextract(reinterpret_cast<vm_offset_t>(p->p_vmspace->vm_pmap.pm_pdir));
    pcb->pcb_esi = reinterpret_cast<uint32_t>(func);
    pcb->pcb_ebx = reinterpret_cast<uint32_t>(arg);
    pcb->pcb_esp = reinterpret_cast<uint32_t>(frame) - 4;
    pcb->pcb_eip = reinterpret_cast<uint32_t>(&fork_trampoline);
}

void cpu_exit(proc* p) {
    npxexit(p);
    pcb* pcb = &p->p_addr->u_pcb;
    if (pcb->pcb_ext_p != nullptr) {
        kmem_free(kernel_map, reinterpret_cast<vm_offset_t>(pcb->pcb_ext_p), PCB_EXT_SIZE);
        pcb->pcb_ext_p = nullptr;
    }
    if (pcb->pcb_flags & PCB_DBREGS) {
        reset_dbregs();
        pcb->pcb_flags &= static_cast<uint8_t>(~PCB_DBREGS);
    }
    kstack_exit(p);
    cnt.v_swtch++;
    cpu_switch(p);
    panic("cpu_exit");
}

void cpu_wait(proc* p) { vm_waitproc(p); }

user* proc0_uarea() { return reinterpret_cast<user*>(proc0paddr); }

vm_paddr_t kvtop(vm_offset_t va) {
    vm_paddr_t pa = pmap_kextract(va);
    if (pa == 0) panic("kvtop: zero page frame");
    return pa;
}

int grow_stack(proc* p, vm_offset_t sp) {
    int64_t lim = p->p_limit != nullptr ? p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur : 0;
    vm_size_t limit = lim <= 0 || lim > 0x7fffffff ? 0 : static_cast<vm_size_t>(lim);
    return vm_map_growstack(p->p_vmspace, sp, limit) == KERN_SUCCESS ? 1 : 0;
}

constexpr vm_paddr_t ISA_HOLE_START = 0xa0000, ISA_HOLE_END = 0x100000;
int is_physical_memory(vm_paddr_t addr) { return addr >= ISA_HOLE_START && addr < ISA_HOLE_END ? 0 : 1; }

int vm_fault_quick(void* uaddr, int prot) {
    int c = fubyte(uaddr);
    if (c < 0 || (prot & VM_PROT_WRITE) == 0) return c;
    return subyte(uaddr, c);
}

// Raw I/O reaches the user's pages through the buffer's own kernel window, so that a driver
// may finish the transfer while another address space runs; the pages are held meanwhile.
void vmapbuf(buf* bp) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vmapbuf");
    int prot = (bp->b_flags & B_READ) != 0 ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ;
    auto uva = reinterpret_cast<vm_offset_t>(bp->b_data);
    vm_offset_t kva = reinterpret_cast<vm_offset_t>(bp->b_kvabase);
    pmap_t pm = &curproc->p_vmspace->vm_pmap;
    for (vm_offset_t va = trunc_page(uva); va < uva + static_cast<vm_offset_t>(bp->b_bufsize);
         va += PAGE_SIZE, kva += PAGE_SIZE) {
        (void)vm_fault_quick(reinterpret_cast<void*>(va), prot);
        vm_paddr_t pa = trunc_page(pmap_extract(pm, va));
        if (pa == 0) panic("vmapbuf: page not present");
        vm_page_hold(PHYS_TO_VM_PAGE(pa));
        pmap_kenter(kva, pa);
    }
    bp->b_saveaddr = bp->b_data;
    bp->b_data = bp->b_kvabase + (uva & PAGE_MASK);
}

void vunmapbuf(buf* bp) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vunmapbuf");
    auto kdata = reinterpret_cast<vm_offset_t>(bp->b_data);
    for (vm_offset_t kva = trunc_page(kdata); kva < kdata + static_cast<vm_offset_t>(bp->b_bufsize); kva += PAGE_SIZE) {
        vm_paddr_t pa = trunc_page(pmap_kextract(kva));
        pmap_kremove(kva);
        vm_page_unhold(PHYS_TO_VM_PAGE(pa));
    }
    bp->b_data = bp->b_saveaddr;
}

}  // namespace rk
