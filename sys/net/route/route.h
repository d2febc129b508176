// Routes: a key of a route table bound to a next hop, with the type that says who made it.
#pragma once

#include "kern/types.h"
#include "net/route/rtm_op.h"

namespace rk {

struct net_request;

struct rnh;
struct rtb;
struct rnode;
struct rt_cos_data;
struct ifstate;
struct iff;

// Route types. Packet lookups use only routes of odd type.
enum : uint8_t {
    RTTYPE_NONE = 0,           // never made by requests
    RTTYPE_USER = 1,           // routing daemon, any next hop
    RTTYPE_USER_DISCARD = 2,   // routing daemon, discard or reject next hop
    RTTYPE_REDIRECT = 3,       // host route from an ICMP redirect
    RTTYPE_PERM = 5,           // permanent route of the family
    RTTYPE_IFDEST = 7,         // interface destination (subnet) route
    RTTYPE_IFHOST = 9,         // interface host route
    RTTYPE_IFDEST_DOWN = 10,   // interface destination marked unusable
    RTTYPE_IFHOST_DOWN = 12,   // interface host route marked unusable
    RTTYPE_CLONE = 13,
    RTTYPE_IFCLONE = 14,
    RTTYPE_MAX = RTTYPE_IFCLONE,
};

constexpr bool rt_type_is_if(int t) { return t >= RTTYPE_IFDEST && t <= RTTYPE_IFHOST_DOWN; }
// Packet lookups use a route only when this holds (odd types).
constexpr bool rt_type_is_lookup(int t) { return (t & 1) != 0; }
// Types that may be a type-13 clone's parent.
constexpr bool rt_type_is_parent(int t) { return t <= 9 && t != RTTYPE_USER_DISCARD; }

// Route flags. Creators and requests give only RTF_REQMASK.
enum : uint16_t {
    RTF_IFCHECK = 0x4,       // packets must arrive on rt_ifl
    RTF_COUNT = 0x8,         // counters follow the key
    RTF_PERPREFIX = 0x10,    // per-prefix final next hop
    RTF_FOREIGN_RECV = 0x40,
    RTF_REQMASK = 0x7f,
    RTF_REPLICATED = 0x100,  // set and read by the state replication
    RTF_EXT = 0x200,         // the route has a record of rare fields (rt_ext_get)
};

// Data of the tunnel code or the resolver hung on a route.
struct rt_tunnel {
    struct rt* rtt_rt;  // back-pointer, cleared when the route is freed
    // Takes over a clone's re-pointing when it returns nonzero.
    int (*rtt_change)(rtb* table, int kind, struct rt* clone, rnh* nh);
    uint16_t rtt_key1;
    uint16_t rtt_key2;
};

// The fields few routes use, in a record of their own that only those routes get: made by
// rt_ext_make where a field is first set, freed with the route or when its last field is
// cleared (a clone keeps its record for its parent link). The route holds no pointer to it,
// only the flag RTF_EXT: the record is found by the route's address (rt_ext.cc), so that the
// bulk of a large table, routes without one, pays nothing for it.
struct rt_ext {
    rt_tunnel* rt_tunnel;
    rt_cos_data* rt_cos;       // referenced
    rnh* rt_rpf;               // interface-list next hop, referenced
    rt* rt_clone_parent;       // on a wired clone, the parent it is counted on
    uint16_t rt_reqval1;
    uint16_t rt_reqval2;
    uint32_t rt_creator;
    const rt* rx_owner;        // the route; kept by rt_ext.cc with the link below
    rt_ext* rx_hash_next;
};

struct rt {
    rnode* rt_parent;          // tree node the route hangs from
    rt* rt_next;               // next route with the same key
    rnh* rt_nh;                // referenced
    ifstate* rt_ifstate;
    uint16_t rt_keylen;        // bits
    uint16_t rt_ifl;
    uint16_t rt_tableid;
    uint8_t rt_lrid;
    uint8_t rt_type;
    uint16_t rt_flags;
    uint16_t rt_clones;        // parent: clones wired to it; clone: 1 when wired
    uint32_t rt_key[1];        // ceil(len / 32) words, at least one; counters may follow
};
#ifdef __i386__
// A host route of a full table is this and one key word: 32 bytes.
static_assert(offsetof(rt, rt_key) == 28);
#endif

// The route's record of rare fields: null while it has none.
rt_ext* rt_ext_lookup(const rt* r);
inline rt_ext* rt_ext_get(const rt* r) { return (r->rt_flags & RTF_EXT) ? rt_ext_lookup(r) : nullptr; }
// The route's extension record, made if it has none: 0 or ENOMEM.
[[nodiscard]] int rt_ext_make(rt* r);
// Frees the record once nothing in it is set (never a clone's).
void rt_ext_trim(rt* r);
// Links record x (its fields set, the caller's memory) to r, which has none; rt_ext_detach
// unlinks r's record and returns it (null: none).
void rt_ext_attach(rt* r, rt_ext* x);
rt_ext* rt_ext_detach(rt* r);

inline rt_tunnel* rtx_tunnel(const rt* r) { const rt_ext* x = rt_ext_get(r); return x != nullptr ? x->rt_tunnel : nullptr; }
inline rt_cos_data* rtx_cos(const rt* r) { const rt_ext* x = rt_ext_get(r); return x != nullptr ? x->rt_cos : nullptr; }
inline rnh* rtx_rpf(const rt* r) { const rt_ext* x = rt_ext_get(r); return x != nullptr ? x->rt_rpf : nullptr; }
inline rt* rtx_clone_parent(const rt* r) { const rt_ext* x = rt_ext_get(r); return x != nullptr ? x->rt_clone_parent : nullptr; }
inline uint16_t rtx_reqval1(const rt* r) { const rt_ext* x = rt_ext_get(r); return x != nullptr ? x->rt_reqval1 : 0; }
inline uint16_t rtx_reqval2(const rt* r) { const rt_ext* x = rt_ext_get(r); return x != nullptr ? x->rt_reqval2 : 0; }
inline uint32_t rtx_creator(const rt* r) { const rt_ext* x = rt_ext_get(r); return x != nullptr ? x->rt_creator : 0; }

// Setters: a non-empty value needs the record made first (a missing one is a kernel fault);
// an empty one needs nothing and lets the record go when it is the last field set.
rt_ext* rt_ext_of(rt* r);
template <auto Field, typename V>
inline void rtx_set(rt* r, V v) {
    if (v == nullptr && !(r->rt_flags & RTF_EXT)) return;
    rt_ext_of(r)->*Field = v;
    if (v == nullptr) rt_ext_trim(r);
}
inline void rtx_set_tunnel(rt* r, rt_tunnel* v) { rtx_set<&rt_ext::rt_tunnel>(r, v); }
inline void rtx_set_cos(rt* r, rt_cos_data* v) { rtx_set<&rt_ext::rt_cos>(r, v); }
inline void rtx_set_rpf(rt* r, rnh* v) { rtx_set<&rt_ext::rt_rpf>(r, v); }
inline void rtx_set_clone_parent(rt* r, rt* v) { rtx_set<&rt_ext::rt_clone_parent>(r, v); }
inline void rtx_set_reqvals(rt* r, uint16_t v1, uint16_t v2) {
    if (v1 == 0 && v2 == 0 && !(r->rt_flags & RTF_EXT)) return;
    rt_ext* x = rt_ext_of(r);
    x->rt_reqval1 = v1;
    x->rt_reqval2 = v2;
    if (v1 == 0 && v2 == 0) rt_ext_trim(r);
}

// Counters of a counting route, right after its key words.
struct rt_counters {
    uint64_t rtc_bytes;
    uint64_t rtc_packets;
    uint32_t rtc_word;
};

// No route key is longer than a packet lookup key; rt_alloc refuses longer ones.
constexpr u_int RT_KEYLEN_MAX = 8 * 28;
constexpr u_int rt_keywords(u_int bits) { return bits == 0 ? 1 : (bits + 31) / 32; }
inline const uint8_t* rt_keyp(const rt* r) { return reinterpret_cast<const uint8_t*>(r->rt_key); }
inline rt_counters* rt_countersp(rt* r) {
    return reinterpret_cast<rt_counters*>(r->rt_key + rt_keywords(r->rt_keylen));
}

// ICMP redirect counters, in this order.
struct redirect_stats_t {
    uint32_t received;
    uint32_t added;
    uint32_t deleted;
    uint32_t changed;
    uint32_t off;
    uint32_t noroute;
    uint32_t badsource;
    uint32_t unreachable;
    uint32_t redundant;
    uint32_t nomem;
    uint32_t notredirect;
};
static_assert(sizeof(redirect_stats_t) == 44);
extern redirect_stats_t redirect_stats;
// Redirect host routes a table may hold; further redirects are counted as allocation
// failures so that a flood of redirects cannot fill the table.
constexpr int RT_REDIRECT_MAX = 1024;

rt* rt_alloc(u_int keylen, const void* key, int type, u_int ifl, u_int flags, rnh* nh,
             rt_tunnel* tunnel);
void rt_free(rt* r);
rt* rt_add(rtb* table, u_int keylen, const void* key, uint32_t creator, int type, u_int ifl,
           u_int flags, rnh* nh, rt_tunnel* tunnel);
rt* rt_change(rtb* table, rt* old, rnh* nh);
void rt_delete(rtb* table, rt* r);
void rt_retype(rtb* table, rt* r, int type);
void nuke_rtb_if_required(rtb* table);
bool rt_is_private(const rt* r);

// Reports of a route change by its type, to the listener group that takes that type.
void rt_report(rtb* table, int op, rt* r, rt* old, const void* sender);

[[nodiscard]] int rt_nhfind(rtb* table, u_int ifl, const uint8_t* gw, uint32_t linkarg, u_int nhindex,
              uint32_t extra, const void* member, rnh** out, const uint8_t* rewrite, int af);
// Whether rt_nhfind would find that next hop or reach the procedure that makes it, making
// nothing: 0 or the error it would give first; *fam is the family of the next hop.
[[nodiscard]] int rt_nhfind_check(rtb* table, u_int ifl, const uint8_t* gw, uint32_t extra, const uint8_t* rewrite,
                                  int af, const iff** fam);
[[nodiscard]] int rt_unicast_request_is_private(rtb* table, u_int ifl, const uint8_t* gw, uint32_t extra,
                                  const uint8_t* rewrite, int* priv);

// The routing socket's route request.
// Makes a route's RPF next hop, referenced for the maker's owner, who drops that reference
// after the request. Called once every refusal that needs no more memory is past, so that a
// request refused is never heard of as a next hop made and freed.
struct rt_rpf_maker {
    int (*make)(rt_rpf_maker* self, rnh** out);
};

struct rt_req {
    int op;
    u_int keylen;
    const void* key;
    int type;
    u_int flags;
    u_int ifl;
    u_int nhindex;
    u_int nhifl;
    int nhtype;
    uint32_t linkarg;
    const uint8_t* gw;
    uint16_t tkey1;
    uint16_t tkey2;
    uint32_t extra;
    u_int memberlen;
    const void* member;
    const void* cos;           // CoS information, or null
    rt_rpf_maker* rpf;         // maker of the RPF next hop, or null
    uint16_t reqval1;
    uint16_t reqval2;
    const uint8_t* rewrite;    // 20-byte rewrite descriptor, or null
    const void* objinfo;       // object-index TLVs, or null
    net_request* req;          // the request served, filled by the routing socket; null: the kernel's own
};
[[nodiscard]] int rt_request(rtb* table, const rt_req& req, rt** out);
// The refusals of an add or change that need nothing looked up or made (0: none of them), for
// a caller that makes objects the request will use: it makes none for a request refused here.
[[nodiscard]] int rt_request_precheck(const rtb* table, const rt_req& req);
// The next route after the key that the request may see.
rt* rt_rtcb_getnext_rt(const net_request* req, rtb* table, u_int keylen, const void* key, int type, u_int ifl,
                       u_int tk1, u_int tk2);

// Statistics of counting routes.
struct rt_stats_rec {
    uint64_t rs_bytes;
    uint64_t rs_packets;
    uint8_t rs_one;
    uint8_t rs_three;
    uint16_t rs_zero;
    uint8_t rs_family[44];  // room for the family statistics function
};
[[nodiscard]] int rt_getstats(rtb* table, int op, int kind, u_int keylen, const void* key, int type, u_int ifl,
                u_int tk1, u_int tk2, rt** out, rt_stats_rec* stats);

struct ifa;
[[nodiscard]] int rt_ifdest_request(int op, u_int ifl_index, u_int dev_index, u_int namelen, const char* devname, u_int unit,
                      int af, u_int state, u_int keylen, const void* key, ifa** out);

void rt_redirect(rtb* table, u_int keylen, const void* dst, u_int ifl, const uint8_t* gw,
                 const uint8_t* sender);

// Modes of rt_rpf_info_update.
enum : int { RT_RPF_ADD = 1, RT_RPF_RENEW = 2, RT_RPF_REMOVE = 3 };
void rt_rpf_info_update(int mode, rt* r, int af, int walk);

}  // namespace rk
