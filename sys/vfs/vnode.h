// Stand-in for the vnode layer: waiting for the file-system issue. Only what the VM objects
// and pagers read of a vnode.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;
struct vm_object;

struct vnode {
    int v_usecount;
    int v_holdcnt;
    uint32_t v_flag;
    vm_object* v_object;
    int v_tag;  // file-system tag
};

constexpr int VT_PROCFS = 12;  // the process file system's tag

constexpr uint32_t VTEXT = 0x0002;   // the vnode is a running program's text
constexpr uint32_t VXLOCK = 0x0100;  // being destroyed
// vget flags: retry, interlock held.
constexpr uint32_t LK_RETRY = 0x20000, LK_INTERLOCK_VGET = 0x40000;

// A use reference; fails (ENOENT) for a vnode being destroyed.
[[nodiscard]] int vget(vnode* vp, uint32_t flags, proc* p);
void vref(vnode* vp);  // a use reference on a vnode known to live
void vrele(vnode* vp);

struct flock;
// Advisory locks: op is F_GETLK_OP, F_SETLK_OP or F_UNLCK_OP; flags F_FLOCK, F_POSIX, F_WAIT.
// The value of pathconf variable name for the file.
[[nodiscard]] int VOP_PATHCONF(vnode* vp, int name, int32_t* retval);
[[nodiscard]] int VOP_ADVLOCK(vnode* vp, void* id, int op, struct flock* fl, int flags);

}  // namespace rk
