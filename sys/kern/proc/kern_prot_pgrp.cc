// The group, session and login-name calls. Process context only.
#include "kern/errno.h"
#include "kern/proc/pgrp.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

namespace {

// The caller for pid 0, else the live process pid.
proc* target_or_self(proc* p, pid_t pid) { return pid == 0 ? p : pfind(pid); }

}  // namespace

int getpgrp(proc* p, getpgrp_args*) {
    p->p_retval[0] = p->p_pgrp->pg_id;
    return 0;
}

int getpgid(proc* p, getpgid_args* v) {
    proc* pt = target_or_self(p, v->pid);
    if (pt == nullptr) return ESRCH;
    p->p_retval[0] = pt->p_pgrp->pg_id;
    return 0;
}

int getsid(proc* p, getsid_args* v) {
    proc* pt = target_or_self(p, v->pid);
    if (pt == nullptr) return ESRCH;
    p->p_retval[0] = proc_session(pt)->s_sid;
    return 0;
}

int setsid(proc* p, setsid_args*) {
    if (p->p_pgrp->pg_id == p->p_pid || pgfind(p->p_pid) != nullptr) return EPERM;
    if (int error = enterpgrp(p, p->p_pid, 1)) return error;
    p->p_retval[0] = p->p_pid;
    return 0;
}

// The process setpgid may move: the caller or one of its descendants in its session that
// has not executed a program and leads no session.
static int setpgid_target(proc* curp, pid_t pid, proc** targpp) {
    proc* targp = curp;
    if (pid != 0 && pid != curp->p_pid) {
        targp = pfind(pid);
        if (targp == nullptr || !inferior(targp)) return ESRCH;
        if (proc_session(targp) != proc_session(curp)) return EPERM;
        if (targp->p_flag & P_EXECED) return EACCES;
    }
    if (proc_session(targp)->s_leader == targp) return EPERM;
    *targpp = targp;
    return 0;
}

int setpgid(proc* curp, setpgid_args* uap) {
    if (uap->pgid < 0) return EINVAL;
    proc* targp = nullptr;
    if (int error = setpgid_target(curp, uap->pid, &targp)) return error;
    pid_t pgid = uap->pgid == 0 ? targp->p_pid : uap->pgid;
    if (pgid != targp->p_pid) {
        pgrp* pg = pgfind(pgid);
        if (pg == nullptr || pg->pg_session != proc_session(curp)) return EPERM;
    }
    return enterpgrp(targp, pgid, 0);
}

int getlogin(proc* p, getlogin_args* uap) {
    // A negative size from user space is refused, not taken as a huge copy.
    if (static_cast<int32_t>(uap->namelen) < 0) return EINVAL;
    size_t len = uap->namelen < MAXLOGNAME ? uap->namelen : MAXLOGNAME;
    return copyout(proc_session(p)->s_login, uap->namebuf, len);
}

int setlogin(proc* p, setlogin_args* v) {
    if (int error = suser_xxx(nullptr, p, PRISON_ROOT)) return error;
    char name[MAXLOGNAME] = {};
    int error = copyinstr(v->namebuf, name, sizeof(name), nullptr);
    if (error == ENAMETOOLONG) return EINVAL;
    if (error != 0) return error;
    memcpy(proc_session(p)->s_login, name, sizeof(name));
    return 0;
}

}  // namespace rk
