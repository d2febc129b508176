// Kernel hash tables: arrays of empty list heads sized by a power of two or by a prime.
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

// An empty list head is one null pointer.
static void* hash_table(u_long size, malloc_type* type) {
    auto** heads = static_cast<void**>(malloc(size * sizeof(void*), type, M_WAITOK));
    for (u_long i = 0; i < size; i++) heads[i] = nullptr;
    return heads;
}

void* hashinit(int elements, malloc_type* type, u_long* hashmask) {
    if (elements <= 0) panic("hashinit: bad elements");
    u_long size = 1;
    while (size <= static_cast<u_long>(elements) / 2) size <<= 1;
    *hashmask = size - 1;
    return hash_table(size, type);
}

static constexpr int primes[] = {1,    13,   31,   61,   127,  251,  509,   761,   1021,
                                 1531, 2039, 2557, 3067, 3583, 4093, 4603,  5119,  5623,
                                 6143, 6653, 7159, 7673, 8191, 12281, 16381, 24571, 32749};

void* phashinit(int elements, malloc_type* type, u_long* nentries) {
    if (elements <= 0) panic("phashinit: bad elements");
    size_t i = 1;
    while (i < nitems(primes) && primes[i] <= elements) i++;
    u_long size = static_cast<u_long>(primes[i - 1]);
    *nentries = size;
    return hash_table(size, type);
}

}  // namespace rk
