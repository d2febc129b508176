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

}  // namespace rk
