// The record the write clustering hands to a file system's reallocblks operation: the buffers
// of a cluster, in logical order.
#pragma once

namespace rk {

struct buf;

struct cluster_save {
    long bs_bcount;
    long bs_bufsize;
    void* bs_saveaddr;
    int bs_nchildren;
    buf** bs_children;
};
static_assert(sizeof(cluster_save) == 20);

}  // namespace rk
