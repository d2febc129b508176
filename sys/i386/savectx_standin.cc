// Stand-in: savectx, waiting for the context-switch code (it saves the callee-saved registers,
// the stack and the resume address of the caller into a pcb).
#include "i386/pcb.h"
#include "kern/shutdown.h"

namespace rk {

__attribute__((noinline)) void savectx(pcb* p) {
    uint32_t cr3, ebx, esi, edi;
    __asm__ volatile("movl %%cr3, %0" : "=r"(cr3));
    __asm__ volatile("movl %%ebx, %0; movl %%esi, %1; movl %%edi, %2" : "=m"(ebx), "=m"(esi), "=m"(edi));
    auto** fp = static_cast<void**>(__builtin_frame_address(0));
    p->pcb_cr3 = cr3;
    p->pcb_ebx = ebx;
    p->pcb_esi = esi;
    p->pcb_edi = edi;
    p->pcb_ebp = reinterpret_cast<uint32_t>(fp[0]);
    p->pcb_esp = reinterpret_cast<uint32_t>(fp + 2);
    p->pcb_eip = reinterpret_cast<uint32_t>(fp[1]);
}

}  // namespace rk
