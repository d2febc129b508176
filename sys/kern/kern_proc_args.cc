// Argument caches. Process context only.
#include "kern/malloc.h"
#include "kern/proc_args.h"
#include "kern/sysctl.h"
#include "kern/systm.h"

namespace rk {

int ps_arg_cache_limit = 256;
SYSCTL_INT(_kern, OID_AUTO, ps_arg_cache_limit, CTLFLAG_RW, &ps_arg_cache_limit, 0);

proc_args* pargs_alloc(const char* args, uint32_t len) {
    if (uint64_t{len} + PROC_ARGS_HEADER > static_cast<uint64_t>(ps_arg_cache_limit)) return nullptr;
    auto* pa = static_cast<proc_args*>(malloc(PROC_ARGS_HEADER + len, M_PARGS, M_WAITOK));
    pa->ar_ref = 1;
    pa->ar_length = len;
    memcpy(pa->ar_args, args, len);
    return pa;
}

void pargs_hold(proc_args* pa) {
    if (pa != nullptr) pa->ar_ref++;
}

void pargs_drop(proc_args* pa) {
    if (pa != nullptr && --pa->ar_ref == 0) free(pa, M_PARGS);
}

}  // namespace rk
