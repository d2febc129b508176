// Kernel allocator (minimal until the size-class allocator lands): a bump arena.
#include "kern/malloc.h"
#include "kern/systm.h"

namespace rk {

malloc_type* kmemstatistics;
alignas(16) static char arena[4 << 20];
static size_t arena_used;

void* malloc(unsigned long size, malloc_type* type, int flags) {
    size = (size + 15) & ~15ul;
    if (arena_used + size > sizeof arena) return nullptr;
    void* p = arena + arena_used;
    arena_used += size;
    if (flags & M_ZERO) memset(p, 0, size);
    type->ks_memuse += static_cast<int32_t>(size);
    return p;
}

void free(void*, malloc_type*) {}
void malloc_init(void*) {}
void malloc_uninit(void*) {}

}  // namespace rk
