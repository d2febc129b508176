// The path from an inode to a logical block through the indirect blocks.
#pragma once

#include "fs/ufs/ffs_fs.h"

namespace rk {

using daddr_t = int32_t;

// One step of the path: the indirect block's logical number and the index in it.
struct indir {
    daddr_t in_lbn;
    int in_off;
};

// The indirect blocks on the way to data block bn, from the one the inode points at: none for a
// direct block, else *nump of them, the inode's indirect slot being *nump - 1. EFBIG beyond the
// triple indirect range.
[[nodiscard]] int ufs_getlbns(const ffs_superblock* fs, daddr_t bn, indir* ap, int* nump);

struct vnode;
struct buf;
// The indirect block of vp named lbn (negative) at fragment address daddr, through the file's
// cache, locked.
[[nodiscard]] int ufs_read_indirect(vnode* vp, daddr_t lbn, daddr_t daddr, buf** bpp);

}  // namespace rk
