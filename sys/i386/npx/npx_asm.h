// The x87 instructions, one routine each (npx_asm.S): the kernel is compiled without floating
// point, so no FPU instruction appears in C++.
#pragma once

#include "kern/types.h"

extern "C" {
void npx_fninit();
void npx_fnsave(void* area);  // also reinitialises the FPU
void npx_frstor(const void* area);
void npx_fnstsw(uint16_t* status);
void npx_fnstcw(uint16_t* control);
void npx_fldcw(const uint16_t* control);
void npx_fnclex();
void npx_fnop();
void npx_divide_by_zero();  // with zero-divide unmasked: raises the FPU error
void npx_probetrap();       // exception-16 gate of the probe
void npx_probeintr();       // FPU interrupt gate of the probe and of npxsave
extern volatile uint32_t npx_traps_while_probing;
extern volatile uint32_t npx_intrs_while_probing;
}

namespace rk {

inline void npx_clts() { __asm__ volatile("clts" ::: "memory"); }

}  // namespace rk
