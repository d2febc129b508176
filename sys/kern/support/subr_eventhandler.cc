// Event-handler lists. Registration happens at start-up and invocation at shutdown, both
// in one process, so the lists take no interrupt protection.
#include "kern/support/eventhandler.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

static constinit Tailq<eventhandler_list, &eventhandler_list::el_link> eventhandler_lists;

eventhandler_list* eventhandler_find_list(const char* name) {
    for (eventhandler_list* list : eventhandler_lists)
        if (strcmp(list->el_name, name) == 0) return list;
    return nullptr;
}

eventhandler_tag eventhandler_register(eventhandler_list* list, const char* name,
                                       eventhandler_func_t func, void* arg, int32_t priority) {
    if (list == nullptr) list = eventhandler_find_list(name);
    if (list == nullptr) {
        size_t len = strlen(name) + 1;
        void* mem = malloc(sizeof(eventhandler_list) + len, M_EVENTHANDLER, M_NOWAIT);
        if (mem == nullptr) return nullptr;
        list = new (mem) eventhandler_list{};
        char* copy = reinterpret_cast<char*>(list + 1);
        memcpy(copy, name, len);
        list->el_name = copy;
        eventhandler_lists.insert_head(list);
    }
    if (!(list->el_flags & EHL_INITTED)) {
        list->el_entries.init();
        list->el_flags |= EHL_INITTED;
    }

    void* mem = malloc(sizeof(eventhandler_entry), M_EVENTHANDLER, M_NOWAIT);
    if (mem == nullptr) return nullptr;
    auto* entry = new (mem) eventhandler_entry{};
    entry->ee_func = func;
    entry->ee_arg = arg;
    entry->ee_priority = priority;

    // Behind every entry of equal priority: they run in registration order.
    for (eventhandler_entry* e : list->el_entries) {
        if (e->ee_priority > priority) {
            list->el_entries.insert_before(e, entry);
            return entry;
        }
    }
    list->el_entries.insert_tail(entry);
    return entry;
}

void eventhandler_deregister(eventhandler_list* list, eventhandler_tag tag) {
    if (tag != nullptr) {
        list->el_entries.remove(tag);
        free(tag, M_EVENTHANDLER);
        return;
    }
    while (eventhandler_entry* e = list->el_entries.first()) {
        list->el_entries.remove(e);
        free(e, M_EVENTHANDLER);
    }
}

}  // namespace rk
