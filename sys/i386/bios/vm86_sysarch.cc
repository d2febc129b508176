// The virtual-8086 operation of sysarch: a process sets up its own vm86 state (kept in its
// private TSS extension, created on first use), asks whether mode extensions are on, and as
// the superuser makes BIOS interrupt calls. Runs in the calling process.
#include "i386/base/user.h"
#include "i386/bios/tss_ext.h"
#include "i386/bios/vm86.h"
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"

namespace rk {

int vm86_sysarch(proc* p, char* args) {
    pcb* pcb = &p->p_addr->u_pcb;
    if (pcb->pcb_ext_p == nullptr)
        if (int error = i386_extend_pcb(p); error != 0) return error;
    vm86_sysarch_env env = {suser(p) == 0, vm86_vme_enabled(), vm86_intcall};
    return vm86_sysarch_with(&pcb->pcb_ext_p->ext_vm86, args, env);
}

}  // namespace rk
