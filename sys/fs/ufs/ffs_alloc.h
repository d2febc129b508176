// Block and inode allocation in the cylinder groups. A map that contradicts its own counts is
// damage, not a reason to stop the system: the file system is made read-only and the operation
// fails with EIO.
#pragma once

#include "fs/ufs/ufs_inode.h"

namespace rk {

struct cred;

// size bytes (a block or a run of fragments) near bpref for logical block lbn of ip.
[[nodiscard]] int ffs_alloc(inode* ip, daddr_t lbn, daddr_t bpref, int size, cred* cr, daddr_t* bnp);
// Grows the last fragment run of ip from osize to nsize bytes; bp (its buffer, locked) is
// moved to the new place and grown, zero-filled.
[[nodiscard]] int ffs_realloccg(inode* ip, daddr_t lbprev, daddr_t bpref, int osize, int nsize, cred* cr, buf* bp);
daddr_t ffs_blkpref(inode* ip, daddr_t lbn, int indx, const int32_t* bap);
// Frees size bytes at fragment bno; damage in the maps is reported and makes the mount read-only.
void ffs_blkfree(inode* ip, daddr_t bno, long size);
// A new inode near the parent directory pip, returned locked in *vpp.
[[nodiscard]] int ffs_valloc(vnode* pvp, uint16_t mode, cred* cr, vnode** vpp);
[[nodiscard]] int ffs_vfree(vnode* pvp, uint32_t ino, uint16_t mode);
// Marks ino free in its group's map at once (soft updates call it once the inode is on disk).
[[nodiscard]] int ffs_freefile(ufsmount* ump, uint32_t ino, uint16_t mode);
// The first group with room: the preferred one, then a quadratic rehash, then all in turn;
// the allocator answers 0 for no room and -1 for damage, which ends the search.
int64_t ffs_hashalloc(inode* ip, int32_t c, int64_t pref, int size, int64_t (*allocator)(inode*, int32_t, int64_t, int));
// Reports damage and turns the mount read-only.
void ffs_damaged(ufsmount* ump, uint32_t ino, const char* what);

}  // namespace rk
