// A uid 1000 program that enters the kernel with the direction flag set (std leaves it set
// until cld). The kernel's block copies and fills assume it clear and, when it is not, run
// backwards over what lies below their target (once the clock's timecounter copies: a page
// fault in hardclock). Every entry must clear it: here the clock interrupts that come while
// the program spins, the signal that ends the spin and the handler's return through
// sigreturn; the program gets its own flag back as it left it.
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int USER_UID = 1000;
constexpr uint32_t PSL_D = 0x400;
constexpr int SPIN_MS = 300;  // some 30 clock interrupts

volatile int alarmed;

void on_alarm(int) { alarmed = 1; }

// Spins with the flag set until SIGALRM; the flags the spin ended with.
uint32_t spin_until_alarm() {
    uint32_t flags;
    __asm__ volatile("std\n1:\tcmpl $0, %1\n\tje 1b\n\tpushfl\n\tpopl %0\n\tcld"
                     : "=r"(flags)
                     : "m"(alarmed)
                     : "memory", "cc");
    return flags;
}

}  // namespace

extern "C" int main() {
    if (syscall(SYS_setgid, USER_UID) != 0 || syscall(SYS_setuid, USER_UID) != 0) return 100;

    k_sigaction_io sa = {on_alarm, 0, {}};
    ut_check(sigaction(SIGALRM_, &sa, nullptr) == 0, "SIGALRM is caught");
    k_timeval before, after;
    gettimeofday(&before, nullptr);
    k_itimerval it = {{0, 0}, {0, SPIN_MS * 1000}};
    ut_check(setitimer(ITIMER_REAL_, &it, nullptr) == 0, "the timer is set");
    uint32_t flags = spin_until_alarm();
    gettimeofday(&after, nullptr);
    ut_check((flags & PSL_D) != 0, "the flag is the program's own through the interrupts and the signal");
    int64_t spun_us = (int64_t{after.sec} - before.sec) * 1000000 + (after.usec - before.usec);
    ut_check(spun_us >= SPIN_MS * 1000 / 2, "the clock went on while the program spun with the flag set");
    ut_done();
}
