// Translational cross-connect of Ethernet units: an IPv4 point-to-point link to one remote
// neighbour whose MAC is static or learned by ARP. The engine answers ARP for its local address
// and writes the link header of the unit's next hop; every other frame belongs to the
// forwarding engines and is dropped here. The resolution list and timer are shared with
// input and configuration: they change at splnet.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_unit_send.h"
#include "net/if/if_xconnect.h"
#include "net/nexthop/rnh.h"
#include "net/route/rtm_op.h"

namespace rk {

int tcc_ether_arp_timeout = 5;
tcc_list tcc_ether_arp_timeout_list;
uint32_t tcc_ether_arp_nexttime;
static callout_handle tcc_ether_arp_thandle;

namespace {

constexpr uint16_t ARP_REQUEST = 1;
constexpr uint8_t NO_MAC[ETHER_ADDR_LEN] = {};

tcc_iff* tcc_of(iff* f) {
    static_assert(offsetof(tcc_iff, tc_iff) == 0);
    RK_ASSERT(f->iff_af == AF_TCC);
    return reinterpret_cast<tcc_iff*>(f);
}

uint32_t uptime_sec() {
    timeval tv;
    getmicrouptime(&tv);
    return static_cast<uint32_t>(tv.tv_sec);
}


}  // namespace

const uint8_t* tcc_dev_mac(const ifd* d) {
    static const uint8_t none[ETHER_ADDR_LEN] = {};
    return d->ifd_lladdr != nullptr ? d->ifd_lladdr + offsetof(ether_lladdr, sdl_data) : none;
}
static bool tagged(const ifd* d) { return d->ifd_attr[IFDA_LINKHDR] == ETHER_VLAN_HDR_LEN; }

u_int tcc_put_header(uint8_t* p, const ifl* l, const uint8_t* dst, uint16_t type) {
    const ifd* d = l->ifl_dev;
    memcpy(p, dst, ETHER_ADDR_LEN);
    memcpy(p + 6, tcc_dev_mac(d), ETHER_ADDR_LEN);
    u_int off = 12;
    if (tagged(d)) {
        xc_put16(p + 12, ETHERTYPE_VLAN);
        if (l->ifl_vlan != nullptr) memcpy(p + 14, l->ifl_vlan + VLAN_TAG_WORD_OFF, 2);
        else xc_put16(p + 14, 0);
        off = 16;
    }
    xc_put16(p + off, type);
    return off + 2;
}

int tcc_unit_blocked(const ifl* l) {
    ifd* d = l->ifl_dev;
    if (!(d->ifd_flags & IFDF_OACTIVE) && !(d->ifd_state & (IFDS_LINKDOWN | IFDS_ADMINDOWN)) &&
        !(l->ifl_flags & (IFLF_DOWN1 | IFLF_DOWN2)))
        return 0;
    d->ifd_snd.ifq_drops++;
    return (d->ifd_flags & IFDF_OACTIVE) ? ENOBUFS : ENETDOWN;
}

namespace {

uint32_t period() { return tcc_ether_arp_timeout > 0 ? uint32_t(tcc_ether_arp_timeout) : 1; }

void arm(uint32_t when, uint32_t now) {
    tcc_ether_arp_nexttime = when;
    int secs = when > now ? int(when - now) : 0;
    tcc_ether_arp_thandle = timeout(tcc_ether_arp_do_timeout, nullptr, secs * hz);
}

}  // namespace

void tcc_ether_arp_set_timeout(tcc_iff* t) {
    SplGuard g(splnet);
    if (t->tc_nexttime != 0) return;
    uint32_t now = uptime_sec();
    t->tc_nexttime = now + period();
    tcc_ether_arp_timeout_list.insert_tail(t);
    if (tcc_ether_arp_nexttime == 0) arm(t->tc_nexttime, now);
}

void tcc_ether_arp_untimeout(tcc_iff* t) {
    SplGuard g(splnet);
    if (t->tc_nexttime == 0) return;
    tcc_ether_arp_timeout_list.remove(t);
    t->tc_nexttime = 0;
    if (tcc_ether_arp_timeout_list.empty()) {
        untimeout(tcc_ether_arp_do_timeout, nullptr, tcc_ether_arp_thandle);
        tcc_ether_arp_thandle = {nullptr};
        tcc_ether_arp_nexttime = 0;
    }
}

namespace {

// Takes the addresses and MAC of a parameter block; an unknown MAC waits for ARP.
void take_params(tcc_iff* t, const uint8_t* p) {
    memcpy(&t->tc_remote, p + TCC_PARAM_REMOTE, 4);  // host order in the block
    memcpy(&t->tc_local, p + TCC_PARAM_LOCAL, 4);
    memcpy(t->tc_remote_mac, p + TCC_PARAM_MAC, ETHER_ADDR_LEN);
    t->tc_built = 0;
    t->tc_resolved = memcmp(t->tc_remote_mac, NO_MAC, ETHER_ADDR_LEN) != 0;
    if (!t->tc_resolved) tcc_ether_arp_set_timeout(t);
}

int tcc_getrewrite_proc(rnh* nh, uint8_t* buf) {
    const uint8_t* h = nullptr;
    int n = tcc_ether_getrewrite(nh, 0, &h);
    if (n > 0 && buf != nullptr) memcpy(buf, h, static_cast<size_t>(n));
    return n;
}

const iff_procs tcc_ether_procs = {nullptr, tcc_ether_nhrequest, nullptr, nullptr, nullptr,
                                   nullptr, tcc_getrewrite_proc, nullptr, nullptr};

void detach_nh(tcc_iff* t) {
    if (t->tc_nh == nullptr) return;
    rnh_detach(t->tc_nh);
    t->tc_nh = nullptr;
}

int config_add(ifl* l, const if_fam_msg* msg, const iff_filter_info* fi, iff** out) {
    auto* t = static_cast<tcc_iff*>(malloc(sizeof(tcc_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (t == nullptr) return ENOMEM;
    iff* f = &t->tc_iff;
    f->iff_procs_ = &tcc_ether_procs;
    f->iff_flags = msg->fm_flags & xc_flags_settable();
    f->iff_af = AF_TCC;
    f->iff_rtbid = msg->fm_rtbid;
    uint32_t mtu;
    memcpy(&mtu, l->ifl_link + IFL_LINK_MTU, sizeof mtu);
    f->iff_mtu = mtu;
    (void)iff_copy_filter(f, fi);
    const uint8_t* p = msg->fm_record;
    if (p != nullptr) {
        auto* copy = static_cast<uint8_t*>(malloc(p[0], M_IFFAMILY, M_NOWAIT));
        if (copy == nullptr) {
            free(t, M_IFFAMILY);
            return ENOMEM;
        }
        memcpy(copy, p, p[0]);
        f->iff_record = copy;
        take_params(t, p);
    }
    if (int err = iff_attach(l, f)) {
        tcc_ether_arp_untimeout(t);
        if (f->iff_record != nullptr) free(const_cast<uint8_t*>(f->iff_record), M_IFFAMILY);
        free(t, M_IFFAMILY);
        return err;
    }
    if (out != nullptr) *out = f;
    return 0;
}

}  // namespace

int tcc_ether_iffconfig(ifl* l, iff* f, int op, const void* msgv, iff** out, const void* filter) {
    const auto* msg = static_cast<const if_fam_msg*>(msgv);
    const auto* fi = static_cast<const iff_filter_info*>(filter);
    // A block shorter than the fields read here is refused before anything is taken.
    if ((op == RTM_OP_ADD || op == RTM_OP_CHANGE) && msg != nullptr && msg->fm_record != nullptr &&
        msg->fm_record[0] < TCC_PARAM_MIN)
        return EINVAL;
    switch (op) {
    case RTM_OP_ADD:
        return config_add(l, msg, fi, out);
    case RTM_OP_CHANGE: {
        tcc_iff* t = tcc_of(f);
        if (msg != nullptr && msg->fm_record != nullptr) {
            // The copy is replaced too, so that a MAC made static stays static.
            const uint8_t* p = msg->fm_record;
            auto* copy = static_cast<uint8_t*>(malloc(p[0], M_IFFAMILY, M_NOWAIT));
            if (copy == nullptr) return ENOMEM;
            memcpy(copy, p, p[0]);
            if (f->iff_record != nullptr) free(const_cast<uint8_t*>(f->iff_record), M_IFFAMILY);
            f->iff_record = copy;
            tcc_ether_arp_untimeout(t);
            take_params(t, p);
            // A next hop towards a MAC no longer known discards until the MAC is learned.
            uint8_t type = t->tc_resolved ? RNH_UNICAST : RNH_DISCARD;
            if (t->tc_nh != nullptr && t->tc_nh->rnh_type != type) {
                t->tc_nh->rnh_type = type;
                rnh_change(t->tc_nh);
            }
        }
        bool filters = iff_copy_filter(f, fi);
        uint32_t flags = (msg != nullptr ? msg->fm_flags : f->iff_flags) & xc_flags_settable();
        if (filters || flags != (f->iff_flags & xc_flags_settable())) {
            f->iff_flags = flags | (f->iff_flags & xc_flags_kept());
            iff_change(f);
        }
        return 0;
    }
    case RTM_OP_DELETE: {
        tcc_iff* t = tcc_of(f);
        tcc_ether_arp_untimeout(t);
        detach_nh(t);
        if (f->iff_record != nullptr) free(const_cast<uint8_t*>(f->iff_record), M_IFFAMILY);
        f->iff_record = nullptr;
        iff_detach(f);
        free(t, M_IFFAMILY);
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

void tcc_ether_arp_do_timeout(void*) {
    SplGuard g(splnet);
    uint32_t now = uptime_sec();
    tcc_ether_arp_nexttime = 0;
    tcc_ether_arp_thandle = {nullptr};
    // Each due record goes to the tail with a later time, so the pass ends by itself.
    while (tcc_iff* t = tcc_ether_arp_timeout_list.first()) {
        if (t->tc_nexttime > now) break;
        tcc_ether_arp_timeout_list.remove(t);
        (void)tcc_ether_arp_send(t);
        t->tc_nexttime = now + period();
        tcc_ether_arp_timeout_list.insert_tail(t);
    }
    if (tcc_iff* t = tcc_ether_arp_timeout_list.first()) arm(t->tc_nexttime, now);
}

int tcc_ether_arp_send(tcc_iff* t) {
    ifl* l = t->tc_iff.iff_ifl;
    if (int err = tcc_unit_blocked(l)) return err;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    ifd* d = l->ifl_dev;
    static const uint8_t bcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    u_int len = (tagged(d) ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN) + TCC_ARP_LEN;
    m->m_data = m->m_pktdat + ((MHLEN - len) & ~3u);
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(len);
    uint8_t* p = mtod<uint8_t*>(m);
    uint8_t* a = p + tcc_put_header(p, l, bcast, ETHERTYPE_ARP);
    xc_put16(a, 1);
    xc_put16(a + 2, ETHERTYPE_IP);
    a[4] = ETHER_ADDR_LEN;
    a[5] = 4;
    xc_put16(a + 6, ARP_REQUEST);
    memcpy(a + 8, tcc_dev_mac(d), ETHER_ADDR_LEN);
    xc_put32(a + 14, t->tc_local);
    memset(a + 18, 0, ETHER_ADDR_LEN);
    xc_put32(a + 24, t->tc_remote);
    xc_stats.tcc_requests++;
    return ifl_send(l, m);
}

}  // namespace rk
