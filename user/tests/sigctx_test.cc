// The context a signal handler returns through, as uid 1000: a SIGALRM taken in sigsuspend or
// osigsuspend returns through the context the kernel built, and through that context with
// its virtual interrupt flags cleared or set (outside virtual-8086 mode they mean nothing, and
// this QEMU keeps them as the kernel's last BIOS call left them, so a context may hold either
// value); a context that clears the interrupt flag is still refused.
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int S_OSIGSUSPEND = 111, S_SIGSUSPEND = 341, S_SIGRETURN = 344, USER_UID = 1000;
constexpr int SIGKILL_ = 9, TF_EFLAGS = 6 + 15;  // gs is word 5, the trap frame starts at word 6
constexpr uint32_t PSL_I = 0x200, PSL_VIF = 0x80000, PSL_VIP = 0x100000;

enum Mode { KEEP, CLEARED_RETURN, CLEARED_DIRECT, SET_DIRECT, NO_INTERRUPTS };
volatile Mode mode;
volatile int outcome;  // 1 the handler ran, 2 sigreturn refused the context, 3 another error

void on_alarm(int, int, void* scp) {
    outcome = 1;
    auto* ctx = static_cast<uint32_t*>(scp);
    if (mode == CLEARED_RETURN) ctx[TF_EFLAGS] &= ~(PSL_VIF | PSL_VIP);  // the trampoline returns through it
    if (mode == KEEP || mode == CLEARED_RETURN) return;
    uint32_t copy[324 / 4];
    memcpy(copy, ctx, sizeof copy);
    if (mode == SET_DIRECT) copy[TF_EFLAGS] |= PSL_VIF | PSL_VIP;
    else if (mode == NO_INTERRUPTS) copy[TF_EFLAGS] &= ~PSL_I;
    else copy[TF_EFLAGS] &= ~(PSL_VIF | PSL_VIP);
    int r = syscall(S_SIGRETURN, copy);  // comes back only when refused
    outcome = r == -1 && errno == EINVAL_ ? 2 : 3;
}

// In a uid 1000 child: the timer's SIGALRM ends a suspend; its exit value is the outcome.
int run(bool old, Mode m) {
    if (syscall(SYS_setgid, USER_UID) != 0 || syscall(SYS_setuid, USER_UID) != 0) return 100;
    mode = m;
    k_sigaction_io sa = {reinterpret_cast<void (*)(int)>(on_alarm), 0, {}};
    if (sigaction(SIGALRM_, &sa, nullptr) != 0) return 101;
    k_itimerval it = {{0, 0}, {0, 10000}};
    if (setitimer(ITIMER_REAL_, &it, nullptr) != 0) return 102;
    const uint32_t none[4] = {};
    int r = old ? syscall(S_OSIGSUSPEND, 0) : syscall(S_SIGSUSPEND, none);
    if (r != -1 || errno != EINTR_) return 103;
    return outcome;
}

void on_deadline(int) {}

// The child's exit value; -1 when it did not end by itself within the (generous) deadline:
// a refused return leaves it looping in the trampoline.
int outcome_of(bool old, Mode m) {
    int pid = fork();
    if (pid == 0) _exit(run(old, m));
    k_sigaction_io sa = {on_deadline, 0, {}};
    (void)sigaction(SIGALRM_, &sa, nullptr);
    k_itimerval it = {{0, 0}, {5, 0}}, off = {};
    (void)setitimer(ITIMER_REAL_, &it, nullptr);
    int status = 0;
    int got = wait4(pid, &status, 0, nullptr);
    (void)setitimer(ITIMER_REAL_, &off, nullptr);
    if (got != pid) {
        (void)kill(pid, SIGKILL_);
        (void)wait4(pid, &status, 0, nullptr);
        return -1;
    }
    return (status & 0177) != 0 ? -2 : (status >> 8) & 0xff;
}

}  // namespace

extern "C" int main() {
    const struct {
        bool old;
        Mode mode;
        int want;
        const char* what;
    } cases[] = {
        {false, KEEP, 1, "sigsuspend: the handler returns through the context the kernel built"},
        {true, KEEP, 1, "osigsuspend: the handler returns through the context the kernel built"},
        {true, CLEARED_RETURN, 1, "osigsuspend: the handler returns with the virtual interrupt flags cleared"},
        {false, CLEARED_DIRECT, 1, "sigreturn takes the context with the virtual interrupt flags cleared"},
        {false, SET_DIRECT, 1, "sigreturn takes the context with the virtual interrupt flags set"},
        {false, NO_INTERRUPTS, 2, "sigreturn refuses a context that clears the interrupt flag"},
    };
    for (const auto& c : cases) {
        int got = outcome_of(c.old, c.mode);
        ut_check(got == c.want, c.what);
        if (got != c.want) {
            char n[12];
            utoa(static_cast<unsigned>(got), n);
            ut_print("  outcome ");
            ut_print(n);
            ut_print("\n");
        }
    }
    ut_done();
}
