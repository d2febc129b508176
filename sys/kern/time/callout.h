// Callouts: a function and an argument run once, some clock ticks from now, from the
// software clock interrupt. They hang on a hashed timing wheel indexed by their due tick.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

using timeout_t = void (*)(void*);

struct callout {
    // On the wheel a tail-queue link; on callfree only next is used.
    TailqEntry<callout> c_links;
    int32_t c_time;     // value of ticks at which it runs
    void* c_arg;
    timeout_t c_func;   // null when not scheduled
    int c_flags;
};

enum : int {
    CALLOUT_LOCAL_ALLOC = 0x1,  // belongs to the timeout pool
    CALLOUT_ACTIVE = 0x2,       // set by scheduling, cleared by a stop
    CALLOUT_PENDING = 0x4,      // on the wheel
};

inline bool callout_active(const callout* c) { return (c->c_flags & CALLOUT_ACTIVE) != 0; }
inline bool callout_pending(const callout* c) { return (c->c_flags & CALLOUT_PENDING) != 0; }

// What timeout() hands out; null means none.
struct callout_handle {
    struct callout* callout;
};

using callout_tailq = Tailq<callout, &callout::c_links>;

// The wheel and the pool, sized and placed by cpu_startup.
extern int ncallout;
extern int callwheelsize, callwheelbits, callwheelmask;
extern callout_tailq* callwheel;
extern callout* callouts;     // the pool's ncallout records
extern callout* callfree;     // free pool callouts, chained through c_links.next
extern int softticks;         // last tick whose bucket softclock has processed
extern callout* nextsoftcheck;  // where softclock resumes after letting interrupts in

// Sizes the wheel from ncallout and places the pool, then the wheel heads, from base;
// returns the end. Laid out once from 0 to learn the size, once more on the real memory.
vm_offset_t callout_tables_layout(vm_offset_t base);
// Every pool callout onto callfree, every wheel head empty.
void callout_tables_setup();

callout_handle timeout(timeout_t func, void* arg, int to_ticks);
void untimeout(timeout_t func, void* arg, callout_handle handle);
void callout_handle_init(callout_handle* handle);

void callout_init(callout* c);
void callout_reset(callout* c, int to_ticks, timeout_t func, void* arg);
void callout_stop(callout* c);

// hardclock's share: count the tick and request softclock when its bucket holds callouts.
void callout_tick();
// Handler of software interrupt 25: runs every callout due up to ticks, in wheel order.
void softclock();

}  // namespace rk
