// The x87 FPU ("npx"): probe and attach, lazy hand-over of the FPU between processes, its
// error handler and the choice of FPU-based block routines. One processor: the FPU changes
// owner only in npxdna, npxsave and the kernel's own FPU block routines.
#pragma once

#include "i386/base/globaldata.h"
#include "i386/base/pcb.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct trapframe;

constexpr uint32_t CR0_MP = 0x00000002;  // monitor coprocessor: wait honours the TS bit
constexpr uint32_t CR0_EM = 0x00000004;  // no FPU: every FPU instruction traps
constexpr uint32_t CR0_TS = 0x00000008;  // task switched: the next FPU instruction traps
constexpr uint32_t CR0_NE = 0x00000020;  // FPU errors as exception 16, not IRQ 13

constexpr uint16_t IO_NPX = 0xf0;         // write 0: clear the FPU busy latch
constexpr uint16_t IO_NPX_RESET = 0xf1;   // write 0: reset the FPU
constexpr int IO_NPXSIZE = 16;
constexpr int NPX_DEFAULT_IRQ = 13;
constexpr int IDT_MF = 16;                // FPU error exception

constexpr uint16_t NPX_CONTROL_DEFAULT = 0x127f;  // all exceptions masked, 53-bit precision
constexpr size_t NPX_EX_SW_OFFSET = 108;          // saved exception status in the save area

// Device flags (hint "flags" of npx0).
constexpr int NPX_KEEP_BCOPY = 0x01;
constexpr int NPX_KEEP_BZERO = 0x02;
constexpr int NPX_KEEP_USERCOPY = 0x04;
constexpr int NPX_PREFER_EMULATOR = 0x08;

extern uint8_t npx_exists;  // an FPU answered the probe
extern uint8_t npx_ex16;    // its errors arrive as exception 16
extern uint8_t npx_irq13;   // its errors arrive as IRQ 13
extern int hw_float;        // hw.floatingpoint
extern int npx_irq;
extern int npx_intrno;
extern intrmask_t npx0_imask;

// SIGFPE codes by (status & ~control & 0x3f) | (status & 0x40).
extern const uint8_t (&fpetable)[128];

void npx_probe();
void npx_attach();
// Resets the FPU and makes its fresh state, with this control word, the current pcb's.
void npxinit(uint16_t control);
// Exception 7: gives the FPU to the running process; 1 when done, 0 when there is no FPU.
int npxdna();
// Saves the FPU state into area and leaves the FPU unowned with TS set.
void npxsave(save87* area);
// A process that owns the FPU saves its state on the way out.
void npxexit(proc* p);
// FPU error, from the exception-16 stub or as the IRQ 13 handler.
extern "C" void npx_intr(trapframe* frame);
// Microseconds one zeroing routine takes over 1000000 bytes (at least 1).
long timezero(const char* name, void (*zero)(void*, size_t));

// The FPU-based block routines (assembly).
extern "C" void i586_bzero(void* buf, size_t len);
extern "C" void i586_bcopy(const void* src, void* dst, size_t len);

// Routine selection, apart from the hardware so that it can be tried anywhere.
struct npx_block_routines {
    void (*bcopy)(const void*, void*, size_t);
    void (*bzero)(void*, size_t);
    int (*copyin)(const void*, void*, size_t);
    int (*copyout)(const void*, void*, size_t);
};
// Only a 586-class processor with an FPU reporting through exception 16 is measured.
bool npx_should_time(int cpu_class, bool exists, bool ex16);
// Switches the vectors the flags do not keep when the FPU routine took under four fifths of
// the integer one's time; returns whether it was faster.
bool npx_select_routines(long fpu_usec, long int_usec, int flags, const npx_block_routines& fpu);

}  // namespace rk
