// Tunnel units: the endpoint each tunnel sends to (a cloned host route carrying its outgoing
// unit, path MTU and reachability) and the per-forwarding-engine cookie pairs by which the
// engines recognise a tunnel. Configuration runs on the routing-socket path at splnet; route
// changes come from the route code; path-MTU expiry runs from a callout at splnet.
#pragma once

#include "kern/types.h"
#include "net/if/if.h"
#include "net/route/route.h"

namespace rk {

struct if_obj_entry;
struct if_tunnel_cookie;

constexpr uint32_t IF_TUNNEL_MTU_UNKNOWN = 0xffffffff;  // the largest, unsigned
// A path-MTU report below this (the smallest IPv4 MTU) is taken as this: a forged report
// must not shrink a tunnel's packets to nothing.
constexpr uint32_t IF_TUNNEL_PMTU_MIN = 68;
constexpr uint32_t IF_TUNNEL_PMTU_TIMEOUT = 300;        // seconds
constexpr uint8_t IF_TUNNEL_DATA_TYPE = 4;
constexpr u_int IF_TUNNEL_COOKIE_LIMIT = 8192;           // cookie indexes are 13 bits
constexpr u_int IF_TUNNEL_PFE_DBS = 32;

// Notification states.
enum : int { IF_TUNNEL_UP = 0, IF_TUNNEL_UNREACH = 1, IF_TUNNEL_LOOPED = 2 };

// The data of an endpoint's cloned route; the route's rt_tunnel points at its head.
struct if_tunnel_data {
    rt_tunnel td_rtt;             // td_rtt.rtt_rt: the route; rtt_change: if_tunnel_rtchange
    uint8_t td_type;              // IF_TUNNEL_DATA_TYPE
    rtb* td_table;
    if_tunnel_cookie* td_head;    // cookies of the units using this endpoint
    if_tunnel_cookie* td_tail;
    if_tunnel_data* td_to_next;   // expiry list
    if_tunnel_data* td_to_prev;
    uint32_t td_expiry;           // uptime seconds; 0: no timer
    uint32_t td_mtu;              // IF_TUNNEL_MTU_UNKNOWN when unknown
    uint16_t td_ifl;              // outgoing unit index
    uint16_t td_rtbid;
    uint8_t td_unreach;
};

// A tunnel unit: the driver's extension of its unit.
struct if_tunnel_ifl {
    ifl tu_ifl;
    uint16_t tu_mdecap;  // indexes the master gave, used on a replicating backup
    uint16_t tu_mencap;
    uint16_t tu_base;
};

using if_tunnel_notify_fn = void (*)(if_tunnel_cookie* c, uint32_t mtu, int state);

// Kept in the tunnel unit's driver record.
struct if_tunnel_cookie {
    if_tunnel_cookie* tc_next;
    if_tunnel_cookie* tc_prev;
    if_tunnel_data* tc_data;
    if_tunnel_ifl* tc_ifl;
    if_tunnel_notify_fn tc_notify;
    uint16_t tc_decap;  // with the link kind's high bits and the base
    uint16_t tc_encap;
    uint16_t tc_db;     // database index
    uint16_t tc_base;
};

// One cookie database per forwarding-engine location.
struct ift_pfe_db_entry {
    ift ipd_cookies;
    uint16_t ipd_uses;
    uint8_t ipd_slot;
    uint8_t ipd_loc2;
};
extern ift_pfe_db_entry ift_pfe_db[IF_TUNNEL_PFE_DBS];
extern u_int ift_pfe_maxused;

// The smallest member MTU of a multicast-route next hop (0: none), set when IPv4 starts;
// while null such an endpoint's MTU is unknown.
extern uint32_t (*if_tunnel_mroute_mtu)(const rnh* nh);

bool if_is_tunnel_ifl(const ifl* l);

if_tunnel_data* if_tunnel_new(rtb* t, const void* key, u_int keylen);
[[nodiscard]] int if_tunnel_add(rtb* t, if_tunnel_cookie* c, const void* key, u_int keylen, uint32_t* mtu,
                                uint8_t* unreach);
void if_tunnel_change(if_tunnel_data* d, if_tunnel_cookie* c, uint32_t* mtu, uint8_t* unreach);
void if_tunnel_delete(if_tunnel_cookie* c);
void if_tunnel_abort(if_tunnel_data* d);
void if_tunnel_pmtu(rt* r, uint32_t mtu);
void if_tunnel_set_encap_ifl(if_tunnel_cookie* c);
int if_tunnel_rtchange(rtb* t, int kind, rt* clone, rnh* nh);
void if_tunnel_do_timeout();

[[nodiscard]] int if_tunnel_cookie_init(ifd* d);
void if_tunnel_cookie_release(ifd* d);
[[nodiscard]] int if_tunnel_cookie_get(if_tunnel_cookie* c);
void if_tunnel_cookie_free(if_tunnel_cookie* c);
void if_tunnel_set_cookies_from_info(if_tunnel_ifl* u);
// Appends the unit's cookie indexes as two object-index entries at pos; the position after.
u_int if_tunnel_iflinfo(const if_tunnel_cookie* c, if_obj_entry* array, u_int pos);

}  // namespace rk
