// Page faults: resolution through vm_fault for user and kernel addresses, fault recovery of
// the user-memory copies, and the report of a user fault nothing resolves. Runs in the
// faulting process's context with interrupts enabled.
#include "i386/base/md_proc.h"
#include "i386/base/pcb.h"
#include "i386/base/segments.h"
#include "i386/cpu/identcpu.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_const.h"
#include "i386/trap/trap.h"
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/support/ratelimit.h"
#include "kern/systm.h"
#include "vm/map/vm_fault.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/vm_kern.h"

namespace rk {

namespace {

constexpr int PFAULT_REFUSED = KERN_INVALID_ADDRESS;

// Grows the process's stack down to the page within its stack limit; false when refused.
bool trap_grow_stack(proc* p, vm_offset_t va) { return grow_stack(p, va) != 0; }

int user_map_fault(proc* p, vm_offset_t va, vm_prot_t ftype) {
    p->p_lock++;  // held in memory while the fault may sleep
    int rv = KERN_FAILURE;
    if (trap_grow_stack(p, va))
        rv = vm_fault(&p->p_vmspace->vm_map, va, ftype, (ftype & VM_PROT_WRITE) != 0 ? VM_FAULT_DIRTY : VM_FAULT_NORMAL);
    p->p_lock--;
    return rv;
}

// The map a faulting address belongs to, or null when there is none to fault in.
vm_map* fault_map(trapframe* f, bool usermode, vm_offset_t va, int* redo) {
    if (va >= KERNBASE) {
        // The F00F workaround makes the IDT's invalid-opcode gate fault: that is the
        // locked compare-exchange, an illegal instruction.
        if (has_f00f_bug != 0 && va == reinterpret_cast<vm_offset_t>(&idt[6])) {
            f->tf_trapno = T_PRIVINFLT;
            *redo = 1;
            return nullptr;
        }
        return usermode ? nullptr : kernel_map;
    }
    proc* p = curproc;
    if (p == nullptr || p->p_vmspace == nullptr) return nullptr;
    return &p->p_vmspace->vm_map;
}

}  // namespace

int trap_pfault(trapframe* f, bool usermode, vm_offset_t eva) {
    vm_offset_t va = trunc_page(eva);
    int redo = 0;
    vm_map* map = fault_map(f, usermode, va, &redo);
    if (redo != 0) return -2;
    vm_prot_t ftype = (f->tf_err & PGEX_W) != 0 ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ;
    int rv = PFAULT_REFUSED;
    if (map == kernel_map) {
        rv = vm_fault(map, va, ftype, VM_FAULT_NORMAL);
    } else if (map != nullptr) {
        rv = user_map_fault(curproc, va, ftype);
    }
    if (rv == KERN_SUCCESS) return 0;
    // A signal ended the wait for memory: it is delivered on the way out and the access
    // is tried again if the process lives on.
    if (usermode && rv == KERN_RESOURCE_SHORTAGE) return 0;
    if (!usermode) {
        if (intr_nesting_level == 0 && curpcb != nullptr && curpcb->pcb_onfault != 0) {
            f->tf_eip = curpcb->pcb_onfault;
            return 0;
        }
        trap_fatal(f, eva);
        return -1;
    }
    log_bad_page_fault(f, eva);
    f->tf_err = eva;  // the signal's code
    return rv == KERN_PROTECTION_FAILURE ? SIGBUS : SIGSEGV;
}

int trapwrite(vm_offset_t addr) {
    vm_offset_t va = trunc_page(addr);
    if (va >= VM_MAXUSER_ADDRESS) return 1;
    proc* p = curproc;
    if (p == nullptr || p->p_vmspace == nullptr) return 1;
    return user_map_fault(p, va, VM_PROT_READ | VM_PROT_WRITE) == KERN_SUCCESS ? 0 : 1;
}

void trap_frame_dump(const trapframe* f) {
    log(LOG_ERR, "Trapframe Register Dump:\n");
    log(LOG_ERR, "\teax: %08x\tecx: %08x\tedx: %08x\tebx: %08x\n", f->tf_eax, f->tf_ecx, f->tf_edx, f->tf_ebx);
    log(LOG_ERR, "\tesp: %08x\tebp: %08x\tesi: %08x\tedi: %08x\n", f->tf_esp, f->tf_ebp, f->tf_esi, f->tf_edi);
    log(LOG_ERR, "\teip: %08x\teflags: %08x\n", f->tf_eip, f->tf_eflags);
    log(LOG_ERR, "\tcs: %04x\tss: %04x\tds: %04x\tes: %04x\n", f->tf_cs & 0xffff, f->tf_ss & 0xffff,
        f->tf_ds & 0xffff, f->tf_es & 0xffff);
    log(LOG_ERR, "\tfs: %04x\ttrapno: %08x\terr: %08x\n", f->tf_fs & 0xffff, f->tf_trapno, f->tf_err);
}

namespace {

// The page-directory and page-table entries of a user address (0 where there is none).
void get_mapping_info(vm_offset_t va, uint32_t* pde, uint32_t* pte) {
    proc* p = curproc;
    *pde = *pte = 0;
    if (p == nullptr || p->p_vmspace == nullptr) return;
    pmap* pm = &p->p_vmspace->vm_pmap;
    *pde = pm->pm_pdir[va >> PDRSHIFT];
    if (*pde == 0) return;
    if (uint32_t* e = pmap_pte(pm, va)) *pte = *e;
}

void dump_code_at_pc(vm_offset_t pc) {
    uint32_t pde, pte;
    get_mapping_info(pc, &pde, &pte);
    if (useracc(reinterpret_cast<const void*>(pc), 16, VM_PROT_READ) == 0) {
        log(LOG_ERR, "PC address 0x%x is inaccessible, PDE = 0x%x, PTE = 0x%x\n", pc, pde, pte);
        return;
    }
    log(LOG_ERR, "Page table info for PC address 0x%x: PDE = 0x%x, PTE = %x\n", pc, pde, pte);
    char line[16 * 3 + 1];
    int n = 0;
    for (; n < 16; n++) {
        uint8_t b;
        if (copyin(reinterpret_cast<const void*>(pc + n), &b, 1) != 0) break;
        snprintf(line + 3 * n, 4, "%02x ", b);
    }
    if (n == 0) {
        log(LOG_ERR, "Could not access any data at PC\n");
        return;
    }
    log(LOG_ERR, "Dumping %d bytes starting at PC address 0x%x:\n    ", n, pc);
    log(LOG_ERR, "%s\n", line);
}

}  // namespace

void log_bad_page_fault(trapframe* f, vm_offset_t eva) {
    // A program that faults in a loop must not flood the log and the console.
    static crv_ratelimit_cookie cookie;
    if (crv_ratelimit_throttle_allows(&cookie) == 0) return;
    proc* p = curproc;
    int uid = p != nullptr && p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr
                  ? int(p->p_cred->pc_ucred->cr_uid)
                  : -1;
    log(LOG_ERR, "BAD_PAGE_FAULT: pid %d (%s), uid %d: pc 0x%x got a %s fault at 0x%x, x86 fault flags = 0x%x\n",
        p != nullptr ? int(p->p_pid) : -1, p != nullptr ? p->p_comm : "??", uid, f->tf_eip,
        (f->tf_err & PGEX_W) != 0 ? "write" : "read", eva, f->tf_err);
    trap_frame_dump(f);
    dump_code_at_pc(f->tf_eip);
}

}  // namespace rk
