// Frames out: the transport header in front of a payload, then the neighbour's wire.
#include "nettnp/tnp_output.h"

#include "ipc/mbuf/mbuf.h"
#include "ipc/mbuf/mbuf_room.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "net/if/netdaemon.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_master.h"
#include "nettnp/tnp_neighbor.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

namespace {
uint16_t tnp_out_seq;  // frame numbers, which keep the fragments of one frame together

void put_header(mbuf* m, uint8_t version, uint8_t type, uint16_t len, uint32_t dst, uint32_t src) {
    auto* th = mtod<tnp_hdr_common*>(m);
    th->th_vt = static_cast<uint8_t>(version << 4 | type);
    th->th_frag = 0;
    th->th_len = tnp_be16(len);
    th->th_seq = tnp_be16(++tnp_out_seq);
    if (version == TNP_VERSION_1) {
        auto* h1 = mtod<tnp_hdr_v1*>(m);
        h1->th_dst = dst == TNP_BROADCAST ? uint8_t(TNP_BROADCAST_V1) : uint8_t(dst);
        h1->th_src = uint8_t(src);
    } else {
        auto* h2 = mtod<tnp_hdr_v2*>(m);
        h2->th_reserved = 0;
        h2->th_dst = tnp_be32(dst);
        h2->th_src = tnp_be32(src);
    }
}
bool to_self(uint32_t dst) {
    return dst == tnp_local_addr || (tnp_master_re == 1 && dst == tnp_addr_chassis_server);
}

// Frames to the node itself wait on the local queue for the transport's software interrupt.
int loop_out(mbuf* m) {
    int error = ifq_enqueue(&tnplocalq, m);
    if (error == 0) netdaemon_schednetisr(NETISR_TNP);
    return error;
}
}  // namespace

int tnp_output(mbuf* m, uint32_t dst, uint8_t type, ifl* l, tcb* t) {
    SplGuard g(splnet);
    bool v1_broadcast = dst == TNP_BROADCAST_V1;
    if (v1_broadcast) dst = TNP_BROADCAST;
    tnp_neighbor* nb = tnp_neighbor_lookup(dst, l);
    int error = 0;
    if (type == 0 || type > TNP_TYPE_MAX) error = EPROTONOSUPPORT;
    else if (nb == nullptr) error = EHOSTUNREACH;
    else if (m->m_pkthdr.len > 0xffff) error = EMSGSIZE;
    if (error != 0) {
        m_freem(m);
        return error;
    }
    // A broadcast for no interface in particular goes out of every interface with a broadcast
    // entry: a copy for each further one, each sent as if that interface had been asked for.
    if (dst == TNP_BROADCAST && l == nullptr) {
        for (tnp_neighbor* o = tnp_neighbor_lookup_next(dst, nb->tn_ifl); o != nullptr;
             o = tnp_neighbor_lookup_next(dst, o->tn_ifl)) {
            mbuf* copy = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
            if (copy == nullptr) {
                m_freem(m);
                return ENOBUFS;
            }
            (void)tnp_output(copy, v1_broadcast ? TNP_BROADCAST_V1 : dst, type, o->tn_ifl, t);
        }
    }
    uint8_t version = v1_broadcast ? TNP_VERSION_1 : nb->tn_version != 0 ? nb->tn_version : tnp_node_version();
    uint32_t src = tnp_local_addr;
    if (tnp_master_re == 1 && (t == nullptr || t->tcb_laddr.stnp_addr != tnp_local_addr)) src = tnp_addr_chassis_server;
    uint16_t len = static_cast<uint16_t>(m->m_pkthdr.len);
    if ((m = m_prepend_room(m, tnp_hdrlen(version))) == nullptr) return ENOBUFS;
    put_header(m, version, type, len, dst, src);
    if ((error = tnp_setsum(m)) != 0) {
        m_freem(m);
        return error;
    }
    m = tnp_fragment(m, nb->tn_mtu);
    if (m == nullptr) return ENOBUFS;
    bool self = to_self(dst);
    while (m != nullptr) {
        mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        error = self ? loop_out(m) : tnp_ether_output(nb, m);
        m = next;
    }
    return error;
}

}  // namespace rk
