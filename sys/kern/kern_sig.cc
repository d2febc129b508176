// Signals (stand-in: waiting for the signal issue; a posted signal is only recorded as
// pending, with the trap code kept for the core file).
#include "kern/proc.h"
#include "kern/signalvar.h"
#include "kern/sigio.h"

namespace rk {

void pgsigio(sigio*, int, int) {}

void psignal(proc* p, int sig) {
    p->p_siglist.bits[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
}

void trapsignal(proc* p, int sig, u_long code) {
    p->p_sig = sig;
    p->p_code = static_cast<uint32_t>(code);
    psignal(p, sig);
}

}  // namespace rk
