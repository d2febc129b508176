// Host fixture for the route code: a test address family (2) with its table operation,
// route procedures and family procedures; a device with units; and a recorder of every
// report and replication call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net_world.h"
#include "host.h"
#include "mbuf_host.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/rnode.h"
#include "net/route/rnode_impl.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "net/route/rt_clone.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "net/net_notify.h"

namespace rk::rtt {

constexpr int AF = 2;
constexpr u_int NUNITS = 4;

// ---------------------------------------------------------------- recorder

struct Event {
    std::string what;  // "nh", "rt", "rtb", "rtc", "rtif", "ifd", "ifl", "iff", "ifs:attach" ...
    const void* obj;
    int op;            // report op, or the replication kind
};
inline std::vector<Event> events;

inline int rec_nh(void*, int op, rnh* nh) { events.push_back({"nh", nh, op}); return 0; }
inline int rec_rt(void*, rtb*, int op, rt* r, rt*, const void*) { events.push_back({"rt", r, op}); return 0; }
inline int rec_rtb(void*, int op, rtb* t) { events.push_back({"rtb", t, op}); return 0; }
inline int rec_rtc(void*, rtb*, int op, rt* c) { events.push_back({"rtc", c, op}); return 0; }
inline int rec_rtif(void*, rtb*, int op, rt* r, rt*) { events.push_back({"rtif", r, op}); return 0; }
inline int rec_ifrtb(void*, int op, int, u_int, rtb* t) { events.push_back({"ifrtb", t, op}); return 0; }
inline int rec_ifd(void*, int op, ifd* d, uint32_t) { events.push_back({"ifd", d, op}); return 0; }
inline int rec_ifl(void*, int op, ifl* l, uint32_t) { events.push_back({"ifl", l, op}); return 0; }
inline int rec_iff(void*, int op, iff* f) { events.push_back({"iff", f, op}); return 0; }
inline void rec_ifs(const char* what, int kind, const void* obj) {
    events.push_back({std::string("ifs:") + what, obj, kind});
}

inline void recording(bool on) {
    int n = on ? 1 : 0;
    rts_nhreporters[0] = {rec_nh, nullptr};
    rts_rtreporters[0] = {rec_rt, nullptr};
    rts_rtbreporters[0] = {rec_rtb, nullptr};
    rts_rtcreporters[0] = {rec_rtc, nullptr};
    rts_rtifreporters[0] = {rec_rtif, nullptr};
    rts_ifrtbreporters[0] = {rec_ifrtb, nullptr};
    rts_ifdreporters[0] = {rec_ifd, nullptr};
    rts_iflreporters[0] = {rec_ifl, nullptr};
    rts_iffreporters[0] = {rec_iff, nullptr};
    rts_nhlisteners = rts_rtlisteners = rts_rtblisteners = rts_rtclisteners = rts_rtiflisteners = n;
    rts_ifrtblisteners = rts_ifdlisteners = rts_ifllisteners = rts_ifflisteners = n;
    rts_ifstate_trace = on ? rec_ifs : nullptr;
    events.clear();
}

// The events about one object, as "what op" strings.
inline std::vector<std::string> events_of(const void* obj) {
    std::vector<std::string> v;
    for (const auto& e : events)
        if (e.obj == obj) v.push_back(e.what + " " + std::to_string(e.op));
    return v;
}

// Every report is followed by the matching replication call for the same object, and no
// replication call comes without its report. Returns a description of the first violation.
inline std::string check_pairs() {
    std::vector<const void*> objs;
    for (const auto& e : events)
        if (std::find(objs.begin(), objs.end(), e.obj) == objs.end()) objs.push_back(e.obj);
    static const char* const want[4] = {"", "ifs:attach", "ifs:change", "ifs:detach"};
    for (const void* o : objs) {
        std::vector<const Event*> v;
        for (const auto& e : events)
            if (e.obj == o) v.push_back(&e);
        for (size_t i = 0; i < v.size(); i += 2) {
            const Event* rep = v[i];
            if (rep->what.rfind("ifs:", 0) == 0 || rep->op < 1 || rep->op > 3)
                return "replication without report: " + rep->what;
            if (i + 1 >= v.size() || v[i + 1]->what != want[rep->op])
                return "report " + rep->what + " " + std::to_string(rep->op) + " not followed by " + want[rep->op];
        }
    }
    return "";
}

// A replication client that reads nothing: the entries of deleted objects (and the indexes
// they reserve) stay queued until it is closed.
// The client pointer lives in *owner until rts_ifstate_client_close clears it.
inline void replication_hold(rts_ifs_client** owner) {
    static const rts_ifs_client_methods quiet = {nullptr};
    static bool registered;
    if (!registered) rts_ifstate_client_type_register(2, &quiet);
    registered = true;
    EXPECT_EQ(rts_ifstate_client_open(owner, 2, (1u << IFS_NTYPES) - 1, 0, 0, "hold"), 0);
}

// ---------------------------------------------------------------- test family

inline std::vector<uint8_t> key4(uint32_t a) {
    return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
}


// A unicast next hop, shared by content: (unit index, gateway address, rewrite descriptor).
constexpr u_int UNI_KEYLEN = 2 + 4 + RNH_REWRITE_LEN;
struct tf_unicast {
    rnh nh;
    patricia_node node;
    uint8_t key[UNI_KEYLEN];
    uint8_t gw[8];
};
inline patricia_root uni_root;
inline int packets_out;

inline int tf_output(rnh*, mbuf* m, int) {
    packets_out++;
    m_freem(m);
    return 0;
}

// Socket-address form of an IPv4 address: length 8, family 2, port, address.
inline std::vector<uint8_t> sa(uint32_t addr) {
    return {8, AF, 0, 0, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
}

inline int tf_nhrequest(rtb* t, iff* f, int type, uint32_t, const uint8_t* addr, u_int nhindex, u_int, uint32_t,
                        const void* member, const uint8_t* rewrite, rnh** out) {
    *out = nullptr;
    // Interface-list next hops: by the list when one is given, else by index.
    if (type == RNH_IFLIST) {
        auto* l = static_cast<iflist*>(const_cast<void*>(member));
        return iflt_nhrequest(nhindex, l != nullptr ? 1 : 0, l, out);
    }
    if (type != RNH_UNICAST) return t != nullptr ? rt_table_getnh(t, type, out) : ENOENT;
    if (addr == nullptr || addr[0] < 8) return EINVAL;
    uint8_t key[UNI_KEYLEN] = {};
    key[0] = uint8_t(f->iff_ifl->ifl_index >> 8);
    key[1] = uint8_t(f->iff_ifl->ifl_index);
    memcpy(key + 2, addr + 4, 4);
    if (rewrite != nullptr) memcpy(key + 6, rewrite, RNH_REWRITE_LEN);
    if (patricia_node* n = patricia_get(&uni_root, UNI_KEYLEN, key)) {
        *out = &PATRICIA_RECORD(n, tf_unicast, node)->nh;
        return 0;
    }
    auto* u = reinterpret_cast<tf_unicast*>(rnh_alloc2(sizeof(tf_unicast), nhindex, ifl_is_private(f->iff_ifl)));
    if (u == nullptr) return ENOMEM;
    u->nh.rnh_iff = f;
    u->nh.rnh_type = RNH_UNICAST;
    u->nh.rnh_output = tf_output;
    u->nh.rnh_flags = RNHF_NOREF_FREE;
    memcpy(u->gw, addr, 8);
    u->nh.rnh_gateway = u->gw;
    if (rewrite != nullptr) memcpy(u->nh.rnh_rewrite, rewrite, RNH_REWRITE_LEN);
    memcpy(u->key, key, UNI_KEYLEN);
    patricia_node_init_length(&u->node, UNI_KEYLEN);
    if (!patricia_add(&uni_root, &u->node)) panic("tf_nhrequest: shared next hop twice");
    rnh_attach(&u->nh);
    *out = &u->nh;
    return 0;
}

inline void tf_nhfree(rnh* nh) {
    if (rnh_kinds_free(nh)) return;
    if (nh->rnh_type == RNH_UNICAST) {
        auto* u = reinterpret_cast<tf_unicast*>(nh);
        if (!patricia_delete(&uni_root, &u->node)) panic("tf_nhfree: not shared");
    }
    rnh_free(nh);
}

// Interface routes carry a resolve next hop; gateways on them resolve to unicast next hops.
inline int tf_nhresolve(rtb* t, rnh* nh, u_int, const uint8_t* key, rnh** out, const uint8_t* rewrite) {
    uint8_t addr[8] = {8, AF, 0, 0, key[0], key[1], key[2], key[3]};
    return tf_nhrequest(t, nh->rnh_iff, RNH_UNICAST, 0, addr, 0, 0, 0, nullptr, rewrite, out);
}

inline const iff_procs tf_procs = {tf_nhresolve, tf_nhrequest, nullptr, nullptr, nullptr, tf_nhfree,
                                   nullptr, nullptr, nullptr};

// The table next hop and the permanent next hops of a table.
inline iff* local_family(rtb* t) {
    ifl* l = ifl_find(&ifd_local, t->rtb_id);
    return l != nullptr ? iff_find(l, t->rtb_af) : nullptr;
}

inline int tf_getnh(rtb* t, int type, u_int index, u_int, rnh** out) {
    if (type != RNH_TABLE) return rt_table_getnh(t, type, out);
    if (index == 0 && t->rtb_id == 0) index = rtb_table_nh_index_to_use(t->rtb_af);
    *out = rnh_table_alloc(t, local_family(t), index);
    return *out != nullptr ? 0 : ENOMEM;
}

inline const route_procs tf_route_procs = {nullptr, nullptr, nullptr, tf_getnh, 4, 32};

// Permanent next hops in the family's slot order, with their position in the table.
struct PermSlot {
    int type;
    int pos;
};
inline const PermSlot perm_slots[8] = {
    {RNH_MULTICAST, RTB_PERM_MULTICAST}, {RNH_BROADCAST, RTB_PERM_BROADCAST}, {RNH_RECEIVE, RTB_PERM_RECEIVE},
    {RNH_DISCARD, RTB_PERM_DISCARD},     {RNH_MDISCARD, RTB_PERM_MDISCARD},   {RNH_REJECT, RTB_PERM_REJECT},
    {RNH_LOCAL, RTB_PERM_LOCAL},         {RNH_REJECT2, RTB_PERM_REJECT2},
};

// Runs inside the create operation before the tree exists (a packet arriving meanwhile).
inline void (*during_create)(rtb* t);
inline int create_error;

inline int tf_table_op(rtb* t, int op, uint32_t options, uint32_t) {
    if (op == RTB_OP_CREATE) {
        if (create_error != 0) return create_error;
        if (during_create != nullptr) during_create(t);
        iff* f = local_family(t);
        for (int i = 0; i < 8; i++)
            t->rtb_perm[perm_slots[i].pos] =
                rt_table_rnh_perm_alloc(f, discard_output, perm_slots[i].type, rtb_perm_nh_index_to_use(t, i));
        uint32_t zero = 0;
        rt* dflt = rt_alloc(0, &zero, RTTYPE_PERM, 0, 0, t->rtb_perm[RTB_PERM_REJECT], nullptr);
        int err = rn_init(t, options, dflt);
        if (err != 0) return err;
        t->rtb_procs = &tf_route_procs;
        rts_rt_ifstate_attach(dflt, t->rtb_af, nullptr);
        // Option 2: three more permanent routes, as a family keeps for its own addresses.
        uintptr_t nperm = 0;
        if (options & 2) {
            static const uint32_t keys[3] = {0x00000000, 0xffffffff, 0x7f000000};
            static const u_int lens[3] = {32, 32, 8};
            for (int i = 0; i < 3; i++) {
                auto k = key4(keys[i]);
                if (rt_add(t, lens[i], k.data(), 0, RTTYPE_PERM, 0, 0, t->rtb_perm[RTB_PERM_RECEIVE], nullptr))
                    nperm++;
            }
        }
        t->rtb_family_area = reinterpret_cast<void*>(nperm);
        return 0;
    }
    if (op == RTB_OP_DELETE) {
        auto nperm = static_cast<int>(reinterpret_cast<uintptr_t>(t->rtb_family_area));
        if (t->rtb_routes - t->rtb_clones - t->rtb_ifclones > 1 + nperm || t->rtb_refs != 0) return EBUSY;
        return 0;
    }
    return EOPNOTSUPP;
}

// ---------------------------------------------------------------- the world

inline ifd dev;
inline ifl* units[NUNITS];
inline iff* fams[NUNITS];

// A request that adds table `name` of family af to logical router "null".
inline rt_table_req table_add_req(int af, const char* name, u_int id = RTB_ID_BYNAME, u_int options = 1) {
    rt_table_req q = {};
    q.op = RTM_OP_ADD;
    q.af = af;
    q.id = id;
    q.name = name;
    q.namelen = static_cast<u_int>(strlen(name) + 1);
    q.lrname = "null";
    q.lrnamelen = 5;
    q.fam_arg1 = options;
    q.options = options;
    q.table_nh_index = 0;
    return q;
}

inline rtb* table_add(const char* name, u_int id = RTB_ID_BYNAME, u_int options = 1, int* err = nullptr) {
    rt_table_req q = table_add_req(AF, name, id, options);
    rtb* t = nullptr;
    int e = rt_table_request(q, &t);
    if (err != nullptr) *err = e;
    return t;
}

inline int table_delete(rtb* t) {
    rt_table_req q = {};
    q.op = RTM_OP_DELETE;
    q.af = AF;
    q.id = t->rtb_id;
    rtb* out;
    return rt_table_request(q, &out);
}

// Once per program: tables, the ".local." device, the family, the default table and a
// device "fe0" with NUNITS units carrying the family.
inline void world() {
    static bool done;
    if (done) return;
    done = true;
    host::net_tables_setup();  // the same pools, so socket fixtures may share the program
    patricia_root_init(&uni_root, false, UNI_KEYLEN, 0);
    rt_table_register(AF, tf_table_op);
    ASSERT_NE(table_add("default", 0, 1), nullptr);
    strlcpy(dev.ifd_name, "fe0", sizeof dev.ifd_name);
    dev.ifd_attr[IFDA_PFE_SLOT] = 0;
    ASSERT_EQ(ifd_attach(&dev), 0);
    for (u_int i = 0; i < NUNITS; i++) {
        units[i] = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
        units[i]->ifl_unit = static_cast<uint16_t>(i);
        ASSERT_EQ(ifl_attach(&dev, units[i]), 0);
        fams[i] = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        fams[i]->iff_af = AF;
        fams[i]->iff_rtbid = 0;
        fams[i]->iff_procs_ = &tf_procs;
        ASSERT_EQ(iff_attach(units[i], fams[i]), 0);
    }
}

inline rtb* dflt() { return rt_table_lookup(AF, 0); }

// ---------------------------------------------------------------- keys and requests

// Adds or replaces a daemon route through the routing socket's request.
inline int route_req(rtb* t, int op, uint32_t dst, u_int len, int type = RTTYPE_USER, int nhtype = RNH_UNICAST,
                     uint32_t gw = 0, rt** out = nullptr, u_int flags = 0, u_int ifl = 0, uint16_t reqval1 = 0,
                     uint16_t reqval2 = 0, const void* cos = nullptr) {
    auto k = key4(dst);
    auto g = sa(gw);
    rt_req q = {};
    q.op = op;
    q.keylen = len;
    q.key = k.data();
    q.type = type;
    q.flags = flags;
    q.ifl = ifl;
    q.nhtype = nhtype;
    q.gw = nhtype == RNH_UNICAST ? g.data() : nullptr;
    q.nhifl = nhtype == RNH_UNICAST ? 0 : units[0]->ifl_index;
    q.reqval1 = reqval1;
    q.reqval2 = reqval2;
    q.cos = cos;
    rt* r = nullptr;
    int err = rt_request(t, q, &r);
    if (out != nullptr) *out = r;
    return err;
}

// An interface route of unit u whose next hop resolves gateways on it.
inline rnh* resolve_nh(u_int u) {
    rnh* nh = rnh_alloc(sizeof(rnh_resolve));  // readers of a resolve next hop read all of it
    nh->rnh_iff = fams[u];
    nh->rnh_type = RNH_RESOLVE;
    nh->rnh_output = discard_output;
    nh->rnh_flags = RNHF_NOREF_FREE;
    rnh_attach(nh);
    return nh;
}

inline rt* ifroute_add(rtb* t, uint32_t dst, u_int len, int type, u_int u) {
    auto k = key4(dst);
    rnh* nh = resolve_nh(u);
    rt* r = rt_add(t, len, k.data(), 0, type, units[u]->ifl_index, 0, nh, nullptr);
    return r;
}

// A fresh table for one test, with the interface route 10.0.0.0/24 of unit 0 its gateways use.
inline rtb* test_table(const char* prefix, int serial) {
    rtb* t = table_add((std::string(prefix) + std::to_string(serial)).c_str());
    if (t != nullptr && ifroute_add(t, 0x0a000000, 24, RTTYPE_IFDEST, 0) == nullptr) return nullptr;
    return t;
}

// Deletes every route of t but its permanent default, then t itself; table_delete's result.
inline int test_table_delete(rtb* t) {
    std::vector<rt*> all;
    for (rt* r = rn_getnext(t, nullptr, 0); r != nullptr; r = rn_getnext(t, r, 0))
        if (!(r->rt_keylen == 0 && r->rt_type == RTTYPE_PERM)) all.push_back(r);
    for (rt* r : all) rt_delete(t, r);
    return table_delete(t);
}

inline rt_lookup_key lkey(uint32_t dst, u_int ifl = 0xffff, uint16_t iplen = 100) {
    rt_lookup_key k = {};
    k.rlk_dst = __builtin_bswap32(dst);
    k.rlk_ifl = __builtin_bswap16(static_cast<uint16_t>(ifl));
    k.rlk_iplen = __builtin_bswap16(iplen);
    return k;
}

// Looks dst up in table t (through a family record bound to it).
inline rt* lookup(rtb* t, uint32_t dst, rnh** nh = nullptr, u_int ifl = 0xffff) {
    iff in = {};
    in.iff_af = AF;
    in.iff_rtbid = t->rtb_id;
    rt_lookup_key k = lkey(dst, ifl);
    rt* r = nullptr;
    rnh* n = rt_lookup(&in, &k, &r);
    if (nh != nullptr) *nh = n;
    return r;
}

// The second-byte level's sizes while it lives (table keys, block keys, drop keys).
class LevelSizes {
public:
    LevelSizes(u_int table, u_int block, u_int drop) { set(table, block, drop); }
    ~LevelSizes() { set(saved_[0], saved_[1], saved_[2]); }
    LevelSizes(const LevelSizes&) = delete;
    LevelSizes& operator=(const LevelSizes&) = delete;

private:
    static void set(u_int table, u_int block, u_int drop) {
        rn_impl::level_table_keys = table;
        rn_impl::level_block_keys = block;
        rn_impl::level_drop_keys = drop;
    }
    u_int saved_[3] = {rn_impl::level_table_keys, rn_impl::level_block_keys, rn_impl::level_drop_keys};
};

// Where t's first-byte cache or second-byte level differs from the tree ("" when nowhere):
// every entry against one computed afresh, the level's key counts against the tree's, and a
// first byte's block there from the block size on and gone below the drop size.
inline std::string first_levels_mismatch(rtb* t) {
    auto same = [](const rn_cache_entry& a, const rn_cache_entry& b) {
        return a.rce_node == b.rce_node && a.rce_rt == b.rce_rt;
    };
    if (rn_cache_entry* cache = t->rtb_cache)
        for (u_int c = 0; c < RN_CACHE_SIZE; c++) {
            uint8_t k[1] = {static_cast<uint8_t>(c)};
            if (!same(cache[c], rn_impl::entry_compute(t, k, 8))) return "cache entry " + std::to_string(c);
        }
    rn_level* lv = t->rtb_level;
    if (lv == nullptr)
        return t->rtb_keys < static_cast<int32_t>(rn_impl::level_table_keys) ? "" : "no level";
    uint32_t keys[RN_CACHE_SIZE] = {};
    for (rt* r = rn_getnext(t, nullptr, 1); r != nullptr; r = rn_getnext(t, r, 1))
        if (r->rt_keylen > RN_LEVEL_BITS) keys[rt_keyp(r)[0]]++;
    for (u_int c = 0; c < RN_CACHE_SIZE; c++) {
        auto at = [c] { return " of first byte " + std::to_string(c); };
        rn_cache_entry* block = lv->rl_block[c];
        if (lv->rl_keys[c] != keys[c]) return "key count" + at();
        if (keys[c] >= rn_impl::level_block_keys && block == nullptr) return "no block" + at();
        if (keys[c] < rn_impl::level_drop_keys && block != nullptr) return "a block" + at();
        for (u_int s = 0; block != nullptr && s < RN_CACHE_SIZE; s++) {
            uint8_t k[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(s)};
            if (!same(block[s], rn_impl::entry_compute(t, k, RN_LEVEL_BITS))) return "entry " + std::to_string(s) + at();
        }
    }
    return "";
}

inline uint32_t rkey(const rt* r) {
    const uint8_t* k = rt_keyp(r);
    return uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | k[3];
}

}  // namespace rk::rtt
