// The per-process argument cache behind kern.proc.args: a reference-counted block of the
// argument strings as execve laid them down, shared between parent and child after fork.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc_args {
    uint32_t ar_ref;
    uint32_t ar_length;  // bytes of strings after the header
};
static_assert(sizeof(proc_args) == 8);

inline char* pargs_strings(proc_args* pa) { return reinterpret_cast<char*>(pa + 1); }

extern int ps_argsopen;          // kern.ps_argsopen: 0 hides other users' arguments
extern int ps_arg_cache_limit;   // kern.ps_arg_cache_limit: the largest cache, header included

proc_args* pargs_alloc(uint32_t len);  // reference count 1
void pargs_hold(proc_args* pa);
void pargs_drop(proc_args* pa);  // frees it with its last reference; null is allowed

}  // namespace rk
