// The device file system's vnode operations, shared by the files that define them and the
// vectors that name them.
#pragma once

#include "fs/devfs/devfs.h"
#include "vfs/vnode/vnode.h"

namespace rk {

constexpr int DEVFS_BLOCKSIZE = 512;

// The component as a name of the tree, NUL-terminated; false when no node can have a name
// that long (or the length is hostile).
[[nodiscard]] bool devfs_component(const componentname* cnp, char (&name)[DEVMAXNAMESIZE]);
// The component is "." or "..".
bool devfs_names_dot(const componentname* cnp);
// The credential behind a lookup's component.
cred* devfs_cn_cred(const componentname* cnp);

// Directories and symbolic links.
int devfs_lookup(void* ap);
int devfs_access(void* ap);
int devfs_getattr(void* ap);
int devfs_setattr(void* ap);
int devfs_readdir(void* ap);
int devfs_readlink(void* ap);
int devfs_xread(void* ap);
int devfs_xwrite(void* ap);
int devfs_remove(void* ap);
int devfs_link(void* ap);
int devfs_rename(void* ap);
int devfs_symlink(void* ap);
int devfs_inactive(void* ap);
int devfs_reclaim(void* ap);
int devfs_print(void* ap);
int devfs_badop(void* ap);

// Device nodes.
int devfs_open(void* ap);
int devfs_close(void* ap);
int devfs_read(void* ap);
int devfs_write(void* ap);
int devfs_ioctl(void* ap);
int devfs_poll(void* ap);
int devfs_fsync(void* ap);
int devfs_strategy(void* ap);
int devfs_getpages(void* ap);
int devfs_freeblks(void* ap);
int devfs_bmap(void* ap);
int devfs_advlock(void* ap);

}  // namespace rk
