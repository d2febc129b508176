// The process control block at the start of every u-area, and the per-processor record.
// The pcb is visible to user space (core files and the debugger's u-area requests read it),
// so its layout is a format.
#pragma once

#include "i386/base/pcb_asm.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct pcb_ext;

constexpr uint32_t UAREA_SIZE = 2 * PAGE_SIZE;
constexpr uint32_t UAREA_KSTACK_TOP = 0x1ff0;  // ring-0 stack pointer, from the u-area's start
constexpr uint32_t UAREA_FRAME = 0x1fa8;       // the user trapframe lies here

// The FPU's own save-instruction layout.
struct save87 {
    uint8_t sv_raw[108];
    uint8_t sv_pad[68];
};
static_assert(sizeof(save87) == 176);

constexpr uint8_t PCB_NPXSOFT = 0x01;  // uses the software FPU
constexpr uint8_t PCB_DBREGS = 0x02;   // the debug registers are in use

struct pcb {
    uint32_t pcb_cr3;  // page directory, physical
    uint32_t pcb_edi;
    uint32_t pcb_esi;
    uint32_t pcb_ebp;
    uint32_t pcb_esp;
    uint32_t pcb_ebx;
    uint32_t pcb_eip;  // resume address
    uint32_t pcb_dr0;
    uint32_t pcb_dr1;
    uint32_t pcb_dr2;
    uint32_t pcb_dr3;
    uint32_t pcb_dr6;
    uint32_t pcb_dr7;
    uint32_t pcb_reserved0;
    save87 pcb_savefpu;
    uint8_t pcb_flags;
    uint8_t pcb_pad[3];
    uint32_t pcb_onfault;  // resume address of a user-memory copy that faults
    uint32_t pcb_reserved1;
    uint32_t pcb_gs;
    pcb_ext* pcb_ext_p;    // private TSS extension, null with the common TSS
    uint32_t pcb_savetssd[2];  // the caller's TSS descriptor during a vm86 BIOS call
    uint32_t pcb_reserved2;
};
static_assert(sizeof(pcb) == 264);
static_assert(offsetof(pcb, pcb_savefpu) == 56);
static_assert(offsetof(pcb, pcb_edi) == PCB_EDI && offsetof(pcb, pcb_esi) == PCB_ESI, "swtch.S reads this");
static_assert(offsetof(pcb, pcb_ebp) == PCB_EBP && offsetof(pcb, pcb_esp) == PCB_ESP, "swtch.S reads this");
static_assert(offsetof(pcb, pcb_ebx) == PCB_EBX && offsetof(pcb, pcb_eip) == PCB_EIP, "swtch.S reads this");
static_assert(offsetof(pcb, pcb_gs) == PCB_GS, "swtch.S reads this");
static_assert(offsetof(pcb, pcb_flags) == 232);
static_assert(offsetof(pcb, pcb_onfault) == 236);
static_assert(offsetof(pcb, pcb_gs) == 244);
static_assert(offsetof(pcb, pcb_ext_p) == 248);
static_assert(offsetof(pcb, pcb_savetssd) == 252);

}  // namespace rk

#include "i386/base/globaldata.h"  // curpcb
