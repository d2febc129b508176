// Stand-in until the routing socket's filter messages and replication type land: reports
// are counted, nothing is queued.
#include "netrtsock/rtsock_dfw.h"

namespace rk {

int rts_dfw_reports;
int rts_dfwmreport(int, int, u_int, uint32_t) {
    rts_dfw_reports++;
    return 0;
}
void rts_dfw_ifstate_attach(dfw_filter*) {}
void rts_dfw_ifstate_change(dfw_filter*) {}
void rts_dfw_ifstate_detach(dfw_filter*) {}

}  // namespace rk
