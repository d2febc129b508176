// Datagrams (type-4 frames) between ports, and raw input of the other types. Input runs in
// the network daemon at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socket.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "nettnp/tnp_hdr.h"
#include "nettnp/tnp_output.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

struct tnp_udpstat tnp_udpstat;

int tnp_udp_output(mbuf* m, tcb* t) {
    int len = m->m_pkthdr.len;
    if (len > 0xffff - int(sizeof(tnp_udphdr))) {
        m_freem(m);
        return EMSGSIZE;
    }
    int total = len;
    m = m_prepend(m, sizeof(tnp_udphdr), M_DONTWAIT);
    if (m == nullptr) return ENOBUFS;
    m->m_pkthdr.len = total + int(sizeof(tnp_udphdr));
    if (t->tcb_laddr.stnp_port == 0) {
        if (int error = tcb_bind(t, nullptr)) {
            m_freem(m);
            return error;
        }
    }
    auto* uh = mtod<tnp_udphdr*>(m);
    uh->uh_sport = t->tcb_laddr.stnp_port;
    uh->uh_dport = t->tcb_faddr.stnp_port;
    uh->uh_len = tnp_be16(static_cast<uint16_t>(len));
    uh->uh_sum = 0;
    tnp_udpstat.tus_opackets++;
    return tnp_output(m, t->tcb_faddr.stnp_addr, TNP_TYPE_DATAGRAM, nullptr, t);
}

void tnp_udp_input(mbuf* m) {
    tnp_hdr_info h;
    if (tnp_hdr_parse(mtod<const uint8_t*>(m), m->m_len, &h) != 0) {
        tnp_udpstat.tus_hdrops++;
        m_freem(m);
        return;
    }
    if (tnp_checksum(m) != 0) {
        tnp_udpstat.tus_badsum++;
        m_freem(m);
        return;
    }
    m_adj(m, h.hdrlen);
    if (m->m_pkthdr.len < int(sizeof(tnp_udphdr)) || (m = m_pullup(m, sizeof(tnp_udphdr))) == nullptr) {
        tnp_udpstat.tus_hdrops++;
        if (m != nullptr) m_freem(m);
        return;
    }
    tnp_udphdr uh = *mtod<const tnp_udphdr*>(m);
    int len = tnp_be16(uh.uh_len);
    if (m->m_pkthdr.len - int(sizeof uh) < len) {
        tnp_udpstat.tus_hdrops++;
        m_freem(m);
        return;
    }
    tcb* t = tnp_tcblookup(tnp_be16(uh.uh_dport), h.src, tnp_be16(uh.uh_sport), TNP_PROTO_DATAGRAM, true);
    if (t == nullptr) {
        if (h.dst == TNP_BROADCAST) tnp_udpstat.tus_noportbcast++;
        else tnp_udpstat.tus_noport++;
        m_freem(m);
        return;
    }
    m_adj(m, sizeof uh);
    m_adj(m, len - m->m_pkthdr.len);
    sockaddr_tnp from = {sizeof(sockaddr_tnp), AF_TNP, uh.uh_sport, h.src};
    socket* so = t->tcb_socket;
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<sockaddr*>(&from), m, nullptr) == 0) {
        tnp_udpstat.tus_fullsock++;
        m_freem(m);
        return;
    }
    tnp_udpstat.tus_ipackets++;
    sorwakeup(so);
}

void tnp_rawinput(mbuf* m, uint32_t src, uint8_t proto) {
    tcb* t = tnp_tcblookup(0, 0, 0, proto, true);
    if (t == nullptr) {
        m_freem(m);
        return;
    }
    sockaddr_tnp from = {sizeof(sockaddr_tnp), AF_TNP, 0, src};
    socket* so = t->tcb_socket;
    if (sbappendaddr(&so->so_rcv, reinterpret_cast<sockaddr*>(&from), m, nullptr) == 0) {
        m_freem(m);
        return;
    }
    sorwakeup(so);
}

}  // namespace rk
