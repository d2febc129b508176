// Transport frames in: the Ethernet input queue and the local queue, drained by network
// software interrupt 1 (or the network daemon while it throttles the transport), each frame
// checked, reassembled and handed to hellos, control messages, RDP or datagrams.
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if_ether.h"
#include "net/if/netdaemon.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_master.h"
#include "nettnp/tnp_neighbor.h"
#include "nettnp/tnp_output.h"

namespace rk {

constexpr int32_t TNP_QUEUE_MAXBYTES = 1250000;
constexpr int32_t TNP_QUEUE_MAXPKTS = 4166;

ifqueue tnpintrq = {nullptr, nullptr, 0, TNP_QUEUE_MAXBYTES, 0, 0, TNP_QUEUE_MAXPKTS};
ifqueue tnplocalq = {nullptr, nullptr, 0, TNP_QUEUE_MAXBYTES, 0, 0, TNP_QUEUE_MAXPKTS};
int tnp_max_intr_pkts = 50;
uint64_t tnp_nofamily_frames;

namespace {
uint32_t nofamily_mask = 1;

void control_input(mbuf* m, const tnp_hdr_info& h);

// A frame whose unit carries no transport address: counted, and logged after 1, 2, 4 ...
// 2048 such frames in every 4096.
void no_family(const ifl* l) {
    tnp_nofamily_frames++;
    if ((tnp_nofamily_frames & 0xfff) != nofamily_mask) return;
    nofamily_mask <<= 1;
    if (nofamily_mask > 0xfff) nofamily_mask = 1;
    log(LOG_WARNING, "%s received %d tnp packet(s) with no tnp family configured\n",
        l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "", int(tnp_nofamily_frames));
}

bool for_us(uint32_t dst) {
    return dst == tnp_local_addr || dst == TNP_BROADCAST || (tnp_master_re == 1 && dst == tnp_addr_chassis_server);
}

void drain(ifqueue* q, void (*fn)(mbuf*)) {
    for (int n = 0;; n++) {
        if (n >= tnp_max_intr_pkts) {
            // The rest waits for another pass, so a flood cannot hold the processor.
            if (q->ifq_head != nullptr) {
                SplGuard g(splimp);
                netratelimit |= 1u << NETISR_TNP;
                netdaemon_schednetisr(NETISR_TNP);
            }
            return;
        }
        mbuf* m = ifq_dequeue(q);
        if (m == nullptr) return;
        fn(m);
    }
}

void loopback(mbuf* m) { tnp_input(m, nullptr); }

void control_input(mbuf* m, const tnp_hdr_info& h) {
    m_adj(m, h.hdrlen);
    if (m->m_pkthdr.len < 8 || (m = m_pullup(m, 8)) == nullptr) {
        if (m != nullptr) m_freem(m);
        return;
    }
    uint8_t* p = mtod<uint8_t*>(m);
    uint16_t code = static_cast<uint16_t>(p[2] << 8 | p[3]);
    if (code == 1) {
        p[3] = 2;
        (void)tnp_output(m, h.src, TNP_TYPE_CONTROL, nullptr, nullptr);  // a lost reply is the asker's to retry
    } else if (code == 2) {
        tnp_rawinput(m, h.src, TNP_TYPE_CONTROL);
    } else {
        m_freem(m);
    }
}
}  // namespace

void tnpintr() {
    drain(&tnpintrq, tnp_receive);
    drain(&tnplocalq, loopback);
}

void tnp_init() {
    // A quarter of the mbufs at most, so the transport cannot take every buffer.
    int32_t pkts = nmbufs / 4 < TNP_QUEUE_MAXPKTS ? nmbufs / 4 : TNP_QUEUE_MAXPKTS;
    tnpintrq.ifq_maxlen = tnplocalq.ifq_maxlen = pkts > 0 ? pkts : TNP_QUEUE_MAXPKTS;
    tnp_addr_chassis_server = uint32_t(tnp_chassis_id) << 24 | 1;
    if (register_netisr(NETISR_TNP, tnpintr) != 0) panic("%s(): could not register tnpintr", "tnp_init");
}

void tnp_receive(mbuf* m) {
    ifl* l = ifl_lookup(m->m_pkthdr.rcv_ifl);
    u_int hdrlen = m->m_pkthdr.nh_index != 0 ? m->m_pkthdr.nh_index : ETHER_HDR_LEN;
    if (l == nullptr || tnp_neighbor_lookup(tnp_local_addr, l) == nullptr || hdrlen > sizeof(tnp_ether_hdr) + 4) {
        no_family(l);
        m_freem(m);
        return;
    }
    uint8_t eh[ETHER_VLAN_HDR_LEN];
    if (m->m_pkthdr.len < int(hdrlen)) {
        m_freem(m);
        return;
    }
    m_copydata(m, 0, int(hdrlen), reinterpret_cast<caddr_t>(eh));
    m_adj(m, int(hdrlen));
    tnp_input(m, eh);
}

void tnp_input(mbuf* m, const uint8_t* eh) {
    if (m->m_pkthdr.len < TNP_HDR_MINLEN || (m = m_pullup(m, TNP_HDR_MINLEN)) == nullptr) {
        if (m != nullptr) m_freem(m);
        return;
    }
    uint8_t version = tnp_version(mtod<const uint8_t*>(m)[0]);
    if (version == 0) {
        tnpstat.tnps_version[0]++;
        m_freem(m);
        return;
    }
    int hlen = tnp_hdrlen(version);
    if (m->m_pkthdr.len < hlen || (m = m_pullup(m, hlen)) == nullptr) {
        if (m != nullptr) m_freem(m);
        return;
    }
    tnp_hdr_info h;
    if (tnp_hdr_parse(mtod<const uint8_t*>(m), m->m_len, &h) != 0) {
        m_freem(m);
        return;
    }
    tnpstat.tnps_version[version]++;
    tnpstat.tnps_ipackets++;
    int want = hlen + h.len;
    if (m->m_pkthdr.len < want) {
        tnpstat.tnps_ishort++;
        m_freem(m);
        return;
    }
    if (m->m_pkthdr.len > want) m_adj(m, want - m->m_pkthdr.len);
    if (!for_us(h.dst)) {
        m_freem(m);
        return;
    }
    if ((m = tnp_reassemble(m)) == nullptr) return;
    if (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr) return;
    if (tnp_hdr_parse(mtod<const uint8_t*>(m), m->m_len, &h) != 0) {
        m_freem(m);
        return;
    }
    switch (h.type) {
    case TNP_TYPE_HELLO:
        if (eh != nullptr) tnp_hello_input(m, eh);
        else m_freem(m);
        return;
    case TNP_TYPE_CONTROL:
        control_input(m, h);
        return;
    case TNP_TYPE_RDP:
        tnp_rdp_input(m);
        return;
    case TNP_TYPE_DATAGRAM:
        tnp_udp_input(m);
        return;
    default:
        m_freem(m);
        return;
    }
}

void tnp_hello_input(mbuf* m, const uint8_t* eh) {
    tnp_hdr_info h;
    ifl* l = ifl_lookup(m->m_pkthdr.rcv_ifl);
    int rec = (mtod<const uint8_t*>(m)[0] >> 4) == TNP_VERSION_2 ? int(sizeof(tnp_hello_rec_v2))
                                                                  : int(sizeof(tnp_hello_rec_v1));
    if (l == nullptr || tnp_hdr_parse(mtod<const uint8_t*>(m), m->m_len, &h) != 0 ||
        h.len < int(sizeof(tnp_hello_head)) + rec || h.len > TNP_HELLO_MAXLEN + rec) {
        m_freem(m);
        return;
    }
    uint8_t buf[TNP_HELLO_MAXLEN + sizeof(tnp_hello_rec_v2)];
    m_copydata(m, h.hdrlen, h.len, reinterpret_cast<caddr_t>(buf));
    m_freem(m);
    ether_ifd* ed = ether_of(l->ifl_dev);
    timeval now;
    getmicrotime(&now);
    // eh: destination, then the sender's MAC.
    (void)tnp_hello_learn(buf, h.len, h.version, eh + ETHER_ADDR_LEN, ed->ed_lladdr.sdl_data, l,
                          static_cast<uint32_t>(now.tv_sec));  // malformed hellos go without a word
}

}  // namespace rk
