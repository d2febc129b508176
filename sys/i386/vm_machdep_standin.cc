// Stand-in: vmapbuf and vunmapbuf wait for a driver that completes a transfer outside the
// process (interrupt-driven disks). User pages stay where they are, in the running process's
// address space, which is the one every transfer runs in today.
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
