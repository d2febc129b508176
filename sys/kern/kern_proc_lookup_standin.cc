// Stand-in until the process tables land (helper procs): a small registry of live processes
// (the running one always counts) with lookups by pid and group id, and the user priority of
// the time-sharing class.
#include "kern/proc_lookup_standin.h"
#include "kern/resource.h"
#include "kern/systm.h"

namespace rk {

constexpr int NREG = 64;
static proc* registry[NREG];

void proc_standin_add(proc* p) {
    for (proc*& slot : registry)
        if (slot == nullptr) {
            slot = p;
            return;
        }
    panic("proc_standin_add: registry full");
}

void proc_standin_remove(proc* p) {
    for (proc*& slot : registry)
        if (slot == p) slot = nullptr;
}

static bool registered(const proc* p) {
    for (proc* q : registry)
        if (q == p) return true;
    return false;
}

void proc_walk(void (*fn)(proc*, void*), void* arg) {
    for (proc* q : registry)
        if (q != nullptr) fn(q, arg);
    if (curproc != nullptr && !registered(curproc)) fn(curproc, arg);
}

struct lookup {
    pid_t id;
    bool group;
    proc* found;
};

static void match(proc* q, void* arg) {
    auto* l = static_cast<lookup*>(arg);
    if (l->found != nullptr) return;
    if (l->group ? q->p_pgrp != nullptr && q->p_pgrp->pg_id == l->id : q->p_pid == l->id) l->found = q;
}

proc* pfind(pid_t pid) {
    lookup l = {pid, false, nullptr};
    proc_walk(match, &l);
    return l.found;
}

pgrp* pgfind(pid_t id) {
    lookup l = {id, true, nullptr};
    proc_walk(match, &l);
    return l.found != nullptr ? l.found->p_pgrp : nullptr;
}

void resetpriority(proc* p) {
    if (p->p_rtprio_type != RTP_PRIO_NORMAL) return;
    int pri = 50 + static_cast<int>(p->p_estcpu / 8) + 2 * p->p_nice;
    p->p_usrpri = static_cast<uint8_t>(pri > 127 ? 127 : pri);
}

}  // namespace rk
