// IPv4 over Ethernet: the family's link procedures, its ARP entries (next hops of /32 routes
// cloned under each subnet's resolve route) and the address requests of Ethernet units.
// Requests run at splnet; next-hop headers, types and held queues change at splimp because
// the forwarding path reads them.
#pragma once

#include "kern/types.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "netinet/arp/arp_hold.h"
#include "netinet/arp/arp_timer.h"
#include "netinet/ip/in.h"

namespace rk {

struct mbuf;
struct ifqueue;
struct ifl;
struct iff;
struct ifd;
struct ifa;
struct rt;
struct rtb;
struct iff_procs;
struct arp_entry;

// IPv4 input of a frame whose link header is gone; takes the packet.
void ip_recv_input(mbuf* m);
extern ifqueue arpintrq;
int in_ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);

// ---- link procedures
constexpr u_int IN_ETHER_HDRMAX = 18;
constexpr uint8_t ETHER_BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// What a driver that keeps next hops of its own is told: a new next hop (a nonzero answer
// refuses it), a changed one (a nonzero answer drops the packet that changed it), one gone.
enum : int { IN_DRIVER_NH_ADD = 1, IN_DRIVER_NH_CHANGE = 2, IN_DRIVER_NH_DELETE = 3 };
using in_driver_nh_fn = int (*)(rnh* nh, int op);

// The family's procedures: the common slots, then those only IPv4 over Ethernet uses.
struct in_ether_procs : iff_procs {
    int (*output)(rnh* nh, mbuf* m, int flags);
    int (*arpoutput)(ifl* l, mbuf* m, u_int hdrlen, const uint8_t* dst);
    int (*setrewrite)(iff* f, arp_entry* e, const uint8_t* mac);
    void (*setlocal)(rnh* nh, const uint8_t* mac);
    u_int (*arpoffset)(const iff* f);
    in_driver_nh_fn (*driver_nh)();
    const uint8_t* (*getenaddr)(const iff* f);
};
// Not const: a driver with a next-hop table of its own puts its driver_nh in.
extern in_ether_procs in_ether_linkprocs;
// The driver's hook of the Ethernet: none.
in_driver_nh_fn in_ether_driver_nh();
// Tells f's driver about nh (0 when f has no driver hook).
int in_ether_driver_tell(const iff* f, rnh* nh, int op);

// ARP flags kept in the next hop's flag byte beside the common ones.
enum : uint8_t { ARPF_PUBLISHED = 0x20, ARPF_PERMANENT = 0x40 };

// An ARP entry: a next hop of type 2 (resolved), 6 (waiting) or 0 (a MAC of our own).
struct arp_entry {
    rnh ae_nh;
    sockaddr_in ae_sin;      // the neighbour; the next hop's gateway points here
    arp_timed ae_timed;
    arp_holdq ae_hold;
    uint8_t ae_hdr[2 + IN_ETHER_HDRMAX];  // header length (0: none yet), 0, the link header
};

bool arp_is_entry(const rnh* nh);
arp_entry* arp_entry_of(rnh* nh);
arp_entry* arp_entry_of_timed(arp_timed* t);

// Frame outputs: each takes the packet.
int in_ether_output(rnh* nh, mbuf* m, int flags);
int in_ether_moutput(iff* f, mbuf* m);
int in_ether_bmoutput(iff* f, mbuf* m, bool broadcast);
int in_ether_arpoutput(ifl* l, mbuf* m, u_int hdrlen, const uint8_t* dst);
// 0 unchanged, 1 set or changed.
int in_ether_setrewrite(iff* f, arp_entry* e, const uint8_t* mac);
// A resolved entry's source MAC (nothing before it has a header).
void in_ether_setlocal(rnh* nh, const uint8_t* mac);
u_int in_ether_arpoffset(const iff* f);
const uint8_t* in_ether_getenaddr(const iff* f);
// Why the unit cannot send now: 0, ENOBUFS or ENETDOWN (counted as an output drop).
int in_ether_down(ifl* l);
bool in_ether_link_up(const ifl* l);

// ---- ARP
struct arp_stats_t {
    uint32_t received, replies_for_requests, replies_received, no_family, too_short;
    uint32_t proxy_replies, proxy_unanswered, bad_type, bad_op, bad_plen, bad_hlen;
    uint32_t sender_group, reply_to_group, sender_ours, no_route, sender_route_type;
    uint32_t duplicates, zero, not_for_us, held_dropped, held_sent, requests_sent;
    uint32_t replies_sent, cache_full;
};
static_assert(sizeof(arp_stats_t) == 96);
extern arp_stats_t arp_stats;
extern int arp_max_intr_pkts, arp_proxyall;
constexpr uint32_t ARP_DUP_LOG_INTERVAL = 600;  // tenths of a second between duplicate lines

// The ARP packet after the link header.
struct arp_pkt {
    uint16_t ap_hrd, ap_pro;
    uint8_t ap_hln, ap_pln;
    uint16_t ap_op;
    uint8_t ap_sha[6], ap_spa[4], ap_tha[6], ap_tpa[4];
};
static_assert(sizeof(arp_pkt) == 28);
enum : uint16_t { ARPHRD_ETHER = 1, ARPOP_REQUEST = 1, ARPOP_REPLY = 2 };

void arpinit();
void arpintr();
void in_arpinput(iff* f, mbuf* m);
void arprequest(rnh* nh, iff* f);
// A new entry under the subnet's resolve next hop q; with add_route its /32 route too.
arp_entry* arp_rtclone(rnh* q, uint32_t addr, uint8_t flags, const uint8_t* mac, bool localmac, bool add_route);
// Resolver callback of the subnet routes.
int arp_resolve(void* cookie, rnh* res, u_int ifl, u_int keylen, const uint8_t* key, rt** out);
// The nhresolve slot: an entry for a gateway met under the subnet's resolve next hop.
[[nodiscard]] int arp_nhresolve(rtb* t, rnh* res, u_int keylen, const uint8_t* key, rnh** out, const uint8_t* gwobj);
void arp_free(arp_entry* e, bool delete_route);
void arp_nhfree(rnh* nh);
int arp_wait_output(rnh* nh, mbuf* m, int flags);
void arp_flush(arp_entry* e, bool drop);
// The MAC into e's link header; a waiting entry becomes resolved and sends what it held.
// True when the header or the type changed.
bool arp_set_mac(iff* f, arp_entry* e, const uint8_t* mac);
// The rtrequest slot: static and published entries from the routing daemon.
[[nodiscard]] int arp_rtrequest(rtb* t, int op, u_int keylen, const void* key, int type, u_int nhifl, int nhtype,
                                uint32_t flags, const uint8_t* la, rt** out);
// Takes e off its list and queues it on list (0 permanent, 1 aging, 2 refresh, 3 retry).
void arp_requeue(arp_entry* e, int list);

// ---- families and addresses on Ethernet units
constexpr uint32_t ARP_RTR_PARMS = 32;  // clone length of the subnet resolve routes
[[nodiscard]] int arp_ifarequest(iff* f, int op, void* fields);
// The mfilter slot: the link filter of a class-D prefix (01:00:5e and its low 23 bits).
[[nodiscard]] int arp_mfilter(iff* f, int op, u_int len, const uint8_t* prefix);
[[nodiscard]] int arp_iffattach(ifl* l, iff* f);
void arp_iffdetach(iff* f);
int arp_iffchange(iff* f, uint32_t mtu, uint32_t flags);
void arp_ifaddrchange(iff* f);
[[nodiscard]] int arp_add_mac(ifd* d, const uint8_t* mac);
void arp_delete_mac(ifd* d, const uint8_t* mac);
// The subnet resolve route of a record's group, or null.
rt* arp_subnet_route(const ifa* a);
// Own-MAC records kept by address: the MAC an address answers with, or null.
const uint8_t* arp_ownmac(const rtb* t, uint32_t addr);

}  // namespace rk
