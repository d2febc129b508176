// Sleep and wakeup, run queues and the decay-usage scheduler. Queues change only at splhigh;
// one processor, no preemption in the kernel.
#pragma once

#include "kern/resource/resource.h"  // real-time classes of p_rtprio_type
#include "kern/syscall/sysargs.h"
#include "kern/types.h"

namespace rk {

struct proc;

constexpr int PCATCH = 0x100;  // a signal may interrupt the sleep
constexpr int PRIMASK = 0xff;

// Priorities (lower is better).
constexpr int PSWP = 0, PVM = 4, PINOD = 8, PRIBIO = 16, PVFS = 20, PZERO = 22, PSOCK = 24,
              PWAIT = 32, PLOCK = 36, PPAUSE = 40, PUSER = 50, MAXPRI = 127;
constexpr int NICE_MIN = -20, NICE_MAX = 20;
constexpr uint32_t ESTCPULIM = 295;  // the cap of the CPU estimate
constexpr int INVERSE_ESTCPU_WEIGHT = 8;
constexpr int NICE_WEIGHT = 2;
constexpr int PPQ = 4;                 // priorities per run queue


constexpr int NQS = 32;      // run queues per class
constexpr int SLPQUE_SIZE = 128;
constexpr int FSHIFT = 11, FSCALE = 1 << FSHIFT;

extern int sched_quantum;   // ticks
extern int hogticks;        // 2 x sched_quantum
extern u_char curpriority;
extern const uint32_t ccpu;
extern int lbolt;           // woken once a second
extern int cold;

struct loadavg {
    uint32_t ldavg[3];
    long fscale;
};
extern loadavg averunnable;

// Not [[nodiscard]]: a sleep in a loop that looks at its condition again may ignore it.
int tsleep(const void* ident, int priority, const char* wmesg, int timo);
int asleep(const void* ident, int priority, const char* wmesg, int timo);
int await(int priority, int timo);
void wakeup(const void* ident);
void wakeup_one(const void* ident);
void unsleep(proc* p);
void endtsleep(void* p);
void setrunnable(proc* p);
void mi_switch();
void sleepinit();

// Run queues (interrupts blocked).
void rqinit(void*);
void setrunqueue(proc* p);
void remrunqueue(proc* p);
bool on_runqueue(const proc* p);
void sched_set_rtprio(proc* p, uint16_t type, uint16_t prio);
proc* chooseproc();
int procrunnable();

// Priorities.
void resetpriority(proc* p);
void updatepri(proc* p);
void maybe_resched(proc* p);
int curpriority_cmp(proc* p);
void schedclock(proc* p);
void schedcpu(void*);
void roundrobin(void*);
int roundrobin_interval();
void sched_setup(void*);
// Sets p's nice, clamped to [NICE_MIN, NICE_MAX], and its priority from it.
void sched_nice(proc* p, int nice);
// kern.quantum: microseconds; EINVAL below one tick or past what hogticks can hold.
[[nodiscard]] int sched_set_quantum_us(int usec);
int sched_quantum_us();

// Thread calls of the running process.

// Machine side of the switch (swtch.S; a host fake in tests).
void cpu_switch(proc* p);

struct proc;

// Scheduler entry points for code that gives up the processor itself.
void setrunqueue(proc* p);  // puts p on its run queue; called at splhigh
void mi_switch();           // switches to the best runnable process; called at splhigh

extern int hogticks;  // a copy that has run this many ticks since the last switch yields

}  // namespace rk
