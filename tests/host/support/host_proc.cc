// Host stand-ins for the machine side of processes: a test decides what a context switch
// does (by default the next runnable process becomes current and the caller returns).
#include "host.h"
#include "i386/base/md_proc.h"
#include "i386/base/user.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace host {
void (*cpu_switch_hook)(proc* p);
bool swapin_fails;
proc* restarted;
void (*restart_func)(void*);
}

void cpu_switch(proc* p) {
    if (host::cpu_switch_hook != nullptr) {
        host::cpu_switch_hook(p);
        return;
    }
    curproc = procrunnable() ? chooseproc() : p;
}

void cpu_fork(proc*, proc*, uint32_t) {}
void cpu_set_fork_handler(proc*, void (*)(void*), void*) {}
void cpu_exit(proc*) { throw host::Panic("cpu_exit"); }
void cpu_wait(proc*) {}
void pmap_new_proc(proc*) {}
void pmap_dispose_proc(proc*) {}
void pmap_swapout_proc(proc*) {}
bool pmap_swapin_proc(proc*) { return !host::swapin_fails; }
void cpu_restart_in(proc* p, void (*func)(void*), void*) {
    host::restarted = p;
    host::restart_func = func;
}

void pmap_pinit0(pmap*) {}

static user proc0_user;
user* proc0_uarea() { return &proc0_user; }

}  // namespace rk
