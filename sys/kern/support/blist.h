// Swap block bitmap allocator: runs of free blocks in a radix tree of 32-bit bitmaps.
// Not interrupt-safe: callers (the swap pager) serialise at splvm.
#pragma once

#include "kern/types.h"

namespace rk {

using daddr_t = int32_t;
constexpr daddr_t SWAPBLK_NONE = static_cast<daddr_t>(0x80000000u);  // no block

constexpr daddr_t BLIST_BMAP_RADIX = 32;  // blocks of one leaf bitmap
constexpr daddr_t BLIST_META_RADIX = 16;  // children of an inner node

struct blmeta {
    uint32_t u;          // leaf: bitmap, bit set = block free; inner node: free count
    int32_t bm_bighint;  // largest run that may be free below; -1 ends a child scan
};
static_assert(sizeof(blmeta) == 8);

struct blist {
    daddr_t bl_blocks;  // blocks managed
    daddr_t bl_radix;   // blocks covered by the root
    daddr_t bl_skip;    // nodes below the root
    daddr_t bl_free;
    blmeta* bl_root;
    daddr_t bl_rootblks;  // nodes in the array
};

// A new tree in which every block is allocated.
blist* blist_create(daddr_t blocks);
void blist_destroy(blist* bl);
// First block of `count` free blocks (at most one leaf or subtree's worth), or SWAPBLK_NONE.
daddr_t blist_alloc(blist* bl, daddr_t count);
void blist_free(blist* bl, daddr_t blk, daddr_t count);
// Replaces *pbl by a tree of `count` blocks holding the same free blocks; with freenew the
// added blocks are free.
void blist_resize(blist** pbl, daddr_t count, int freenew);

}  // namespace rk
