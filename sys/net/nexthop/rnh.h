// Next hops: typed, reference-counted forwarding decisions that routes point to, named by a
// 16-bit index in rnhtable.
#pragma once

#include "kern/systm.h"
#include "kern/types.h"
#include "net/if/ift.h"

namespace rk {

struct net_request;

struct mbuf;
struct rt;
struct rtb;
struct iff;
struct ifa;
struct ifstate;

enum rnh_type : uint8_t {
    RNH_DISCARD = 0,
    RNH_REJECT = 1,
    RNH_UNICAST = 2,
    RNH_UNILIST = 3,
    RNH_INDEXED = 4,
    RNH_INDIRECT = 5,
    RNH_HOLD = 6,
    RNH_RESOLVE = 7,
    RNH_LOCAL = 8,
    RNH_RECEIVE = 9,
    RNH_MROUTE = 10,
    RNH_BROADCAST = 11,
    RNH_MULTICAST = 12,
    RNH_MGROUP = 13,
    RNH_MDISCARD = 14,
    RNH_TABLE = 15,
    RNH_REJECT2 = 16,
    RNH_IFLIST = 19,
    RNH_SAMPLE = 20,
    RNH_SERVICE = 22,
};

// rnh_flags
enum : uint8_t {
    RNHF_TRANSIT = 0x1,   // forwarded through the forwarding queue
    RNHF_DEAD = 0x2,      // detached while still referenced
    RNHF_NOREF_FREE = 0x4,
};

// Flags of the output function.
enum : int { RNH_OUT_FORWARD = 1, RNH_OUT_LOCAL = 2, RNH_OUT_RESENT = 5 };

constexpr u_int RNH_REWRITE_LEN = 20;

struct rnh;
// Takes the packet in every case; returns an error number.
using rnh_output_t = int (*)(rnh* nh, mbuf* m, int flags);
using rnh_minmtu_t = rnh* (*)(rnh* nh, int* depth);

struct rnh {
    rt* rnh_rt;                  // owner route
    rnh_output_t rnh_output;
    rnh_minmtu_t rnh_get_minmtu;
    iff* rnh_iff;                // owner family
    const uint8_t* rnh_gateway;  // socket-address form: length, family, ...
    ifa* rnh_ifa;
    uint32_t rnh_refcnt;
    uint16_t rnh_index;
    uint8_t rnh_type;
    uint8_t rnh_flags;
    uint8_t rnh_rewrite[RNH_REWRITE_LEN];
    ifstate* rnh_ifstate;
    uint32_t rnh_ifstate_word;
    uint64_t rnh_bytes;
    uint32_t rnh_packets;
    uint16_t rnh_tableid;
    uint8_t rnh_statflags;
    uint8_t rnh_pfe;
    uint8_t rnh_af;
    uint8_t rnh_private;
};

// Table next hop (type 15): a lookup that reaches it continues in its table.
struct rnh_table {
    rnh rnht_nh;
    rtb* rnht_table;
};

// The table next hop a next hop of type 15 is; any other type is a broken invariant.
inline rnh_table* rnh_as_table(rnh* nh) {
    static_assert(offsetof(rnh_table, rnht_nh) == 0);
    RK_ASSERT(nh->rnh_type == RNH_TABLE);
    return reinterpret_cast<rnh_table*>(nh);
}

inline bool rnh_rewrite_present(const rnh* nh) {
    return nh->rnh_rewrite[0] >= 1 && nh->rnh_rewrite[0] <= 11;
}

// Index space: reserved 0-63 (index 0 unused), private 64-255, public from 256.
extern ift rnhtable;
extern u_int rnhtable_public_entry_start;
constexpr int RT_AF_WITH_RESERVED_NH = 4;
int rt_table_max_af_with_reserved_nexthops();
int rt_table_af_reserved_nh_offset(int af);
u_int rtb_table_nh_index_to_use(int af);
u_int rtb_perm_nh_index_to_use(const rtb* table, int slot);
void rnhtable_init();

inline rnh* rnh_lookup(u_int index) { return static_cast<rnh*>(ift_lookup(&rnhtable, index)); }

rnh* rnh_alloc2(size_t size, u_int index, int priv);
inline rnh* rnh_alloc(size_t size) { return rnh_alloc2(size, 0, 0); }

void rnh_attach(rnh* nh);
void rnh_change(rnh* nh);
void rnh_detach(rnh* nh);
void rnh_free(rnh* nh);
void rnh_noref(rnh* nh);
// Frees a next hop of a kind built by the route code itself (lists, indexed, indirect,
// resolve, interface-list, sample, service); false for other kinds.
bool rnh_kinds_free(rnh* nh);

// References, changed at splimp. A release that leaves a free-when-unreferenced next hop
// unused hands it to rnh_noref.
void rnh_ref(rnh* nh);
void rnh_unref(rnh* nh);
// Frees a next hop that a creator made but nothing took (the release of a failed request).
void rnh_free_if_unused(rnh* nh);

void rnh_freeze();
void rnh_unfreeze();
extern int rnh_frozen;

bool rnh_is_private(const rnh* nh);
int rnh_set_af(rnh* nh, void* af);
int rnh_get_af(const rnh* nh, uint8_t* af);
int rnh_set_pfe(rnh* nh, void* pfe);

using rnh_traverse_fn = int (*)(rnh* nh, void* arg);
int rnh_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn);

void rnh_addi_get_nhindex(u_int* nh_index, u_int* other);
[[nodiscard]] int rnh_addi_set_nhindex(u_int a, u_int b);

// Output functions every kind may use.
int discard_output(rnh* nh, mbuf* m, int flags);
int ifoutput_discard(rnh* nh, mbuf* m, int flags);

// The routing socket's next-hop request.
struct rnh_req {
    int op;
    u_int index;
    u_int ifl;
    int af;
    int type;
    int target_type;
    u_int tableid;
    uint32_t member_kind;
    u_int memberlen;
    const void* member;
    const uint8_t* addr;
    const uint8_t* rewrite;
    const uint32_t* sample_words;
    const void* sample_params;
    const void* objinfo;
    uint32_t linkarg;
    net_request* req;  // the request served, filled by the routing socket; null: the kernel's own
};
[[nodiscard]] int rnh_request(const rnh_req& req, rnh** out);
int rnh_mod_request_supported(int op, int type);

// Kinds built by their own code; each refuses until that code is there.
[[nodiscard]] int rnhindr_request(const rnh_req& req, rnh** out);
[[nodiscard]] int rnh_sample_request(const rnh_req& req, rtb* table, rnh** out);
[[nodiscard]] int rnh_service_request(const rnh_req& req, rnh** out);
[[nodiscard]] int rnhlist_request(rtb* table, int af, uint32_t kind, u_int memberlen, const void* member,
                    u_int index, rnh** out);
[[nodiscard]] int rnhidxd_request(rtb* table, int af, uint32_t kind, u_int memberlen, const void* member,
                    u_int index, rnh** out);
// A resolve next hop for a route of keylen bits; params is the resolver's parameter record.
int rtr_nhrequest(rtb* table, u_int keylen, u_int index, uint32_t kind, const void* params, rnh** out);
void rtr_user_delete(rtb* table, rt* r);
int rtnhlist_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn);
int rtnhidxd_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn);
int rnhindr_traverse(rnh* nh, uint8_t* depth, void* arg, rnh_traverse_fn fn);
rnh* rnhindr_target(const rnh* nh);
bool rnhindr_is_deleted(const rnh* nh);
rnh* rnhlist_get_final_nh(const rt* r, rnh* nh);

// The next next hop after index that the request may see.
rnh* rnh_rtcb_getnext_rnh(const net_request* req, u_int index);

}  // namespace rk
