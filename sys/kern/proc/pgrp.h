// Process groups and sessions: membership changes, job-control counts and the calls that
// query and change them (kern_proc_pgrp.cc, kern_prot_pgrp.cc). The records and the group
// hash are in proc.h.
#pragma once

#include "kern/proc/proc.h"
#include "kern/syscall/sysargs.h"

namespace rk {

static_assert(sizeof(pgrp) == 28);
static_assert(sizeof(session) == 40);

constexpr size_t MAXLOGNAME = 17;  // a login name with its NUL

// Moves p into group pgid, creating the group (and with mksess a session led by p).
[[nodiscard]] int enterpgrp(proc* p, pid_t pgid, int mksess);
void pgdelete(pgrp* pg);
// Clears every session's pointer to tp, which is about to be freed (a closed controlling
// terminal stays a session's s_ttyp until then).
void sessions_forget_tty(const tty* tp);
// Sends SIGHUP and SIGCONT to every member when one of them is stopped.
void orphanpg(pgrp* pg);
void pgrpdump();

}  // namespace rk
