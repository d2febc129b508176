// IPv4 walks of a route-node tree over the 104-bit key. Routes attached on the way down are
// kept on a fixed stack so that backing off from a mismatching leaf needs no second walk;
// only a path with more route-bearing nodes than the stack holds climbs the parent links.
#include "netinet/ip/in_rtlookup.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route_table.h"
#include "netinet/ip/in.h"
#include "netinet/mcast/in_mgroup.h"

namespace rk {

using namespace rn_impl;

namespace {

constexpr int kStack = 32;

// The 104-bit key of a packet; the buffer is padded so a node testing bit 104 reads zero.
void packet_key(const uint8_t* ip, bool have_ports, uint8_t key[16]) {
    __builtin_memset(key, 0, 16);
    __builtin_memcpy(key, ip + 16, 4);      // destination
    __builtin_memcpy(key + 4, ip + 12, 4);  // source
    key[8] = ip[9];
    if (have_ports) __builtin_memcpy(key + 9, ip + (ip[0] & 0xf) * 4, 4);
}

bool type_qualifies(const rt* r, int mode, u_int ifl) {
    switch (mode) {
    case IP_RTM_ANY:
    case IP_RTM_ANYHEAD:
        return true;
    case IP_RTM_ODD:
        return rt_type_is_lookup(r->rt_type);
    case IP_RTM_PARENT:
        return r->rt_type <= 9 && r->rt_type != RTTYPE_USER_DISCARD;
    case IP_RTM_IF:
    case IP_RTM_IFNH:
        if (rt_type_is_if(r->rt_type) && (ifl == 0 || r->rt_ifl == ifl)) return true;
        return mode == IP_RTM_IFNH && r->rt_nh != nullptr && r->rt_nh->rnh_type >= RNH_BROADCAST &&
               r->rt_nh->rnh_type <= RNH_MDISCARD && !in_dud_mgroup(r->rt_nh) &&
               (ifl == 0 || r->rt_ifl == 0 || r->rt_ifl == ifl);
    default:
        return false;
    }
}

// The route of a same-key chain the mode accepts; only modes 3 and 5 look past the head.
rt* chain_select(rt* head, int mode, u_int ifl) {
    if (mode != IP_RTM_IF && mode != IP_RTM_IFNH) return type_qualifies(head, mode, ifl) ? head : nullptr;
    for (rt* r = head; r != nullptr; r = r->rt_next)
        if (type_qualifies(r, mode, ifl)) return r;
    return nullptr;
}

// One walk for both lookups: keys of at most maxbits bits, the cache used for mode 1 only
// (its route stands for the odd-type chains of at most 8 bits above its node).
rt* walk(rtb* t, int mode, const uint8_t* key, u_int maxbits, u_int ifl) {
    if (mode < IP_RTM_ANY || mode > IP_RTM_IFNH || t == nullptr || t->rtb_head == nullptr) return nullptr;
    rnode* n = t->rtb_head;
    rnode* top = nullptr;  // the climb after an overflow stops here
    rt* cache_rt = nullptr;
    if (t->rtb_cache != nullptr && mode == IP_RTM_ODD) {
        const rn_cache_entry* ce = &t->rtb_cache[key[0]];
        if (ce->rce_node == nullptr) return ce->rce_rt;
        n = top = ce->rce_node;
        cache_rt = ce->rce_rt;
    }
    rt* stack[kStack];
    int sp = 0, seen = 0;
    rt* leaf = nullptr;
    rt* last = nullptr;  // the deepest attached route, stacked or not
    for (;;) {
        if (n->rn_bit > maxbits) break;
        if (attached(n)) {
            if (sp < kStack) stack[sp++] = n->rn_rt;
            last = n->rn_rt;
            seen++;
        }
        if (n->rn_bit == maxbits) break;
        int s = rn_keybit(key, n->rn_bit);
        if (side_is_node(n, s)) {
            n = static_cast<rnode*>(side_ptr(n, s));
            continue;
        }
        if (side_is_rt(n, s)) leaf = static_cast<rt*>(side_ptr(n, s));
        break;
    }
    if (leaf != nullptr && leaf->rt_keylen > maxbits) leaf = nullptr;
    // Every candidate is a prefix of the deepest one: it matches when no longer than j.
    const rt* deepest = leaf != nullptr ? leaf : last;
    u_int j = deepest != nullptr ? rn_cpl(rt_keyp(deepest), key, deepest->rt_keylen) : 0;
    if (leaf != nullptr && leaf->rt_keylen <= j) {
        if (rt* r = chain_select(leaf, mode, ifl)) return r;
    }
    if (seen > kStack - 1) {
        for (rnode* p = n;; p = p->rn_parent) {
            if (attached(p) && p->rn_bit <= j && p->rn_rt != leaf && p->rn_bit <= maxbits) {
                if (rt* r = chain_select(p->rn_rt, mode, ifl)) return r;
            }
            if (p == top || p->rn_parent == nullptr) break;
        }
    } else {
        while (sp > 0) {
            rt* c = stack[--sp];
            if (c == leaf || c->rt_keylen > j) continue;
            if (rt* r = chain_select(c, mode, ifl)) return r;
        }
    }
    return cache_rt;
}

}  // namespace

rtb* ip_rttable(u_int ifl) {
    if (ifl == 0) return rt_table_default[AF_INET];
    iff* f = iff_find_by_index(AF_INET, ifl);
    if (f == nullptr) return nullptr;
    return f->iff_rtbid == 0xffff ? rt_table_default[AF_INET] : rt_table_lookup(AF_INET, f->iff_rtbid);
}

rt* ip_rtlookup(int mode, const void* iphdr, u_int ifl, bool have_ports, rtb* t) {
    if (t == nullptr) t = ip_rttable(ifl);
    uint8_t key[16];
    packet_key(static_cast<const uint8_t*>(iphdr), have_ports, key);
    return walk(t, mode, key, IP_KEYBITS, ifl);
}

rt* ip_rtmatch(int mode, uint32_t dst, u_int ifl, rtb* t) {
    uint8_t key[16] = {};
    __builtin_memcpy(key, &dst, 4);
    return walk(t, mode, key, 32, ifl);
}

rt* ip_rtfind(uint32_t addr, u_int typecode, u_int ifl, u_int disc1, u_int disc2, rtb* t) {
    if (t == nullptr || t->rtb_ops == nullptr) return nullptr;
    return t->rtb_ops->rn_find(t, 32, &addr, typecode, ifl, disc1, disc2);
}

int ip_prefix_extract(u_int avail, const void* iphdr, u_int n, uint8_t* out) {
    if (n == 0) return 0;
    if (n > IP_KEYBITS) return E2BIG;
    const auto* ip = static_cast<const uint8_t*>(iphdr);
    u_int hlen = (ip[0] & 0xfu) * 4;
    if (n > 72 && avail < hlen + 4) return EMSGSIZE;
    uint8_t key[16];
    packet_key(ip, n > 72, key);
    u_int bytes = (n + 7) / 8;
    __builtin_memcpy(out, key, bytes);
    if (n % 8 != 0) out[bytes - 1] &= static_cast<uint8_t>(0xff00 >> (n % 8));
    return 0;
}

int ip_prefix(rtb*, void* packet, u_int* keylen, uint8_t* key) {
    const auto* m = static_cast<const mbuf*>(packet);
    return ip_prefix_extract(static_cast<u_int>(m->m_len), m->m_data, *keylen, key);
}

}  // namespace rk
