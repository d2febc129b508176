// Host version of the machine's signal frame: records the handler call instead of building
// a frame on a user stack.
#include "host_sig.h"

namespace rk {

namespace hosttest {
sendsig_call last_sendsig;
int sendsig_calls;
}  // namespace hosttest

void sendsig(uint32_t handler, int sig, const sigset_t* mask, u_long code) {
    hosttest::last_sendsig = {handler, sig, *mask, code};
    hosttest::sendsig_calls++;
}

}  // namespace rk
