// Signals the kernel's clocks raise: RLIMIT_CPU's soft limit posts SIGXCPU (its default
// action ends the process), the hard limit kills; ITIMER_REAL posts SIGALRM, once or
// periodically, and kills a process that does not catch it.
#include "proc_calls.h"

using namespace uproc;

namespace {

constexpr int RLIMIT_CPU = 0, ITIMER_REAL = 0;
constexpr int CAUGHT = 7;

volatile int hits;
void count(int) { hits = hits + 1; }
void leave(int) { _exit(CAUGHT); }

[[noreturn]] void spin() {
    for (;;) __asm__ volatile("" ::: "memory");
}

// A child with a CPU limit of (soft, hard) seconds that spins, catching SIGXCPU when asked.
int cpu_bound(long long soft, long long hard, bool catch_it) {
    return spawn([=] {
        if (catch_it) on_signal(SIGXCPU, leave);
        rlimit64 rl{soft, hard};
        if (syscall(SYS_setrlimit, RLIMIT_CPU, &rl) != 0) return 100;
        spin();
    });
}

void cpu_limit() {
    int s = reap(cpu_bound(1, 10, false));
    ut_check(signaled(s) && term_signal(s) == SIGXCPU, "past the soft CPU limit: SIGXCPU ends the process");
    s = reap(cpu_bound(1, 10, true));
    ut_check(exited(s) && exit_value(s) == CAUGHT, "a SIGXCPU handler runs instead");
    s = reap(cpu_bound(1, 1, true));
    ut_check(signaled(s) && term_signal(s) == SIGKILL, "at the hard limit the process is killed, handler or not");
}

int set_real(int value_ms, int interval_ms) {
    itimerval it{{interval_ms / 1000, (interval_ms % 1000) * 1000}, {value_ms / 1000, (value_ms % 1000) * 1000}};
    return syscall(SYS_setitimer, ITIMER_REAL, &it, nullptr);
}

void real_timer() {
    int s = reap(spawn([] {
        set_real(30, 0);
        for (;;) sleep_ms(10);
        return 0;
    }));
    ut_check(signaled(s) && term_signal(s) == SIGALRM, "an uncaught SIGALRM ends the process");

    hits = 0;
    on_signal(SIGALRM, count);
    ut_check(set_real(30, 0) == 0, "a one-shot real timer of 30 ms");
    sigset none{};
    for (int i = 0; i < 50 && hits == 0; i++) syscall(SYS_sigsuspend, &none);
    ut_check(hits == 1, "sigsuspend returns after the SIGALRM handler");
    sleep_ms(100);
    ut_check(hits == 1, "a one-shot timer fires once");

    hits = 0;
    set_real(20, 20);
    for (int i = 0; i < 100 && hits < 3; i++) syscall(SYS_sigsuspend, &none);
    set_real(0, 0);
    int seen = hits;
    sleep_ms(60);
    ut_check(seen >= 3 && hits == seen, "a periodic timer fires again until it is cleared");
    on_signal(SIGALRM, nullptr);
}

}  // namespace

extern "C" int main() {
    cpu_limit();
    real_timer();
    ut_done();
}
