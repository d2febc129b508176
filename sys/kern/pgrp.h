// Process groups and sessions: membership changes, job-control counts and the calls that
// query and change them (kern_proc_pgrp.cc, kern_prot_pgrp.cc). The records and the group
// hash are in proc.h.
#pragma once

#include "kern/proc.h"

namespace rk {

static_assert(sizeof(pgrp) == 28);
static_assert(sizeof(session) == 40);

constexpr size_t MAXLOGNAME = 17;  // a login name with its NUL

// Moves p into group pgid, creating the group (and with mksess a session led by p).
[[nodiscard]] int enterpgrp(proc* p, pid_t pgid, int mksess);
void pgdelete(pgrp* pg);
// Sends SIGHUP and SIGCONT to every member when one of them is stopped.
void orphanpg(pgrp* pg);
void pgrpdump();

struct getpgid_args { pid_t pid; };
struct getsid_args { pid_t pid; };
struct setpgid_args {
    pid_t pid;
    pid_t pgid;
};
struct getlogin_args {
    char* namebuf;
    u_int namelen;
};
struct setlogin_args { const char* namebuf; };

int getpgrp(proc* p, void* uap);
int getpgid(proc* p, void* uap);
int getsid(proc* p, void* uap);
int setsid(proc* p, void* uap);
int setpgid(proc* p, void* uap);
int getlogin(proc* p, void* uap);
int setlogin(proc* p, void* uap);

}  // namespace rk
