// The operations of UFS vnodes, as the operation vectors name them.
#pragma once

#include "fs/ufs/ufs_inode.h"

namespace rk {

extern vnodeopv_desc ffs_vnodeop_opv_desc;
extern vnodeopv_desc ffs_specop_opv_desc;  // device nodes
extern vnodeopv_desc ffs_fifoop_opv_desc;  // FIFOs

int ufs_lookup(void* ap);
int ufs_readdir(void* ap);
int ufs_bmap(void* ap);
int ufs_strategy(void* ap);
int ufs_reclaim(void* ap);
int ffs_fsync(void* ap);
// The vnode pager's page-in and page-out of FFS files.
int ffs_getpages(void* ap);
int ffs_putpages(void* ap);
// Moves the whole blocks of a cluster list (vfs/bio/cluster_save.h) to one contiguous run; ENOSPC when it
// declines.
int ffs_reallocblks(void* ap);
extern int doreallocblks, doasyncfree;
int ufs_create(void* ap);
int ufs_remove(void* ap);
int ufs_link(void* ap);
int ufs_mkdir(void* ap);
int ufs_rmdir(void* ap);
int ufs_rename(void* ap);
int ufs_symlink(void* ap);
int ufs_mknod(void* ap);
int ufs_whiteout(void* ap);
int ufs_setattr(void* ap);
// Frees the blocks and the inode of a file with no links left (at its last use).
void ufs_release_inode(vnode* vp);
void ufs_dirbad(inode* ip, off_t offset, const char* how);

}  // namespace rk
