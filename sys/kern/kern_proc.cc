// Processes (stand-in: the running-process pointer and session references).
#include "kern/malloc.h"
#include "kern/proc.h"

namespace rk {

proc* curproc;

void sess_hold(session* s) { s->s_count++; }

void sess_rele(session* s) {
    if (--s->s_count == 0) free(s, M_SESSION);
}

}  // namespace rk
