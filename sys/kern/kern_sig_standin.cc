// Stand-in until signal delivery lands: a posted signal is recorded as pending, with the
// trap code kept for the core file. Delivery knows only the default actions: the signals
// that end a process end it through the exit stand-in; the others are dropped.
#include "kern/kern_exit_standin.h"
#include "kern/proc.h"
#include "kern/signalvar.h"
#include "kern/systm.h"

namespace rk {

namespace {
constexpr uint32_t sigbit(int sig) { return 1u << ((sig - 1) % 32); }
}  // namespace

void psignal(proc* p, int sig) { p->p_siglist.bits[(sig - 1) / 32] |= sigbit(sig); }

void trapsignal(proc* p, int sig, u_long code) {
    p->p_sig = sig;
    p->p_code = static_cast<uint32_t>(code);
    psignal(p, sig);
}

void killproc(proc* p, const char* why) {
    log(LOG_ERR, "pid %d (%s), was killed: %s\n", p->p_pid, p->p_comm, why);
    psignal(p, SIGKILL);
}

int issignal(proc* p) {
    for (int w = 0; w < 4; w++)
        if (uint32_t bits = p->p_siglist.bits[w]) return w * 32 + __builtin_ctz(bits) + 1;
    return 0;
}

void postsig(int sig) {
    proc* p = curproc;
    p->p_siglist.bits[(sig - 1) / 32] &= ~sigbit(sig);
    switch (sig) {
    case SIGILL:
    case SIGTRAP:
    case SIGFPE:
    case SIGKILL:
    case SIGBUS:
    case SIGSEGV:
    case SIGSYS: exit_standin(p, w_exitcode(0, sig));
    default: break;
    }
}

}  // namespace rk
