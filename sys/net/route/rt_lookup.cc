// Packet lookup: the route and next hop for a packet's lookup key, following table next
// hops into the tables they name.
#include "kern/af.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route_table.h"

namespace rk {

static inline uint16_t be16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// A table is visible to lookups once its tree is complete.
static inline rtb* lookup_table(int af, u_int id) {
    rtb* t = rt_table_lookup(af, id);
    return t != nullptr && t->rtb_head != nullptr ? t : nullptr;
}

rnh* rt_lookup(const iff* in, const rt_lookup_key* key, rt** route) {
    int af = in != nullptr ? in->iff_af : AF_INET;
    rtb* t = nullptr;
    if (in != nullptr) t = lookup_table(af, in->iff_rtbid);
    if (t == nullptr) {
        t = rt_table_default[af];
        if (t != nullptr && t->rtb_head == nullptr) t = nullptr;
    }
    *route = nullptr;
    const auto* base = reinterpret_cast<const uint8_t*>(key) + RLK_TABLE_BASE;
    // Table next hops may form a loop: a lookup follows only so many of them.
    for (int hops = 0; t != nullptr && hops <= RT_LOOKUP_MAX_TABLES; hops++) {
        rt* r = t->rtb_ops->rn_lookup(t, base + t->rtb_keyoff);
        *route = r;
        if (r == nullptr) return nullptr;
        if (r->rt_flags & RTF_COUNT) {
            rt_counters* c = rt_countersp(r);
            c->rtc_packets++;
            c->rtc_bytes += be16(key->rlk_iplen);
        }
        if ((r->rt_flags & RTF_IFCHECK) && r->rt_ifl != be16(key->rlk_ifl)) return nullptr;
        rnh* nh = r->rt_nh;
        if (nh == nullptr || nh->rnh_type != RNH_TABLE) return nh;
        rtb* next = rnh_as_table(nh)->rnht_table;
        t = next != nullptr && next->rtb_head != nullptr ? next : nullptr;
    }
    return nullptr;
}

rnh* rt_get_final_nexthop(const rt* r, int through_indirect) {
    rnh* nh = r->rt_nh;
    if ((r->rt_flags & RTF_PERPREFIX) && nh != nullptr) {
        for (int i = 0; i < 2 && nh != nullptr; i++) {
            if (nh->rnh_type == RNH_INDIRECT) nh = rnhindr_target(nh);
            if (nh != nullptr && nh->rnh_type == RNH_UNILIST) nh = rnhlist_get_final_nh(r, nh);
        }
        return nh;
    }
    if (nh != nullptr && nh->rnh_type == RNH_INDIRECT && through_indirect) nh = rnhindr_target(nh);
    return nh;
}

rnh* rt_get_minmtu_nexthop(const rt* r, rnh* nh) {
    if (r != nullptr) nh = rt_get_final_nexthop(r, 1);
    if (nh != nullptr && nh->rnh_get_minmtu != nullptr) {
        int depth = 0;
        return nh->rnh_get_minmtu(nh, &depth);
    }
    return nh;
}

}  // namespace rk
