#pragma once
// Registries that keep a record and its switch in two parallel arrays grow both by whole steps
// of four. The first slot is static, so only arrays grown before are freed.
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

template <typename A, typename B>
[[nodiscard]] int grow_pointer_pair(A**& a, B**& b, int& size, malloc_type* type, int flags) {
    int newsize = ((size + 4) / 4) * 4;
    auto* na = static_cast<A**>(malloc(sizeof(A*) * newsize, type, flags | M_ZERO));
    if (na == nullptr) return ENOMEM;
    auto* nb = static_cast<B**>(malloc(sizeof(B*) * newsize, type, flags | M_ZERO));
    if (nb == nullptr) {
        free(na, type);
        return ENOMEM;
    }
    bcopy(a, na, sizeof(A*) * size);
    bcopy(b, nb, sizeof(B*) * size);
    if (size > 1) {
        free(a, type);
        free(b, type);
    }
    a = na;
    b = nb;
    size = newsize;
    return 0;
}

}  // namespace rk
