// Stand-in: waits for exit1 and sys_exit of the process model (see kern_exit_standin.h).
#include "kern/kern_exit_standin.h"
#include "kern/proc.h"
#include "kern/sysent.h"
#include "kern/systm.h"

namespace rk {

void (*exit_standin_hook)(proc* p, int wstatus);

void exit_standin(proc* p, int wstatus) {
    if (exit_standin_hook != nullptr) exit_standin_hook(p, wstatus);
    panic("process %d ended with status 0x%x and no one to reap it", p != nullptr ? p->p_pid : -1, wstatus);
}

int sys_exit(proc* p, void* uap) {
    exit_standin(p, w_exitcode(static_cast<int*>(uap)[0], 0));
}

}  // namespace rk
