// The machine's signal frame as host tests see it: sendsig records its calls.
#pragma once

#include "kern/sig/signalvar.h"

namespace rk::hosttest {

struct sendsig_call {
    uint32_t handler;
    int sig;
    sigset_t mask;
    u_long code;
};
extern sendsig_call last_sendsig;
extern int sendsig_calls;

}  // namespace rk::hosttest
