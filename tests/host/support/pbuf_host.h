// Host set-up of the physical buffers: `count` records with their windows in a pager map
// carved from the kernel map, once per test program (their windows are fixed for good).
#pragma once

#include "vm/object/vm_pager_buf.h"
#include "vm/vm_kern.h"

namespace rk::host {

template <int Count>
void pbuf_setup_once() {
    static bool ready;
    if (ready) return;
    static buf records[Count];
    nswbuf = Count;
    swbuf = records;
    vm_offset_t lo, hi;
    pager_map = kmem_suballoc(kernel_map, &lo, &hi, Count * kPbufPages * PAGE_SIZE + 4 * PAGE_SIZE);
    vm_pager_bufferinit();
    ready = true;
}

// Buffers on the free list.
inline int pbuf_free_count() {
    int n = 0;
    for (buf* bp : bswlist) {
        (void)bp;
        n++;
    }
    return n;
}

}  // namespace rk::host
