// Event-handler lists: priority order and removal.
#include "kern/support/eventhandler.h"
#include "ktest.h"

namespace rk {

namespace {

int seen[8];
int nseen;

void note(void* arg, int event) {
    if (nseen < 8) seen[nseen] = static_cast<int>(reinterpret_cast<intptr_t>(arg)) * 100 + event;
    nseen++;
}

void* id(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

}  // namespace

KSCENARIO(eventhandler, STARTUP_CONFIGURE) {
    const char* name = "ktest_events";
    KCHECK(eventhandler_find_list(name) == nullptr, "no list before the first registration");
    eventhandler_register(nullptr, name, note, id(1), 20100);
    eventhandler_tag zero = eventhandler_register(nullptr, name, note, id(2), 0);
    eventhandler_register(nullptr, name, note, id(3), 20100);
    eventhandler_register(nullptr, name, note, id(4), 20200);
    eventhandler_list* list = eventhandler_find_list(name);
    KCHECK(list != nullptr, "list made by name");

    eventhandler_invoke(name, 5);
    KCHECK_EQ(nseen, 4, "every handler ran");
    KCHECK(seen[0] == 205 && seen[1] == 105 && seen[2] == 305 && seen[3] == 405,
           "priority order, equal priorities in registration order");

    nseen = 0;
    eventhandler_deregister(list, zero);
    eventhandler_invoke(name, 6);
    KCHECK(nseen == 3 && seen[0] == 106, "removed handler no longer runs");

    nseen = 0;
    eventhandler_deregister(list, nullptr);
    eventhandler_invoke(name, 7);
    KCHECK_EQ(nseen, 0, "all removed");
    KCHECK(eventhandler_find_list(name) == list, "the list stays");
}

}  // namespace rk
