// A process's private TSS extension: created by the first I/O-permission or virtual-8086
// request, it carries the I/O permission bitmap and the virtual-8086 state, and is
// installed by every switch to the process. Touched only by its own process.
#pragma once

#include "i386/base/segments.h"
#include "i386/bios/vm86.h"

namespace rk {

struct proc;

// Its own descriptor, the TSS, the bitmap pointers and the vm86 state (the interrupt map
// pointer first); at fixed offsets the interrupt-redirection and I/O permission bitmaps.
struct pcb_ext {
    segment_descriptor ext_tssd;
    i386tss ext_tss;
    uint8_t* ext_iomap;
    vm86_kernel ext_vm86;
};
static_assert(offsetof(pcb_ext, ext_tss) == 8);
static_assert(sizeof(pcb_ext) == 140, "the part i386_extend_pcb clears");
constexpr uint32_t PCB_EXT_SIZE = 3 * PAGE_SIZE;

// Gives p a private TSS extension; ENOMEM when there is no memory.
[[nodiscard]] int i386_extend_pcb(proc* p);

}  // namespace rk
