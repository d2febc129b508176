// Device watchdog timers, counted down once a second.
#include "kern/spl.h"
#include "kern/time/callout.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "net/if/if.h"

namespace rk {

iftimer_head iftimer_list;

void iftimer_add(iftimer* t) {
    SplGuard g(splimp);
    iftimer_list.insert_head(t);
}

void iftimer_remove(iftimer* t) {
    SplGuard g(splimp);
    if (!iftimer_head::linked(t)) panic("iftimer_remove not on list");
    iftimer_head::remove(t);
    t->it_countdown = 0;
}

void if_slowtimo_tick() {
    SplGuard g(splimp);
    for (iftimer* t = iftimer_list.first(); t != nullptr;) {
        // A watchdog may remove its own timer.
        iftimer* next = iftimer_head::next(t);
        if (t->it_countdown != 0 && --t->it_countdown == 0) {
            // The device may be gone: its index then names nothing.
            if (auto* d = static_cast<ifd*>(ift_lookup(&ifdevtable, t->it_index))) t->it_watchdog(d);
        }
        t = next;
    }
}

void if_slowtimo(void*) {
    if_slowtimo_tick();
    timeout(if_slowtimo, nullptr, hz);
}

}  // namespace rk
