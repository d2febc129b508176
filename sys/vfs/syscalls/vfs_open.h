// Opening files by name: the open call and the vnode open and close under it.
#pragma once

#include "kern/syscall/sysargs.h"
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

struct file;
struct filedesc;
// The open vnode or FIFO file on descriptor fd: EBADF for no file, EINVAL for another kind.
[[nodiscard]] int getvnode(filedesc* fdp, uint32_t fd, file** fpp);


}  // namespace rk
