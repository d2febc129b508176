// Stand-in until file systems land (vn_open with create, truncation by attributes): core files
// are memory files of the file stand-in, made for the dying process under the name the core
// template gives, owned by its effective ids, grown as the core writer writes.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/proc/signalvar.h"
#include "kern/proc/ucred.h"
#include "vfs/rootfs_standin.h"
#include "vfs/vnode.h"

namespace rk {

namespace {

constexpr uint32_t CORE_MODE = 0660;

// An existing name is reused only when it is an earlier core (a regular memory file of ours).
int core_open(const char* name, bool exclusive, vnode** vpp) {
    proc* p = curproc;
    nameidata nd;
    NDINIT(&nd, LOOKUP, 0, UIO_SYSSPACE, name, p);
    if (namei(&nd) == 0) {
        vnode* vp = nd.ni_vp;
        int error = exclusive ? EEXIST : !vfs_standin_growing(vp) ? EFAULT : 0;
        if (error != 0) {
            vrele(vp);
            return error;
        }
        vattr va;
        vattr_null(&va);
        va.va_size = 0;
        (void)VOP_SETATTR(vp, &va, nullptr, p);
        *vpp = vp;
        return 0;
    }
    vnode* vp = vfs_standin_add(name, nullptr, 0, 0, CORE_MODE);
    if (vp == nullptr) return ENOSPC;
    cred* cr = p != nullptr ? proc_ucred(p) : nullptr;
    vfs_standin_make_growing(vp, cr != nullptr ? static_cast<uid_t>(cr->cr_uid) : 0,
                             cr != nullptr ? static_cast<gid_t>(cr->cr_groups[0]) : 0);
    *vpp = vp;  // with the reference the stand-in gave it
    return 0;
}

int core_close(vnode* vp) {
    vrele(vp);
    return 0;
}

void core_files_sinit(void*) {
    core_vn_open_hook = core_open;
    core_vn_close_hook = core_close;
}
SYSINIT(core_files_standin, STARTUP_DEVFS, STARTUP_ORDER_ANY, core_files_sinit, nullptr);

}  // namespace

}  // namespace rk
