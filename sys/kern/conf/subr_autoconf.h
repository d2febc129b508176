// Configuration work a driver must put off until interrupts run (a disk probe that waits for
// its controller's interrupt): hooks run at a later start-up stage, which waits until every
// hook's owner has taken its hook off again.
#pragma once

#include "kern/support/queue.h"

namespace rk {

struct intr_config_hook {
    TailqEntry<intr_config_hook> ich_links;
    void (*ich_func)(void* arg);
    void* ich_arg;
};

using intr_config_hook_list_t = Tailq<intr_config_hook, &intr_config_hook::ich_links>;
extern intr_config_hook_list_t intr_config_hook_list;

// 0, or 1 (with a message) when the hook is on the list already. After start-up the hooks
// run at once.
int config_intrhook_establish(intr_config_hook* hook);
// Panics when the hook is not on the list.
void config_intrhook_disestablish(intr_config_hook* hook);
void run_interrupt_driven_config_hooks(void* arg);

}  // namespace rk
