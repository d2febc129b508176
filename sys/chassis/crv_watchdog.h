// The routing engine's watchdogs: one variant per board kind behind the hook dogreset
// (kern/shutdown/shutdown.h), each re-arming a hardware timer and the soft countdown statclock runs.
#pragma once

#include "kern/types.h"

namespace rk {

struct dog_delay {
    int seconds;
    int code;
};
extern const dog_delay forcedelay[];
extern const dog_delay tekdelay[];
extern const dog_delay cpvdelay[];

// The code of the first entry whose time exceeds t, else the last entry's.
int dog_table_code(const dog_delay* table, int t);

extern int lastdogtime;
extern int stime;  // machdep.watchdog

void no_dogreset(int t);
void soft_dogreset(int t);
void force_dogreset(int t);
void teknor_dogreset(int t);
void cpv5000_dogreset(int t);
void i8254_dogreset(int t);

// Whether dog_drvinit has put a variant behind dogreset.
bool dog_installed();

// Chooses the variant by board kind and arms it (off in single-user mode).
void dog_drvinit();
// The longest time the installed variant can count, in seconds.
int dog_max_seconds();

// Back to the state before dog_drvinit (tests).
void dog_forget();

}  // namespace rk
