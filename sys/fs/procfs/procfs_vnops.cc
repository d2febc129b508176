// The process file system's vnode operations: lookup and directory reading over the live
// process list, attributes and access, opening the memory file, the links and the stop-event
// ioctls. Process context.
#include "kern/trace/procfs.h"

#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/lookup/vfs_cache.h"
#include "vfs/mount/mount.h"

namespace rk {

vop_t** procfs_vnodeop_p;

namespace {

struct proc_target {
    uint8_t pt_type;  // directory-entry type
    uint8_t pt_namlen;
    const char* pt_name;
    pfstype pt_pfstype;
    int (*pt_valid)(proc*);
};
enum : uint8_t { DT_DIR = 4, DT_REG = 8, DT_LNK = 10 };

constexpr proc_target proc_targets[] = {
    {DT_DIR, 1, ".", Pproc, nullptr},
    {DT_DIR, 2, "..", Proot, nullptr},
    {DT_REG, 3, "mem", Pmem, nullptr},
    {DT_REG, 4, "regs", Pregs, procfs_validregs},
    {DT_REG, 6, "fpregs", Pfpregs, procfs_validfpregs},
    {DT_REG, 6, "dbregs", Pdbregs, procfs_validdbregs},
    {DT_REG, 3, "ctl", Pctl, nullptr},
    {DT_REG, 6, "status", Pstatus, nullptr},
    {DT_REG, 4, "note", Pnote, nullptr},
    {DT_REG, 6, "notepg", Pnotepg, nullptr},
    {DT_REG, 3, "map", Pmap, procfs_validmap},
    {DT_REG, 5, "etype", Ptype, procfs_validtype},
    {DT_REG, 7, "cmdline", Pcmdline, nullptr},
    {DT_REG, 6, "rlimit", Prlimit, nullptr},
    {DT_LNK, 4, "file", Pfile, nullptr},
};
constexpr int nproc_targets = sizeof proc_targets / sizeof proc_targets[0];

constexpr int PROCFS_NAMELEN = 8;
// A directory record with a fixed name slot.
struct procfs_dirent {
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[PROCFS_NAMELEN + 1];
};
constexpr int PROCFS_RECLEN = 20;
static_assert(sizeof(procfs_dirent) <= PROCFS_RECLEN);

// A decimal pid of at most 99999, or -1.
pid_t atopid(const char* b, int len) {
    if (len <= 0) return -1;
    pid_t p = 0;
    for (int i = 0; i < len; i++) {
        if (b[i] < '0' || b[i] > '9') return -1;
        p = p * 10 + (b[i] - '0');
        if (p > PID_MAX) return -1;
    }
    return p;
}

bool visible(proc* curp, proc* p) { return !jailed(curp) || curp->p_prison == p->p_prison; }

cred* caller_cred(cred* cr, proc* p) {
    if (cr != nullptr) return cr;
    return p != nullptr ? p->p_cred->pc_ucred : nullptr;
}

int procfs_lookup(void* v) {
    auto* ap = static_cast<vop_lookup_args*>(v);
    componentname* cnp = ap->a_cnp;
    vnode** vpp = ap->a_vpp;
    vnode* dvp = ap->a_dvp;
    const char* pname = cnp->cn_nameptr;
    proc* curp = cnp->cn_proc;
    *vpp = nullptr;
    if (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME) return EROFS;
    if (cnp->cn_namelen == 1 && *pname == '.') {
        *vpp = dvp;
        vref(dvp);
        return 0;
    }
    bool dotdot = (cnp->cn_flags & ISDOTDOT) || (cnp->cn_namelen == 2 && pname[0] == '.' && pname[1] == '.');
    pfsnode* pfs = VTOPFS(dvp);
    switch (pfs->pfs_type) {
    case Proot: {
        if (dotdot) return EIO;
        if (cnp->cn_namelen == 7 && memcmp(pname, "curproc", 7) == 0)
            return procfs_allocvp(dvp->v_mount, vpp, 0, Pcurproc);
        pid_t pid = atopid(pname, cnp->cn_namelen);
        if (pid < 0) break;
        proc* p = procfs_findproc(pid);
        if (p == nullptr || (curp != nullptr && !visible(curp, p))) break;
        return procfs_allocvp(dvp->v_mount, vpp, pid, Pproc);
    }
    case Pproc: {
        if (dotdot) return procfs_allocvp(dvp->v_mount, vpp, 0, Proot);
        proc* p = procfs_findproc(pfs->pfs_pid);
        if (p == nullptr) break;
        for (const proc_target& pt : proc_targets) {
            if (cnp->cn_namelen != pt.pt_namlen || memcmp(pt.pt_name, pname, pt.pt_namlen) != 0) continue;
            if (pt.pt_valid != nullptr && !pt.pt_valid(p)) break;
            return procfs_allocvp(dvp->v_mount, vpp, pfs->pfs_pid, pt.pt_pfstype);
        }
        break;
    }
    default: return ENOTDIR;
    }
    return cnp->cn_nameiop == LOOKUP ? ENOENT : EROFS;
}

int emit(uio* uio, uint32_t fileno, uint8_t type, const char* name) {
    procfs_dirent d{};
    d.d_fileno = fileno;
    d.d_reclen = PROCFS_RECLEN;
    d.d_type = type;
    d.d_namlen = static_cast<uint8_t>(strlcpy(d.d_name, name, sizeof d.d_name));
    char rec[PROCFS_RECLEN] = {};
    memcpy(rec, &d, sizeof d);
    return uiomove(rec, PROCFS_RECLEN, uio);
}

int procfs_readdir(void* v) {
    auto* ap = static_cast<vop_readdir_args*>(v);
    uio* uio = ap->a_uio;
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    pfsnode* pfs = VTOPFS(ap->a_vp);
    if (uio->uio_offset < 0 || uio->uio_offset % PROCFS_RECLEN != 0 || uio->uio_resid < PROCFS_RECLEN) return EINVAL;
    auto i = static_cast<int>(min<off_t>(uio->uio_offset / PROCFS_RECLEN, 1 << 20));
    proc* curp = uio->uio_procp != nullptr ? uio->uio_procp : curproc;
    int error = 0;
    switch (pfs->pfs_type) {
    case Pproc: {
        proc* p = procfs_findproc(pfs->pfs_pid);
        if (p == nullptr || (curp != nullptr && !visible(curp, p))) break;
        for (; i < nproc_targets && uio->uio_resid >= PROCFS_RECLEN && error == 0; i++) {
            const proc_target& pt = proc_targets[i];
            if (pt.pt_valid != nullptr && !pt.pt_valid(p)) continue;
            error = emit(uio, PROCFS_FILENO(pfs->pfs_pid, pt.pt_pfstype), pt.pt_type, pt.pt_name);
        }
        break;
    }
    case Proot: {
        // Entry n from 3 on is the (n - 3)-th visible process, counted afresh on every read.
        int seen = 0;
        proc* p = allproc.first();
        while (uio->uio_resid >= PROCFS_RECLEN && error == 0) {
            if (i < 3) {
                static constexpr const char* fixed[] = {".", "..", "curproc"};
                error = emit(uio, i == 2 ? 3 : 2, i == 2 ? DT_LNK : DT_DIR, fixed[i]);
                i++;
                continue;
            }
            while (p != nullptr && (p->p_stat == PSTATE_NEW || (curp != nullptr && !visible(curp, p)))) p = allproc.next(p);
            if (p == nullptr) break;
            if (seen++ >= i - 3) {
                char name[16];
                snprintf(name, sizeof name, "%d", p->p_pid);
                error = emit(uio, PROCFS_FILENO(p->p_pid, Pproc), DT_DIR, name);
                i++;
            }
            p = allproc.next(p);
        }
        break;
    }
    default: return ENOTDIR;
    }
    uio->uio_offset = static_cast<off_t>(i) * PROCFS_RECLEN;
    return error;
}

int procfs_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    vnode* vp = ap->a_vp;
    pfsnode* pfs = VTOPFS(vp);
    vattr* vap = ap->a_vap;
    proc* procp = nullptr;
    if (pfs->pfs_type >= Pproc) {
        procp = procfs_findproc(pfs->pfs_pid);
        if (procp == nullptr || procp->p_cred == nullptr || procp->p_cred->pc_ucred == nullptr) return ENOENT;
    }
    vattr_null(vap);
    vap->va_type = vp->v_type;
    vap->va_flags = 0;
    vap->va_rdev = 0;
    vap->va_mode = pfs->pfs_mode;
    vap->va_fileid = static_cast<int32_t>(pfs->pfs_fileno);
    vap->va_fsid = static_cast<uint32_t>(vp->v_mount->mnt_stat.f_fsid.val[0]);
    vap->va_blocksize = PAGE_SIZE;
    vap->va_size = vap->va_bytes = 0;
    vap->va_gen = 0;
    vap->va_filerev = 0;
    nanotime(&vap->va_ctime);
    vap->va_atime = vap->va_mtime = vap->va_ctime;
    vap->va_nlink = 1;
    if (procp != nullptr) {
        vap->va_uid = static_cast<uid_t>(procp->p_cred->pc_ucred->cr_uid);
        vap->va_gid = static_cast<gid_t>(procp->p_cred->pc_ucred->cr_groups[0]);
        if (procp->p_flag & P_SETID) {
            if (pfs->pfs_type == Pmem) vap->va_mode &= ~0600u;
            if (pfs->pfs_type == Pregs || pfs->pfs_type == Pfpregs || pfs->pfs_type == Pdbregs || pfs->pfs_type == Pctl)
                vap->va_mode &= ~0666u;
        }
    }
    switch (pfs->pfs_type) {
    case Proot:
        vap->va_uid = 0;
        vap->va_gid = 0;
        vap->va_size = vap->va_bytes = 512;
        break;
    case Pcurproc: {
        char buf[16];
        proc* c = curproc;
        vap->va_uid = 0;
        vap->va_gid = 0;
        vap->va_size = vap->va_bytes = static_cast<uint64_t>(snprintf(buf, sizeof buf, "%d", c != nullptr ? c->p_pid : 0));
        break;
    }
    case Pproc:
        vap->va_nlink = nproc_targets;
        vap->va_size = vap->va_bytes = 512;
        break;
    case Pfile: {
        char *fullpath, *freepath;
        if (textvp_fullpath(procp, &fullpath, &freepath) == 0) {
            vap->va_size = strlen(fullpath);
            free(freepath, M_TEMP);
        } else {
            vap->va_size = sizeof "unknown" - 1;
        }
        vap->va_bytes = vap->va_size;
        break;
    }
    case Pmem:
        if (procp->p_flag & P_SETID) vap->va_uid = 0;
        vap->va_gid = 2;
        break;
    case Pregs: vap->va_bytes = vap->va_size = 76; break;
    case Pfpregs: vap->va_bytes = vap->va_size = 176; break;
    case Pdbregs: vap->va_bytes = vap->va_size = 32; break;
    default: break;
    }
    return 0;
}

int procfs_access(void* v) {
    auto* ap = static_cast<vop_access_args*>(v);
    cred* cr = caller_cred(ap->a_cred, ap->a_p);
    if (cr == nullptr || cr->cr_uid == 0) return 0;
    vattr va;
    if (int error = VOP_GETATTR(ap->a_vp, &va, cr, ap->a_p); error != 0) return error;
    // The request is in owner bits; a group member or another user is held to its bits.
    auto mode = static_cast<uint32_t>(ap->a_mode);
    if (cr->cr_uid != static_cast<int32_t>(va.va_uid)) mode >>= groupmember(static_cast<int32_t>(va.va_gid), cr) ? 3 : 6;
    return (va.va_mode & mode) == mode ? 0 : EACCES;
}

int procfs_setattr(void* v) {
    auto* ap = static_cast<vop_setattr_args*>(v);
    if (ap->a_vap->va_flags != static_cast<uint32_t>(VNOVAL)) return EOPNOTSUPP;
    return 0;
}

int procfs_open(void* v) {
    auto* ap = static_cast<vop_open_args*>(v);
    pfsnode* pfs = VTOPFS(ap->a_vp);
    proc* p1 = ap->a_p;
    proc* p2 = procfs_findproc(pfs->pfs_pid);
    if (p2 == nullptr) return ENOENT;
    if (p1 != nullptr && !visible(p1, p2)) return ENOENT;
    if (pfs->pfs_type != Pmem) return 0;
    auto mode = static_cast<uint32_t>(ap->a_mode);
    if (((pfs->pfs_flags & FWRITE) && (mode & O_EXCL)) || ((pfs->pfs_flags & O_EXCL) && (mode & FWRITE))) return EBUSY;
    if (p2->p_flag & P_EXECUTING) return EAGAIN;
    if (procfs_debug_permit(p1, p2) != 0 && !procfs_kmemaccess(p1)) return EPERM;
    if (mode & FWRITE) pfs->pfs_flags = mode & (FWRITE | O_EXCL);
    return 0;
}

int procfs_close(void* v) {
    auto* ap = static_cast<vop_close_args*>(v);
    pfsnode* pfs = VTOPFS(ap->a_vp);
    if (pfs == nullptr || pfs->pfs_type != Pmem) return 0;
    if ((static_cast<uint32_t>(ap->a_fflag) & FWRITE) && (pfs->pfs_flags & O_EXCL)) pfs->pfs_flags &= ~(FWRITE | O_EXCL);
    // The last close of the memory file lets a process held at its stop events go.
    if (ap->a_vp->v_usecount == 1) {
        proc* p = procfs_findproc(pfs->pfs_pid);
        if (p != nullptr && (p->p_pfsflags & PF_LINGER) == 0) {
            p->p_stops = 0;
            p->p_step = 0;
            wakeup(&p->p_step);
        }
    }
    return 0;
}

int procfs_ioctl(void* v) {
    auto* ap = static_cast<vop_ioctl_args*>(v);
    pfsnode* pfs = VTOPFS(ap->a_vp);
    proc* p = procfs_findproc(pfs->pfs_pid);
    if (p == nullptr) return ENOTTY;
    if (ap->a_p == nullptr) return EPERM;
    return procfs_stopctl(ap->a_p, p, ap->a_command, ap->a_data);
}

int procfs_readlink(void* v) {
    auto* ap = static_cast<vop_readlink_args*>(v);
    pfsnode* pfs = VTOPFS(ap->a_vp);
    char buf[16];
    if (pfs->pfs_fileno == PROCFS_FILENO(0, Pcurproc)) {
        proc* c = curproc;
        int len = snprintf(buf, sizeof buf, "%d", c != nullptr ? c->p_pid : 0);
        return uiomove(buf, len, ap->a_uio);
    }
    if (pfs->pfs_type != Pfile) return EINVAL;
    proc* procp = procfs_findproc(pfs->pfs_pid);
    static char unknown[] = "unknown";
    if (procp == nullptr || procp->p_cred == nullptr) {
        printf("procfs_readlink: pid %d disappeared\n", pfs->pfs_pid);
        return uiomove(unknown, sizeof unknown - 1, ap->a_uio);
    }
    char *fullpath, *freepath;
    if (textvp_fullpath(procp, &fullpath, &freepath) != 0) return uiomove(unknown, sizeof unknown - 1, ap->a_uio);
    int error = uiomove(fullpath, static_cast<int>(strlen(fullpath)), ap->a_uio);
    free(freepath, M_TEMP);
    return error;
}

int procfs_inactive(void* v) {
    auto* ap = static_cast<vop_inactive_args*>(v);
    (void)VOP_UNLOCK(ap->a_vp, 0, ap->a_p);
    return 0;
}

int procfs_reclaim(void* v) {
    procfs_freevp(static_cast<vop_reclaim_args*>(v)->a_vp);
    return 0;
}

int procfs_print(void* v) {
    pfsnode* pfs = VTOPFS(static_cast<vop_print_args*>(v)->a_vp);
    printf("tag VT_PROCFS, type %d, pid %ld, mode %x, flags %lx\n", pfs->pfs_type, static_cast<long>(pfs->pfs_pid),
           pfs->pfs_mode, static_cast<unsigned long>(pfs->pfs_flags));
    return 0;
}

int procfs_bmap(void* v) {
    auto* ap = static_cast<vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
    if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
    if (ap->a_runp != nullptr) *ap->a_runp = 0;
    if (ap->a_runb != nullptr) *ap->a_runb = 0;
    return 0;
}

int procfs_badop(void*) { return EIO; }

const vnodeopv_entry_desc procfs_vnodeop_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_access_desc, procfs_access},
    {&vop_advlock_desc, procfs_badop},
    {&vop_bmap_desc, procfs_bmap},
    {&vop_close_desc, procfs_close},
    {&vop_create_desc, procfs_badop},
    {&vop_getattr_desc, procfs_getattr},
    {&vop_inactive_desc, procfs_inactive},
    {&vop_ioctl_desc, procfs_ioctl},
    {&vop_link_desc, procfs_badop},
    {&vop_lookup_desc, procfs_lookup},
    {&vop_mkdir_desc, procfs_badop},
    {&vop_mknod_desc, procfs_badop},
    {&vop_open_desc, procfs_open},
    {&vop_pathconf_desc, vop_stdpathconf},
    {&vop_print_desc, procfs_print},
    {&vop_read_desc, procfs_rw},
    {&vop_readdir_desc, procfs_readdir},
    {&vop_readlink_desc, procfs_readlink},
    {&vop_reclaim_desc, procfs_reclaim},
    {&vop_remove_desc, procfs_badop},
    {&vop_rename_desc, procfs_badop},
    {&vop_rmdir_desc, procfs_badop},
    {&vop_setattr_desc, procfs_setattr},
    {&vop_symlink_desc, procfs_badop},
    {&vop_write_desc, procfs_rw},
    {nullptr, nullptr},
};

}  // namespace

vnodeopv_desc procfs_vnodeop_opv_desc = {&procfs_vnodeop_p, procfs_vnodeop_entries};

}  // namespace rk
