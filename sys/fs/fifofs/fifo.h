// Named pipes: the data path of VFIFO vnodes, a pair of connected local stream sockets made
// on the first open, with counts of readers and writers that drive end of file and the
// blocking rules of open. A file system's FIFO vector forwards its FIFO operations here.
#pragma once

#include "vfs/vnode/vnode.h"

namespace rk {

struct socket;

struct fifoinfo {
    socket* fi_readsock;
    socket* fi_writesock;
    int32_t fi_readers;
    int32_t fi_writers;
};

// The table fifo_vnoperate forwards to (fifo_vnodeop_opv_desc registers it).
extern vop_t** fifo_vnodeop_p;
// Prints the reader and writer counts of the vnode's FIFO.
void fifo_printinfo(vnode* vp);

}  // namespace rk
