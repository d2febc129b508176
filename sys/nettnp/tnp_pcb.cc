// Control blocks of the transport's sockets: attach, detach, bind, connect and output.
// The list changes at splnet; user requests run in the calling process.
#include "nettnp/tnp_pcb.h"

#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socket.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_master.h"
#include "nettnp/tnp_neighbor.h"
#include "nettnp/tnp_output.h"

namespace rk {

tcb_list tcblist;
u_long tcb_sendspace = 65536;
u_long tcb_recvspace = 65536;

int tcb_attach(socket* so, int proto) {
    if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0)
        if (int error = soreserve(so, tcb_sendspace, tcb_recvspace)) return error;
    auto* t = static_cast<tcb*>(malloc(sizeof(tcb), M_PCB, M_NOWAIT | M_ZERO));
    if (t == nullptr) return ENOBUFS;
    switch (so->so_type) {
    case SOCK_STREAM:
    case SOCK_SEQPACKET:
        if (proto != TNP_PROTO_RDP) panic("tcb_attach() socket type/proto mismatch");
        t->tcb_conn = static_cast<rdp_conn*>(malloc(sizeof(rdp_conn), M_PCB, M_NOWAIT | M_ZERO));
        if (t->tcb_conn == nullptr) {
            free(t, M_PCB);
            return ENOBUFS;
        }
        t->tcb_conn->rc_tcb = t;
        t->tcb_proto = TNP_PROTO_RDP;
        break;
    case SOCK_DGRAM:
        t->tcb_proto = TNP_PROTO_DATAGRAM;
        break;
    case SOCK_RAW:
        t->tcb_proto = static_cast<uint8_t>(proto);
        break;
    default:
        free(t, M_PCB);
        return EINVAL;
    }
    t->tcb_socket = so;
    SplGuard g(splnet);
    tcblist.insert_head(t);
    so->so_pcb = t;
    return 0;
}

void tcb_detach(tcb* t) {
    SplGuard g(splnet);
    socket* so = t->tcb_socket;
    so->so_pcb = nullptr;
    sofree(so);
    tcb_list::remove(t);
    if (t->tcb_conn != nullptr) free(t->tcb_conn, M_PCB);
    free(t, M_PCB);
}

int tnp_sockaddr_check(const sockaddr* nam) {
    if (nam->sa_len < sizeof(sockaddr_tnp)) return EINVAL;
    return nam->sa_family == AF_TNP ? 0 : EAFNOSUPPORT;
}

// Whether the node answers to addr (0 and broadcast included).
static bool tnp_addr_is_ours(uint32_t addr) {
    if (addr == 0 || addr == tnp_local_addr || addr == TNP_BROADCAST) return true;
    return addr == tnp_addr_chassis_server && tnp_master_re == 1;
}

int tcb_bind(tcb* t, const sockaddr_tnp* nam) {
    if (t->tcb_laddr.stnp_port != 0) return EINVAL;
    sockaddr_tnp a = {sizeof(sockaddr_tnp), AF_TNP, 0, 0};
    if (nam != nullptr) {
        if (!tnp_addr_is_ours(nam->stnp_addr)) return EADDRNOTAVAIL;
        a.stnp_port = nam->stnp_port;
        a.stnp_addr = nam->stnp_addr;
    }
    if (a.stnp_port == 0) {
        uint16_t port = tnp_alloc_port(t->tcb_proto);
        if (port == 0) return EADDRNOTAVAIL;
        a.stnp_port = tnp_be16(port);
    } else if (tnp_tcblookforport(t, tnp_be16(a.stnp_port), t->tcb_proto) != nullptr) {
        return EADDRNOTAVAIL;
    }
    t->tcb_laddr = a;
    return 0;
}

int tcb_connect(tcb* t, const sockaddr_tnp* nam) {
    if (t->tcb_socket->so_type != SOCK_RAW && t->tcb_laddr.stnp_port == 0)
        if (int error = tcb_bind(t, nullptr)) return error;
    t->tcb_faddr = {sizeof(sockaddr_tnp), AF_TNP, nam->stnp_port, nam->stnp_addr};
    soisconnected(t->tcb_socket);
    return 0;
}

int tcb_disconnect(tcb* t) {
    if (t->tcb_faddr.stnp_addr == 0) return ENOTCONN;
    t->tcb_faddr.stnp_addr = 0;
    t->tcb_faddr.stnp_port = 0;
    return 0;
}

sockaddr* tcb_getaddr(const sockaddr_tnp* a) {
    auto* sa = static_cast<sockaddr_tnp*>(malloc(sizeof(sockaddr_tnp), M_SONAME, M_WAITOK));
    *sa = {sizeof(sockaddr_tnp), AF_TNP, a->stnp_port, a->stnp_addr};
    return reinterpret_cast<sockaddr*>(sa);
}

int tcb_output(tcb* t, mbuf* m) {
    switch (t->tcb_socket->so_type) {
    case SOCK_DGRAM:
        return tnp_udp_output(m, t);
    case SOCK_RAW:
        return tnp_output(m, t->tcb_faddr.stnp_addr, t->tcb_proto, nullptr, t);
    default:
        m_freem(m);
        return EINVAL;
    }
}

}  // namespace rk
