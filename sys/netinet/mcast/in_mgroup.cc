// Multicast group memberships of the router itself: group routes with their group next hops
// and member trees, the per-unit records IGMP schedules its reports in, the group next hop's
// output, and the unit's count of multicast users with its class-D link filter.
#include "netinet/mcast/in_mgroup.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/net_notify.h"
#include "net/route/rnode.h"
#include "net/route/route_table.h"
#include "netinet/mcast/igmp.h"
#include "netinet/ip/in_rmx.h"
#include "netinet/ip/in_rtlookup.h"
#include "netinet/ip/in_rttable.h"
#include "netinet/ip/in_var.h"
#include "netinet/ip/ip_var.h"

namespace rk {

in_ifmulti* in_ifmulti_active;
in_ifmulti* in_ifmulti_inactive;
ift in_mtable;
static ift in_mcast_users;  // counting table: multicast users per unit index
static int ngroups;

namespace {

constexpr uint8_t kClassdPrefix[1] = {224};

bool is_classd(uint32_t g) { return IN_MULTICAST(ntohl(g)); }

// ---- Member tree: bit-indexed on the 16-bit unit index.

in_grentry* tree_search(in_grentry* root, uint16_t key) {
    if (root == nullptr) return nullptr;
    in_grentry* p = root;
    for (;;) {
        in_grentry* x = (key & p->ge_mask) ? p->ge_right : p->ge_left;
        if (x->ge_mask >= p->ge_mask) return x;
        p = x;
    }
}

uint16_t diff_bit(uint16_t a, uint16_t b) {
    uint16_t d = a ^ b;
    if (d & 0xff00) return static_cast<uint16_t>(0x8000 >> prf_highbit[d >> 8]);
    return static_cast<uint16_t>(0x80 >> prf_highbit[d & 0xff]);
}

void tree_insert(in_grentry** root, in_grentry* n) {
    if (*root == nullptr) {
        n->ge_mask = 0xffff;
        n->ge_left = n->ge_right = n;
        *root = n;
        return;
    }
    in_grentry* near = tree_search(*root, n->ge_unit);
    uint16_t bit = diff_bit(n->ge_unit, near->ge_unit);
    in_grentry* p = *root;
    in_grentry* x = (n->ge_unit & p->ge_mask) ? p->ge_right : p->ge_left;
    while (x->ge_mask < p->ge_mask && x->ge_mask > bit) {
        p = x;
        x = (n->ge_unit & p->ge_mask) ? p->ge_right : p->ge_left;
    }
    n->ge_mask = bit;
    if (n->ge_unit & bit) {
        n->ge_right = n;
        n->ge_left = x;
    } else {
        n->ge_left = n;
        n->ge_right = x;
    }
    if (n->ge_unit & p->ge_mask) p->ge_right = n;
    else p->ge_left = n;
}

// The nodes below p reached by downward links.
int tree_collect(in_grentry* p, in_grentry** out, int n) {
    out[n++] = p;
    if (p->ge_left->ge_mask < p->ge_mask) n = tree_collect(p->ge_left, out, n);
    if (p->ge_right->ge_mask < p->ge_mask) n = tree_collect(p->ge_right, out, n);
    return n;
}

// Removes victim by building the tree again from the others: trees hold one node per
// member unit, so they stay small.
bool tree_remove(in_mgroup_nh* g, in_grentry* victim) {
    if (tree_search(g->mg_root, victim->ge_unit) != victim) return false;
    int n = g->mg_count;
    auto** all = static_cast<in_grentry**>(malloc(sizeof(in_grentry*) * static_cast<size_t>(n), M_TEMP, M_NOWAIT));
    if (all == nullptr) return false;
    int got = tree_collect(g->mg_root, all, 0);
    RK_ASSERT(got == n);
    g->mg_root = nullptr;
    for (int i = 0; i < got; i++)
        if (all[i] != victim) tree_insert(&g->mg_root, all[i]);
    free(all, M_TEMP);
    return true;
}

// ---- Records.

in_ifmulti* rec_make(u_int unit, uint16_t rtbid) {
    auto* r = static_cast<in_ifmulti*>(malloc(sizeof(in_ifmulti), M_INIFMULTI, M_NOWAIT | M_ZERO));
    if (r == nullptr) return nullptr;
    r->im_unit = static_cast<uint16_t>(unit);
    r->im_rtbid = rtbid;
    if (ift_insert(&in_mtable, r, unit) != 0) {
        free(r, M_INIFMULTI);
        return nullptr;
    }
    if (ift_reference(&iftable_refs, unit) != 0) {
        ift_remove(&in_mtable, unit);
        free(r, M_INIFMULTI);
        return nullptr;
    }
    in_ifmulti_place(r);
    return r;
}

void rec_free_if_empty(in_ifmulti* r) {
    if (r->im_pending != nullptr || r->im_idlelist != nullptr) return;
    in_ifmulti_unlink(r);
    ift_remove(&in_mtable, r->im_unit);
    ift_dereference(&iftable_refs, r->im_unit);
    free(r, M_INIFMULTI);
}

void release_delegate(in_mgroup_nh* g) {
    rnh* d = g->mg_delegate;
    if (d == nullptr) return;
    {
        SplGuard s(splimp);
        g->mg_delegate = nullptr;
    }
    rnh_unref(d);
}

in_mgroup_nh* group_nh_of(const rt* r) {
    rt_tunnel* tun = r != nullptr && r->rt_type == RTTYPE_CLONE ? rtx_tunnel(r) : nullptr;
    if (tun == nullptr || tun->rtt_key1 != RMX_KIND_MGROUP)
        return nullptr;
    return reinterpret_cast<in_mgroup_nh*>(reinterpret_cast<char*>(tun) - offsetof(in_mgroup_nh, mg_data));
}

rt* group_route(rtb* t, uint32_t group) {
    for (rt* r = ip_rtfind(group, RTTYPE_CLONE, 0, RMX_KIND_MGROUP, 0, t); r != nullptr; r = r->rt_next)
        if (group_nh_of(r) != nullptr) return r;
    return nullptr;
}

in_mgroup_nh* group_nh_make(uint32_t group, const ifl* l) {
    auto* g = reinterpret_cast<in_mgroup_nh*>(rnh_alloc2(sizeof(in_mgroup_nh), 0, ifl_is_private(l)));
    if (g == nullptr) return nullptr;
    rnh* nh = &g->mg_nh;
    nh->rnh_type = RNH_MGROUP;
    nh->rnh_output = in_mgroup_output;
    nh->rnh_iff = iff_lookup(AF_INET, 0);
    g->mg_data.rtt_change = in_mgroup_change;
    g->mg_data.rtt_key1 = RMX_KIND_MGROUP;
    g->mg_sin = {sizeof(sockaddr_in), AF_INET, 0, {group}, {}};
    nh->rnh_gateway = reinterpret_cast<const uint8_t*>(&g->mg_sin);
    rnh_attach(nh);
    return g;
}

// Adds the group route (which wires its delegate through the change hook).
rt* group_route_add(rtb* t, uint32_t group, in_mgroup_nh* g) {
    rt* r = rt_alloc(32, &group, RTTYPE_CLONE, 0, 0, &g->mg_nh, &g->mg_data);
    if (r == nullptr) return nullptr;
    SplGuard s(splnet);
    if (rn_add(t, r) != 0) {
        rt_free(r);
        return nullptr;
    }
    g->mg_nh.rnh_rt = r;
    return r;
}

void group_drop(rtb* t, in_mgroup_nh* g) {
    rt* r = g->mg_data.rtt_rt;
    if (r != nullptr) rt_delete(t, r);
    release_delegate(g);
    g->mg_nh.rnh_rt = nullptr;
    rnh_detach(&g->mg_nh);
}

int drop(mbuf* m, int err) {
    m_freem(m);
    return err;
}

}  // namespace

void in_ifmulti_unlink(in_ifmulti* r) {
    if (r->im_prev != nullptr) r->im_prev->im_next = r->im_next;
    else if (in_ifmulti_active == r) in_ifmulti_active = r->im_next;
    else if (in_ifmulti_inactive == r) in_ifmulti_inactive = r->im_next;
    if (r->im_next != nullptr) r->im_next->im_prev = r->im_prev;
    r->im_prev = r->im_next = nullptr;
}

void in_ifmulti_place(in_ifmulti* r) {
    in_ifmulti_unlink(r);
    if (r->im_time == 0) {
        r->im_next = in_ifmulti_inactive;
        if (r->im_next != nullptr) r->im_next->im_prev = r;
        in_ifmulti_inactive = r;
        return;
    }
    in_ifmulti* prev = nullptr;
    in_ifmulti* x = in_ifmulti_active;
    for (; x != nullptr && x->im_time <= r->im_time; x = x->im_next) prev = x;
    r->im_prev = prev;
    r->im_next = x;
    if (x != nullptr) x->im_prev = r;
    if (prev != nullptr) prev->im_next = r;
    else in_ifmulti_active = r;
}

in_ifmulti* in_ifmulti_lookup(u_int unit) { return static_cast<in_ifmulti*>(ift_lookup(&in_mtable, unit)); }

in_grentry* in_mgroup_member(const in_mgroup_nh* g, uint16_t unit) {
    in_grentry* m = tree_search(g->mg_root, unit);
    return m != nullptr && m->ge_unit == unit ? m : nullptr;
}

uint32_t in_mgroup_addr(const in_grentry* m) { return m->ge_group->mg_sin.sin_addr.s_addr; }

int in_addgroup(uint32_t group, uint16_t unit, in_grentry** out) {
    *out = nullptr;
    if (!is_classd(group)) return EADDRNOTAVAIL;
    if (group == htonl(INADDR_ALLHOSTS_GROUP)) return EADDRINUSE;
    SplGuard s(splnet);
    iff* f = iff_lookup(AF_INET, unit);
    if (f == nullptr) return EDESTADDRREQ;
    rtb* t = in_iff_rtb(f);
    if (t == nullptr) return ENOENT;
    rt* r = group_route(t, group);
    in_mgroup_nh* g = group_nh_of(r);
    if (g != nullptr) {
        if (in_grentry* m = in_mgroup_member(g, unit)) {
            if (m->ge_refs == 0xffff) return ENOBUFS;
            m->ge_refs++;
            *out = m;
            return 0;
        }
    }
    if (ngroups >= IN_MAX_GROUP_MEMBERS) return ENOBUFS;
    in_ifmulti* rec = in_ifmulti_lookup(unit);
    bool new_rec = rec == nullptr;
    if (new_rec && (rec = rec_make(unit, t->rtb_id)) == nullptr) return ENOBUFS;
    bool new_group = g == nullptr;
    int err = ENOBUFS;
    if (new_group) {
        g = group_nh_make(group, f->iff_ifl);
        if (g == nullptr || group_route_add(t, group, g) == nullptr) {
            if (g != nullptr) group_drop(t, g);
            if (new_rec) rec_free_if_empty(rec);
            return ENOBUFS;
        }
    }
    const iff_procs* p = f->iff_procs_;
    if (p != nullptr && p->mfilter != nullptr) err = p->mfilter(f, 1, 32, reinterpret_cast<const uint8_t*>(&group));
    else err = 0;
    auto* m = err == 0 ? static_cast<in_grentry*>(malloc(sizeof(in_grentry), M_INGRENTRY, M_NOWAIT | M_ZERO)) : nullptr;
    if (m == nullptr) {
        if (err == 0) {
            err = ENOBUFS;
            if (p != nullptr && p->mfilter != nullptr) (void)p->mfilter(f, 3, 32, reinterpret_cast<const uint8_t*>(&group));
        }
        if (new_group) group_drop(t, g);
        if (new_rec) rec_free_if_empty(rec);
        return err;
    }
    m->ge_unit = unit;
    m->ge_refs = 1;
    m->ge_group = g;
    {
        SplGuard si(splimp);
        tree_insert(&g->mg_root, m);
        g->mg_count++;
    }
    ngroups++;
    *out = m;
    igmp_joingroup(rec, m);
    if (new_group && rts_mgrlisteners) rts_mgrreport(RTM_OP_ADD, AF_INET, g->mg_data.rtt_rt);
    return 0;
}

void in_remgroup(in_grentry* m) {
    SplGuard s(splnet);
    if (m->ge_refs >= 2) {
        m->ge_refs--;
        return;
    }
    in_ifmulti* rec = in_ifmulti_lookup(m->ge_unit);
    if (rec == nullptr) panic("in_remgroup no mif");
    igmp_leavegroup(rec, m);
    uint32_t group = in_mgroup_addr(m);
    iff* f = iff_lookup(AF_INET, m->ge_unit);
    if (f != nullptr && f->iff_procs_ != nullptr && f->iff_procs_->mfilter != nullptr)
        (void)f->iff_procs_->mfilter(f, 3, 32, reinterpret_cast<const uint8_t*>(&group));
    in_mgroup_nh* g = m->ge_group;
    if (g->mg_count == 1) {
        if (g->mg_root != m) panic("in_remgroup no entry");
        rt* r = g->mg_data.rtt_rt;
        rtb* t = r != nullptr ? rt_table_lookup(AF_INET, r->rt_tableid) : nullptr;
        if (r != nullptr && t == nullptr) panic("in_remgroup no table");
        if (rts_mgrlisteners) rts_mgrreport(RTM_OP_DELETE, AF_INET, r);
        {
            SplGuard si(splimp);
            g->mg_root = nullptr;
            g->mg_count = 0;
        }
        group_drop(t, g);
    } else {
        SplGuard si(splimp);
        if (!tree_remove(g, m)) panic("in_remgroup no entry");
        g->mg_count--;
    }
    ngroups--;
    free(m, M_INGRENTRY);
    rec_free_if_empty(rec);
}

in_grentry* in_findgroup(uint32_t group, uint16_t unit) {
    iff* f = iff_lookup(AF_INET, unit);
    rtb* t = f != nullptr ? in_iff_rtb(f) : nullptr;
    if (t == nullptr || !is_classd(group)) return nullptr;
    in_mgroup_nh* g = group_nh_of(group_route(t, group));
    return g != nullptr ? in_mgroup_member(g, unit) : nullptr;
}

void in_grentry_ref(in_grentry* m) { m->ge_refs++; }
int in_grentry_count() { return ngroups; }

int in_mgroup_output(rnh* nh, mbuf* m, int flags) {
    auto* g = reinterpret_cast<in_mgroup_nh*>(nh);
    if (rnh* d = g->mg_delegate) return d->rnh_output(d, m, flags);
    if (flags & RNH_OUT_FORWARD) {
        if (in_mgroup_member(g, m->m_pkthdr.rcv_ifl) == nullptr) return drop(m, EHOSTUNREACH);
        m->m_flags |= M_BMCAST;
        return ip_input(nh, m, flags);
    }
    return in_mdiscard_output(nh, m, flags);
}

int in_mgroup_change(rtb*, int, rt* r, rnh* d) {
    in_mgroup_nh* g = group_nh_of(r);
    if (g == nullptr || g->mg_delegate == d) return 1;
    release_delegate(g);
    if (d != nullptr && d->rnh_type != RNH_MDISCARD) {
        rnh_ref(d);
        SplGuard s(splimp);
        g->mg_delegate = d;
    }
    rnh_change(&g->mg_nh);
    return 1;
}

int in_getgroup(rtb* t, int op, u_int keybits, const uint8_t* key, rt** out) {
    *out = nullptr;
    if (op == 4) {
        if (keybits != 32 || key == nullptr) return EINVAL;
        uint32_t g;
        memcpy(&g, key, 4);
        rt* r = group_route(t, g);
        if (r == nullptr) return ENOENT;
        *out = r;
        return 0;
    }
    if (keybits != 0 && keybits != 32) return EINVAL;
    if (keybits == 32 && key == nullptr) return EINVAL;
    rt* r = keybits == 32 ? t->rtb_ops->rn_findnext(t, 32, key, 0, 0, 0, 0)
                          : t->rtb_ops->rn_findnext(t, 4, kClassdPrefix, 0, 0, 0, 0);
    for (; r != nullptr; r = t->rtb_ops->rn_getnext(t, r, 0)) {
        // Get-next starts after the group named.
        if (r->rt_keylen != 32 || (keybits == 32 && memcmp(r->rt_key, key, 4) == 0)) continue;
        for (rt* s = r; s != nullptr; s = s->rt_next)
            if (group_nh_of(s) != nullptr) {
                *out = s;
                return 0;
            }
    }
    return ENOENT;
}

int in_mcast_check_iff(ifl* l, iff* f) {
    if (f->iff_af != AF_INET) return 0;
    in_ifmulti* rec = in_ifmulti_lookup(l->ifl_index);
    if (rec == nullptr) {
        // Index tables keep their pages: the unit's is made here rather than by a later join.
        static int mark;
        if (!ift_taken(&in_mtable, l->ifl_index) && ift_insert(&in_mtable, &mark, l->ifl_index) == 0)
            ift_remove(&in_mtable, l->ifl_index);
        return 0;
    }
    rtb* t = in_iff_rtb(f);
    return t == nullptr || rec->im_rtbid != t->rtb_id ? EEXIST : 0;
}

bool in_dud_mgroup(const rnh* nh) {
    if (nh == nullptr || nh->rnh_type != RNH_MGROUP || nh->rnh_output != in_mgroup_output) return false;
    const rnh* d = reinterpret_cast<const in_mgroup_nh*>(nh)->mg_delegate;
    return d != nullptr && d->rnh_type == RNH_RESOLVE;
}

uint16_t ip_ifmulti_users(u_int unit) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(ift_lookup(&in_mcast_users, unit)));
}

int ip_ifmulticast(rtb*, iff* f, int op) {
    u_int unit = f->iff_ifl->ifl_index;
    uint16_t n = ip_ifmulti_users(unit);
    auto mfilter = f->iff_procs_ != nullptr ? f->iff_procs_->mfilter : nullptr;
    if (op == 3) {
        if (n == 0) panic("ip_ifmulticast no references");
        if (n > 1 || mfilter == nullptr) {
            ift_dereference(&in_mcast_users, unit);
            return 0;
        }
        if (int err = mfilter(f, 3, 4, kClassdPrefix)) return err;
        ift_dereference(&in_mcast_users, unit);
        igmp_ifchange(f);
        return 0;
    }
    if (n != 0 || mfilter == nullptr) return ift_reference(&in_mcast_users, unit);
    if (int err = mfilter(f, op, 4, kClassdPrefix)) return err;
    if (int err = ift_reference(&in_mcast_users, unit)) {
        (void)mfilter(f, 3, 4, kClassdPrefix);
        return err;
    }
    igmp_ifchange(f);
    return 0;
}

}  // namespace rk
