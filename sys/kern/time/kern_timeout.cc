// Callouts on the timing wheel, the timeout pool, and softclock, which runs what is due.
// Everything but the callout functions themselves runs at splhigh.
#include "kern/time/callout.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

int ncallout = 16 + 276 + 552;  // 16 + maxproc + maxfiles
int callwheelsize, callwheelbits, callwheelmask;
callout_tailq* callwheel;
callout* callouts;
callout* callfree;
int softticks;
callout* nextsoftcheck;

// Skipped entries of later laps after which softclock lets interrupts in.
constexpr int MAX_SOFTCLOCK_STEPS = 100;

// Tick arithmetic wraps: ticks overflows after some eight months of uptime.
static inline int tick_add(int t, int n) {
    return static_cast<int>(static_cast<uint32_t>(t) + static_cast<uint32_t>(n));
}

static inline callout_tailq& bucket_of(int time) { return callwheel[time & callwheelmask]; }

static inline void pool_put(callout* c) {
    c->c_links.next = callfree;
    callfree = c;
}

vm_offset_t callout_tables_layout(vm_offset_t v) {
    callwheelsize = 1;
    callwheelbits = 0;
    while (callwheelsize < ncallout) {
        callwheelsize <<= 1;
        callwheelbits++;
    }
    callwheelmask = callwheelsize - 1;

    callouts = word_ptr<callout>(v);
    v += static_cast<vm_offset_t>(ncallout) * sizeof(callout);
    callwheel = word_ptr<callout_tailq>(v);
    v += static_cast<vm_offset_t>(callwheelsize) * sizeof(callout_tailq);
    return v;
}

void callout_tables_setup() {
    callfree = nullptr;
    for (int i = 0; i < ncallout; i++) {
        callout_init(&callouts[i]);
        callouts[i].c_flags = CALLOUT_LOCAL_ALLOC;
        pool_put(&callouts[i]);
    }
    for (int i = 0; i < callwheelsize; i++) new (&callwheel[i]) callout_tailq();
}

void callout_handle_init(callout_handle* handle) { handle->callout = nullptr; }

void callout_init(callout* c) { *c = callout{}; }

void callout_reset(callout* c, int to_ticks, timeout_t func, void* arg) {
    SplGuard g(splhigh);
    if (c->c_flags & CALLOUT_PENDING) callout_stop(c);
    if (to_ticks <= 0) to_ticks = 1;
    c->c_arg = arg;
    c->c_func = func;
    c->c_flags |= CALLOUT_ACTIVE | CALLOUT_PENDING;
    c->c_time = tick_add(ticks, to_ticks);
    bucket_of(c->c_time).insert_tail(c);
}

void callout_stop(callout* c) {
    SplGuard g(splhigh);
    if (!(c->c_flags & CALLOUT_PENDING)) {
        c->c_flags &= ~CALLOUT_ACTIVE;
        return;
    }
    c->c_flags &= ~(CALLOUT_ACTIVE | CALLOUT_PENDING);
    // softclock may be holding c as the next entry to look at
    if (nextsoftcheck == c) nextsoftcheck = callout_tailq::next(c);
    bucket_of(c->c_time).remove(c);
    c->c_func = nullptr;
    if (c->c_flags & CALLOUT_LOCAL_ALLOC) pool_put(c);
}

callout_handle timeout(timeout_t func, void* arg, int to_ticks) {
    SplGuard g(splhigh);
    callout* c = callfree;
    if (c == nullptr) panic("timeout table full");
    callfree = c->c_links.next;
    callout_reset(c, to_ticks, func, arg);
    return {c};
}

void untimeout(timeout_t func, void* arg, callout_handle handle) {
    if (handle.callout == nullptr) return;
    SplGuard g(splhigh);
    // The callout may have fired and now serve another timer: leave that one alone.
    if (handle.callout->c_func == func && handle.callout->c_arg == arg) callout_stop(handle.callout);
}

void callout_tick() {
    int now = tick_add(ticks, 1);
    ticks = now;
    if (!bucket_of(now).empty())
        setsoftclock();
    else if (tick_add(softticks, 1) == now)
        softticks = now;  // nothing to scan for this tick
}

void softclock() {
    SplGuard g(splhigh);
    int steps = 0;
    while (softticks != ticks) {
        // A clock tick while interrupts are let in may move softticks on; the
        // bucket is walked for the tick taken here.
        int curticks = tick_add(softticks, 1);
        softticks = curticks;
        callout_tailq& bucket = bucket_of(curticks);
        callout* c = bucket.first();
        while (c != nullptr) {
            if (c->c_time != curticks) {  // a later lap
                c = callout_tailq::next(c);
                if (++steps >= MAX_SOFTCLOCK_STEPS) {
                    nextsoftcheck = c;
                    g.lowered([] {});  // let interrupts in
                    c = nextsoftcheck;
                    steps = 0;
                }
                continue;
            }
            nextsoftcheck = callout_tailq::next(c);
            bucket.remove(c);
            timeout_t func = c->c_func;
            void* arg = c->c_arg;
            c->c_func = nullptr;
            if (c->c_flags & CALLOUT_LOCAL_ALLOC) {
                c->c_flags = CALLOUT_LOCAL_ALLOC;
                pool_put(c);
            } else {
                c->c_flags &= ~CALLOUT_PENDING;
            }
            g.lowered([func, arg] { func(arg); });
            steps = 0;
            c = nextsoftcheck;
        }
    }
    nextsoftcheck = nullptr;
}

}  // namespace rk
