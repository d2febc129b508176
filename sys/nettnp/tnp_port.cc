// Ports of the transport's sockets: ephemeral allocation and the lookups that map a frame's
// ports and addresses to a control block. Called at splnet or from user requests.
#include "ipc/socket/socket.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "nettnp/tnp_master.h"
#include "nettnp/tnp_neighbor.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

uint16_t tnp_port_ephemeral_last = TNP_PORT_EPHEMERAL_LO;

namespace {
// Which blocks serve frames of a protocol; stream sockets are RDP's like sequenced packets.
bool serves(const tcb* t, uint8_t proto) {
    switch (t->tcb_socket->so_type) {
    case SOCK_DGRAM:
        return proto == TNP_PROTO_DATAGRAM;
    case SOCK_RAW:
        return t->tcb_proto == proto;
    case SOCK_SEQPACKET:
    case SOCK_STREAM:
        return proto == TNP_PROTO_RDP;
    default:
        return false;
    }
}

// Ports bound by blocks of a protocol, one bit each: one walk of the list per allocation.
uint32_t bound_map[65536 / 32];

void mark_bound(uint8_t proto) {
    memset(bound_map, 0, sizeof bound_map);
    for (tcb* t : tcblist)
        if (serves(t, proto)) {
            uint16_t p = tnp_be16(t->tcb_laddr.stnp_port);
            bound_map[p / 32] |= 1u << (p % 32);
        }
}

uint16_t scan(uint16_t from) {
    for (uint32_t p = from; p <= TNP_PORT_EPHEMERAL_TOP; p++)
        if (!(bound_map[p / 32] & (1u << (p % 32)))) return uint16_t(p);
    return 0;
}
}  // namespace

uint32_t tnp_addr_normalize(uint32_t addr) {
    if (addr != tnp_addr_chassis_server || addr == 0) return addr;
    return tnp_master_re == 1 ? tnp_local_addr : tnp_local_addr ^ 1;
}

// A connected block's port counts as bound too, so two sockets never share a local port.
uint16_t tnp_alloc_port(uint8_t proto) {
    SplGuard g(splnet);
    uint16_t from = tnp_port_ephemeral_last;
    if (from < TNP_PORT_EPHEMERAL_LO || from > TNP_PORT_EPHEMERAL_TOP) from = TNP_PORT_EPHEMERAL_LO;
    mark_bound(proto);
    uint16_t port = scan(from);
    if (port == 0 && from != TNP_PORT_EPHEMERAL_LO) port = scan(TNP_PORT_EPHEMERAL_LO);
    if (port != 0) tnp_port_ephemeral_last = port == TNP_PORT_EPHEMERAL_TOP ? TNP_PORT_EPHEMERAL_LO : port + 1;
    return port;
}

tcb* tnp_tcblookup(uint16_t lport, uint32_t faddr, uint16_t fport, uint8_t proto, bool wildcard) {
    uint32_t want = tnp_addr_normalize(faddr);
    for (tcb* t : tcblist) {
        if (!serves(t, proto) || tnp_be16(t->tcb_laddr.stnp_port) != lport) continue;
        if (tnp_be16(t->tcb_faddr.stnp_port) == fport && tnp_addr_normalize(t->tcb_faddr.stnp_addr) == want)
            return t;
    }
    if (!wildcard) return nullptr;
    for (tcb* t : tcblist)
        if (serves(t, proto) && tnp_be16(t->tcb_laddr.stnp_port) == lport && t->tcb_faddr.stnp_addr == 0 &&
            t->tcb_faddr.stnp_port == 0)
            return t;
    return nullptr;
}

tcb* tnp_tcblookforport(const tcb* self, uint16_t port, uint8_t proto) {
    for (tcb* t : tcblist) {
        if (t == self || !serves(t, proto)) continue;
        if (tnp_be16(t->tcb_laddr.stnp_port) == port) return t;
        uint32_t fa = t->tcb_faddr.stnp_addr;
        bool to_us = fa != 0 && (fa == tnp_local_addr || (tnp_master_re == 1 && fa == tnp_addr_chassis_server));
        if (to_us && tnp_be16(t->tcb_faddr.stnp_port) == port) return t;
    }
    return nullptr;
}

}  // namespace rk
