// The control data delivered with a received datagram, in one control buffer, in the order
// interface, destination, arrival table, options, reversed options, timestamp.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_pcb.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip.h"
#include "netinet/ip/ip_sockopt.h"

namespace rk {

constexpr int SCM_TIMESTAMP = 2;
constexpr uint8_t AF_LINK_UNIT = 18;  // the family byte of a unit's link address

// Appends one message at *at; returns the bytes it took.
static uint32_t put(uint8_t* at, int level, int type, const void* data, uint32_t len) {
    cmsghdr h = {static_cast<uint32_t>(sizeof(cmsghdr)) + len, level, type};
    memcpy(at, &h, sizeof h);
    memcpy(at + sizeof h, data, len);
    return cmsg_align(h.cmsg_len);
}

static uint32_t arrival_table(const mbuf* m) {
    iff* f = m != nullptr ? iff_find_by_index(AF_INET, m->m_pkthdr.rcv_ifl) : nullptr;
    rtb* t = f != nullptr ? in_iff_rtb(f) : nullptr;
    return t != nullptr ? t->rtb_id : 0xffff;
}

void ip_savecontrol(inpcb* inp, mbuf** mp, const ip* h, mbuf* m) {
    uint16_t fl = inp->inp_ip.ip_flags;
    int olen = ip_hlen(h) - IP_HDRMIN;
    bool opts = olen > 0 && olen <= IP_MAX_OPTLEN;
    bool stamp = inp->inp_socket->so_options & SO_TIMESTAMP;
    if (!(fl & (INP_RECVDSTADDR | INP_RECVIF | INP_ANYTABLE)) && !(opts && (fl & (INP_RECVOPTS | INP_RECVRETOPTS))) && !stamp)
        return;
    mbuf* c = m_get(M_DONTWAIT, MT_CONTROL);
    if (c == nullptr) return;
    // At most 16 + 16 + 16 + 52 + 56 + 20 bytes: a cluster when that exceeds a plain buffer.
    if (opts && !m_clget(c, M_DONTWAIT)) {
        m_free(c);
        return;
    }
    auto* at = mtod<uint8_t*>(c);
    uint32_t n = 0;
    if ((fl & INP_RECVIF) && m != nullptr) {
        uint8_t link[4] = {4, AF_LINK_UNIT, 0, 0};
        memcpy(link + 2, &m->m_pkthdr.rcv_ifl, 2);
        n += put(at + n, IPPROTO_IP, IP_RECVIF, link, 4);
    }
    if (fl & INP_RECVDSTADDR) n += put(at + n, IPPROTO_IP, IP_RECVDSTADDR, &h->ip_dst, 4);
    if (fl & INP_ANYTABLE) {
        uint32_t id = arrival_table(m);
        n += put(at + n, IPPROTO_IP, IP_RTBL_INDEX, &id, 4);
    }
    const auto* ob = reinterpret_cast<const uint8_t*>(h) + IP_HDRMIN;
    if (opts && (fl & INP_RECVOPTS)) n += put(at + n, IPPROTO_IP, IP_RECVOPTS, ob, static_cast<uint32_t>(olen));
    if (opts && (fl & INP_RECVRETOPTS)) {
        uint8_t rec[sizeof(ipoptrec) + IP_MAX_OPTLEN];
        auto* r = reinterpret_cast<ipoptrec*>(rec);
        r->ior_len = static_cast<uint16_t>(olen);
        r->ior_firsthop = 0;
        memcpy(r + 1, ob, static_cast<size_t>(olen));
        ip_invertoptions(r, nullptr);
        n += put(at + n, IPPROTO_IP, IP_RECVRETOPTS, rec, sizeof(ipoptrec) + static_cast<uint32_t>(olen));
    }
    if (stamp) {
        timeval tv;
        microtime(&tv);
        sotimeval st = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
        n += put(at + n, SOL_SOCKET, SCM_TIMESTAMP, &st, sizeof st);
    }
    c->m_len = static_cast<int>(n);
    *mp = c;
}

}  // namespace rk
