// Hash tables of list heads: the largest power of two not above the element count.
#include "kern/malloc.h"
#include "kern/queue.h"
#include "kern/systm.h"

namespace rk {

// Every list head type is one null pointer when empty, so the table is zeroed memory.
struct hash_head {
    void* first;
};

void* hashinit(int elements, malloc_type* type, u_long* hashmask) {
    if (elements <= 0) panic("hashinit: bad elements");
    u_long size = 1;
    while (size * 2 <= static_cast<u_long>(elements)) size *= 2;
    void* tbl = malloc(size * sizeof(hash_head), type, M_WAITOK | M_ZERO);
    *hashmask = size - 1;
    return tbl;
}

}  // namespace rk
