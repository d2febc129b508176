// Stand-in until file systems land (vn_open with create, truncation by attributes): core files
// are memory files of the file stand-in, made for the dying process under the name the core
// template gives, owned by its effective ids, grown as the core writer writes.
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/proc/signalvar.h"
#include "kern/proc/ucred.h"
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
        int error = exclusive ? EEXIST : vp->v_type != VREG || !(vp->v_flag & VGROWS) ? EFAULT : 0;
        if (error != 0) {
            vrele(vp);
            return error;
        }
        vp->v_size = 0;
        *vpp = vp;
        return 0;
    }
    vnode* vp = vfs_standin_add(name, nullptr, 0, 0, CORE_MODE);
    if (vp == nullptr) return ENOSPC;
    vp->v_flag |= VGROWS;
    if (p != nullptr && p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr) {
        vp->v_uid = static_cast<uid_t>(p->p_cred->pc_ucred->cr_uid);
        vp->v_gid = static_cast<gid_t>(p->p_cred->pc_ucred->cr_groups[0]);
    }
    vref(vp);
    *vpp = vp;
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
