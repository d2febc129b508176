// The address list of an IPv4 family and the primaries elected from it: one subnet primary
// per group of records sharing a subnet next hop, one family primary, one table primary.
// Runs in the routing-socket request at splnet; the lists change only here.
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netinet/ip/in_var.h"

namespace rk {

extern ifd lodev;
sockaddr_in in_system_default_address = {sizeof(sockaddr_in), AF_INET, 0, {0}, {}};

namespace {

uint32_t nh_key(const rnh* nh) {
    if (nh == nullptr || nh->rnh_rt == nullptr) return 0;
    uint32_t k;
    __builtin_memcpy(&k, rt_keyp(nh->rnh_rt), 4);
    return k;
}

bool has(const ifa* a, uint16_t f) { return (a->ifa_flags & f) != 0; }
bool on_loop(const ifa* a) { return a->ifa_iff->iff_ifl->ifl_dev == &lodev; }
bool on_local_dev(const ifa* a) { return a->ifa_iff->iff_ifl->ifl_dev == &ifd_local; }
bool loop127(const ifa* a) { return (ntohl(in_ifa_addr(a)) >> 24) == IN_LOOPBACKNET && on_loop(a); }
// May be a family primary.
bool electable(const ifa* a) { return a->ifa_local != nullptr && !has(a, IN_IFA_OWNLINK) && !loop127(a); }

// List order: local address (none first), subnet (none first), table id; bytes unsigned.
int order(const ifa* a, const ifa* b) {
    auto cmp = [](bool pa, uint32_t ka, bool pb, uint32_t kb) {
        if (pa != pb) return pa ? 1 : -1;
        ka = ntohl(ka);
        kb = ntohl(kb);
        return ka < kb ? -1 : ka > kb ? 1 : 0;
    };
    if (int c = cmp(a->ifa_local != nullptr, nh_key(a->ifa_local), b->ifa_local != nullptr, nh_key(b->ifa_local)))
        return c;
    if (int c = cmp(a->ifa_dest != nullptr, nh_key(a->ifa_dest), b->ifa_dest != nullptr, nh_key(b->ifa_dest)))
        return c;
    return a->ifa_rtbid < b->ifa_rtbid ? -1 : a->ifa_rtbid > b->ifa_rtbid ? 1 : 0;
}

ifa* with_flag(iff* f, uint16_t flag) {
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
        if (has(a, flag)) return a;
    return nullptr;
}

bool same_group(const ifa* a, const ifa* r) { return r->ifa_dest != nullptr && a->ifa_dest == r->ifa_dest; }

ifa* group_first(iff* f, const ifa* r, const ifa* skip) {
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
        if (a != skip && same_group(a, r)) return a;
    return nullptr;
}

ifa* group_holder(iff* f, const ifa* r, const ifa* skip) {
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
        if (a != skip && same_group(a, r) && has(a, IN_IFA_SUBNET_PRIMARY)) return a;
    return nullptr;
}

// The group member that should be subnet primary: the first with a local next hop and
// without its own link address, one with the preference flag before an earlier one without.
ifa* subnet_candidate(iff* f, const ifa* r) {
    ifa* first = nullptr;
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a)) {
        if (!same_group(a, r) || a->ifa_local == nullptr || has(a, IN_IFA_OWNLINK)) continue;
        if (has(a, IN_IFA_PREF_SUBNET)) return a;
        if (first == nullptr) first = a;
    }
    return first;
}

// Flags of the records a call may change, to report those that did.
struct Snapshot {
    static constexpr int kMax = 8;
    ifa* rec[kMax];
    uint16_t flags[kMax];
    int n = 0;
    void take(ifa* a) {
        if (a == nullptr || n == kMax) return;
        for (int i = 0; i < n; i++)
            if (rec[i] == a) return;
        rec[n] = a;
        flags[n++] = a->ifa_flags;
    }
    void report(const ifa* except) {
        for (int i = 0; i < n; i++)
            if (rec[i] != except && rec[i]->ifa_flags != flags[i]) ifa_changed(rec[i]);
    }
};

void set_table_primary(rtb* t, in_rtb_block* b, ifa* nw) {
    if (b->irb_primary_ifa != nullptr) b->irb_primary_ifa->ifa_flags &= ~IN_IFA_TABLE_PRIMARY;
    b->irb_primary_ifa = nw;
    b->irb_primary = nw != nullptr ? in_ifa_addr(nw) : 0;
    b->irb_primary_loop = nw != nullptr && on_loop(nw);
    if (nw != nullptr) nw->ifa_flags |= IN_IFA_TABLE_PRIMARY;
    if (t->rtb_id == 0) in_system_default_address.sin_addr.s_addr = b->irb_primary;
}

// Whether the current table primary cur stays against r of family f.
bool table_primary_stays(const rtb* t, const ifa* cur, const ifa* r, const iff* f) {
    if (cur == nullptr || on_loop(r) || cur->ifa_iff == f) return false;
    if (on_loop(cur) || cur->ifa_iff == t->rtb_primary) return true;
    return f != t->rtb_primary && cur->ifa_iff->iff_ifl->ifl_index < f->iff_ifl->ifl_index;
}

}  // namespace

uint32_t in_ifa_addr(const ifa* a) { return a != nullptr ? nh_key(a->ifa_local) : 0; }
uint32_t in_ifa_subnet(const ifa* a) { return a != nullptr ? nh_key(a->ifa_dest) : 0; }

in_rtb_block* in_rtb_blockp(const rtb* t) {
    return t != nullptr && t->rtb_af == AF_INET ? static_cast<in_rtb_block*>(t->rtb_family_area) : nullptr;
}

rtb* in_iff_rtb(const iff* f) {
    return f->iff_rtbid == 0xffff ? rt_table_default[AF_INET] : rt_table_lookup(AF_INET, f->iff_rtbid);
}

ifa* in_ifaadd(iff* f, ifa* r) {
    Snapshot snap;
    ifa* after = nullptr;
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a)) {
        int c = order(a, r);
        if (c == 0) panic("in_ifaadd duplicate");
        if (c > 0) break;
        after = a;
    }
    if (after != nullptr) f->iff_addrs.insert_after(after, r);
    else f->iff_addrs.insert_head(r);
    r->ifa_iff = f;

    // Subnet leader and subnet primary.
    ifa* m = group_first(f, r, r);
    ifa* holder = m != nullptr ? group_holder(f, r, r) : nullptr;
    snap.take(holder);
    ifa* took = nullptr;
    bool leads = m == nullptr || order(r, m) < 0;
    if (m == nullptr) {
        r->ifa_group = r;
        if (r->ifa_dest != nullptr && !has(r, IN_IFA_OWNLINK)) took = r;
    } else if (leads) {
        for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a))
            if (same_group(a, r)) a->ifa_group = r;
        if (has(r, IN_IFA_PREF_SUBNET) ||
            (!has(r, IN_IFA_OWNLINK) && (holder == nullptr || !has(holder, IN_IFA_PREF_SUBNET))))
            took = r;
    } else {
        r->ifa_group = m;
        if (has(r, IN_IFA_PREF_SUBNET) && !has(m, IN_IFA_PREF_SUBNET) && holder != nullptr)
            took = r;
        else if (r->ifa_dest->rnh_ifa == m && has(m, IN_IFA_OWNLINK)) {
            took = r;
            holder = nullptr;  // nobody loses it
        }
    }
    if (took != nullptr) {
        if (holder != nullptr && holder != r) holder->ifa_flags &= ~IN_IFA_SUBNET_PRIMARY;
        r->ifa_flags |= IN_IFA_SUBNET_PRIMARY;
    }

    // Family primary, then table primary.
    if (electable(r)) {
        ifa* p = with_flag(f, IN_IFA_PRIMARY);
        bool wins;
        if (p == nullptr || p == r) wins = true;
        else if (has(p, IN_IFA_PREF_PRIMARY) != has(r, IN_IFA_PREF_PRIMARY)) wins = has(r, IN_IFA_PREF_PRIMARY);
        else wins = order(r, p) < 0;
        if (wins) {
            snap.take(p);
            if (p != nullptr) p->ifa_flags &= ~IN_IFA_PRIMARY;
            r->ifa_flags |= IN_IFA_PRIMARY;
            rtb* t = in_iff_rtb(f);
            if (in_rtb_block* b = in_rtb_blockp(t)) {
                snap.take(b->irb_primary_ifa);
                if (!table_primary_stays(t, b->irb_primary_ifa, r, f)) set_table_primary(t, b, r);
            }
        }
    }

    snap.report(r);
    if (!on_local_dev(r)) ifa_attached(r);
    ifa* ret = took != nullptr ? took : r->ifa_dest == nullptr ? nullptr : leads ? holder : m;
    return ret != nullptr && has(ret, IN_IFA_OWNLINK) ? nullptr : ret;
}

// A new family primary after pri went (0x80 cleared by the caller); pref: pri had flag 1.
static ifa* family_elect(iff* f, bool pref) {
    ifa* first = nullptr;
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a)) {
        if (!electable(a)) continue;
        if (!pref || has(a, IN_IFA_PREF_PRIMARY)) return a;
        if (first == nullptr) first = a;
    }
    return first;
}

// The table's next primary after its primary went: a family primary of f, of the table's
// primary family, or of the first family on the table in unit-index order.
static ifa* table_elect(rtb* t, iff* f) {
    if (ifa* a = with_flag(f, IN_IFA_PRIMARY)) return a;
    if (t->rtb_primary != nullptr)
        if (ifa* a = with_flag(t->rtb_primary, IN_IFA_PRIMARY)) return a;
    for (u_int i = ift_getnext_index(&iftable[AF_INET], 0); i != 0; i = ift_getnext_index(&iftable[AF_INET], i)) {
        auto* g = static_cast<iff*>(ift_lookup(&iftable[AF_INET], i));
        if (g == nullptr || g->iff_ifl->ifl_dev == &ifd_local || in_iff_rtb(g) != t) continue;
        if (ifa* a = with_flag(g, IN_IFA_PRIMARY)) return a;
    }
    return nullptr;
}

ifa* in_ifadelete(iff* f, ifa* r) {
    ifa* a = f->iff_addrs.first();
    while (a != nullptr && a != r) a = iff_addr_list::next(a);
    if (a == nullptr) return nullptr;
    if (!on_local_dev(r)) ifa_detaching(r);
    f->iff_addrs.remove(r);
    Snapshot snap;
    ifa* newsub = nullptr;
    if (r->ifa_dest != nullptr) {
        ifa* first = group_first(f, r, nullptr);
        if (r->ifa_group == r)
            for (ifa* x = f->iff_addrs.first(); x != nullptr; x = iff_addr_list::next(x))
                if (same_group(x, r)) x->ifa_group = first;
        if (has(r, IN_IFA_SUBNET_PRIMARY)) {
            if (r->ifa_group == r) {
                newsub = subnet_candidate(f, r);
            } else {
                for (ifa* x = first; x != nullptr && newsub == nullptr; x = iff_addr_list::next(x))
                    if (same_group(x, r) && x->ifa_local != nullptr && has(x, IN_IFA_PREF_SUBNET)) newsub = x;
                if (newsub == nullptr) newsub = subnet_candidate(f, r);
            }
            if (newsub != nullptr) {
                snap.take(newsub);
                newsub->ifa_flags |= IN_IFA_SUBNET_PRIMARY;
            }
        } else {
            newsub = group_holder(f, r, nullptr);
        }
    }
    if (has(r, IN_IFA_PRIMARY)) {
        ifa* np = family_elect(f, has(r, IN_IFA_PREF_PRIMARY));
        snap.take(np);
        if (np != nullptr) np->ifa_flags |= IN_IFA_PRIMARY;
        rtb* t = in_iff_rtb(f);
        in_rtb_block* b = in_rtb_blockp(t);
        if (has(r, IN_IFA_TABLE_PRIMARY) && b != nullptr && b->irb_primary_ifa == r) {
            b->irb_primary_ifa = nullptr;
            ifa* nt = table_elect(t, f);
            snap.take(nt);
            set_table_primary(t, b, nt);
        }
    }
    r->ifa_flags &= ~(IN_IFA_PRIMARY | IN_IFA_SUBNET_PRIMARY | IN_IFA_TABLE_PRIMARY);
    snap.report(r);
    return newsub;
}

ifa* in_ifachangef(iff* f, ifa* r) {
    if (r->ifa_local == nullptr) return nullptr;
    Snapshot snap;
    ifa* sub = nullptr;
    if (r->ifa_dest != nullptr) {
        ifa* cand = subnet_candidate(f, r);
        ifa* holder = group_holder(f, r, nullptr);
        if (cand != nullptr && cand != holder) {
            snap.take(holder);
            snap.take(cand);
            if (holder != nullptr) holder->ifa_flags &= ~IN_IFA_SUBNET_PRIMARY;
            cand->ifa_flags |= IN_IFA_SUBNET_PRIMARY;
        }
        sub = group_holder(f, r, nullptr);
    }
    bool is_pri = has(r, IN_IFA_PRIMARY), pref = has(r, IN_IFA_PREF_PRIMARY);
    if (is_pri != pref) {
        ifa* win = nullptr;
        ifa* first = nullptr;
        bool skip127 = !loop127(r);
        for (ifa* a = f->iff_addrs.first(); a != nullptr && win == nullptr; a = iff_addr_list::next(a)) {
            if (a->ifa_local == nullptr || has(a, IN_IFA_OWNLINK) || (skip127 && loop127(a))) continue;
            if (has(a, IN_IFA_PREF_PRIMARY)) win = a;
            else if (first == nullptr) first = a;
        }
        if (win == nullptr) win = first;
        ifa* old = with_flag(f, IN_IFA_PRIMARY);
        if (win != nullptr && win != old) {
            snap.take(old);
            snap.take(win);
            bool was_table = old != nullptr && has(old, IN_IFA_TABLE_PRIMARY);
            if (old != nullptr) old->ifa_flags &= ~IN_IFA_PRIMARY;
            win->ifa_flags |= IN_IFA_PRIMARY;
            rtb* t = in_iff_rtb(f);
            if (in_rtb_block* b = in_rtb_blockp(t); was_table && b != nullptr) set_table_primary(t, b, win);
        }
    }
    snap.report(r);
    return sub;
}

ifa* in_ifaget(iff* f, const uint8_t* sub, u_int sublen, const uint8_t* addr, u_int addrlen) {
    for (ifa* a = f->iff_addrs.first(); a != nullptr; a = iff_addr_list::next(a)) {
        uint32_t k;
        if (addrlen != 0 && addr != nullptr) {
            __builtin_memcpy(&k, addr, 4);
            if (a->ifa_local == nullptr || nh_key(a->ifa_local) != k) continue;
        } else if (a->ifa_local != nullptr) {
            continue;
        }
        if (sublen != 0 && sub != nullptr) {
            __builtin_memcpy(&k, sub, 4);
            if (a->ifa_dest == nullptr || nh_key(a->ifa_dest) != k) continue;
        } else if (a->ifa_dest != nullptr) {
            continue;
        }
        return a;
    }
    return nullptr;
}

ifa* in_ifagetnext(iff* f, const uint8_t* sub, u_int sublen, const uint8_t* addr, u_int addrlen) {
    bool none = (sublen == 0 || sub == nullptr) && (addrlen == 0 || addr == nullptr);
    if (none) return f->iff_addrs.first();
    ifa* a = in_ifaget(f, sub, sublen, addr, addrlen);
    return a != nullptr ? iff_addr_list::next(a) : nullptr;
}

}  // namespace rk
