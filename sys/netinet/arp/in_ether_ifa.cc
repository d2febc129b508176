// IPv4 addresses and families on Ethernet units: an address brings its subnet's resolve route
// (shared by the addresses of the subnet), /32 routes for itself, its broadcast and its network
// address, optionally a MAC of its own, and a gratuitous request. Requests run at splnet.
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/arp/in_ether.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/in_var.h"

namespace rk {

namespace {

constexpr uint8_t ALL_HOSTS[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr u_int OWNMAC_BITS = 48;

// A MAC of an address's own, by table and address.
struct ownmac {
    ownmac* om_next;
    const rtb* om_table;
    uint32_t om_addr;
    uint8_t om_mac[6];
};
ownmac* ownmacs;

uint32_t mask_of(u_int len) { return len == 0 ? 0 : htonl(~0u << (32 - len)); }

uint32_t key32(const uint8_t* k) {
    uint32_t v = 0;
    if (k != nullptr) memcpy(&v, k, 4);
    return v;
}

// A request key of bits bits (ceil(bits/8) bytes given) as a whole word; longer keys are cut.
struct Key4 {
    uint8_t b[4] = {};
    const uint8_t* p = nullptr;
    u_int bits = 0;
    explicit Key4(u_int nbits, const uint8_t* k) : bits(nbits) {
        if (k == nullptr) return;
        memcpy(b, k, nbits >= 32 ? 4 : (nbits + 7) / 8);
        p = b;
    }
};

int filter_change(ifd* d, int op, const uint8_t* mac, u_int plen = MAC_PLEN_MAX) {
    if (d->ifd_procs_.iflconfig != ether_iflconfig) return 0;  // no filter to keep
    mac_filter* f = &ether_of(d)->ed_macfilter;
    int uncovered = 0;
    int16_t slot = -1;
    void* cookie = nullptr;
    mac_entry* e = nullptr;
    int err = op == MFILTER_ADD ? i802_filter_add(f, plen, mac, 0, M_NOWAIT, &uncovered, &e)
                                : i802_filter_remove(f, plen, mac, 0, &uncovered, &slot, &cookie);
    if (err != 0 || (!uncovered && slot < 0) || d->ifd_procs_.mfilter == nullptr) return err;
    mfilter_req r = {op, plen, {}, slot, cookie};
    memcpy(r.mr_addr, mac, 6);
    err = d->ifd_procs_.mfilter(d, &r, e);
    if (err != 0 && op == MFILTER_ADD) (void)i802_filter_remove(f, plen, mac, 0, &uncovered, nullptr, nullptr);
    return err;
}

// A broadcast (type 11) or network (type 9) next hop of f for addr.
rnh* nhalloc(int type, iff* f, uint32_t addr) {
    auto* e = reinterpret_cast<arp_entry*>(rnh_alloc2(sizeof(arp_entry), 0, ifl_is_private(f->iff_ifl)));
    if (e == nullptr) return nullptr;
    rnh* nh = &e->ae_nh;
    nh->rnh_type = static_cast<uint8_t>(type);
    nh->rnh_output = type == RNH_BROADCAST ? in_bmcast_output : in_recv_output;
    nh->rnh_iff = f;
    e->ae_sin = {sizeof(sockaddr_in), AF_INET, 0, {addr}, {}};
    nh->rnh_gateway = reinterpret_cast<const uint8_t*>(&e->ae_sin);
    rnh_attach(nh);
    if (in_ether_driver_tell(f, nh, IN_DRIVER_NH_ADD) != 0) {
        rnh_detach(nh);
        return nullptr;
    }
    return nh;
}

rt* host_route(rtb* t, uint32_t addr, int type, u_int ifl, rnh* nh) {
    return rt_add(t, 32, &addr, 0, type, ifl, 0, nh, nullptr);
}

// Deletes addr's /32 route to nh (if any) and the next hop with it.
void drop_host(rtb* t, uint32_t addr, rnh* nh) {
    if (nh == nullptr) return;
    rt* r = ip_rtfind(addr, 0, 0, 0, 0, t);
    for (; r != nullptr && r->rt_nh != nh; r = r->rt_next) {}
    if (r != nullptr) rt_delete(t, r);
    (void)in_ether_driver_tell(nh->rnh_iff, nh, IN_DRIVER_NH_DELETE);
    rnh_detach(nh);
}

void ownmac_add(const rtb* t, uint32_t addr, const uint8_t* mac) {
    auto* o = static_cast<ownmac*>(malloc(sizeof(ownmac), M_RTDATA, M_NOWAIT | M_ZERO));
    if (o == nullptr) return;
    o->om_table = t;
    o->om_addr = addr;
    memcpy(o->om_mac, mac, 6);
    o->om_next = ownmacs;
    ownmacs = o;
}

void ownmac_remove(iff* f, const rtb* t, uint32_t addr) {
    for (ownmac** p = &ownmacs; *p != nullptr; p = &(*p)->om_next) {
        if ((*p)->om_table != t || (*p)->om_addr != addr) continue;
        ownmac* o = *p;
        *p = o->om_next;
        arp_delete_mac(f->iff_ifl->ifl_dev, o->om_mac);
        free(o, M_RTDATA);
        return;
    }
}

struct Repoint {
    ifa* to;
    ifa* from;  // null: every entry
};

int repoint_one(void* arg, rt* r) {
    auto* p = static_cast<Repoint*>(arg);
    rnh* nh = r->rt_nh;
    if (r->rt_keylen != 32 || !arp_is_entry(nh) || nh->rnh_ifa == p->to) return 0;
    if (p->from != nullptr && nh->rnh_ifa != p->from) return 0;
    nh->rnh_ifa = p->to;
    (void)in_ether_driver_tell(nh->rnh_iff, nh, IN_DRIVER_NH_CHANGE);
    rnh_change(nh);
    return 0;
}

int free_entry(void* arg, rt* r) {
    if (r->rt_keylen == 32 && arp_is_entry(r->rt_nh) && r->rt_nh->rnh_iff == arg) arp_free(arp_entry_of(r->rt_nh), true);
    return 0;
}

// The subnet next hop names sp, and so do the entries under it.
void set_subnet_primary(iff* f, rnh* sub, ifa* sp) {
    if (sp == nullptr || sub->rnh_ifa == sp) return;
    sub->rnh_ifa = sp;
    (void)in_ether_driver_tell(f, sub, IN_DRIVER_NH_CHANGE);
    rnh_change(sub);
    Repoint p = {sp, nullptr};
    rtb* t = in_iff_rtb(f);
    if (t != nullptr && sub->rnh_rt != nullptr) t->rtb_ops->rn_walk(t, sub->rnh_rt, RNW_IF, f->iff_ifl->ifl_index, repoint_one, &p);
}

ifa* find_record(iff* f, rnh* local) {
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
        if (a->ifa_local == local) return a;
    return nullptr;
}

// The /32 route of addr on f's unit that leads to a local next hop.
rt* local_route(rtb* t, uint32_t addr, u_int ifl) {
    for (rt* r = ip_rtfind(addr, 0, 0, 0, 0, t); r != nullptr; r = r->rt_next)
        if (r->rt_ifl == ifl && r->rt_nh != nullptr && r->rt_nh->rnh_type == RNH_LOCAL) return r;
    return nullptr;
}

struct AddState {
    rtb* t;
    u_int ifl;
    ifa* rec = nullptr;
    rnh* broad = nullptr;
    rnh* net = nullptr;
    uint32_t baddr = 0, naddr = 0;
    rt* addr_route = nullptr;
    uint32_t addr = 0;
    bool ownmac = false;
};

void add_undo(iff* f, AddState& s) {
    if (s.ownmac) ownmac_remove(f, s.t, s.addr);
    if (s.addr_route != nullptr) rt_delete(s.t, s.addr_route);
    if (s.rec != nullptr && s.rec->ifa_local != nullptr) in_nhfree(s.rec->ifa_local, f);
    drop_host(s.t, s.baddr, s.broad);
    drop_host(s.t, s.naddr, s.net);
    if (s.rec != nullptr) free(s.rec, M_IFADDR);
}

int add(iff* f, ifa_fields* q) {
    AddState s{in_iff_rtb(f), f->iff_ifl->ifl_index};
    if (s.t == nullptr) return ENOENT;
    const auto& A = q->af_key[IFA_KEY_LOCAL];
    const auto& S = q->af_key[IFA_KEY_DEST];
    const auto& B = q->af_key[IFA_KEY_BROAD];
    const auto& X = q->af_key[IFA_KEY_TUNNEL];
    if (A.key == nullptr || A.bits == 0) return EINVAL;
    if (A.bits != 32 || S.bits > 32 || (B.bits != 0 && B.bits != 32)) return EADDRNOTAVAIL;
    Key4 sk(S.bits, S.key);
    // Only a MAC fits the fourth object; anything else is the caller's mistake, not a shortage.
    if ((X.key != nullptr || X.bits != 0) && (X.key == nullptr || X.bits != OWNMAC_BITS)) return EINVAL;
    s.addr = key32(A.key);
    rt* r = ip_rtmatch(IP_RTM_IF, s.addr, s.ifl, s.t);
    arp_entry* replaced = nullptr;
    ifa* existing = nullptr;
    if (r != nullptr && r->rt_keylen == 32) {
        if (!arp_is_entry(r->rt_nh)) return EADDRINUSE;
        replaced = arp_entry_of(r->rt_nh);
    }
    if (r != nullptr && r->rt_nh != nullptr && r->rt_nh->rnh_iff == f && r->rt_nh->rnh_ifa != nullptr)
        existing = r->rt_nh->rnh_ifa;
    uint32_t broad = 0, other = 0;
    if (int err = in_chkaddrs(IN_IFCLASS_ETHER, existing, q->af_plen, S.bits, sk.p, A.bits, A.key, B.bits, B.key,
                              &broad, &other))
        return err;
    u_int sublen = S.bits;
    uint32_t net = key32(sk.p) & mask_of(sublen);
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a)) {
        if (a->ifa_dest == nullptr || a->ifa_dest->rnh_rt == nullptr) continue;
        if (a->ifa_dest->rnh_rt->rt_keylen > sublen && (in_ifa_subnet(a) & mask_of(sublen)) == net)
            return EADDRNOTAVAIL;
    }
    s.rec = static_cast<ifa*>(malloc(sizeof(ifa), M_IFADDR, M_NOWAIT | M_ZERO));
    if (s.rec == nullptr) return ENOMEM;
    ifa* rec = s.rec;
    rec->ifa_plen = q->af_plen;
    rec->ifa_flags = q->af_flags & IN_IFA_REQFLAGS;
    int err = ENOMEM;
    if (existing != nullptr) {
        rec->ifa_dest = existing->ifa_dest;
        rec->ifa_broad = existing->ifa_broad;
        rec->ifa_flags |= existing->ifa_flags & IN_IFA_HOST12;
    } else if (sublen != 31) {
        s.baddr = broad;
        s.naddr = other;
        s.broad = nhalloc(RNH_BROADCAST, f, broad);
        if (s.broad != nullptr && host_route(s.t, broad, RTTYPE_IFHOST, s.ifl, s.broad) == nullptr) {
            rnh_detach(s.broad);
            s.broad = nullptr;
        }
        s.net = s.broad != nullptr ? nhalloc(RNH_RECEIVE, f, other) : nullptr;
        if (s.net != nullptr && host_route(s.t, other, RTTYPE_IFHOST, s.ifl, s.net) == nullptr) {
            rnh_detach(s.net);
            s.net = nullptr;
        }
        if (s.net == nullptr) goto bad;
        rec->ifa_broad = s.broad;
    }
    if ((err = in_nhlocal(A.key, f, &rec->ifa_local)) != 0) goto bad;
    // The address's own route takes the entry's key: the entry goes first.
    if (replaced != nullptr) {
        arp_free(replaced, true);
        replaced = nullptr;
    }
    err = ENOMEM;
    s.addr_route = host_route(s.t, s.addr, (rec->ifa_flags & IN_IFA_HOST12) ? RTTYPE_IFHOST_DOWN : RTTYPE_IFHOST,
                              s.ifl, rec->ifa_local);
    if (s.addr_route == nullptr) goto bad;
    if (X.key != nullptr) {
        if ((err = arp_add_mac(f->iff_ifl->ifl_dev, X.key)) != 0) goto bad;
        ownmac_add(s.t, s.addr, X.key);
        s.ownmac = true;
        rec->ifa_flags |= IN_IFA_OWNLINK;
    }
    if (existing == nullptr) {
        rt* sr = rtr_add(s.t, sublen, &net, RTTYPE_IFDEST, s.ifl, 0, rec, rtr_params(ARP_RTR_PARMS, 0, 0),
                         arp_resolve, nullptr);
        if (sr == nullptr) goto bad;
        rec->ifa_dest = sr->rt_nh;
    }
    {
        ifa* sp = in_ifaadd(f, rec);
        q->af_out = rec;
        arprequest(rec->ifa_local, f);
        set_subnet_primary(f, rec->ifa_dest, sp);
    }
    return 0;
bad:
    add_undo(f, s);
    return err;
}

// The last address of a subnet went: its entries, broadcast, network and resolve routes go.
void subnet_gone(iff* f, rtb* t, ifa* rec) {
    rnh* sub = rec->ifa_dest;
    if (sub == nullptr || sub->rnh_rt == nullptr) return;
    rt* sr = sub->rnh_rt;
    t->rtb_ops->rn_walk(t, sr, RNW_IF, f->iff_ifl->ifl_index, free_entry, f);
    if (rnh* b = rec->ifa_broad) {
        uint32_t net = key32(rt_keyp(sr)), m = mask_of(sr->rt_keylen);
        uint32_t baddr = reinterpret_cast<const sockaddr_in*>(b->rnh_gateway)->sin_addr.s_addr;
        uint32_t naddr = baddr == (net | ~m) ? net : net | ~m;
        rt* nr = nullptr;
        for (rt* r = ip_rtfind(naddr, 0, 0, 0, 0, t); r != nullptr && nr == nullptr; r = r->rt_next)
            if (r->rt_nh != nullptr && r->rt_nh->rnh_iff == f && r->rt_nh->rnh_type == RNH_RECEIVE) nr = r;
        if (nr != nullptr) drop_host(t, naddr, nr->rt_nh);
        drop_host(t, baddr, b);
    }
    rtr_delete(t, sr);
}

int del(iff* f, ifa_fields* q) {
    rtb* t = in_iff_rtb(f);
    const auto& A = q->af_key[IFA_KEY_LOCAL];
    if (t == nullptr || A.key == nullptr || A.bits != 32) return EINVAL;
    uint32_t addr = key32(A.key);
    rt* r = local_route(t, addr, f->iff_ifl->ifl_index);
    if (r == nullptr) return EINVAL;
    ifa* rec = find_record(f, r->rt_nh);
    if (rec == nullptr) panic("arp_ifarequest route but no ifaddr");
    if (rec->ifa_flags & IN_IFA_OWNLINK) ownmac_remove(f, t, addr);
    rt_delete(t, r);
    ifa* sp = in_ifadelete(f, rec);
    rnh* sub = rec->ifa_dest;
    ifa* other = nullptr;
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
        if (a->ifa_dest == sub) other = a;
    if (sub != nullptr && other == nullptr) {
        subnet_gone(f, t, rec);
    } else if (sub != nullptr) {
        // Nothing may keep naming the record that goes.
        if (sp == nullptr && sub->rnh_ifa == rec) sp = other;
        set_subnet_primary(f, sub, sp);
        Repoint p = {sub->rnh_ifa, rec};
        if (sub->rnh_rt != nullptr) t->rtb_ops->rn_walk(t, sub->rnh_rt, RNW_IF, f->iff_ifl->ifl_index, repoint_one, &p);
    }
    in_nhfree(rec->ifa_local, f);
    free(rec, M_IFADDR);
    return 0;
}

int change(iff* f, ifa_fields* q) {
    rtb* t = in_iff_rtb(f);
    const auto& A = q->af_key[IFA_KEY_LOCAL];
    if (A.key == nullptr || A.bits != 32) return EDESTADDRREQ;
    rt* r = t != nullptr ? local_route(t, key32(A.key), f->iff_ifl->ifl_index) : nullptr;
    if (r == nullptr) return ENOENT;
    ifa* rec = find_record(f, r->rt_nh);
    if (rec == nullptr) panic("arp_ifarequest change route but no ifaddr");
    q->af_out = rec;
    uint16_t want = q->af_flags & IN_IFA_REQFLAGS;
    if ((rec->ifa_flags & IN_IFA_REQFLAGS) == want) return 0;
    rec->ifa_flags = static_cast<uint16_t>((rec->ifa_flags & ~IN_IFA_REQFLAGS) | want);
    if (ifa* sp = in_ifachangef(f, rec); rec->ifa_dest != nullptr) set_subnet_primary(f, rec->ifa_dest, sp);
    ifa_changed(rec);
    return 0;
}

}  // namespace

int arp_add_mac(ifd* d, const uint8_t* mac) { return filter_change(d, MFILTER_ADD, mac); }
void arp_delete_mac(ifd* d, const uint8_t* mac) { (void)filter_change(d, MFILTER_DELETE, mac); }

const uint8_t* arp_ownmac(const rtb* t, uint32_t addr) {
    for (ownmac* o = ownmacs; o != nullptr; o = o->om_next)
        if (o->om_table == t && o->om_addr == addr) return o->om_mac;
    return nullptr;
}

int arp_ifarequest(iff* f, int op, void* fields) {
    auto* q = static_cast<ifa_fields*>(fields);
    q->af_out = nullptr;
    const auto& S = q->af_key[IFA_KEY_DEST];
    const auto& A = q->af_key[IFA_KEY_LOCAL];
    switch (op) {
    case RTM_OP_ADD: return add(f, q);
    case RTM_OP_CHANGE: return change(f, q);
    case RTM_OP_DELETE: return del(f, q);
    case RTM_OP_GET:
    case RTM_OP_GETNEXT: {
        Key4 sk(S.bits, S.key), ak(A.bits, A.key);
        q->af_out = op == RTM_OP_GET ? in_ifaget(f, sk.p, S.bits, ak.p, A.bits)
                                     : in_ifagetnext(f, sk.p, S.bits, ak.p, A.bits);
        return q->af_out != nullptr ? 0 : ENOENT;
    }
    default: return EOPNOTSUPP;
    }
}

int arp_mfilter(iff* f, int op, u_int len, const uint8_t* prefix) {
    if (len < 4 || len > 32 || prefix == nullptr || (prefix[0] & 0xf0) != 0xe0) return EINVAL;
    if (op != MFILTER_ADD && op != MFILTER_DELETE) return EINVAL;
    uint8_t p[4] = {};
    memcpy(p, prefix, (len + 7) / 8);
    u_int plen = len <= 8 ? 25 : len == 32 ? MAC_PLEN_MAX : len + 16;
    uint8_t mac[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(p[1] & 0x7f), p[2], p[3]};
    // Bits past the prefix are cleared.
    for (u_int bit = plen; bit < 48; bit++) mac[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    return filter_change(f->iff_ifl->ifl_dev, op, mac, plen);
}

int arp_iffattach(ifl* l, iff* f) {
    // A family bound to a table that is not there is refused before it is attached and
    // reported (a table marked deleted counts as gone).
    if (in_iff_rtb(f) == nullptr) return ENOENT;
    arpinit();
    if (int err = arp_add_mac(l->ifl_dev, ALL_HOSTS)) return err;
    int err = iff_attach(l, f);
    if (err != 0) arp_delete_mac(l->ifl_dev, ALL_HOSTS);
    return err;
}

void arp_iffdetach(iff* f) {
    ifl* l = f->iff_ifl;
    // Addresses left behind go with the family.
    while (ifa* a = f->iff_addrs.first()) {
        ifa_fields q = {};
        uint32_t addr = in_ifa_addr(a);
        q.af_key[IFA_KEY_LOCAL] = {32, reinterpret_cast<const uint8_t*>(&addr)};
        if (arp_ifarequest(f, RTM_OP_DELETE, &q) != 0) break;
    }
    arp_delete_mac(l->ifl_dev, ALL_HOSTS);
    iff_detach(f);
}

rt* arp_subnet_route(const ifa* a) {
    if (a->ifa_group != a || a->ifa_dest == nullptr) return nullptr;
    return a->ifa_dest->rnh_rt;
}

namespace {

// What the family's flag bits 0xc make of its subnets: usable, marked unusable, or marked
// with the unit or device down (their entries then go unless something else holds them).
enum : int { STATE_USABLE = 0, STATE_MARKED = 1, STATE_DOWN = 2 };
constexpr uint32_t IFFF_STATE = 0xc;

struct StateWalk {
    rtb* table;
    int state;
};

// One host route under a subnet; a nested subnet's route keeps its type.
int arp_change_state(void* arg, rt* r) {
    auto* w = static_cast<StateWalk*>(arg);
    int type = w->state != STATE_USABLE ? RTTYPE_IFHOST_DOWN : RTTYPE_IFHOST;
    if (r->rt_type == type || (r->rt_type != RTTYPE_IFHOST && r->rt_type != RTTYPE_IFHOST_DOWN)) return 0;
    if (w->state == STATE_DOWN && arp_is_entry(r->rt_nh)) {
        arp_entry* e = arp_entry_of(r->rt_nh);
        if (e->ae_timed.at_list != ARP_LIST_NONE && e->ae_nh.rnh_refcnt < 2) {
            arp_free(e, true);
            return 0;
        }
        if (e->ae_timed.at_list == ARP_LIST_AGE) arp_requeue(e, ARP_LIST_REFRESH);
    }
    rt_retype(w->table, r, type);
    return 0;
}

void state_change(iff* f, int state) {
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a)) {
        rt* sub = arp_subnet_route(a);
        if (sub == nullptr) continue;
        rtb* t = in_iff_rtb(f);
        if (t == nullptr) panic("arp_iffdetach: NULL route table obtained \n");
        rt_retype(t, sub, state == STATE_USABLE ? RTTYPE_IFDEST : RTTYPE_IFDEST_DOWN);
        StateWalk w = {t, state};
        t->rtb_ops->rn_walk(t, sub, RNW_IF, f->iff_ifl->ifl_index, arp_change_state, &w);
    }
}

}  // namespace

int arp_iffchange(iff* f, uint32_t mtu, uint32_t flags) {
    bool was = (f->iff_flags & IFFF_STATE) != 0, now = (flags & IFFF_STATE) != 0;
    {
        SplGuard g(splimp);
        f->iff_mtu = mtu;
        f->iff_flags = flags;
    }
    if (was != now) state_change(f, !now ? STATE_USABLE : in_ether_link_up(f->iff_ifl) ? STATE_MARKED : STATE_DOWN);
    iff_change(f);
    return 0;
}

void arp_ifaddrchange(iff* f) {
    rtb* t = in_iff_rtb(f);
    if (t == nullptr) return;
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a)) {
        rt* sub = arp_subnet_route(a);
        if (sub == nullptr) continue;
        t->rtb_ops->rn_walk(t, sub, RNW_IF, f->iff_ifl->ifl_index, [](void* arg, rt* r) {
            auto* fam = static_cast<iff*>(arg);
            rnh* nh = r->rt_nh;
            if (nh == nullptr) return 0;
            if (arp_is_entry(nh) && nh->rnh_type == RNH_UNICAST) {
                in_ether_linkprocs.setlocal(nh, in_ether_getenaddr(fam));
                (void)in_ether_driver_tell(fam, nh, IN_DRIVER_NH_CHANGE);
                rnh_change(nh);
            } else if (nh->rnh_type == RNH_LOCAL && r->rt_ifl == fam->iff_ifl->ifl_index) {
                arprequest(nh, fam);
            }
            return 0;
        }, f);
    }
}

}  // namespace rk
