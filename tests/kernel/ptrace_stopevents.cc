// Stop events at their places in the running kernel: a program asked to stop at program
// execution and at system-call entry and exit stops at each with the event's value, and runs
// on when the process file system's stop control releases it (here from a callout).
#include "kern/time/callout.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/trace/ptrace.h"
#include "ktest.h"
#include "user_run.h"
#include "kern/trace/procfs.h"


namespace rk {

namespace {

struct seen_stop {
    uint32_t why;
    uint32_t value;
};
constexpr int MAX_STOPS = 8;
constexpr uint32_t SYS_getpid_nr = 20;
seen_stop stops[MAX_STOPS];
int nstops;
proc* stopping;
uint32_t no_signal = 0;
callout_handle releaser;

// Only a process asleep at its stop is released: this runs from the clock interrupt, which can
// fall between stopevent's test of p_step and its sleep, where a release would be lost.
void release_stopped(void*) {
    proc* p = stopping;
    if (p != nullptr && p->p_step != 0 && p->p_wchan == &p->p_step) {
        if (nstops < MAX_STOPS) stops[nstops] = {p->p_stype, p->p_xstat};
        nstops++;
        (void)procfs_stopctl(nullptr, p, PIOCCONT, &no_signal);
    }
    releaser = timeout(release_stopped, nullptr, 1);
}

void ask_for_stops(proc* p) {
    stopping = p;
    uint32_t events = S_EXEC | S_SCE | S_SCX;
    (void)procfs_stopctl(nullptr, p, PIOCBIS, &events);
}

}  // namespace

KSCENARIO(ptrace_stopevents, STARTUP_DAEMONS) {
    cold = 0;
    ktest::user_run_setup = ask_for_stops;
    releaser = timeout(release_stopped, nullptr, 1);
    const ktest::user_image prog = {"stop_test"};
    const char* argv[] = {"stop_test"};
    ktest::user_outcome o = ktest::user_run(prog, argv, 1);
    untimeout(release_stopped, nullptr, releaser);
    ktest::user_run_setup = nullptr;
    stopping = nullptr;
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the program ran through its stops to its end");
    // The exit itself ends the run before a call-exit stop.
    const seen_stop want[] = {{S_EXEC, 0}, {S_SCE, 0}, {S_SCX, SYS_getpid_nr}, {S_SCE, 1}};
    KCHECK_EQ(nstops, 4, "execution, getpid's entry and exit, the exit's entry");
    bool same = nstops >= 4;
    for (int i = 0; i < 4 && i < nstops; i++) same &= stops[i].why == want[i].why && stops[i].value == want[i].value;
    KCHECK(same, "each in its order with its value");
}

}  // namespace rk
