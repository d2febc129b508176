// Opening files by name: the open call and the vnode open and close under it.
#pragma once

#include "kern/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;
struct vnode;
struct cred;
struct nameidata;

// Looks the record's path up and opens the vnode with the file flags (plus O_CREAT, O_EXCL,
// O_TRUNC); on success the record holds it, referenced and locked.
[[nodiscard]] int vn_open(nameidata* ndp, int fmode, int cmode);
// The file system's close, then the reference goes.
int vn_close(vnode* vp, int flags, cred* cr, proc* p);
// The vnode becomes the controlling terminal the session keeps.
void vn_set_ctty(vnode* vp, proc* p);

struct fileops;
// The file operations of a root stand-in device node (vfs_devnode_standin.cc); null for
// every other vnode.
const fileops* devnode_fileops_standin(const vnode* vp);

}  // namespace rk
