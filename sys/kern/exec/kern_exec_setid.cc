// Set-id images: the new identity, refused on file systems mounted without set-id rights
// and for traced processes (a debugger must not gain the file owner's rights).
#include "kern/cred/ucred.h"
#include "kern/exec/imgact.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "vfs/mount/mount.h"

namespace rk {

int exec_setid(proc* p, const vattr* attr, uint32_t mntflag) {
    proc_cred* pc = p->p_cred;
    if (pc == nullptr || pc->pc_ucred == nullptr) return 0;  // a kernel-made process without identity
    cred* cr = pc->pc_ucred;
    bool suid = (attr->va_mode & VSUID) && static_cast<int32_t>(attr->va_uid) != cr->cr_uid;
    bool sgid = (attr->va_mode & VSGID) && static_cast<int32_t>(attr->va_gid) != cr->cr_groups[0];
    if ((suid || sgid) && (mntflag & MNT_NOSUID) == 0 && (p->p_flag & P_TRACED) == 0) {
        setugidsafety(p);
        if (int error = fdcheckstd(p)) return error;
        pc->pc_ucred = cr = crcopy(cr);
        if (suid) change_euid(p, static_cast<int32_t>(attr->va_uid));
        if (sgid) cr->cr_groups[0] = static_cast<int32_t>(attr->va_gid);
        setsugid(p);
    } else if (cr->cr_uid == pc->p_ruid && cr->cr_groups[0] == pc->p_rgid) {
        p->p_flag &= ~P_SETID;
    }
    pc->p_svuid = pc->pc_ucred->cr_uid;
    pc->p_svgid = pc->pc_ucred->cr_groups[0];
    return 0;
}

}  // namespace rk
