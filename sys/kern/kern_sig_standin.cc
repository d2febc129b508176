// Stand-in: waits for signal delivery (the signals and process model). A trap's signal takes
// the default action of the signals traps raise, which is to end the process; the end goes
// through the exit stand-in so that a scenario sees the status.
#include "kern/kern_exit_standin.h"
#include "kern/proc.h"
#include "kern/signalvar.h"
#include "kern/systm.h"

namespace rk {

trapsignal_record last_trapsignal;

void trapsignal(proc* p, int sig, u_long code) {
    last_trapsignal = {p, sig, code, last_trapsignal.count + 1};
    exit_standin(p, sig);  // W_EXITCODE(0, sig): killed by the signal
}

void psignal(proc* p, int sig) { trapsignal(p, sig, 0); }

int issignal(proc*) { return 0; }

void postsig(int) {}

}  // namespace rk
