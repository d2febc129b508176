// The transport on an Ethernet unit: the family and its one address, the hello and expiry
// timers each such unit runs, and frames out to a neighbour's device. Configuration runs at
// process level; timers from softclock at splnet.
#include "ipc/mbuf/mbuf.h"
#include "ipc/mbuf/mbuf_room.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/net_request.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rtm_op.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_master.h"
#include "nettnp/tnp_neighbor.h"
#include "nettnp/tnp_output.h"
#include "nettnp/tnp_pcb.h"

namespace rk {

#ifdef RK_HOST
int (*tnp_ether_output_tap)(tnp_neighbor* nb, mbuf* m);
#endif

namespace {

// The family record of a unit carrying the transport, with its address and timers.
struct tnp_iff {
    iff tf_iff;
    ifa* tf_addr;
    uint32_t tf_local;
    callout_handle tf_hello;
    callout_handle tf_expire;
};
static_assert(offsetof(tnp_iff, tf_iff) == 0);

tnp_iff* tnp_of(iff* f) { return reinterpret_cast<tnp_iff*>(f); }

constexpr uint32_t TNP_IFF_BADFLAGS = 0xfff006c4;
constexpr uint32_t TNP_MTU_MIN = 64;

const uint8_t tnp_broad_macaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

const uint8_t* if_mac(const ifl* l) { return ether_of(l->ifl_dev)->ed_lladdr.sdl_data; }

// The node advertises preference 1 when its first family's bit 0 is clear, else 0.
uint8_t own_pref(const ifl* l) {
    const iff* f = l->ifl_families.first();
    return f != nullptr && (f->iff_flags & 1) ? 0 : 1;
}

void hello_timeout(void* arg);
void expire_timeout(void* arg);

void stop_timers(tnp_iff* t) {
    untimeout(hello_timeout, t, t->tf_hello);
    untimeout(expire_timeout, t, t->tf_expire);
    t->tf_hello = {nullptr};
    t->tf_expire = {nullptr};
}

void hello_timeout(void* arg) {
    auto* t = static_cast<tnp_iff*>(arg);
    SplGuard g(splnet);
    tnp_hello_send(t->tf_iff.iff_ifl);
    t->tf_hello = timeout(hello_timeout, t, hz);
}

void expire_timeout(void* arg) {
    auto* t = static_cast<tnp_iff*>(arg);
    SplGuard g(splnet);
    timeval now;
    getmicrotime(&now);
    tnp_neighbor_expire(t->tf_iff.iff_ifl, static_cast<uint32_t>(now.tv_sec));
    t->tf_expire = timeout(expire_timeout, t, TNP_EXPIRE_PERIOD_S * hz);
}

// Own and broadcast entries on the unit (op 1), or none at all (op 3).
void neighbor_ifrequest(tnp_iff* t, int op) {
    ifl* l = t->tf_iff.iff_ifl;
    if (op == RTM_OP_ADD) {
        uint16_t mtu = static_cast<uint16_t>(t->tf_iff.iff_mtu < 0xffff ? t->tf_iff.iff_mtu : 0xffff);
        tnp_nbr_rec self = {mtu, own_pref(l), tnp_local_addr};
        tnp_nbr_rec bcast = {mtu, own_pref(l), TNP_BROADCAST};
        (void)tnp_neighbor_add(&self, 0, if_mac(l), if_mac(l), 0, l, true);  // refusals counted
        (void)tnp_neighbor_add(&bcast, 0, tnp_broad_macaddr, if_mac(l), 0, l, true);
        stop_timers(t);
        hello_timeout(t);
        expire_timeout(t);
    } else if (op == RTM_OP_DELETE) {
        stop_timers(t);
        SplGuard g(splnet);
        for (tnp_neighbor& nb : tnp_neighbor_table)
            if (nb.tn_addr != 0 && nb.tn_ifl == l) tnp_neighbor_delete(&nb);
    }
}

uint32_t key32(const uint8_t* k) { return uint32_t(k[0]) << 24 | k[1] << 16 | k[2] << 8 | k[3]; }

// The address's local next hop: it discards, and its route, in no table, carries the address
// as the key that address reports show.
struct tnp_localnh {
    rnh ln_nh;
    sockaddr_tnp ln_sa;
};
static_assert(offsetof(tnp_localnh, ln_nh) == 0);

rnh* localnh_alloc(tnp_iff* t, ifa* a, const uint8_t* key, uint32_t addr) {
    ifl* l = t->tf_iff.iff_ifl;
    auto* ln = reinterpret_cast<tnp_localnh*>(rnh_alloc2(sizeof(tnp_localnh), 0, ifl_is_private(l)));
    if (ln == nullptr) return nullptr;
    rnh* nh = &ln->ln_nh;
    ln->ln_sa = {sizeof(sockaddr_tnp), AF_TNP, 0, addr};
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_output = discard_output;
    nh->rnh_iff = &t->tf_iff;
    nh->rnh_ifa = a;
    nh->rnh_gateway = reinterpret_cast<const uint8_t*>(&ln->ln_sa);
    nh->rnh_tableid = static_cast<uint16_t>(t->tf_iff.iff_rtbid);
    rt* r = rt_alloc(32, key, RTTYPE_IFHOST, l->ifl_index, 0, nh, nullptr);
    if (r == nullptr) {
        rnh_free(nh);
        return nullptr;
    }
    nh->rnh_rt = r;
    return nh;
}

void localnh_detach(rnh* nh) {
    rt* r = nh->rnh_rt;
    nh->rnh_rt = nullptr;
    if (r != nullptr) rt_free(r);  // drops the route's reference
    rnh_detach(nh);
}

int ifa_add(tnp_iff* t, ifa_fields* fl) {
    ifl* l = t->tf_iff.iff_ifl;
    const auto& key = fl->af_key[IFA_KEY_LOCAL];
    if (key.bits != 32 || key.key == nullptr) {
        log(LOG_ERR, "tnp_ifareq: add failed for %s.%d: llen = %d\n", l->ifl_dev->ifd_name, int(l->ifl_unit),
            int(key.bits));
        return EINVAL;
    }
    uint32_t addr = key32(key.key);
    if (addr == 0 || (tnp_local_addr != 0 && addr != tnp_local_addr)) return EINVAL;
    // One address per family: a second is an existing object, not a permission matter.
    if (t->tf_addr != nullptr) return EEXIST;
    auto* a = static_cast<ifa*>(malloc(sizeof(ifa), M_IFADDR, M_NOWAIT | M_ZERO));
    if (a == nullptr) return ENOMEM;
    rnh* nh = localnh_alloc(t, a, key.key, addr);
    if (nh == nullptr) {
        free(a, M_IFADDR);
        return ENOMEM;
    }
    a->ifa_iff = &t->tf_iff;
    a->ifa_local = nh;
    a->ifa_plen = 32;
    a->ifa_flags = fl->af_flags & 3;
    t->tf_iff.iff_addrs.insert_head(a);
    t->tf_addr = a;
    t->tf_local = addr;
    rnh_attach(nh);
    if (tnp_local_addr == 0) tnp_local_addr = addr;
    neighbor_ifrequest(t, RTM_OP_ADD);
    ifa_attached(a);
    fl->af_out = a;
    return 0;
}

void addr_remove(tnp_iff* t) {
    neighbor_ifrequest(t, RTM_OP_DELETE);
    ifa* a = t->tf_addr;
    ifa_detaching(a);
    localnh_detach(a->ifa_local);
    a->ifa_local = nullptr;
    t->tf_iff.iff_addrs.remove(a);
    free(a, M_IFADDR);
    t->tf_addr = nullptr;
    t->tf_local = 0;
}

int ifa_delete(tnp_iff* t, ifa_fields* fl) {
    ifl* l = t->tf_iff.iff_ifl;
    const auto& key = fl->af_key[IFA_KEY_LOCAL];
    if (key.bits != 32 || key.key == nullptr) {
        log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: llen = 0x%x\n", l->ifl_dev->ifd_name, int(l->ifl_unit),
            key.bits);
        return ENOENT;
    }
    if (t->tf_addr == nullptr || key32(key.key) != t->tf_local) {
        log(LOG_ERR, "tnp_ifareq: delete failed for %s.%d: addr = %d\n", l->ifl_dev->ifd_name, int(l->ifl_unit),
            int(key32(key.key)));
        return ENOENT;
    }
    addr_remove(t);
    fl->af_out = nullptr;
    return 0;
}

int tnp_ifarequest(iff* f, int op, void* fieldsv) {
    auto* fl = static_cast<ifa_fields*>(fieldsv);
    tnp_iff* t = tnp_of(f);
    const auto& key = fl->af_key[IFA_KEY_LOCAL];
    switch (op) {
    case RTM_OP_ADD:
        return ifa_add(t, fl);
    case RTM_OP_CHANGE:
        fl->af_out = t->tf_addr;
        return 0;
    case RTM_OP_DELETE:
        return ifa_delete(t, fl);
    case RTM_OP_GET:
        if (t->tf_addr == nullptr || key.bits != 32 || key.key == nullptr || key32(key.key) != t->tf_local)
            return ENOENT;
        fl->af_out = t->tf_addr;
        return 0;
    case RTM_OP_GETNEXT:
        if (t->tf_addr == nullptr || key.bits != 0) return ENOENT;
        fl->af_out = t->tf_addr;
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

// A device change reaches the neighbour table as a change request, which keeps its entries.
int tnp_ifchange(iff*, uint32_t, int) { return 0; }

const iff_procs tnp_procs = {nullptr, nullptr, nullptr, nullptr, tnp_ifarequest, nullptr, nullptr, nullptr,
                             tnp_ifchange};

int flags_ok(uint32_t flags) {
    uint32_t bad = TNP_IFF_BADFLAGS;
    if (net_replicating_backup()) bad &= ~uint32_t(0x4);
    return (flags & bad) == 0;
}

}  // namespace

int tnp_ether_iffconfig(ifl* l, iff* f, int op, const void* msgv, iff** out, const void* filter) {
    const auto* msg = static_cast<const if_fam_msg*>(msgv);
    const auto* fi = static_cast<const iff_filter_info*>(filter);
    if (op == RTM_OP_ADD || op == RTM_OP_CHANGE) {
        if (msg == nullptr) return EINVAL;
        if ((msg->fm_mtu != 0 && msg->fm_mtu < TNP_MTU_MIN) || !flags_ok(msg->fm_flags)) return EINVAL;
        if (l->ifl_index == 0) return EINVAL;
    }
    switch (op) {
    case RTM_OP_ADD: {
        auto* t = static_cast<tnp_iff*>(malloc(sizeof(tnp_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        if (t == nullptr) return ENOMEM;
        iff* nf = &t->tf_iff;
        uint32_t devmtu = ifd_mtu(l->ifl_dev) > ETHER_HDR_LEN ? ifd_mtu(l->ifl_dev) - ETHER_HDR_LEN : 0;
        nf->iff_procs_ = &tnp_procs;
        nf->iff_mtu = msg->fm_mtu == 0 || msg->fm_mtu >= devmtu ? devmtu : msg->fm_mtu;
        nf->iff_flags = msg->fm_flags;
        nf->iff_af = AF_TNP;
        nf->iff_rtbid = msg->fm_rtbid;
        (void)iff_copy_filter(nf, fi);
        if (int err = iff_attach(l, nf)) {
            free(t, M_IFFAMILY);
            return err;
        }
        if (out != nullptr) *out = nf;
        return 0;
    }
    case RTM_OP_CHANGE:
        // The stored MTU stays; a changed filter only touches the neighbour table.
        (void)iff_copy_filter(f, fi);
        return 0;
    case RTM_OP_DELETE: {
        tnp_iff* t = tnp_of(f);
        if (t->tf_addr != nullptr) addr_remove(t);  // its entries and timers go with it
        stop_timers(t);
        iff_detach(f);
        free(t, M_IFFAMILY);
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

void tnp_hello_send(ifl* l) {
    uint8_t buf[TNP_HELLO_MAXLEN];
    uint8_t ver = TNP_VERSION_2;
    int len = tnp_hello_build(l, tnp_master_re == 1, buf, &ver);
    if (len == 0) return;
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) return;
    m->m_data += MHLEN - len;  // room in front for the headers
    memcpy(mtod<caddr_t>(m), buf, len);
    m->m_len = m->m_pkthdr.len = len;
    uint32_t dst = ver == TNP_VERSION_1 ? TNP_BROADCAST_V1 : TNP_BROADCAST;
    (void)tnp_output(m, dst, TNP_TYPE_HELLO, l, nullptr);  // the next hello follows in a second
}

int tnp_ether_output(tnp_neighbor* nb, mbuf* m) {
#ifdef RK_HOST
    if (tnp_ether_output_tap != nullptr) return tnp_ether_output_tap(nb, m);
#endif
    ifd* d = nb->tn_ifl != nullptr ? nb->tn_ifl->ifl_dev : nullptr;
    int error = 0;
    if (d == nullptr) error = ENETDOWN;
    else if (d->ifd_flags & IFDF_OACTIVE) error = ENOBUFS;
    else if (d->ifd_state & (IFDS_LINKDOWN | IFDS_ADMINDOWN)) error = ENETDOWN;
    if (error != 0) {
        tnpstat.tnps_odevdrops++;
        m_freem(m);
        return error;
    }
    if ((m = m_prepend_room(m, sizeof(tnp_ether_hdr))) == nullptr) return ENOBUFS;
    memcpy(mtod<caddr_t>(m), &nb->tn_ether, sizeof(tnp_ether_hdr));
    tnpstat.tnps_opackets++;
    return d->ifd_procs_.devoutput(d, m);
}

}  // namespace rk
