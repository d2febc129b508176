// kern.proc.args: reading and replacing a process's argument cache. Process context; the
// copies may sleep, and the cache is reference-counted so a reader keeps it alive.
#include "kern/errno.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/proc/proc_args.h"
#include "kern/sysctl/sysctl.h"
#include "kern/cred/ucred.h"

namespace rk {

int ps_argsopen = 1;
int ps_arg_cache_limit = 256;

SYSCTL_DECL(_kern);
SYSCTL_INT(_kern, OID_AUTO, ps_argsopen, CTLFLAG_RW, &ps_argsopen, 0);
SYSCTL_INT(_kern, OID_AUTO, ps_arg_cache_limit, CTLFLAG_RW, &ps_arg_cache_limit, 0);

proc_args* pargs_alloc(uint32_t len) {
    auto* pa = static_cast<proc_args*>(malloc(sizeof(proc_args) + len, M_PARGS, M_WAITOK));
    pa->ar_ref = 1;
    pa->ar_length = len;
    return pa;
}

void pargs_hold(proc_args* pa) {
    if (pa != nullptr) pa->ar_ref++;
}

void pargs_drop(proc_args* pa) {
    if (pa != nullptr && --pa->ar_ref == 0) free(pa, M_PARGS);
}

namespace {

int pargs_read(proc_args* pa, sysctl_req* req) {
    if (pa == nullptr) return 0;
    pargs_hold(pa);  // the copy may sleep while the process replaces its cache
    int error = SYSCTL_OUT(req, pargs_strings(pa), pa->ar_length);
    pargs_drop(pa);
    return error;
}

int pargs_write(proc* p, sysctl_req* req) {
    pargs_drop(p->p_args);
    p->p_args = nullptr;
    size_t len = req->newlen - req->newidx;
    // Signed comparison would let a negative limit admit everything.
    if (ps_arg_cache_limit < 0 || len + sizeof(proc_args) > static_cast<size_t>(ps_arg_cache_limit)) return 0;
    proc_args* pa = pargs_alloc(static_cast<uint32_t>(len));
    if (int error = SYSCTL_IN(req, pargs_strings(pa), len)) {
        pargs_drop(pa);
        return error;
    }
    p->p_args = pa;
    return 0;
}

}  // namespace

int sysctl_kern_proc_args(SYSCTL_HANDLER_ARGS) {
    if (arg2 != 1) return EINVAL;
    proc* p = pfind(static_cast<int*>(arg1)[0]);
    if (p == nullptr) return 0;
    if (!ps_argsopen && req->p != nullptr && p_trespass(req->p, p) != 0) return 0;
    if (req->newptr != nullptr && p != req->p) return EPERM;
    if (int error = pargs_read(p->p_args, req)) return error;
    if (req->newptr == nullptr) return 0;
    return pargs_write(p, req);
}

SYSCTL_DECL(_kern_proc);
SYSCTL_NODE(_kern_proc, KERN_PROC_ARGS, args, CTLFLAG_RW | CTLFLAG_ANYBODY, sysctl_kern_proc_args);

}  // namespace rk
