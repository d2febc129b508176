// The forwarding-engine transport's neighbour table, hellos and per-neighbour reassembly.
// The table changes at splnet; hello input runs in the transport's software interrupt.
#pragma once

#include "net/if/if.h"
#include "nettnp/tnp_hdr.h"

namespace rk {

constexpr int TNP_NEIGHBOR_MAX = 32;
constexpr int TNP_REASS_MAXLEN = 50;        // fragments queued per neighbour
constexpr int TNP_REASS_MAXBYTES = 75000;   // bytes queued per neighbour
constexpr uint16_t TNP_HELLO_INTERVAL_MS = 1000;
constexpr uint16_t TNP_HELLO_HOLD_MS = 3000;
constexpr int TNP_EXPIRE_PERIOD_S = 3;      // the expiry scan's period
constexpr int TNP_HELLO_MAX_RECORDS = 9;

// Ethernet header prebuilt for a neighbour.
struct tnp_ether_hdr {
    uint8_t eh_dst[6];
    uint8_t eh_src[6];
    uint16_t eh_type;  // 0x8850, big-endian
};
static_assert(sizeof(tnp_ether_hdr) == 14);

// Hello payload: head, then one record per advertised address.
struct tnp_hello_head {
    uint16_t hh_interval;  // ms
    uint16_t hh_hold;      // ms
};
static_assert(sizeof(tnp_hello_head) == 4);
struct tnp_hello_rec_v1 {
    uint16_t hr_mtu;
    uint8_t hr_addr;
    uint8_t hr_pref;
};
static_assert(sizeof(tnp_hello_rec_v1) == 4);
struct tnp_hello_rec_v2 {
    uint16_t hr_mtu;
    uint8_t hr_reserved;
    uint8_t hr_pref;
    uint32_t hr_addr;
};
static_assert(sizeof(tnp_hello_rec_v2) == 8);
constexpr int TNP_HELLO_MAXLEN = sizeof(tnp_hello_head) + TNP_HELLO_MAX_RECORDS * sizeof(tnp_hello_rec_v2);

// A record in host order, whichever version carried it.
struct tnp_nbr_rec {
    uint16_t mtu;
    uint8_t pref;  // lower is better
    uint32_t addr;
};

struct tnp_neighbor {
    uint32_t tn_addr;      // 0: free entry
    uint8_t tn_version;
    uint8_t tn_pref;
    uint16_t tn_mtu;       // largest frame, header included
    ifl* tn_ifl;
    uint32_t tn_expire;    // second after which the entry goes; 0: never
    ifqueue tn_reassq;
    tnp_ether_hdr tn_ether;
    uint8_t tn_own;        // the node's own, broadcast and chassis-server entries
};

extern tnp_neighbor tnp_neighbor_table[TNP_NEIGHBOR_MAX];
extern int tnp1_neighbor_count;  // version-1 entries that are not own entries
extern uint32_t tnp_local_addr;
extern uint32_t tnp_addr_chassis_server;
extern int tnp_debug_mode;

// Whether a neighbour may have this address (by its low byte).
bool tnp_neighbor_addr_ok(uint32_t addr);
// Version own entries and hellos use: 1 while any version-1 neighbour exists.
inline uint8_t tnp_node_version() { return tnp1_neighbor_count != 0 ? TNP_VERSION_1 : TNP_VERSION_2; }

tnp_neighbor* tnp_neighbor_lookup(uint32_t addr, const ifl* l);
tnp_neighbor* tnp_neighbor_lookup_alternate(uint32_t addr, const ifl* l);
tnp_neighbor* tnp_neighbor_lookup_next(uint32_t addr, const ifl* l);
tnp_neighbor* tnp_neighbor_lookup_free();
// ifmac is the interface's MAC, the source of the prebuilt Ethernet header. Null for a bad
// argument or address, and for a full table (counted in tnps_nbr_full).
tnp_neighbor* tnp_neighbor_add(const tnp_nbr_rec* rec, uint8_t version, const uint8_t* mac,
                               const uint8_t* ifmac, uint32_t expire, ifl* l, bool own);
[[nodiscard]] int tnp_neighbor_update(tnp_neighbor* nb, const tnp_nbr_rec* rec, uint8_t version,
                                      const uint8_t* mac, const uint8_t* ifmac, uint32_t expire, ifl* l);
void tnp_neighbor_delete(tnp_neighbor* nb);
void tnp_neighbor_update_ver(uint8_t version);
// Deletes the learnt entries on l whose expiry is before now (seconds), unless in debug mode.
void tnp_neighbor_expire(const ifl* l, uint32_t now);

// Builds the hello l advertises into buf (TNP_HELLO_MAXLEN bytes): its length, or 0 when l
// has no own entry. *version is the header version to send it with.
int tnp_hello_build(const ifl* l, bool master, uint8_t* buf, uint8_t* version);
// Learns from a hello payload (after the header) heard on l from mac at time now (seconds).
// Malformed hellos are dropped: EINVAL, nothing learnt.
[[nodiscard]] int tnp_hello_learn(const uint8_t* p, int len, uint8_t version, const uint8_t* mac,
                                  const uint8_t* ifmac, ifl* l, uint32_t now);

// Frees every queued fragment of q and counts a flush.
void tnp_dropQ(ifqueue* q);
// Frame m (contiguous header, trimmed to its payload length): the whole frame when complete,
// else null (queued or dropped).
mbuf* tnp_reassemble(mbuf* m);

}  // namespace rk
