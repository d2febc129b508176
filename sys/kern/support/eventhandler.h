// Event handlers: named lists of callbacks, ordered by priority, that a subsystem runs at
// a point of its life (the shutdown lists "shutdown_pre_sync", "shutdown_post_sync",
// "shutdown_final").
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

using eventhandler_func_t = void (*)(void* arg, int event);

struct eventhandler_entry {
    TailqEntry<eventhandler_entry> ee_link;
    int32_t ee_priority;
    void* ee_arg;
    eventhandler_func_t ee_func;
};
static_assert(sizeof(eventhandler_entry) == 20);

using eventhandler_tag = eventhandler_entry*;

struct eventhandler_list {
    TailqEntry<eventhandler_list> el_link;  // on eventhandler_lists
    const char* el_name;                    // stored right behind the record
    int el_flags;
    Tailq<eventhandler_entry, &eventhandler_entry::ee_link> el_entries;
};

enum : int { EHL_INITTED = 0x1 };

// Priorities of the shutdown handlers; lower runs first.
enum : int32_t {
    SHUTDOWN_PRI_FIRST = 0,
    SHUTDOWN_PRI_DEFAULT = 10000,
    SHUTDOWN_PRI_LAST = 20000,
};

// Adds func to the list (looked up, or made, by name when list is null); null when
// memory ran out. The tag removes the entry again.
eventhandler_tag eventhandler_register(eventhandler_list* list, const char* name,
                                       eventhandler_func_t func, void* arg, int32_t priority);
// Removes one entry, or every entry when tag is null; the list itself stays.
void eventhandler_deregister(eventhandler_list* list, eventhandler_tag tag);
eventhandler_list* eventhandler_find_list(const char* name);

// Calls every handler of the named list, head to tail. A handler may remove itself.
inline void eventhandler_invoke(const char* name, int event) {
    eventhandler_list* list = eventhandler_find_list(name);
    if (list == nullptr || !(list->el_flags & EHL_INITTED)) return;
    for (eventhandler_entry* e = list->el_entries.first(); e != nullptr;) {
        eventhandler_entry* next = decltype(list->el_entries)::next(e);
        e->ee_func(e->ee_arg, event);
        e = next;
    }
}

}  // namespace rk
