// Small processor primitives of machine initialisation.
#include "i386/cpufunc.h"
#include "i386/md_var.h"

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

void cpu_boot(int) {}

}  // namespace rk
