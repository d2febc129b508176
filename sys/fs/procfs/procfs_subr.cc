// The process file system's node cache, the dispatch of reads and writes to the node
// handlers, and the permission rules every handler shares. Process context.
#include "kern/trace/procfs.h"

#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"

namespace rk {

namespace {

// Every node of every procfs mount; appended at the tail.
pfsnode* pfshead;
constexpr int PFSVPLOCK_LOCKED = 0x1, PFSVPLOCK_WANTED = 0x2;
int pfsvplock;

// Readers and writers inside procfs_rw per node, beside the lock owner: a node reclaimed
// while they sleep is freed by the last of them.
struct pfs_users {
    pfsnode* node;
    int count;
    bool gone;
};
constexpr int MAX_BUSY = 32;
pfs_users busy[MAX_BUSY];

pfs_users* busy_of(pfsnode* pfs) {
    for (auto& b : busy)
        if (b.node == pfs) return &b;
    return nullptr;
}

struct kind_info {
    vtype type;
    uint16_t mode;
};
constexpr kind_info kinds[PFS_KINDS] = {
    {VDIR, 0555}, {VLNK, 0444}, {VDIR, 0555}, {VLNK, 0555}, {VREG, 0640}, {VREG, 0600},
    {VREG, 0600}, {VREG, 0600}, {VREG, 0200}, {VREG, 0444}, {VREG, 0200}, {VREG, 0200},
    {VREG, 0444}, {VREG, 0444}, {VREG, 0444}, {VREG, 0444},
};

pfsnode* find_node(mount* mp, pid_t pid, pfstype type) {
    for (pfsnode* pfs = pfshead; pfs != nullptr; pfs = pfs->pfs_next)
        if (pfs->pfs_pid == pid && pfs->pfs_type == type && pfs->pfs_vnode->v_mount == mp) return pfs;
    return nullptr;
}

void unlink_node(pfsnode* pfs) {
    for (pfsnode** pp = &pfshead; *pp != nullptr; pp = &(*pp)->pfs_next)
        if (*pp == pfs) {
            *pp = pfs->pfs_next;
            return;
        }
}

int dispatch(proc* curp, proc* p, pfsnode* pfs, uio* uio) {
    static constexpr procfs_handler handlers[PFS_KINDS] = {
        nullptr, nullptr, nullptr, nullptr, procfs_domem, procfs_doregs, procfs_dofpregs, procfs_dodbregs,
        procfs_doctl, procfs_dostatus, procfs_donote, procfs_donote, procfs_domap, procfs_dotype,
        procfs_docmdline, procfs_dorlimit,
    };
    auto t = static_cast<uint32_t>(pfs->pfs_type);
    if (t >= PFS_KINDS || handlers[t] == nullptr) return EOPNOTSUPP;
    return handlers[t](curp, p, pfs, uio);
}

}  // namespace

proc* procfs_findproc(pid_t pid) {
    if (pid == 0) return &proc0;
    proc* p = pfind(pid);
    return p != nullptr && p->p_stat != PSTATE_NEW ? p : nullptr;
}

int procfs_allocvp(mount* mp, vnode** vpp, pid_t pid, pfstype type) {
    proc* p = curproc;
    if (static_cast<uint32_t>(type) >= PFS_KINDS) panic("procfs_allocvp");
    for (;;) {
        if (pfsnode* pfs = find_node(mp, pid, type); pfs != nullptr) {
            vnode* vp = pfs->pfs_vnode;
            if (vget(vp, 0, p) != 0) continue;
            *vpp = vp;
            return 0;
        }
        if ((pfsvplock & PFSVPLOCK_LOCKED) == 0) break;
        pfsvplock |= PFSVPLOCK_WANTED;
        (void)tsleep(&pfsvplock, PINOD, "pfsavp", 0);
    }
    pfsvplock |= PFSVPLOCK_LOCKED;
    auto* pfs = static_cast<pfsnode*>(malloc(sizeof(pfsnode), M_TEMP, M_WAITOK | M_ZERO));
    vnode* vp = nullptr;
    int error = getnewvnode(VT_PROCFS, mp, procfs_vnodeop_p, &vp);
    if (error != 0) {
        free(pfs, M_TEMP);
    } else {
        vp->v_data = pfs;
        pfs->pfs_vnode = vp;
        pfs->pfs_type = type;
        pfs->pfs_pid = pid;
        pfs->pfs_fileno = PROCFS_FILENO(pid, type);
        pfs->pfs_mode = kinds[type].mode;
        vp->v_type = kinds[type].type;
        if (type == Proot) vp->v_flag |= VROOT;
        pfsnode** tail = &pfshead;
        while (*tail != nullptr) tail = &(*tail)->pfs_next;
        *tail = pfs;
        *vpp = vp;
    }
    pfsvplock &= ~PFSVPLOCK_LOCKED;
    if (pfsvplock & PFSVPLOCK_WANTED) {
        pfsvplock &= ~PFSVPLOCK_WANTED;
        wakeup(&pfsvplock);
    }
    return error;
}

void procfs_freevp(vnode* vp) {
    auto* pfs = VTOPFS(vp);
    vp->v_data = nullptr;
    if (pfs == nullptr) return;
    unlink_node(pfs);
    pfs->pfs_vnode = nullptr;
    if (pfs_users* b = busy_of(pfs); b != nullptr) {
        b->gone = true;
        wakeup(&pfs->pfs_lockowner);
        return;
    }
    free(pfs, M_TEMP);
}

void procfs_exit(proc* p) {
    pid_t pid = p->p_pid;
restart:
    for (pfsnode* pfs = pfshead; pfs != nullptr; pfs = pfs->pfs_next)
        if (pfs->pfs_pid == pid) {
            vgone(pfs->pfs_vnode);
            goto restart;
        }
}

int procfs_rw(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    uio* uio = ap->a_uio;
    pfsnode* pfs = VTOPFS(ap->a_vp);
    proc* curp = uio->uio_procp != nullptr ? uio->uio_procp : curproc;
    if (pfs == nullptr) return EBADF;
    proc* p = procfs_findproc(pfs->pfs_pid);
    if (p == nullptr) return EINVAL;
    if (p->p_pid == 1 && securelevel > 0 && uio->uio_rw == UIO_WRITE) return EACCES;
    pfs_users* b = busy_of(pfs);
    if (b == nullptr) b = busy_of(nullptr);
    if (b == nullptr) return EAGAIN;
    b->node = pfs;
    b->count++;
    while (pfs->pfs_lockowner != 0 && !b->gone) (void)tsleep(&pfs->pfs_lockowner, PRIBIO, "pfslck", 0);
    int error;
    // The sleep may have outlived the process or the node.
    p = b->gone ? nullptr : procfs_findproc(pfs->pfs_pid);
    if (p == nullptr) {
        error = b->gone ? EBADF : EINVAL;
    } else {
        pfs->pfs_lockowner = curp != nullptr ? curp->p_pid : -1;
        error = dispatch(curp, p, pfs, uio);
        pfs->pfs_lockowner = 0;
        wakeup(&pfs->pfs_lockowner);
    }
    if (--b->count == 0) {
        if (b->gone) free(pfs, M_TEMP);
        *b = {};
    }
    return error;
}

int procfs_debug_permit(proc* curp, proc* p) {
    if (curp == nullptr) return 0;
    const proc_cred* pc = curp->p_cred;
    int32_t target = p->p_cred->p_ruid;
    bool same = pc->pc_ucred->cr_uid == target && pc->p_ruid == target && pc->p_svuid == target &&
                (p->p_flag & (P_SETID | P_EXECUTING)) == 0;
    if (!same && suser_xxx(nullptr, curp, PRISON_ROOT) != 0) return EPERM;
    return p_trespass(curp, p) != 0 ? EPERM : 0;
}

int procfs_node_permit(proc* curp, proc* p, const pfsnode* pfs) {
    // ptrace has already required a stopped traced child of the caller (or an attach it
    // allowed); its own rule holds, so that a set-id debugger keeps its consenting child.
    if (pfs == nullptr) return curp == nullptr || p_trespass(curp, p) == 0 ? 0 : EPERM;
    return procfs_debug_permit(curp, p);
}

bool procfs_kmemaccess(proc* curp) {
    constexpr int32_t KMEM_GROUP = 2;
    if (curp == nullptr) return true;
    cred* cr = curp->p_cred->pc_ucred;
    return suser_xxx(cr, nullptr, 0) == 0 || groupmember(KMEM_GROUP, cr) != 0;
}

int vfs_getuserstr(uio* uio, char* buf, int* len) {
    if (uio->uio_offset != 0) return EINVAL;
    int xlen = *len;
    if (uio->uio_resid > xlen) return EMSGSIZE;
    xlen = uio->uio_resid;
    if (int error = uiomove(buf, xlen, uio); error != 0) return error;
    uio->uio_offset = 0;
    *len = xlen;
    return 0;
}

const vfs_namemap* vfs_findname(const vfs_namemap* nm, const char* buf, int buflen) {
    for (; nm->nm_name != nullptr; nm++)
        if (strlen(nm->nm_name) == static_cast<size_t>(buflen) && memcmp(buf, nm->nm_name, static_cast<size_t>(buflen)) == 0)
            return nm;
    return nullptr;
}

int procfs_validregs(proc* p) { return (p->p_flag & P_KERNPROC) == 0; }
int procfs_validfpregs(proc* p) { return (p->p_flag & P_KERNPROC) == 0; }
int procfs_validdbregs(proc* p) { return (p->p_flag & P_KERNPROC) == 0; }
int procfs_validmap(proc* p) { return (p->p_flag & P_KERNPROC) == 0; }
int procfs_validtype(proc* p) { return (p->p_flag & P_KERNPROC) == 0; }

}  // namespace rk
