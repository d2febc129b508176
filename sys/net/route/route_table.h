// Route tables of a family, their names and ids, and the logical routers they belong to.
#pragma once

#include "kern/af.h"
#include "kern/types.h"
#include "net/if/ift.h"
#include "net/route/patricia.h"
#include "net/route/rnode.h"

namespace rk {

struct net_request;

struct rnh;
struct iff;
struct ifstate;
struct lr;

constexpr u_int RTB_NAME_LENGTH = 128;
constexpr u_int RT_MAX_AF = AF_MAX;     // family numbers 0-45
constexpr u_int RTB_ID_BYNAME = 0xffff; // the table is named by its name alone
constexpr u_int RTB_NPERM = 8;

// rtb_flags
enum : uint16_t {
    RTBF_NO_REDIRECT_REPLACE = 0x1,  // requests may not add or replace redirect routes
    RTBF_DELETED = 0x2,
    RTBF_CLONE_REMOVING = 0x4,
    RTBF_FREE_PENDING = 0x8,   // freed when the last operation on it ends (RtbHold)
};

// Ops of a family's table operation (rt_table_ops).
enum : int { RTB_OP_CREATE = 1, RTB_OP_DELETE = 3 };

// Slots of the permanent next hops, in the table's order.
enum : int {
    RTB_PERM_REJECT = 0, RTB_PERM_DISCARD, RTB_PERM_RECEIVE, RTB_PERM_BROADCAST,
    RTB_PERM_MULTICAST, RTB_PERM_MDISCARD, RTB_PERM_REJECT2, RTB_PERM_LOCAL,
};

// The family's route procedures.
struct route_procs {
    // The multicast switch of a family record: op 1 on, 3 off; negative: nothing done.
    int (*rp_ifmulticast)(rtb* table, iff* f, int op);
    // The multicast group entry of a key: op 4 that group, 5 the next one after it.
    int (*rp_getgroup)(rtb* table, int op, u_int keybits, const uint8_t* key, rt** out);
    // Builds a route key from a packet (the 104-bit key of a mismatch notice, the resolver).
    int (*rp_prefix)(rtb* table, void* packet, u_int* keylen, uint8_t* key);
    // The table's permanent or table next hop of a type, creating the table next hop.
    int (*rp_getnh)(rtb* table, int type, u_int index, u_int tableid, rnh** out);
    uint16_t rp_addr_offset;  // where the key starts inside a socket address
    uint16_t rp_addr_bits;    // most key bits an address gives
};

struct rtb {
    patricia_node rtb_name_node;
    uint16_t rtb_id;
    uint8_t rtb_af;
    int8_t rtb_keyoff;
    uint8_t rtb_lrid;
    char rtb_name[RTB_NAME_LENGTH];
    const char* rtb_lrname;
    uint16_t rtb_flags;
    uint16_t rtb_options;
    uint32_t rtb_refs;            // interface bindings
    uint16_t rtb_input_filter;
    rnode* rtb_head;
    rn_cache_entry* rtb_cache;
    rnh* rtb_table_nh;            // the table's type-15 next hop, referenced
    rnh* rtb_perm[RTB_NPERM];
    void* rtb_family_area;
    int32_t rtb_keys;
    int32_t rtb_routes;
    int32_t rtb_clones;
    int32_t rtb_ifclones;
    int32_t rtb_branches;
    int32_t rtb_rnodes;
    int32_t rtb_redirects;        // routes of type 3
    const route_procs* rtb_procs;
    const rn_table_ops* rtb_ops;
    patricia_root rtb_family_root;
    ifstate* rtb_ifstate;
    uint32_t rtb_ifstate_word;
    iff* rtb_primary;             // the primary family of the table
    int rtb_prscore;
    int rtb_freeing;              // rt_table_free is running on this table
    int rtb_busy;                 // operations in progress (RtbHold)
    rn_pack_region* rtb_pack;     // the tree's re-packing state, or null
    rn_level* rtb_level;          // the second-byte level, or null
    rn_hint rtb_hint;             // the last exact search's end (rn_search.cc)
    iff* rtb_loop_iff;            // the loopback family of the table, or null
};
static_assert(offsetof(rtb, rtb_name) == sizeof(patricia_node) + 5,
              "the name tree keys the name at key offset 5");

// Logical router; ids 0 to LR_ID_MAX, of which LR_ID_MAX itself is refused.
constexpr u_int LR_ID_MAX = 255;
struct lr {
    uint8_t lr_id;
    uint32_t lr_references;
    char lr_name[RTB_NAME_LENGTH];
    rtb* lr_default[RT_MAX_AF];
};

// Registries by family.
using rt_table_op_fn = int (*)(rtb* table, int op, uint32_t a, uint32_t b);
using rt_table_stats_fn = int (*)(rtb* table, rt* r, int kind, void* stats);
extern ift rt_table_list[RT_MAX_AF];
extern rtb* rt_table_default[RT_MAX_AF];
extern ift rt_table_if[RT_MAX_AF];
extern rt_table_op_fn rt_table_ops[RT_MAX_AF];
extern rt_table_stats_fn rt_table_stats[RT_MAX_AF];
extern patricia_root* rt_table_name_roots[RT_MAX_AF];
extern ift lrtable;
extern ift rt_table_nameidx_list;
extern patricia_root* rt_table_nameidx_tree;

// One table id per name, shared by all families.
struct rt_table_nameidx {
    patricia_node rni_node;
    char rni_name[RTB_NAME_LENGTH];
    uint16_t rni_id;
    uint32_t rni_refs;
};

void rt_table_register(int af, rt_table_op_fn fn);
void rt_table_register_stats(int af, rt_table_stats_fn fn);
// A family's refusals of a create that need nothing made (key offset, options, the two family
// arguments): asked before the table's ".local." records are made, so that a refused add
// makes and reports none of them. Null: the family has none.
using rt_table_check_fn = int (*)(int keyoff, u_int options, uint32_t a, uint32_t b);
extern rt_table_check_fn rt_table_checks[RT_MAX_AF];
void rt_table_register_check(int af, rt_table_check_fn fn);

// The longest route key a lookup can compare: the packet lookup key from the table's base on.
inline u_int rtb_max_keylen(const rtb* t) {
    constexpr int end = offsetof(rt_lookup_key, rlk_tcpflags) + 1;
    return static_cast<u_int>(end - (RLK_TABLE_BASE + t->rtb_keyoff)) * 8;
}

inline rtb* rt_table_lookup(int af, u_int id) {
    if (af <= 0 || af >= static_cast<int>(RT_MAX_AF)) return nullptr;
    return static_cast<rtb*>(ift_lookup(&rt_table_list[af], id));
}

// The routing socket's table request.
struct rt_table_req {
    int op;
    int af;
    u_int id;
    int keyoff;
    u_int namelen;          // counts the terminating zero
    const char* name;
    u_int lrid;
    u_int lrnamelen;
    const char* lrname;
    uint32_t flags_a;
    uint32_t flags_b;
    u_int options;
    uint32_t fam_arg1;
    uint32_t fam_arg2;
    u_int table_nh_index;
    u_int input_filter;
    const void* objinfo;    // object-index TLVs, or null
    net_request* req;       // the request served, filled by the routing socket; null: the kernel's own
};
[[nodiscard]] int rt_table_request(const rt_table_req& req, rtb** out);
[[nodiscard]] int rt_table_if_request(int op, int af, u_int ifl, u_int tableid, u_int* ifl_out, rtb** out);
// Drops the unit index's bindings to route tables in every family (the unit is going).
void rt_table_if_unbind(u_int ifl);

// req: the request served, whose master indexes a replicating backup takes (null: none).
[[nodiscard]] int rt_table_alloc(int af, u_int* id, u_int lrid, int keyoff, u_int namelen, const char* name,
                   u_int options, const net_request* req, rtb** out);
void rt_table_free(rtb* table);
// Frees a deleted table nothing uses any more; EBUSY or EOPNOTSUPP while it is still in use
// (callers that only try may ignore it).
int rt_table_unref(rtb* table);

// Keeps a table while an operation on it runs: a free asked for meanwhile (a callback that
// deletes the table, the table's last route going) happens when the last hold ends, so
// nothing touches a freed table on the way out.
class RtbHold {
public:
    explicit RtbHold(rtb* t) : t_(t) { t_->rtb_busy++; }
    ~RtbHold();
    RtbHold(const RtbHold&) = delete;
    RtbHold& operator=(const RtbHold&) = delete;

private:
    rtb* t_;
};

[[nodiscard]] int rt_table_name_add(rtb* table, u_int id);
void rt_table_name_delete(rtb* table);
[[nodiscard]] int rt_table_name_to_index(const char* name, u_int* id);
void rt_table_name_index_unref(const char* name);
rtb* rt_table_name_find(int af, u_int len, const char* name);
rtb* rt_table_name_getnext(int af, u_int len, const char* name);
void rt_table_id_set_reserved_range();

[[nodiscard]] int lr_alloc(u_int id, u_int namelen, const char* name, lr** out);
void lr_rtb_attach(rtb* table, lr* l);
void lr_rtb_detach(rtb* table);

void rtb_update(int op, rtb* table);

rnh* rnh_table_alloc(rtb* table, iff* f, u_int index);
void rnh_table_free(rnh* nh);
[[nodiscard]] int rt_table_getnh(rtb* table, int type, rnh** out);
// Null when the next hop cannot be made (no memory, or the index is refused).
rnh* rt_table_rnh_perm_alloc(iff* f, int (*output)(rnh*, struct mbuf*, int), int type,
                             u_int index);
void rt_table_delete_all_perm_nh(rtb* table);

using route_table_walk_fn = int (*)(void* arg, int af, rtb* table);
int route_table_walk(route_table_walk_fn fn, int af, void* arg);

}  // namespace rk
