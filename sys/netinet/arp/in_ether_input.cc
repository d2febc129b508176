// IPv4's part of Ethernet: IP frames go to IPv4 input without their link header, ARP frames
// to the ARP queue for the network daemon. Called from Ethernet input at splimp.
#include "ipc/mbuf/mbuf.h"
#include "net/if/if_ether.h"
#include "net/if/netdaemon.h"
#include "netinet/arp/in_ether.h"

namespace rk {

static void in_ether_input(mbuf* m, uint16_t type, u_int hdrlen) {
    if (type == ETHERTYPE_ARP) {
        netdaemon_schednetisr(NETISR_ARP);
        (void)ifq_enqueue(&arpintrq, m);
        return;
    }
    if (m->m_len > int(hdrlen)) {
        m->m_data += hdrlen;
        m->m_len -= static_cast<int32_t>(hdrlen);
        m->m_pkthdr.len -= static_cast<int32_t>(hdrlen);
    } else {
        m_adj(m, static_cast<int>(hdrlen));
    }
    ip_recv_input(m);
}

static const ether_family in_ether_family = {AF_INET, {ETHERTYPE_IP, ETHERTYPE_ARP}, in_ether_input,
                                             in_ether_iffconfig};
ETHER_FAMILY(in_ether_family);

}  // namespace rk
