// Nice values and real-time priorities: getpriority, setpriority, donice and rtprio. A jailed
// caller sees only its own prison's processes. Process context only.
#include "kern/cred/jail.h"
#include "kern/sched/kern_synch.h"
#include "kern/resource/resourcevar.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

static int32_t euid(const proc* p) { return p->p_cred->pc_ucred->cr_uid; }

static bool visible(const proc* curp, const proc* q) { return !jailed(curp) || q->p_prison == curp->p_prison; }

// The processes one (which, who) pair selects, handed to fn one by one.
struct selection {
    proc* curp;
    int which;
    int32_t who;    // pid, group id or uid, 0 resolved
    void (*fn)(selection* s, proc* q);
    int low;        // getpriority: lowest nice
    int error;      // setpriority: last donice result
    int32_t prio;
    bool found;
};

static void select_one(selection* s, proc* q) {
    if (!visible(s->curp, q)) return;
    s->found = true;
    s->fn(s, q);
}

// EINVAL for a bad selector; otherwise fn ran for every selected process.
static int select_procs(selection* s) {
    proc* curp = s->curp;
    switch (s->which) {
    case PRIO_PROCESS: {
        proc* q = s->who == 0 ? curp : pfind(s->who);
        if (q != nullptr) select_one(s, q);
        return 0;
    }
    case PRIO_PGRP: {
        pgrp* pg = s->who == 0 ? curp->p_pgrp : pgfind(s->who);
        if (pg == nullptr) return 0;
        for (proc* q : pg->pg_members) select_one(s, q);
        return 0;
    }
    case PRIO_USER:
        if (s->who == 0) s->who = euid(curp);
        for (proc* q : allproc)
            if (q->p_stat != PSTATE_NEW && euid(q) == s->who) select_one(s, q);
        return 0;
    default:
        return EINVAL;
    }
}

int getpriority(proc* p, getpriority_args* a) {
    selection s = {p, a->which, a->who, nullptr, PRIO_MAX + 1, 0, 0, false};
    s.fn = [](selection* sel, proc* q) {
        if (q->p_nice < sel->low) sel->low = q->p_nice;
    };
    if (int error = select_procs(&s)) return error;
    if (!s.found) return ESRCH;
    p->p_retval[0] = s.low;
    return 0;
}

int setpriority(proc* p, setpriority_args* a) {
    selection s = {p, a->which, a->who, nullptr, 0, 0, a->prio, false};
    s.fn = [](selection* sel, proc* q) { sel->error = donice(sel->curp, q, sel->prio); };
    if (int error = select_procs(&s)) return error;
    if (!s.found) return ESRCH;
    return s.error;
}

int donice(proc* caller, proc* target, int n) {
    int32_t ruid = caller->p_cred->p_ruid, cuid = euid(caller), tuid = euid(target);
    if (ruid != 0 && cuid != 0 && cuid != tuid && ruid != tuid) return EPERM;
    if (n > PRIO_MAX) n = PRIO_MAX;
    if (n < PRIO_MIN) n = PRIO_MIN;
    if (n < target->p_nice && suser(caller) != 0) return EACCES;
    target->p_nice = static_cast<int8_t>(n);
    resetpriority(target);
    return 0;
}

static bool rtprio_valid(const struct rtprio& rtp) {
    bool cls = rtp.type <= RTP_PRIO_IDLE || rtp.type == RTP_PRIO_FIFO_BIT;
    return cls && rtp.prio <= RTP_PRIO_MAX;
}

static int rtprio_set(proc* curp, proc* target, pid_t pid, const struct rtprio& rtp) {
    int32_t ruid = curp->p_cred->p_ruid, cuid = euid(curp), tuid = euid(target);
    if (ruid != 0 && cuid != 0 && tuid != cuid && tuid != ruid) return EPERM;
    if (suser(curp) != 0 && (pid != 0 || rtp.type != RTP_PRIO_NORMAL)) return EPERM;
    if (!rtprio_valid(rtp)) return EINVAL;
    sched_set_rtprio(target, rtp.type, rtp.prio);
    return 0;
}

int rtprio(proc* p, rtprio_args* a) {
    struct rtprio rtp;
    if (int error = copyin(a->rtp, &rtp, sizeof rtp)) return error;
    proc* target = a->pid == 0 ? p : pfind(a->pid);
    if (target == nullptr) return ESRCH;
    switch (a->function) {
    case RTP_LOOKUP:
        rtp = {target->p_rtprio_type, target->p_rtprio_prio};
        return copyout(&rtp, a->rtp, sizeof rtp);
    case RTP_SET:
        return rtprio_set(p, target, a->pid, rtp);
    default:
        return EINVAL;
    }
}

}  // namespace rk
