// Device watchdog timers, counted down once a second.
#include "i386/spl.h"
#include "kern/callout.h"
#include "kern/kernel.h"
#include "kern/systm.h"
#include "net/if.h"

namespace rk {

iftimer* iftimer_list;

void iftimer_add(iftimer* t) {
    SplGuard g(splimp);
    t->it_next = iftimer_list;
    iftimer_list = t;
}

void iftimer_remove(iftimer* t) {
    SplGuard g(splimp);
    iftimer** pp = &iftimer_list;
    while (*pp != nullptr && *pp != t) pp = &(*pp)->it_next;
    if (*pp == nullptr) panic("iftimer_remove not on list");
    *pp = t->it_next;
    t->it_next = nullptr;
    t->it_countdown = 0;
}

void if_slowtimo_tick() {
    SplGuard g(splimp);
    for (iftimer* t = iftimer_list; t != nullptr; t = t->it_next) {
        if (t->it_countdown == 0 || --t->it_countdown != 0) continue;
        // The device may be gone: its index then names nothing.
        if (auto* d = static_cast<ifd*>(ift_lookup(&ifdevtable, t->it_index))) t->it_watchdog(d);
    }
}

void if_slowtimo(void*) {
    if_slowtimo_tick();
    timeout(if_slowtimo, nullptr, hz);
}

}  // namespace rk
