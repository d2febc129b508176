// Interrupt-driven configuration hooks run once device configuration has ended: a hook may
// sleep, and one that hands its work to a callout holds start-up until it takes itself off.
#include "kern/conf/subr_autoconf.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/time/callout.h"
#include "ktest.h"

namespace rk {

namespace {

constexpr int NAP = 20;    // ticks the sleeping hook sleeps
constexpr int LATER = 30;  // ticks until the deferred hook's callout finishes it

intr_config_hook sleeper_hook, deferred_hook;
int sleeper_cold = -1, deferred_cold = -1;
int nap_result = -1, nap_ticks = -1;
int deferred_done_at = -1;
int nap_chan;

void sleeper(void*) {
    sleeper_cold = cold;
    int start = ticks;
    nap_result = tsleep(&nap_chan, PWAIT, "hooknap", NAP);
    nap_ticks = ticks - start;
    config_intrhook_disestablish(&sleeper_hook);
}

void deferred_finish(void*) {
    deferred_done_at = ticks;
    config_intrhook_disestablish(&deferred_hook);
}

void deferred(void*) {
    deferred_cold = cold;
    (void)timeout(deferred_finish, nullptr, LATER);
}

int hooks_started_at;

void add_hooks(void*) {
    if (!ktest::selected("config_hooks")) return;
    sleeper_hook.ich_func = sleeper;
    deferred_hook.ich_func = deferred;
    hooks_started_at = ticks;
    (void)config_intrhook_establish(&sleeper_hook);
    (void)config_intrhook_establish(&deferred_hook);
}
SYSINIT(config_hooks_add, STARTUP_DRIVERS, STARTUP_ORDER_LAST, add_hooks, nullptr);

}  // namespace

KSCENARIO(config_hooks, STARTUP_ROOT_DEV) {
    KCHECK_EQ(cold, 0, "device configuration is over");
    KCHECK_EQ(sleeper_cold, 0, "the hooks run after configure_final cleared cold");
    KCHECK_EQ(deferred_cold, 0, "so does the one that finishes later");
    KCHECK_EQ(nap_result, EWOULDBLOCK, "a hook's timed sleep sleeps until its time-out");
    KCHECK(nap_ticks >= NAP, "for at least the ticks asked");
    KCHECK(deferred_done_at - hooks_started_at >= LATER, "the callout finished the deferred hook");
    KCHECK(intr_config_hook_list.empty(), "start-up went on only once every hook was off the list");
}

}  // namespace rk
