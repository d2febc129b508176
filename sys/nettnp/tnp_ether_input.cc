// The forwarding-engine transport's part of Ethernet: its frames wait on the transport's queue
// for the network daemon, the link-header length kept in the packet header. Called at splimp.
#include "ipc/mbuf/mbuf.h"
#include "net/if/if_ether.h"
#include "net/if/netdaemon.h"
#include "nettnp/tnp_ether.h"

namespace rk {

static void tnp_ether_input(mbuf* m, uint16_t, u_int hdrlen) {
    netdaemon_schednetisr(NETISR_TNP);
    m->m_pkthdr.nh_index = static_cast<uint16_t>(hdrlen);
    (void)ifq_enqueue(&tnpintrq, m);
}

static const ether_family tnp_ether_family = {AF_TNP, {ETHERTYPE_TNP, 0}, tnp_ether_input, tnp_ether_iffconfig};
ETHER_FAMILY(tnp_ether_family);

}  // namespace rk
