// Stand-in for vmapbuf and vunmapbuf: waiting for the process machine-state code (helper procs).
// User pages stay where they are, in the running process's address space, which is the one
// the transfer runs in.
#include "kern/systm.h"
#include "vfs/buf.h"

namespace rk {

void vmapbuf(buf* bp) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vmapbuf");
    bp->b_saveaddr = bp->b_data;
}

void vunmapbuf(buf* bp) {
    if ((bp->b_flags & B_PHYS) == 0) panic("vunmapbuf");
    bp->b_data = bp->b_saveaddr;
}

}  // namespace rk
