// Small processor primitives of machine initialisation.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/base/pcb.h"

namespace rk {

constexpr uint32_t CR0_WP = 0x00010000;  // supervisor writes honour read-only pages
constexpr uint32_t CR0_AM = 0x00040000;  // alignment checks allowed

void prepare_usermode() {
    if (cpu_class != CPUCLASS_386) load_cr0(rcr0() | CR0_WP | CR0_AM);
    __asm__ volatile("movw %w0, %%gs" : : "r"(_udatasel));
}

// The saved frame pointer in our own frame is the caller's.
__attribute__((noinline)) void* get_current_fp() { return *static_cast<void**>(__builtin_frame_address(0)); }

void set_watch(vm_offset_t addr) {
    __asm__ volatile("movl %0, %%dr0" : : "r"(addr));
    __asm__ volatile("movl %0, %%dr7" : : "r"(0xd0202u));
}

void clear_watch() {
    __asm__ volatile("movl %0, %%dr7" : : "r"(0u));
    __asm__ volatile("movl %0, %%dr0" : : "r"(0u));
}

void reset_dbregs() {
    __asm__ volatile("movl %0, %%dr7" : : "r"(0u));
    __asm__ volatile("movl %0, %%dr0; movl %0, %%dr1; movl %0, %%dr2; movl %0, %%dr3; movl %0, %%dr6"
                     : : "r"(0u));
}

// Bits 8-15 of dr7 (exact match, general detect) stay when a process's enables are cleared.
constexpr uint32_t DR7_KEPT_ON_SWITCH = 0xff00;

void save_dbregs(pcb* pcb) {
    __asm__ volatile("movl %%dr7, %0" : "=r"(pcb->pcb_dr7));
    __asm__ volatile("movl %0, %%dr7" : : "r"(pcb->pcb_dr7 & DR7_KEPT_ON_SWITCH));
    __asm__ volatile("movl %%dr6, %0" : "=r"(pcb->pcb_dr6));
    __asm__ volatile("movl %%dr3, %0" : "=r"(pcb->pcb_dr3));
    __asm__ volatile("movl %%dr2, %0" : "=r"(pcb->pcb_dr2));
    __asm__ volatile("movl %%dr1, %0" : "=r"(pcb->pcb_dr1));
    __asm__ volatile("movl %%dr0, %0" : "=r"(pcb->pcb_dr0));
}

void load_dbregs(const pcb* pcb) {
    __asm__ volatile("movl %0, %%dr6" : : "r"(pcb->pcb_dr6));
    __asm__ volatile("movl %0, %%dr3" : : "r"(pcb->pcb_dr3));
    __asm__ volatile("movl %0, %%dr2" : : "r"(pcb->pcb_dr2));
    __asm__ volatile("movl %0, %%dr1" : : "r"(pcb->pcb_dr1));
    __asm__ volatile("movl %0, %%dr0" : : "r"(pcb->pcb_dr0));
    __asm__ volatile("movl %0, %%dr7" : : "r"(pcb->pcb_dr7));
}

void cpu_boot(int) {}

}  // namespace rk
