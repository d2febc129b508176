// Stand-in until signal delivery lands: a posted signal is only recorded as pending, with the
// trap code kept for the core file.
#include "kern/proc.h"
#include "kern/signalvar.h"
#include "kern/systm.h"

namespace rk {

void psignal(proc* p, int sig) { p->p_siglist.bits[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }

void trapsignal(proc* p, int sig, u_long code) {
    p->p_sig = sig;
    p->p_code = static_cast<uint32_t>(code);
    psignal(p, sig);
}

void killproc(proc* p, const char* why) {
    log(LOG_ERR, "pid %d (%s), was killed: %s\n", p->p_pid, p->p_comm, why);
    psignal(p, SIGKILL);
}

}  // namespace rk
