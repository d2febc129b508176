// The context a signal handler returns through, as uid 1000: a SIGALRM taken in sigsuspend or
// osigsuspend returns through the context the kernel built, and through that context with
// its virtual interrupt flags cleared or set (outside virtual-8086 mode they mean nothing, and
// this QEMU keeps them as the kernel's last BIOS call left them, so a context may hold either
// value); a context that clears the interrupt flag is still refused, and one refused on the
// way back through the trampoline ends the process with SIGBUS (the trampoline would spin).
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int S_OSIGSUSPEND = 111, S_SIGPROCMASK = 340, S_SIGSUSPEND = 341, S_SIGRETURN = 344, USER_UID = 1000;
constexpr int SIGKILL_ = 9, SIGBUS_ = 10, TF_EFLAGS = 6 + 15, TF_CS = 6 + 14;  // gs word 5, the frame from 6
constexpr int KILLED_BY = 1000;  // an outcome: KILLED_BY + the signal
constexpr uint32_t PSL_I = 0x200, PSL_VIF = 0x80000, PSL_VIP = 0x100000;

enum Mode { KEEP, CLEARED_RETURN, CLEARED_DIRECT, SET_DIRECT, NO_INTERRUPTS, NO_INTERRUPTS_RETURN, KERNEL_CS_RETURN };
volatile Mode mode;
volatile int outcome;  // 1 the handler ran, 2 sigreturn refused the context, 3 another error

void on_alarm(int, int, void* scp) {
    outcome = 1;
    auto* ctx = static_cast<uint32_t*>(scp);
    // The trampoline returns through what the handler leaves in ctx.
    if (mode == CLEARED_RETURN) ctx[TF_EFLAGS] &= ~(PSL_VIF | PSL_VIP);
    if (mode == NO_INTERRUPTS_RETURN) ctx[TF_EFLAGS] &= ~PSL_I;
    if (mode == KERNEL_CS_RETURN) ctx[TF_CS] = 0x8;
    if (mode == KEEP || mode == CLEARED_RETURN || mode == NO_INTERRUPTS_RETURN || mode == KERNEL_CS_RETURN) return;
    uint32_t copy[324 / 4];
    memcpy(copy, ctx, sizeof copy);
    if (mode == SET_DIRECT) copy[TF_EFLAGS] |= PSL_VIF | PSL_VIP;
    else if (mode == NO_INTERRUPTS) copy[TF_EFLAGS] &= ~PSL_I;
    else copy[TF_EFLAGS] &= ~(PSL_VIF | PSL_VIP);
    int r = syscall(S_SIGRETURN, copy);  // comes back only when refused
    outcome = r == -1 && errno == EINVAL_ ? 2 : 3;
}

void on_sigbus(int) { outcome = 4; }

// In a uid 1000 child: the timer's SIGALRM ends a suspend; its exit value is the outcome.
// catch_bus: SIGBUS has a handler and is blocked (the SIGALRM handler's mask holds it too),
// which the end of a refused return overrides.
int run(bool old, Mode m, bool catch_bus) {
    if (syscall(SYS_setgid, USER_UID) != 0 || syscall(SYS_setuid, USER_UID) != 0) return 100;
    mode = m;
    const uint32_t bus_bit = catch_bus ? 1u << (SIGBUS_ - 1) : 0;
    if (catch_bus) {
        k_sigaction_io bus = {on_sigbus, 0, {}};
        const uint32_t block[4] = {bus_bit};
        if (sigaction(SIGBUS_, &bus, nullptr) != 0 || syscall(S_SIGPROCMASK, 1, block, nullptr) != 0) return 104;
    }
    k_sigaction_io sa = {reinterpret_cast<void (*)(int)>(on_alarm), 0, {bus_bit}};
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
int outcome_of(bool old, Mode m, bool catch_bus) {
    int pid = fork();
    if (pid == 0) _exit(run(old, m, catch_bus));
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
    return (status & 0177) != 0 ? KILLED_BY + (status & 0177) : (status >> 8) & 0xff;
}

}  // namespace

extern "C" int main() {
    const struct {
        bool old;
        Mode mode;
        bool catch_bus;
        int want;
        const char* what;
    } cases[] = {
        {false, KEEP, false, 1, "sigsuspend: the handler returns through the context the kernel built"},
        {true, KEEP, false, 1, "osigsuspend: the handler returns through the context the kernel built"},
        {true, CLEARED_RETURN, false, 1, "osigsuspend: the handler returns with the virtual interrupt flags cleared"},
        {false, CLEARED_DIRECT, false, 1, "sigreturn takes the context with the virtual interrupt flags cleared"},
        {false, SET_DIRECT, false, 1, "sigreturn takes the context with the virtual interrupt flags set"},
        {false, NO_INTERRUPTS, false, 2, "sigreturn refuses a context that clears the interrupt flag"},
        {false, NO_INTERRUPTS, true, 2, "a refusal outside the trampoline leaves SIGBUS as it was"},
        {true, NO_INTERRUPTS_RETURN, false, KILLED_BY + SIGBUS_,
         "osigsuspend: a handler's return refused for the interrupt flag ends the process with SIGBUS"},
        {false, NO_INTERRUPTS_RETURN, true, KILLED_BY + SIGBUS_,
         "sigsuspend: so it does with SIGBUS caught and blocked"},
        {true, KERNEL_CS_RETURN, true, KILLED_BY + SIGBUS_,
         "osigsuspend: a handler's return refused for a kernel code selector ends it too"},
    };
    for (const auto& c : cases) {
        int got = outcome_of(c.old, c.mode, c.catch_bus);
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
