// Kernel profiling (a histogram of kernel program counters that user space reads through
// kern.prof) and process profiling (profil: a histogram of a process's own user program
// counters in its own buffer, charged on the way back to user mode).
#pragma once

#include "kern/proc/proc.h"
#include "kern/types.h"

namespace rk {

enum : int32_t { GMON_PROF_ON = 0, GMON_PROF_BUSY = 1, GMON_PROF_ERROR = 2, GMON_PROF_OFF = 3, GMON_PROF_NOMEM = 5 };
enum : int { GPROF_STATE = 0, GPROF_COUNT = 1, GPROF_FROMS = 2, GPROF_TOS = 3, GPROF_GMONPARAM = 4 };

constexpr uint32_t HISTFRACTION = 8;  // one 16-bit counter per 16 bytes of text
constexpr uint32_t HASHFRACTION = 8;
constexpr uint32_t ARCDENSITY = 2;    // call targets per 100 bytes of text
constexpr uint32_t MINARCS = 50, MAXARCS = 65534;
constexpr uint32_t GPROF_TOSTRUCT_SIZE = 12;
constexpr int KERN_PROF = 16;

constexpr uint32_t P_OWEUPC = 0x20000;  // a profiling tick is owed at the next return to user mode

// The kernel profiling record, exported whole as kern.prof item 4. Addresses are kernel
// virtual addresses.
struct gmonparam {
    int32_t state;
    uint32_t kcount;  // 16-bit counters
    uint32_t kcountsize;
    uint32_t froms;
    uint32_t fromssize;
    uint32_t tos;
    uint32_t tossize;
    uint32_t tolimit;
    uint32_t lowpc;
    uint32_t highpc;
    uint32_t textsize;
    uint32_t hashfraction;
    int32_t profrate;
    uint32_t spare[10];
};
static_assert(sizeof(gmonparam) == 92);

extern gmonparam _gmonparam;
extern int profile_on_boot;

// The machine's kernel text bounds.
void kern_text_range(uint32_t* lo, uint32_t* hi);

[[nodiscard]] int kminit();
void kmstartup(void*);
void kmfree();
// A statclock tick in kernel mode at pc while kernel profiling is on.
void kprof_tick(uint32_t pc);

// Process profiling.
void addupc_intr(proc* p, uint32_t pc, u_int nticks);
void addupc_task(proc* p, uint32_t pc, u_int nticks);
// The counter's byte offset in p's buffer for pc, or -1 outside it.
int64_t prof_bucket(const proc* p, uint32_t pc);

}  // namespace rk
