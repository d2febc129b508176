// Swap block bitmap allocator. Whole free or whole allocated subtrees are one node; their
// children are filled in only when a request splits them. Callers serialise (splvm).
#include "kern/support/blist.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

constexpr int32_t kHintEnd = -1;  // child slot past the last real child

// Mask of the n low bits; n may be 32, which a plain shift could not express.
static inline uint32_t low_bits(daddr_t n) { return n >= 32 ? ~0u : (1u << n) - 1; }

// Counts (and, with scan, clears) the nodes of a subtree holding `count` blocks.
static daddr_t blst_radix_init(blmeta* scan, daddr_t radix, daddr_t skip, daddr_t count) {
    if (scan != nullptr) *scan = {0, 0};
    if (radix == BLIST_BMAP_RADIX) return 1;
    radix /= BLIST_META_RADIX;
    daddr_t next_skip = skip / BLIST_META_RADIX;
    daddr_t memindex = 0;
    daddr_t i;
    for (i = 1; i <= skip; i += next_skip) {
        if (count <= 0) {
            if (scan != nullptr) scan[i].bm_bighint = kHintEnd;
            break;
        }
        daddr_t n = count >= radix ? radix : count;
        memindex = i + blst_radix_init(scan != nullptr ? &scan[i] : nullptr, radix, next_skip - 1, n);
        count -= n;
    }
    return memindex < i ? i : memindex;
}

blist* blist_create(daddr_t blocks) {
    if (blocks <= 0 || blocks > (1 << 29)) panic("blist_create: bad block count %d", blocks);
    daddr_t radix = BLIST_BMAP_RADIX, skip = 0;
    while (radix < blocks) {
        radix *= BLIST_META_RADIX;
        skip = (skip + 1) * BLIST_META_RADIX;
    }
    auto* bl = static_cast<blist*>(malloc(sizeof(blist), M_SWAP, M_WAITOK | M_ZERO));
    bl->bl_blocks = blocks;
    bl->bl_radix = radix;
    bl->bl_skip = skip;
    bl->bl_rootblks = 1 + blst_radix_init(nullptr, radix, skip, blocks);
    bl->bl_root = static_cast<blmeta*>(malloc(sizeof(blmeta) * bl->bl_rootblks, M_SWAP, M_WAITOK));
    blst_radix_init(bl->bl_root, radix, skip, blocks);
    return bl;
}

void blist_destroy(blist* bl) {
    free(bl->bl_root, M_SWAP);
    free(bl, M_SWAP);
}

static daddr_t blst_leaf_alloc(blmeta* scan, daddr_t blk, daddr_t count) {
    uint32_t orig = scan->u;
    if (orig == 0) {
        scan->bm_bighint = 0;
        return SWAPBLK_NONE;
    }
    if (count == 1) {
        daddr_t r = 0;
        uint32_t v = orig;
        for (daddr_t j = 16; j > 0; j >>= 1) {
            if ((v & low_bits(j)) == 0) {
                r += j;
                v >>= j;
            }
        }
        scan->u &= ~(1u << r);
        return blk + r;
    }
    if (count <= BLIST_BMAP_RADIX) {
        uint32_t mask = low_bits(count);
        for (daddr_t j = 0; j <= BLIST_BMAP_RADIX - count; j++, mask <<= 1) {
            if ((orig & mask) == mask) {
                scan->u &= ~mask;
                return blk + j;
            }
        }
    }
    scan->bm_bighint = count - 1;
    return SWAPBLK_NONE;
}

// Gives the children of an entirely free node their own entirely free state.
static void blst_meta_split_free(blmeta* scan, daddr_t child_radix, daddr_t skip) {
    daddr_t next_skip = skip / BLIST_META_RADIX;
    for (daddr_t i = 1; i <= skip; i += next_skip) {
        if (scan[i].bm_bighint == kHintEnd) break;
        if (next_skip == 1) scan[i] = {~0u, BLIST_BMAP_RADIX};
        else scan[i] = {static_cast<uint32_t>(child_radix), child_radix};
    }
}

static daddr_t blst_meta_alloc(blmeta* scan, daddr_t blk, daddr_t count, daddr_t radix, daddr_t skip) {
    daddr_t next_skip = skip / BLIST_META_RADIX;
    if (scan->u == 0) {
        scan->bm_bighint = count;
        return SWAPBLK_NONE;
    }
    bool all_free = scan->u == static_cast<uint32_t>(radix);
    radix /= BLIST_META_RADIX;
    if (all_free) blst_meta_split_free(scan, radix, skip);
    for (daddr_t i = 1; i <= skip; i += next_skip, blk += radix) {
        if (scan[i].bm_bighint == kHintEnd) break;
        if (count <= scan[i].bm_bighint) {
            daddr_t r = next_skip == 1 ? blst_leaf_alloc(&scan[i], blk, count)
                                       : blst_meta_alloc(&scan[i], blk, count, radix, next_skip - 1);
            if (r != SWAPBLK_NONE) {
                scan->u -= count;
                if (scan->bm_bighint > static_cast<int32_t>(scan->u)) scan->bm_bighint = scan->u;
                return r;
            }
        } else if (count > radix) {
            panic("blist_meta_alloc: allocation too large");
        }
    }
    if (scan->bm_bighint >= count) scan->bm_bighint = count - 1;
    return SWAPBLK_NONE;
}

daddr_t blist_alloc(blist* bl, daddr_t count) {
    if (bl == nullptr) return SWAPBLK_NONE;
    daddr_t blk = bl->bl_radix == BLIST_BMAP_RADIX
                      ? blst_leaf_alloc(bl->bl_root, 0, count)
                      : blst_meta_alloc(bl->bl_root, 0, count, bl->bl_radix, bl->bl_skip);
    if (blk != SWAPBLK_NONE) bl->bl_free -= count;
    return blk;
}

static void blst_leaf_free(blmeta* scan, daddr_t blk, daddr_t count) {
    daddr_t n = blk & (BLIST_BMAP_RADIX - 1);
    uint32_t mask = low_bits(count) << n;
    if (scan->u & mask) panic("blst_radix_free: freeing free block");
    scan->u |= mask;
    scan->bm_bighint = BLIST_BMAP_RADIX;
}

static void blst_meta_free(blmeta* scan, daddr_t free_blk, daddr_t count, daddr_t radix, daddr_t skip,
                           daddr_t blk) {
    daddr_t next_skip = skip / BLIST_META_RADIX;
    if (scan->u == 0) {
        scan->u = count;
        scan->bm_bighint = count;
        if (count != radix) {
            for (daddr_t i = 1; i <= skip; i += next_skip) {
                if (scan[i].bm_bighint == kHintEnd) break;
                scan[i] = {0, 0};
            }
        }
    } else {
        scan->u += count;
    }
    if (scan->u == static_cast<uint32_t>(radix)) return;
    if (scan->u > static_cast<uint32_t>(radix))
        panic("blst_meta_free: freeing already free blocks (%d) %d/%d", count, scan->u, radix);

    radix /= BLIST_META_RADIX;
    daddr_t i = (free_blk - blk) / radix;
    blk += i * radix;
    i = i * next_skip + 1;
    while (i <= skip && blk < free_blk + count) {
        daddr_t v = min(blk + radix - free_blk, count);
        if (scan->bm_bighint == kHintEnd) panic("blst_meta_free: freeing unexpected range");
        if (next_skip == 1) blst_leaf_free(&scan[i], free_blk, v);
        else blst_meta_free(&scan[i], free_blk, v, radix, next_skip - 1, blk);
        if (scan->bm_bighint < scan[i].bm_bighint) scan->bm_bighint = scan[i].bm_bighint;
        count -= v;
        free_blk += v;
        blk += radix;
        i += next_skip;
    }
}

void blist_free(blist* bl, daddr_t blk, daddr_t count) {
    if (bl == nullptr) return;
    if (bl->bl_radix == BLIST_BMAP_RADIX) blst_leaf_free(bl->bl_root, blk, count);
    else blst_meta_free(bl->bl_root, blk, count, bl->bl_radix, bl->bl_skip, 0);
    bl->bl_free += count;
}

// Frees in dest the free blocks among the first `count` of the subtree at scan.
static void blst_copy(const blmeta* scan, daddr_t blk, daddr_t radix, daddr_t skip, blist* dest,
                      daddr_t count) {
    if (radix == BLIST_BMAP_RADIX) {
        uint32_t v = scan->u;
        if (v == ~0u) {
            blist_free(dest, blk, count);
        } else {
            for (daddr_t i = 0; i < BLIST_BMAP_RADIX && i < count; i++)
                if (v & (1u << i)) blist_free(dest, blk + i, 1);
        }
        return;
    }
    if (scan->u == 0) return;
    if (scan->u == static_cast<uint32_t>(radix)) {
        blist_free(dest, blk, min(count, radix));
        return;
    }
    radix /= BLIST_META_RADIX;
    daddr_t next_skip = skip / BLIST_META_RADIX;
    for (daddr_t i = 1; count > 0 && i <= skip; i += next_skip, blk += radix) {
        if (scan[i].bm_bighint == kHintEnd) break;
        daddr_t n = min(count, radix);
        blst_copy(&scan[i], blk, radix, next_skip - 1, dest, n);
        count -= n;
    }
}

void blist_resize(blist** pbl, daddr_t count, int freenew) {
    blist* save = *pbl;
    blist* nbl = blist_create(count);
    *pbl = nbl;
    daddr_t keep = min(count, save->bl_blocks);
    blst_copy(save->bl_root, 0, save->bl_radix, save->bl_skip, nbl, keep);
    if (freenew && keep < count) blist_free(nbl, keep, count - keep);
    blist_destroy(save);
}

}  // namespace rk
