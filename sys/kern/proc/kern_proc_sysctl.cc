// The process listing kern.proc: each process as its own record followed by an extra record
// of what user space cannot reach through pointers. Process context; the copy-out may sleep,
// so every process is looked up again after its copy.
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "tty/tty.h"
#include "vm/map/vm_vmspace.h"

namespace rk {

int ps_showallprocs = 1;

SYSCTL_DECL(_kern);
SYSCTL_INT(_kern, OID_AUTO, ps_showallprocs, CTLFLAG_RW, &ps_showallprocs, 0);

namespace {

template <size_t N, typename T>
void copy_record(uint8_t (&dst)[N], const T* src) {
    static_assert(sizeof(T) <= N, "the exported field holds the whole record");
    if (src != nullptr) memcpy(dst, src, sizeof(T));
}

void fill_session(const proc* p, eproc* ep) {
    const session* sess = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
    ep->e_tdev = NOUDEV;
    ep->e_tpgid = NO_PID;
    if (sess == nullptr) return;
    ep->e_sess = reinterpret_cast<uintptr_t>(sess);
    memcpy(ep->e_login, sess->s_login, sizeof(ep->e_login));
    if (sess->s_ttyvp != nullptr) ep->e_flag |= EPROC_CTTY;
    if (sess->s_leader == p) ep->e_flag |= EPROC_SLEADER;
    const tty* tp = sess->s_ttyp;
    if ((p->p_flag & P_CTTY) && tp != nullptr) {
        ep->e_tdev = tp->t_dev;
        ep->e_tpgid = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : NO_PID;
        ep->e_tsess = reinterpret_cast<uintptr_t>(tp->t_session);
    }
}

}  // namespace

void fill_eproc(proc* p, eproc* ep) {
    memset(ep, 0, sizeof(*ep));
    ep->e_paddr = reinterpret_cast<uintptr_t>(p);
    if (p->p_cred != nullptr) {
        copy_record(ep->e_pcred, p->p_cred);
        copy_record(ep->e_ucred, p->p_cred->pc_ucred);
    }
    copy_record(ep->e_procsig, p->p_procsig);
    if (p->p_stat != PSTATE_NEW && p->p_stat != PSTATE_ZOMBIE && p->p_vmspace != nullptr) {
        copy_record(ep->e_vm, p->p_vmspace);
        int32_t rss = p->p_vmspace->vm_pmap.pm_stats.resident_count;
        memcpy(ep->e_vm + EPROC_VM_RSS, &rss, sizeof(rss));
    }
    if ((p->p_flag & P_RESIDENT) && p->p_stats != nullptr) copy_record(ep->e_stats, p->p_stats);
    ep->e_ppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    if (p->p_pgrp != nullptr) {
        ep->e_pgid = p->p_pgrp->pg_id;
        ep->e_jobc = static_cast<int16_t>(p->p_pgrp->pg_jobc);
    }
    fill_session(p, ep);
    if (p->p_wmesg != nullptr && p->p_wchan != nullptr) strlcpy(ep->e_wmesg, p->p_wmesg, sizeof(ep->e_wmesg));
}

int sysctl_out_proc(proc* p, sysctl_req* req, int doingzomb) {
    eproc ep;
    fill_eproc(p, &ep);
    pid_t pid = p->p_pid;
    int error = SYSCTL_OUT(req, p, sizeof(proc));
    if (error == 0) error = SYSCTL_OUT(req, &ep, sizeof(ep));
    if (error != 0) return error;
    // The copy may have slept and the process exited or been reaped meanwhile. The lists,
    // not the pid hash: process 0 is listed but never hashed.
    for (proc* q : doingzomb ? zombproc : allproc)
        if (q == p) return p->p_pid == pid ? 0 : EAGAIN;
    return EAGAIN;
}

namespace {

bool jail_hides(const proc* viewer, const proc* p) {
    return viewer != nullptr && viewer->p_prison != nullptr && p->p_prison != viewer->p_prison;
}

// Whether node `what` with name element `arg` keeps p.
bool selected(const proc* p, int what, int arg) {
    switch (what) {
    case KERN_PROC_PGRP: return p->p_pgrp != nullptr && p->p_pgrp->pg_id == arg;
    case KERN_PROC_TTY: {
        if (!(p->p_flag & P_CTTY) || p->p_pgrp == nullptr) return false;
        const session* sess = p->p_pgrp->pg_session;
        return sess != nullptr && sess->s_ttyp != nullptr && sess->s_ttyp->t_dev == static_cast<dev_t>(arg);
    }
    case KERN_PROC_UID:
        return p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr &&
               p->p_cred->pc_ucred->cr_uid == static_cast<int32_t>(arg);
    case KERN_PROC_RUID: return p->p_cred != nullptr && p->p_cred->p_ruid == static_cast<int32_t>(arg);
    default: return true;
    }
}

int proc_list_out(sysctl_req* req, int what, int arg) {
    for (int doingzomb = 0; doingzomb < 2; doingzomb++) {
        for (proc* p : doingzomb ? zombproc : allproc) {
            if (p->p_stat == PSTATE_NEW) continue;
            if (!ps_showallprocs && req->p != nullptr && p_trespass(req->p, p) != 0) continue;
            if (jail_hides(req->p, p) || !selected(p, what, arg)) continue;
            if (int error = sysctl_out_proc(p, req, doingzomb)) return error;
        }
    }
    return 0;
}

}  // namespace

int sysctl_kern_proc(SYSCTL_HANDLER_ARGS) {
    int* name = static_cast<int*>(arg1);
    auto namelen = static_cast<u_int>(arg2);
    int what = oidp->oid_number;
    if (what == KERN_PROC_PID) {
        if (namelen != 1) return EINVAL;
        proc* p = pfind(name[0]);
        if (p == nullptr || jail_hides(req->p, p)) return 0;
        return sysctl_out_proc(p, req, 0);
    }
    if (namelen != (what == KERN_PROC_ALL ? 0u : 1u)) return EINVAL;
    if (req->oldptr == nullptr) {
        // A size estimate: room for a few processes more than exist when the call is repeated.
        if (int error = SYSCTL_OUT(req, nullptr, KINFO_PROC_ESTIMATE * sizeof(kinfo_proc))) return error;
        return 0;
    }
    return proc_list_out(req, what, what == KERN_PROC_ALL ? 0 : name[0]);
}

SYSCTL_NODE(_kern, KERN_PROC, proc, CTLFLAG_RD, nullptr);
SYSCTL_DECL(_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_ALL, all, CTLFLAG_RD, sysctl_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_PID, pid, CTLFLAG_RD, sysctl_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_PGRP, pgrp, CTLFLAG_RD, sysctl_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_TTY, tty, CTLFLAG_RD, sysctl_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_UID, uid, CTLFLAG_RD, sysctl_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_RUID, ruid, CTLFLAG_RD, sysctl_kern_proc);

}  // namespace rk

namespace rk {

uint32_t proc_resident_pages(const proc* p) {
    if (p->p_vmspace == nullptr) return 0;
    int32_t rss = p->p_vmspace->vm_pmap.pm_stats.resident_count;
    return rss > 0 ? static_cast<uint32_t>(rss) : 0;
}

}  // namespace rk
