// Signal owners: the process or process group that receives SIGIO and SIGURG for an object.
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

constexpr int SIGTRAP = 5;
constexpr int SIGKILL = 9;
constexpr int SIGBUS = 10;
constexpr int SIGURG = 16;
constexpr int SIGIO = 23;

struct sigio {
    sigio** sio_myref;  // the owner pointer that holds this record
    pid_t sio_pgid;     // > 0 a process, < 0 a process group
};

// Makes id (0: nobody, > 0 a process, < 0 a process group) the owner in *sigiop.
[[nodiscard]] int fsetown(pid_t id, sigio** sigiop);
void funsetown(sigio* sigio);
pid_t fgetown(sigio* sigio);
// Sends sig to the owner.
void pgsigio(sigio* sigio, int sig, int checkctty);

}  // namespace rk
