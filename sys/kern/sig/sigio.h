// Signal owners: the process or process group that receives SIGIO and SIGURG for an object.
// The object's owner pointer is written at splhigh, since network interrupts read it.
#pragma once

#include "kern/types.h"

#ifdef RK_HOST
// The host C library defines the signal numbers as macros: take the name back.
#include <csignal>
#undef SIGIO
#undef SIGTRAP
#undef SIGKILL
#undef SIGBUS
#undef SIGURG
#endif

namespace rk {

struct proc;
struct pgrp;
struct cred;

constexpr int SIGTRAP = 5;
constexpr int SIGKILL = 9;
constexpr int SIGBUS = 10;
constexpr int SIGURG = 16;
constexpr int SIGIO = 23;

struct sigio {
    union {
        proc* siu_proc;
        pgrp* siu_pgrp;
    } sio_u;            // the owner
    sigio* sio_next;    // on the owner's p_sigiolst or pg_sigiolst
    sigio** sio_myref;  // the owner pointer that holds this record
    cred* sio_ucred;    // of the process that set the owner, referenced
    int32_t sio_ruid;    // that process's real uid
    pid_t sio_pgid;     // > 0 a process, < 0 a process group
};
static_assert(sizeof(sigio) == 24);

// Makes id (0: nobody, > 0 a process, < 0 a process group) the owner in *sigiop; the owner
// must be in the caller's session.
[[nodiscard]] int fsetown(pid_t id, sigio** sigiop);
void funsetown(sigio* sigio);
// Drops every record on an owner's list (a process's or group's).
void funsetownlst(sigio** sigiolst);
pid_t fgetown(sigio* sigio);
// Sends sig to the owner.
void pgsigio(sigio* sigio, int sig, int checkctty);

}  // namespace rk
