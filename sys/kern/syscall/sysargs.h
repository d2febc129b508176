// The system-call argument records and handler declarations generated from
// sys/kern/syscall/syscalls.tbl, and sy_bind, the one way a typed handler enters the table.
// Each record lays out its call's argument words as the i386 user stack holds them. A
// handler must take exactly its record: sy_bind refuses any other signature, and a handler
// defined with other parameters leaves its declared one undefined, so the kernel does not link.
#pragma once

#include "kern/syscall/sysent.h"
#include "kern/types.h"

// The host build lacks the machine-dependent handlers: there they may stay undefined.
#ifdef RK_HOST
#define SYSCALL_HANDLER [[gnu::weak]]
#else
#define SYSCALL_HANDLER
#endif

namespace rk {

// The table's entry for handler H of record A: the words copied from the user stack are A.
template <typename A, int (*H)(proc*, A*)>
int sy_bind(proc* p, void* uap) {
#ifdef RK_HOST
    if (H == nullptr) return nosys(p, uap);
#endif
    return H(p, static_cast<A*>(uap));
}

// True when handler H may enter the table for record A.
template <typename A, auto H>
concept sy_bindable = requires { sy_bind<A, H>; };

}  // namespace rk

#include "sysargs_gen.h"
