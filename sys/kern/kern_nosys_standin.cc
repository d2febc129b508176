// Stand-in until the system-call table lands (traps and system calls): the handler of empty
// slots, as the table will serve it.
#include "kern/signalvar.h"
#include "kern/systm.h"
#include "kern/sysv_ipc.h"

namespace rk {

int nosys(proc* p, void*) {
    psignal(p, SIGSYS);
    return EINVAL;
}

}  // namespace rk
