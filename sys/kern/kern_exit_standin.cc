// Stand-in: waits for sys_exit of the process model (see kern_exit_standin.h); without a
// scenario's hook a process ends through exit1.
#include "kern/kern_exit_standin.h"
#include "kern/proc.h"
#include "kern/proc.h"
#include "kern/sysent.h"
#include "kern/systm.h"

namespace rk {

void (*exit_standin_hook)(proc* p, int wstatus);

void exit_standin(proc* p, int wstatus) {
    if (exit_standin_hook != nullptr) exit_standin_hook(p, wstatus);
    exit1(p, wstatus);
}

int sys_exit(proc* p, void* uap) {
    exit_standin(p, w_exitcode(static_cast<int*>(uap)[0], 0));
}

}  // namespace rk
