// Frames through Ethernet input, IPv4 input's firewall hook and route lookup in the booted
// kernel: the unit's input filter runs over the key built from the header, and an accepted
// packet is queued with the next hop of the route that covers its destination.
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "ktable.h"
#include "ktest.h"
#include "net/dfw/dfw_blob.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/ip_fw.h"
#include "netinet/ip/ip_input_impl.h"
#include "netinet/ip/ip_var.h"
#include "net/net_notify.h"

namespace {

using namespace rk;

constexpr u_int FILTER = 1;
rtb* table;

// Discards sources whose last byte is 66, accepts the rest; both counted.
uint8_t* make_filter(uint32_t* size) {
    constexpr u_int NACT = 2, NCNT = 2, NCODE = 3;
    *size = DFW_HDRSIZE + NACT * DFW_ACTION_SIZE + NCNT * DFW_COUNTER_SIZE + NCODE * 4;
    auto* b = static_cast<uint8_t*>(malloc(*size, M_IPFW, M_WAITOK | M_ZERO));
    dfw_st32(b, DFW_MAGIC);
    b[4] = DFW_FORMAT_VERSION;
    b[6] = 5;
    b[8] = DFW_FAMCODE_INET;
    memcpy(b + 9, "guard", 6);
    dfw_st32(b + 284, NACT * DFW_ACTION_SIZE);
    dfw_st32(b + 292, NCNT * DFW_COUNTER_SIZE);
    dfw_st32(b + 308, NCODE * 4);
    uint8_t* act = b + DFW_HDRSIZE;
    for (u_int a = 0; a < NACT; a++, act += DFW_ACTION_SIZE) {
        act[0] = a == 0 ? DFW_DISCARD : DFW_ACCEPT;
        dfw_st32(act + 4, DFW_F_COUNT);
        dfw_st32(act + 12, a);
        dfw_st32(act + 28, 4 * (a + 1));
    }
    uint8_t* code = b + DFW_HDRSIZE + NACT * DFW_ACTION_SIZE + NCNT * DFW_COUNTER_SIZE;
    dfw_st32(code, 66u << 24 | 1u << 12 | 15u << 6 | DFW_OP_BYTE);  // last source byte
    dfw_st32(code + 4, 0 << 10 | 8);
    dfw_st32(code + 8, 1 << 10 | 8);
    return b;
}

mbuf* frame(uint32_t src, uint32_t dst, bool tagged) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    uint8_t* p = mtod<uint8_t*>(m);
    memset(p, 0, 64);
    p[0] = 0x00;
    p[5] = 0x05;
    u_int at = 12;
    if (tagged) {
        p[at++] = 0x81;
        p[at++] = 0x00;
        p[at++] = 0;
        p[at++] = 9;
    }
    p[at++] = 0x08;
    p[at++] = 0x00;
    uint8_t* ip = p + at;
    ip[0] = 0x45;
    ip[3] = 20;
    for (int i = 0; i < 4; i++) {
        ip[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
        ip[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    }
    uint16_t sum = static_cast<uint16_t>(~ip_sum(ip, 20));
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(at + 20);
    return m;
}

rt* add_route(uint32_t dst, u_int len, rnh* nh) {
    uint8_t k[4] = {uint8_t(dst >> 24), uint8_t(dst >> 16), uint8_t(dst >> 8), uint8_t(dst)};
    return rt_add(table, len, k, 0, RTTYPE_USER, 0, 0, nh, nullptr);
}

}  // namespace

KSCENARIO(ether_dfw, rk::STARTUP_DOMAINS) {
    intrmask_t level = getcpl();
    KCHECK_EQ(ktest::default_table(&table), 0, "default table");
    rnh* nh[2];
    for (rnh*& n : nh) {
        n = rnh_alloc(sizeof(rnh));
        n->rnh_type = RNH_UNICAST;
        n->rnh_output = discard_output;
        rnh_attach(n);
    }
    KCHECK(add_route(0x0a010100, 24, nh[0]) != nullptr, "route to the /24");
    KCHECK(add_route(0xc0a80000, 16, nh[1]) != nullptr, "route to the /16");

    static ether_ifd ed;
    strlcpy(ed.ed_if.ifd_name, "em0", sizeof ed.ed_if.ifd_name);
    ed.ed_lladdr.sdl_data[5] = 5;
    ether_ifattach(&ed);
    if_unit_msg um = {};
    ifl* l = nullptr;
    KCHECK_EQ(ether_iflconfig(&ed.ed_if, nullptr, RTM_OP_ADD, &um, &l), 0, "untagged unit");
    static iff fam;
    fam.iff_af = 2;
    fam.iff_rtbid = 0;
    KCHECK_EQ(iff_attach(l, &fam), 0, "IPv4 family on the unit");

    uint32_t size = 0;
    uint8_t* blob = make_filter(&size);
    auto* scratch = static_cast<uint16_t*>(malloc(64, M_IPFW, M_WAITOK));
    KCHECK_EQ(dfw_check_filter(size, blob, scratch), 0, "filter validated");
    free(scratch, M_IPFW);
    u_int index = 0;
    uint32_t outsize = 0;
    uint8_t* installed = nullptr;
    KCHECK_EQ(dfw_request(RTM_OP_ADD, 2, FILTER, blob, size, &index, &outsize, &installed), 0, "filter installed");

    uint16_t input_filter = FILTER;
    memcpy(fam.iff_filter + 2 + 2 * IFF_FILTER_INPUT, &input_filter, 2);
    // IP's input handler is registered by now: hold it off while the queue is inspected.
    intrmask_t held = splnet();
    int32_t queued = splnet_Q.ifq_len;
    uint32_t refs[2] = {nh[0]->rnh_refcnt, nh[1]->rnh_refcnt};
    KCHECK_EQ(ether_input(&ed.ed_if, frame(0x0a000042, 0x0a010105, false)), 0, "frame from .66");
    KCHECK_EQ(splnet_Q.ifq_len, queued, "the filter discarded it");
    KCHECK_EQ(ether_input(&ed.ed_if, frame(0x0a000007, 0x0a010105, false)), 0, "frame from .7");
    KCHECK(splnet_Q.ifq_len == queued + 1 && splnet_Q.ifq_tail->m_pkthdr.nh_index == nh[0]->rnh_index,
           "accepted and queued with the /24's next hop");
    KCHECK_EQ(ether_input(&ed.ed_if, frame(0x0a000007, 0xc0a80001, false)), 0, "frame to 192.168.0.1");
    KCHECK(splnet_Q.ifq_len == queued + 2 && splnet_Q.ifq_tail->m_pkthdr.nh_index == nh[1]->rnh_index,
           "queued with the /16's next hop");
    KCHECK(nh[0]->rnh_refcnt == refs[0] + 1 && nh[1]->rnh_refcnt == refs[1] + 1,
           "each queued packet holds its next hop");
    KCHECK_EQ(ether_input(&ed.ed_if, frame(0x0a000007, 0x0a010105, true)), 0, "tagged frame");
    KCHECK_EQ(ed.ed_if.ifd_errors[IF_ERR_TAG_MISMATCH], 1, "tag mismatch counted");
    dfw_view v(installed);
    KCHECK_EQ(dfw_ld32(v.counter(0) + DFW_CNT_PACKETS), 1, "discard counter");
    KCHECK_EQ(dfw_ld32(v.counter(1) + DFW_CNT_PACKETS), 2, "accept counter");
    KCHECK_EQ(dfw_ld32(v.counter(1) + DFW_CNT_BYTES), 40, "accept bytes from the key's length");
    while (mbuf* m = ifq_dequeue(&splnet_Q)) {
        rnh_unref(rnh_lookup(m->m_pkthdr.nh_index));
        m_freem(m);
    }
    splx(held);
    KCHECK_EQ(getcpl(), level, "level restored");
}
