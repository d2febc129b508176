// Sleep and wakeup.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int PCATCH = 0x100;  // a signal may interrupt the sleep

// Not [[nodiscard]]: a sleep in a loop that looks at its condition again may ignore it.
int tsleep(const void* ident, int priority, const char* wmesg, int timo);
int asleep(const void* ident, int priority, const char* wmesg, int timo);
void wakeup(const void* ident);
void wakeup_one(const void* ident);

struct proc;

// Scheduler entry points for code that gives up the processor itself.
void setrunqueue(proc* p);  // puts p on its run queue; called at splhigh
void mi_switch();           // switches to the best runnable process; called at splhigh

extern int hogticks;  // a copy that has run this many ticks since the last switch yields

}  // namespace rk
