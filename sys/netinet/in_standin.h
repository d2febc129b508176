// Stand-in until IPv4 input lands: where frames handed to IPv4 go in tests and scenarios.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
extern void (*ip_recv_input_hook)(mbuf* m);
extern uint32_t ip_recv_input_count;

}  // namespace rk
