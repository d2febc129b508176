// Control blocks of the transport's sockets (family 34): the socket address, ports, the list
// every block is on and the lookups input uses. The list changes at splnet.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct mbuf;
struct socket;
struct sockaddr;
struct rdp_conn;

// The socket address: port in network order, address in host order.
struct sockaddr_tnp {
    uint8_t stnp_len;  // sizeof(sockaddr_tnp)
    uint8_t stnp_family;
    uint16_t stnp_port;
    uint32_t stnp_addr;
};
static_assert(sizeof(sockaddr_tnp) == 8);

constexpr uint8_t TNP_PROTO_RDP = 3;
constexpr uint8_t TNP_PROTO_DATAGRAM = 4;

struct tcb {
    ListEntry<tcb> tcb_link;
    sockaddr_tnp tcb_faddr;  // address 0: not connected
    sockaddr_tnp tcb_laddr;
    socket* tcb_socket;
    rdp_conn* tcb_conn;      // sequenced-packet and stream sockets only
    uint8_t tcb_proto;
};

using tcb_list = List<tcb, &tcb::tcb_link>;
extern tcb_list tcblist;

constexpr uint16_t TNP_PORT_EPHEMERAL_LO = 1024;
constexpr uint16_t TNP_PORT_EPHEMERAL_TOP = 65534;  // highest ephemeral port handed out
extern uint16_t tnp_port_ephemeral_last;
extern u_long tcb_sendspace, tcb_recvspace;

inline tcb* sototcb(const socket* so);

[[nodiscard]] int tcb_attach(socket* so, int proto);
void tcb_detach(tcb* t);
// nam null: address 0 with a fresh port. EADDRNOTAVAIL for a foreign address, a port in use
// or no free port.
[[nodiscard]] int tcb_bind(tcb* t, const sockaddr_tnp* nam);
[[nodiscard]] int tcb_connect(tcb* t, const sockaddr_tnp* nam);
[[nodiscard]] int tcb_disconnect(tcb* t);
sockaddr* tcb_getaddr(const sockaddr_tnp* a);
[[nodiscard]] int tcb_output(tcb* t, mbuf* m);
// Checks a user's address: EINVAL for a short one, EAFNOSUPPORT for another family.
[[nodiscard]] int tnp_sockaddr_check(const sockaddr* nam);

// A free ephemeral port in host order; 0 when every one is bound.
uint16_t tnp_alloc_port(uint8_t proto);
// Ports in host order.
tcb* tnp_tcblookup(uint16_t lport, uint32_t faddr, uint16_t fport, uint8_t proto, bool wildcard);
tcb* tnp_tcblookforport(const tcb* t, uint16_t port, uint8_t proto);
// The address lookups compare: the chassis-server address stands for the engine it names.
uint32_t tnp_addr_normalize(uint32_t addr);

}  // namespace rk

#include "ipc/socket/socketvar.h"

namespace rk {
inline tcb* sototcb(const socket* so) { return static_cast<tcb*>(so->so_pcb); }
}  // namespace rk
