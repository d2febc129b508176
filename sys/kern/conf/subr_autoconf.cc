// Interrupt-driven configuration hooks.
#include "kern/conf/subr_autoconf.h"

#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"

namespace rk {

intr_config_hook_list_t intr_config_hook_list;

namespace {

constexpr int PRIO_CONFIG_HOOKS = 32;

void run_hooks() {
    // The next hook is taken first: a hook may take itself off the list.
    intr_config_hook* next;
    for (intr_config_hook* h = intr_config_hook_list.first(); h != nullptr; h = next) {
        next = intr_config_hook_list_t::next(h);
        h->ich_func(h->ich_arg);
    }
}

}  // namespace

void run_interrupt_driven_config_hooks(void*) {
    run_hooks();
    while (!intr_config_hook_list.empty())
        (void)tsleep(&intr_config_hook_list, PRIO_CONFIG_HOOKS, "conifhk", 0);
}
SYSINIT(intr_config_hooks, STARTUP_CONFIG_HOOKS, STARTUP_ORDER_FIRST, run_interrupt_driven_config_hooks, nullptr);

int config_intrhook_establish(intr_config_hook* hook) {
    if (intr_config_hook_list_t::linked(hook)) {
        printf("config_intrhook_establish: establishing an already established hook.\n");
        return 1;
    }
    intr_config_hook_list.insert_tail(hook);
    if (!cold) run_hooks();
    return 0;
}

void config_intrhook_disestablish(intr_config_hook* hook) {
    if (!intr_config_hook_list_t::linked(hook))
        panic("config_intrhook_disestablish: disestablishing an unestablished hook");
    intr_config_hook_list.remove(hook);
    wakeup(&intr_config_hook_list);
}

}  // namespace rk
