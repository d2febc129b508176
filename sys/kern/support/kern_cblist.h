// Ordered lists of registered callbacks (exit and fork callbacks): appended at the tail,
// run in order, removed by function. Process level only.
#pragma once

#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/support/queue.h"

namespace rk {

template <typename Fn>
struct cblist_entry {
    Fn function;
    TailqEntry<cblist_entry> next;
};

template <typename Fn>
using cblist = Tailq<cblist_entry<Fn>, &cblist_entry<Fn>::next>;

// ENOMEM when the element cannot be had without sleeping.
template <typename Fn>
[[nodiscard]] int cblist_add(cblist<Fn>* list, Fn fn, malloc_type* type) {
    auto* ep = static_cast<cblist_entry<Fn>*>(malloc(sizeof(cblist_entry<Fn>), type, M_NOWAIT));
    if (ep == nullptr) return ENOMEM;
    ep->function = fn;
    list->insert_tail(ep);
    return 0;
}

// 1 when the first element with fn was removed, else 0.
template <typename Fn>
int cblist_remove(cblist<Fn>* list, Fn fn, malloc_type* type) {
    for (cblist_entry<Fn>* ep : *list)
        if (ep->function == fn) {
            list->remove(ep);
            free(ep, type);
            return 1;
        }
    return 0;
}

}  // namespace rk
