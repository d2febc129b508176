// Callouts on the wheel cpu_startup made, driven by clock ticks given by hand.
#include "i386/intr/spl.h"
#include "kern/time/callout.h"
#include "ktest.h"

namespace rk {

namespace {

int order[8];
int when[8];
int nran;
callout* stop_from_first;

void note(void* arg) {
    int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (nran < 8) {
        order[nran] = id;
        when[nran] = ticks;
    }
    nran++;
    if (id == 0 && stop_from_first != nullptr) callout_stop(stop_from_first);
}

void* id(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

void tick(int n) {
    for (int i = 0; i < n; i++) {
        SplGuard g(splclock);
        callout_tick();
    }
}

}  // namespace

KSCENARIO(callout, STARTUP_CONFIGURE) {
    // Software interrupts run when the level drops; hardware lines stay as they are.
    intrmask_t saved = splhigh();
    splx(saved & ~softtty_imask);

    KCHECK_EQ(callwheelsize, 1024, "wheel sized for 844 callouts");
    KCHECK_EQ(callwheelmask, 1023, "wheel mask");

    int t0 = ticks;
    callout c[3];
    for (auto& x : c) callout_init(&x);
    callout_reset(&c[0], 2, note, id(10));
    callout_reset(&c[1], 1, note, id(11));
    callout_reset(&c[2], 2, note, id(12));
    callout_handle h = timeout(note, id(13), 0);
    tick(2);
    KCHECK_EQ(nran, 4, "four callouts ran");
    KCHECK(order[0] == 11 && order[1] == 13 && order[2] == 10 && order[3] == 12, "in wheel order");
    KCHECK(when[0] == t0 + 1 && when[1] == t0 + 1 && when[2] == t0 + 2 && when[3] == t0 + 2,
           "each at its tick");
    KCHECK(callout_active(&c[0]) && !callout_pending(&c[0]), "ran: active, not pending");
    KCHECK(callfree == h.callout, "pool callout back at the head of the pool");

    // A running callout stops the next one in its bucket.
    nran = 0;
    t0 = ticks;
    for (int i = 0; i < 3; i++) callout_reset(&c[i], 1, note, id(i));
    stop_from_first = &c[1];
    tick(1);
    stop_from_first = nullptr;
    KCHECK(nran == 2 && order[0] == 0 && order[1] == 2, "stopped neighbour skipped");
    KCHECK_EQ(c[1].c_flags, 0, "stopped neighbour idle");

    // A stale handle whose callout now serves another timer is left alone.
    nran = 0;
    callout_handle h2 = timeout(note, id(20), 1);
    KCHECK(h2.callout == h.callout, "pool reuses the record");
    untimeout(note, id(13), h);
    tick(1);
    KCHECK(nran == 1 && order[0] == 20, "stale untimeout did nothing");

    // Rescheduling moves a pending callout; it runs once, at the new tick.
    nran = 0;
    t0 = ticks;
    callout_reset(&c[0], 3, note, id(30));
    callout_reset(&c[0], 5, note, id(31));
    tick(5);
    KCHECK(nran == 1 && order[0] == 31 && when[0] == t0 + 5, "moved callout ran once");

    splx(saved);
}

}  // namespace rk
