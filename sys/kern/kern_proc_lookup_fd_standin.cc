// Stand-in until the process tables land (helper procs): pid and group lookups that know
// only the running process. Weak, so the tables' own lookups replace them when linked.
#include "kern/proc.h"

namespace rk {

__attribute__((weak)) proc* pfind(pid_t pid) {
    return curproc != nullptr && curproc->p_pid == pid ? curproc : nullptr;
}

__attribute__((weak)) pgrp* pgfind(pid_t id) {
    if (curproc == nullptr || curproc->p_pgrp == nullptr) return nullptr;
    return curproc->p_pgrp->pg_id == id ? curproc->p_pgrp : nullptr;
}

}  // namespace rk
