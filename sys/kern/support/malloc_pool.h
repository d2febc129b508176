// Pools of one exact item size carved from page-sized blocks of a malloc type: records
// allocated by the hundred thousand lose nothing to the power-of-two classes.
#pragma once

#include "kern/support/malloc.h"

namespace rk {

struct malloc_pool_page;

struct malloc_pool {
    malloc_type* mp_type;        // charged a whole page per page in use
    u_int mp_size;               // item size: a multiple of 4, of 8 for items with 8-byte fields
    malloc_pool_page* mp_partial; // pages with a free item
};

// Usable at interrupt level: the lists are kept at splhigh and pages come from malloc.
void* malloc_pool_get(malloc_pool* p, int flags);
// A page whose items are all free goes back to malloc at once, so the type's bytes in use
// fall back when the items do.
void malloc_pool_put(malloc_pool* p, void* item);

}  // namespace rk
