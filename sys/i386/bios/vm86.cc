// Kernel BIOS calls through virtual-8086 mode: the private call area at vm86paddr (its page
// table, task-state segment, interrupt and I/O maps) and the enter/leave steps around
// vm86bios.S. One call at a time; the call runs with slot 0 of the current directory
// pointing at the vm86 page table and ends in vm86_trap.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/segments.h"
#include "i386/bios/tss_ext.h"
#include "i386/bios/vm86.h"
#include "i386/intr/spl.h"
#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_const.h"
#include "kern/errno.h"
#include "kern/systm.h"

extern "C" {
int vm86_bioscall(rk::vm86frame* vmf);
[[noreturn]] void vm86_biosret(uint32_t result);
uint32_t vm86_enter(rk::vm86frame* vmf);
}

namespace rk {

namespace {

constexpr int VM86_PT_ENTRIES = 272;  // the first 1 MB plus 64 KB
constexpr int IOMAP_BYTES = 8192;

// Call state the enter and leave steps share (the call's "pcb").
struct vm86_callpcb {
    uint32_t new_ptd;       // directory entry installed in slot 0 for the call
    vm86frame* frame;       // where the processor's frame sits on the call stack
    uint32_t* pgtable;
    struct vm86_ext* ext;
};

// A process's TSS extension with its maps directly behind it.
struct vm86_ext {
    pcb_ext ext;
    uint8_t intmap[32];     // must lie directly before the I/O map
    uint8_t iomap[IOMAP_BYTES];
    uint8_t trailer;
};
constexpr uint32_t TSS_LIMIT = offsetof(vm86_ext, trailer) - offsetof(vm86_ext, ext.ext_tss);
static_assert(TSS_LIMIT == 0x20a4);
static_assert(offsetof(vm86_ext, iomap) - offsetof(vm86_ext, intmap) == 32);

struct vm86_area {
    uint32_t pgtable[VM86_PT_ENTRIES];
    vm86_callpcb pcb;
    vm86_ext ext;
};
static_assert(sizeof(vm86_area) <= 3 * PAGE_SIZE, "locore.S reserves three pages");

vm86_area* area() { return reinterpret_cast<vm86_area*>(vm86paddr); }

// The call's memory is the low 1 MB of the current address space (slot 0 is the vm86 table).
struct CallMemory final : vm86_memory {
    int read(uint32_t lin, void* buf, size_t len) override {
        return copyin(reinterpret_cast<const void*>(lin), buf, len);
    }
    int write(uint32_t lin, const void* buf, size_t len) override {
        return copyout(buf, reinterpret_cast<void*>(lin), len);
    }
};

// What the call displaced, restored by vm86_leave.
struct {
    bool active;
    vm86frame* caller;
    uint32_t saved_pde0;
    segment_descriptor saved_tssd;  // a process's private TSS, or the common one
    uint8_t saved_nesting;
} call;

constexpr uint32_t SD_TSS_BUSY = 1u << 9;  // type bit the processor sets on ltr

volatile uint32_t* directory() { return reinterpret_cast<volatile uint32_t*>(PTD_VA); }

void vm86_leave(const vm86frame* vmf) {
    *call.caller = *vmf;
    *tss_gdt = call.saved_tssd;
    tss_gdt->hi &= ~SD_TSS_BUSY;  // ltr refuses a busy descriptor and marks it busy again
    ltr(GSEL(GPROC0_SEL, SEL_KPL));
    directory()[0] = call.saved_pde0;
    invltlb();
    intr_nesting_level = call.saved_nesting;  // the trap entry that ended the call counted itself
    call.active = false;
}

}  // namespace

bool vm86_vme_enabled() { return (cpu_feature & CPUID_VME) && (rcr4() & CR4_VME); }

void vm86_initialize() {
    vm86_area* a = area();
    vm86_callpcb* pcb = &a->pcb;
    vm86_ext* ext = &a->ext;
    memset(pcb, 0, sizeof *pcb);
    pcb->new_ptd = vm86pa | PG_V | PG_RW | PG_U;
    pcb->frame = reinterpret_cast<vm86frame*>(vm86paddr - sizeof(vm86frame));
    pcb->pgtable = a->pgtable;
    pcb->ext = ext;

    memset(ext, 0, sizeof *ext);
    ext->ext.ext_tss.tss_esp0 = vm86paddr;
    ext->ext.ext_tss.tss_ss0 = GSEL(GDATA_SEL, SEL_KPL);
    ext->ext.ext_tss.tss_ioopt = static_cast<uint16_t>(offsetof(vm86_ext, iomap) - offsetof(vm86_ext, ext.ext_tss));
    ext->ext.ext_iomap = ext->iomap;
    ext->ext.ext_vm86.vm86_intmap = ext->intmap;
    ext->ext.ext_vm86.vm86_iomap = ext->iomap;
    ext->ext.ext_vm86.vm86_has_vme = vm86_vme_enabled();
    ext->trailer = 0xff;

    soft_segment_descriptor ssd = {reinterpret_cast<uint32_t>(&ext->ext.ext_tss), TSS_LIMIT, SDT_SYS386TSS,
                                   SEL_KPL, 1, 0, 0};
    ssdtosd(&ssd, &ext->ext.ext_tssd);
}

// First half of vm86_bioscall, on the caller's stack: install the call's address space and
// task, copy the frame onto the call stack and return where it lies.
extern "C" uint32_t vm86_enter(vm86frame* vmf) {
    vm86_callpcb* pcb = &area()->pcb;
    if (call.active) panic("vm86_bioscall: a BIOS call is already in progress");
    call.active = true;
    call.caller = vmf;
    call.saved_nesting = intr_nesting_level;
    call.saved_pde0 = directory()[0];
    call.saved_tssd = *tss_gdt;
    directory()[0] = pcb->new_ptd;
    invltlb();
    *tss_gdt = pcb->ext->ext.ext_tssd;
    ltr(GSEL(GPROC0_SEL, SEL_KPL));
    vm86frame* f = pcb->frame;
    *f = *vmf;
    CallMemory mem;
    vm86_prepare_frame(f, &pcb->ext->ext.ext_vm86, mem);
    return reinterpret_cast<uint32_t>(f);
}

int vm86_intcall(int intnum, vm86frame* vmf) {
    if (intnum < 0 || intnum >= 256) return EINVAL;
    vmf->vmf_trapno = static_cast<uint32_t>(intnum);
    return vm86_bioscall(vmf);
}

int vm86_datacall(int intnum, vm86frame* vmf, vm86context* vmc) {
    if (intnum < 0 || intnum >= 256) return EINVAL;
    uint32_t* pte = area()->pgtable;
    for (int i = 0; i < vmc->npages; i++) {
        auto& e = vmc->pmap[i];
        e.old_pte = pte[e.pte_num];
        pte[e.pte_num] = (pmap_kextract(e.kva) & PG_FRAME) | PG_U | PG_RW | PG_V;
    }
    vmf->vmf_trapno = static_cast<uint32_t>(intnum);
    int result = vm86_bioscall(vmf);
    for (int i = 0; i < vmc->npages; i++) pte[vmc->pmap[i].pte_num] = vmc->pmap[i].old_pte;
    invltlb();
    return result;
}

// The kernel's own calls are the only virtual-8086 programs until processes exist.
int vm86_emulate(vm86frame* vmf) {
    CallMemory mem;
    return vm86_emulate_with(vmf, call.active ? &area()->ext.ext.ext_vm86 : nullptr, mem);
}

void vm86_trap(vm86frame* vmf) {
    if ((vmf->vmf_eflags & PSL_VM) == 0) panic("vm86_trap called, but not in vm86 mode");
    CallMemory mem;
    uint32_t result = vm86_call_result(vmf, mem);
    vmf->vmf_trapno = result;
    vm86_leave(vmf);
    vm86_biosret(result);
}

bool vm86_fault(vm86frame* vmf) {
    if ((vmf->vmf_eflags & PSL_VM) == 0 || !call.active) return false;
    if (vmf->vmf_trapno == T_PROTFLT || vmf->vmf_trapno == T_STKFLT) {
        if (vm86_emulate(vmf) == 0) return true;
    }
    vm86_trap(vmf);
}

}  // namespace rk
