// The transport's settings under net.tnp: the node's address (read only), the chassis code as
// an integer, the input batch, the debug switch that keeps neighbours and connections, and
// the socket buffer sizes. net.tnp.ttp has no entries.
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_neighbor.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

namespace {

int chassis_id_req(SYSCTL_HANDLER_ARGS) {
    int value = tnp_chassis_id;
    return SYSCTL_OUT(req, &value, sizeof value);
}

}  // namespace

SYSCTL_NODE(_net, AF_TNP, tnp, CTLFLAG_RW, nullptr);
SYSCTL_UINT(_net_tnp, OID_AUTO, tnp_local_addr, CTLFLAG_RD, &tnp_local_addr, 0);
SYSCTL_PROC(_net_tnp, OID_AUTO, tnp_chassis_id, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, chassis_id_req, "I");
SYSCTL_INT(_net_tnp, OID_AUTO, tnp_max_intr_pkts, CTLFLAG_RW, &tnp_max_intr_pkts, 0);
SYSCTL_INT(_net_tnp, OID_AUTO, debug_mode, CTLFLAG_RW, &tnp_debug_mode, 0);
SYSCTL_ULONG(_net_tnp, OID_AUTO, sendspace, CTLFLAG_RW, &tcb_sendspace, 0);
SYSCTL_ULONG(_net_tnp, OID_AUTO, recvspace, CTLFLAG_RW, &tcb_recvspace, 0);
SYSCTL_NODE(_net_tnp, OID_AUTO, ttp, CTLFLAG_RW, nullptr);

}  // namespace rk
