// Atomic operations for loadable modules: one read-modify-write instruction each, without a
// bus lock, so atomic against interrupts on this one processor (not against other CPUs).
#pragma once

#include "kern/types.h"

namespace rk {

#define RK_ATOMIC_DECLARE(type, suffix)                              \
    void atomic_set_##suffix(volatile type* p, type v);             \
    void atomic_clear_##suffix(volatile type* p, type v);           \
    void atomic_add_##suffix(volatile type* p, type v);             \
    void atomic_subtract_##suffix(volatile type* p, type v);

RK_ATOMIC_DECLARE(u_char, char)
RK_ATOMIC_DECLARE(u_short, short)
RK_ATOMIC_DECLARE(u_int, int)
RK_ATOMIC_DECLARE(u_long, long)

#undef RK_ATOMIC_DECLARE

}  // namespace rk
