// Processes, process groups and sessions (stand-in: only the fields the kernel core reads
// so far; the full records come with the process Parts).
#pragma once

#include "kern/types.h"

namespace rk {

struct tty;
struct vnode;
struct proc;
struct sigio;

struct session {
    int s_count;          // groups referring to the session
    proc* s_leader;
    vnode* s_ttyvp;       // controlling terminal's vnode
    tty* s_ttyp;          // controlling terminal
    pid_t s_sid;
    char s_login[20];
};

struct pgrp {
    session* pg_session;
    sigio* pg_sigiolst;
    pid_t pg_id;
    int pg_jobc;
};

constexpr uint32_t P_CTTY = 0x2;       // has a controlling terminal
constexpr uint32_t P_PROFILING = 0x20;  // statclock charges its ticks to a histogram

struct proc {
    uint32_t p_flag;
    pid_t p_pid;
    sigio* p_sigiolst;
    pgrp* p_pgrp;
};

inline session* proc_session(const proc* p) { return p->p_pgrp->pg_session; }

extern proc* curproc;  // the running process

void sess_hold(session* s);
void sess_rele(session* s);  // frees the session with its last reference

}  // namespace rk
