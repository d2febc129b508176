// Stand-in until the process tables land (helper procs): a small registry of live processes
// with lookups by pid and group id, and the user priority of the time-sharing class.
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

void proc_walk(void (*fn)(proc*, void*), void* arg) {
    for (proc* q : registry)
        if (q != nullptr) fn(q, arg);
}

proc* pfind(pid_t pid) {
    for (proc* q : registry)
        if (q != nullptr && q->p_pid == pid) return q;
    return nullptr;
}

pgrp* pgfind(pid_t id) {
    for (proc* q : registry)
        if (q != nullptr && q->p_pgrp != nullptr && q->p_pgrp->pg_id == id) return q->p_pgrp;
    return nullptr;
}

void resetpriority(proc* p) {
    if (p->p_rtprio_type != RTP_PRIO_NORMAL) return;
    int pri = 50 + static_cast<int>(p->p_estcpu / 8) + 2 * p->p_nice;
    p->p_usrpri = static_cast<uint8_t>(pri > 127 ? 127 : pri);
}

}  // namespace rk
