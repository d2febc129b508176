// Exact-size pools: a page holds a small header, then items; free items are poisoned.
#include "kern/support/malloc_pool.h"

#include "kern/support/poison.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

struct malloc_pool_page {
    malloc_pool_page* pp_next;  // on the pool's partial list
    malloc_pool_page* pp_prev;
    void* pp_free;              // a free item's first word links to the next
    uint16_t pp_nfree;
    uint16_t pp_nitems;
};
static_assert(sizeof(malloc_pool_page) % 8 == 0);

static malloc_pool_page* page_of(void* item) {
    return reinterpret_cast<malloc_pool_page*>(reinterpret_cast<uintptr_t>(item) & ~uintptr_t(PAGE_MASK));
}

static void unlink_page(malloc_pool* p, malloc_pool_page* pg) {
    if (pg->pp_prev != nullptr) pg->pp_prev->pp_next = pg->pp_next;
    else p->mp_partial = pg->pp_next;
    if (pg->pp_next != nullptr) pg->pp_next->pp_prev = pg->pp_prev;
    pg->pp_next = pg->pp_prev = nullptr;
}

static void link_page(malloc_pool* p, malloc_pool_page* pg) {
    pg->pp_prev = nullptr;
    pg->pp_next = p->mp_partial;
    if (p->mp_partial != nullptr) p->mp_partial->pp_prev = pg;
    p->mp_partial = pg;
}

static void push_item(malloc_pool* p, malloc_pool_page* pg, void* item) {
    *static_cast<void**>(item) = pg->pp_free;
    pg->pp_free = item;
    pg->pp_nfree++;
    mem_poison(item, p->mp_size);
}

static malloc_pool_page* new_page(malloc_pool* p, int flags) {
    auto* pg = static_cast<malloc_pool_page*>(malloc(PAGE_SIZE, p->mp_type, flags & ~M_ZERO));
    if (pg == nullptr) return nullptr;
    if ((reinterpret_cast<uintptr_t>(pg) & PAGE_MASK) != 0) panic("malloc_pool: unaligned page");
    pg->pp_free = nullptr;
    pg->pp_nfree = 0;
    pg->pp_nitems = static_cast<uint16_t>((PAGE_SIZE - sizeof(malloc_pool_page)) / p->mp_size);
    auto* first = reinterpret_cast<char*>(pg + 1);
    for (u_int i = pg->pp_nitems; i-- > 0;) push_item(p, pg, first + i * p->mp_size);
    return pg;
}

void* malloc_pool_get(malloc_pool* p, int flags) {
    if (p->mp_size % 4 != 0 || p->mp_size < sizeof(void*) || p->mp_size > (PAGE_SIZE - sizeof(malloc_pool_page)) / 2)
        panic("malloc_pool: item size %u", p->mp_size);
    void* item;
    {
        SplGuard g(splhigh);
        malloc_pool_page* pg = p->mp_partial;
        if (pg == nullptr) {
            if ((pg = new_page(p, flags)) == nullptr) return nullptr;
            link_page(p, pg);
        }
        item = pg->pp_free;
        mem_unpoison(item, p->mp_size);
        pg->pp_free = *static_cast<void**>(item);
        if (--pg->pp_nfree == 0) unlink_page(p, pg);
    }
    if (flags & M_ZERO) bzero(item, p->mp_size);
    return item;
}

void malloc_pool_put(malloc_pool* p, void* item) {
    SplGuard g(splhigh);
    malloc_pool_page* pg = page_of(item);
    auto off = static_cast<u_int>(static_cast<char*>(item) - reinterpret_cast<char*>(pg + 1));
    if (off % p->mp_size != 0 || off / p->mp_size >= pg->pp_nitems || pg->pp_nfree >= pg->pp_nitems)
        panic("malloc_pool_put: %p is not an item in use", item);
    // The page freed into is used next, as malloc reuses its last freed block first.
    if (pg->pp_nfree != 0) unlink_page(p, pg);
    link_page(p, pg);
    push_item(p, pg, item);
    if (pg->pp_nfree == pg->pp_nitems) {
        unlink_page(p, pg);
        mem_unpoison(pg, PAGE_SIZE);
        free(pg, p->mp_type);
    }
}

}  // namespace rk
