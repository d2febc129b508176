// The argument cache of a process: a copy of the arguments execve laid down, shared by
// reference between a parent and its forked child, shown by the process listing.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc_args {
    uint32_t ar_ref;
    uint32_t ar_length;
    char ar_args[];  // the argument strings, each with its NUL
};

constexpr uint32_t PROC_ARGS_HEADER = 8;
extern int ps_arg_cache_limit;  // the largest cache, header included

// A new cache holding len bytes of args (reference count 1), or null when it would pass
// the limit.
proc_args* pargs_alloc(const char* args, uint32_t len);
void pargs_hold(proc_args* pa);
void pargs_drop(proc_args* pa);  // frees it with its last reference; null is fine

}  // namespace rk
