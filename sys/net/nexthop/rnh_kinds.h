// Records of the aggregate and indirection next hops (unilist, indexed, indirect, resolve,
// hold, sample and service) and the procedures the rest of the route code calls on them.
#pragma once

#include "kern/types.h"
#include "net/route/patricia.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_elem.h"

namespace rk {

struct mbuf;

// ---- unilist (type 3): 2 to 16 weighted members, shared by content.
struct rnhl_slot {
    rnh* nh;
    uint16_t weight;
    uint16_t second;
};
static_assert(sizeof(rnhl_slot) == 8);
constexpr u_int RNHL_KEYLEN = RNH_MAX_MEMBERS * sizeof(rnhl_slot);
static_assert(RNHL_KEYLEN == 128);

struct rnh_list {
    rnh rnhl_nh;
    uint16_t rnhl_nhops;
    patricia_node rnhl_node;
    rnhl_slot rnhl_slots[RNH_MAX_MEMBERS];  // the tree key: empty slots zero
};

extern patricia_root* rnhlist_root;
extern bool rnhlist_root_initialized;

void rnhlist_free(rnh* nh);
int rnhlist_output(rnh* nh, mbuf* m, int flags);
rnh* rnhlist_get_minmtu_rnh(rnh* nh, int* depth);
rnh* rnhlist_get_final_nh(const rt* r, rnh* nh);
void rnhlist_get_low_weights(const rnh* nh, uint16_t* low, u_int* count);
rnh_list* rnhlist_from_patnode(patricia_node* n);
// One unilist element of a statistics request; advances *cursor by its length.
[[nodiscard]] int rnhlist_get_info_entry(uint16_t* ifl, const uint8_t** addr, uint8_t* linkarg, uint16_t* index,
                                         uint8_t* rewrite, uint8_t* type, u_int* remaining, const uint8_t** cursor);

// ---- indexed (type 4): a member per forwarding class, the records forming their own tree.
constexpr u_int RNHX_MAX_ENTRIES = 4;
constexpr uint16_t RNHX_DEFAULT_CLASS = 0x7fff;
constexpr u_int RNHX_NCLASSES = 5;       // classes 0-4; the default class is kept after them
constexpr u_int RNHX_WORK_LEN = 2048;    // room for the unilist elements of the classes

struct rnh_idxd {
    rnh rnhx_nh;
    rnh_idxd* rnhx_left;
    rnh_idxd* rnhx_right;
    int rnhx_bit;                      // entry << 5 | bit of that entry's word; -1 at the top
    uint16_t rnhx_count;
    uint8_t rnhx_zero;
    uint16_t rnhx_class[RNHX_MAX_ENTRIES];
    rnh* rnhx_members[RNHX_MAX_ENTRIES];
    uint32_t rnhx_key[RNHX_MAX_ENTRIES];  // class << 16 | member index
};

extern rnh_idxd* rnh_idxd_root;

void rnhidxd_free(rnh* nh);
int rnhidxd_output(rnh* nh, mbuf* m, int flags);
rnh* rtnhidxd_get_default_fwd_nh(const rnh* nh);

// ---- indirect (type 5): a named level of indirection to a target the daemon switches.
enum : uint32_t { RNHINDR_DELETED = 0x1 };
struct rnh_indirect {
    rnh rnhi_nh;
    rnh* rnhi_target;   // referenced
    uint32_t rnhi_flags;
};

void rnhindr_free(rnh* nh);
int rnhindr_output(rnh* nh, mbuf* m, int flags);
rnh* rnhindr_get_minmtu_rnh(rnh* nh, int* depth);
[[nodiscard]] int rnhindr_get_nhs(rtb* table, int af, const rnh_req& req, rnh** target);

// ---- resolve (type 7) and hold (type 6).
// Resolve parameters word: clone key length, hold limit, hold time.
constexpr uint32_t rtr_params(u_int keylen, u_int limit, u_int secs) {
    return (keylen & 0xffff) | (limit & 0xff) << 16 | (secs & 0xff) << 24;
}
constexpr u_int rtr_keylen(uint32_t p) { return p & 0xffff; }
constexpr u_int rtr_limit(uint32_t p) { return (p >> 16) & 0xff; }
constexpr u_int rtr_holdtime(uint32_t p) { return p >> 24; }
constexpr u_int RTR_DEFAULT_HOLDTIME = 10;
constexpr u_int RTR_MAX_KEYBYTES = 32;
// Holds (and so hold clone routes) that may exist at once: each one is made by an outside
// packet, so without a bound a scan of a resolve prefix would exhaust memory.
constexpr u_int RTR_MAX_HOLDS = 4096;

using rtr_callback_t = int (*)(void* cookie, rnh* res, u_int ifl, u_int keylen, const uint8_t* key, rt** out);

struct rtr_param_rec {
    uint32_t word;
    rtr_callback_t callback;
    void* cookie;
};

struct rnh_resolve {
    rnh rnhr_nh;
    uint32_t rnhr_params;
    rtr_callback_t rnhr_callback;
    void* rnhr_cookie;
    rtb* rnhr_table;
};

struct rnh_hold {
    rnh rnhh_nh;
    mbuf* rnhh_head;
    mbuf* rnhh_tail;
    rnh_resolve* rnhh_res;
    rtb* rnhh_table;
    uint8_t rnhh_limit;
    uint8_t rnhh_count;
    uint32_t rnhh_expiry;        // uptime seconds
    bool rnhh_timed;             // on the timeout list
    rnh_hold* rnhh_next;
    rnh_hold* rnhh_prev;
};

constexpr int RTR_NHREQUEST_KIND = 2;
extern uint32_t rtr_hold_discard;
extern u_int rtr_holds;

rnh_resolve* rtr_nhalloc(rtb* table, iff* f, ifa* a, u_int index, uint8_t flags, uint32_t params,
                         rtr_callback_t cb, void* cookie);
rt* rtr_add(rtb* table, u_int keylen, const void* key, int type, u_int ifl, uint8_t flags, ifa* a, uint32_t params,
            rtr_callback_t cb, void* cookie);
int rtr_output(rnh* nh, mbuf* m, int flags);
rt* rtr_resolve(rnh* nh, const uint8_t* key, u_int keylen, u_int ifl);
int rtr_hold_output(rnh* nh, mbuf* m, int flags);
void rtr_timeout(rnh_hold* h, u_int secs);
void rtr_do_timeout();
int rtr_clone_change(rtb* table, int kind, rt* clone, rnh* nh);
void rtr_delete(rtb* table, rt* r);

// ---- sample (type 20) and service (type 22).
constexpr u_int RNHS_MAX_WORDS = 32;
struct rnh_sample {
    rnh rnhs_nh;
    uint16_t rnhs_count;
    patricia_node rnhs_node;
    rnh* rnhs_members[RNH_MAX_MEMBERS];  // the tree key, sorted by next-hop index
    uint8_t rnhs_nwords;
    uint8_t rnhs_params[RNHS_MAX_WORDS * 4];
};
constexpr u_int RNHS_KEYLEN = RNH_MAX_MEMBERS * sizeof(rnh*);

constexpr u_int RNHSV_NAMELEN = 33;
constexpr u_int RNHSV_KEYLEN = 2 + RNHSV_NAMELEN;
constexpr u_int RNHSV_DATA_MAX = 40;
struct rnh_service {
    rnh rnhv_nh;
    rnh* rnhv_target;      // referenced
    iff* rnhv_iff;         // the family it was resolved through
    uint32_t rnhv_id;
    patricia_node rnhv_node;
    uint8_t rnhv_key[RNHSV_KEYLEN];  // selector 1, selector 2, name
};

extern patricia_root* rnh_sample_root;
extern patricia_root* rnh_service_root;

int rnh_sample_output(rnh* nh, mbuf* m, int flags);
rnh* rnh_sample_get_minmtu_rnh(rnh* nh, int* depth);
void rnh_sample_free(rnh* nh);
int rnh_sample_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn);
uint32_t rnh_service_get_id(const rnh* target);
void rnh_service_detach(iff* f);
void rnh_service_free(rnh* nh);

// Index of a next hop made without rnh_alloc2: the one asked for (EEXIST when taken) or a
// public one (ENOMEM when none is left).
[[nodiscard]] int rnh_take_index(rnh* nh, u_int index, const char* who);
// EEXIST when a next hop of another type than `type` holds index (0: none asked for), else 0:
// checked before an aggregate's members are made.
[[nodiscard]] int rnh_index_free_for(u_int index, int type);
void rnh_ref_members(rnh* const* members, u_int n);
// Completes an aggregate next hop (freed with its last reference) holding its members, and
// attaches it.
void rnh_aggregate_attach(rnh* nh, uint8_t type, rnh_output_t output, rnh_minmtu_t minmtu, iff* f,
                          rnh* const* members, u_int n);
void rnh_unref_members(rnh* const* members, u_int n);

// Traverses each member (rnh_traverse); EINVAL at the first nonzero result.
int rnh_traverse_members(rnh* const* members, u_int n, uint8_t* depth, void* arg, rnh_traverse_fn fn);
// The family record of the table's family on the table's ".local." unit, or null.
iff* rnh_table_local_family(const rtb* table);

// The smallest-MTU candidate among members (each through its own min-MTU function): the
// first of the smallest nonzero family MTU, null when none has a family.
rnh* rnh_min_mtu_of(rnh* const* members, u_int n, int* depth);

}  // namespace rk
