// The routing socket's control block, the request being served, and the backup-engine
// permission filter the network code consults.
#pragma once

#include "kern/types.h"
#include "net/net_request.h"
#include "net/route/rtm_op.h"

namespace rk {


struct mbuf;
struct socket;
struct rtcbl;
struct rtcb_route;
struct rts_reqstats;
struct rts_ifs_client;

// Routing-socket control block, one per socket; its head is what the network code sees of
// the request being served.
struct rtcb : net_request {
    uint32_t rtcb_pid;            // process that created the socket
    uint8_t rtcb_rtsid;           // routing-socket id, the origin of what it causes
    rts_ifs_client* rtcb_client;  // replication client in asynchronous mode
    socket* rtcb_socket;
    rtcbl* rtcb_memberships;      // listener groups joined
    uint32_t rtcb_seq;            // seq of the last report delivered or dropped
    uint32_t rtcb_flags;          // ROUTE_FLAGS
    uint16_t rtcb_reserved16;     // copied into each membership
    uint8_t rtcb_family;          // report filter by address family, 0 = all
    uint8_t rtcb_op;              // op of the request being served
    uint8_t rtcb_sender_su;       // the request being served comes from the superuser
    uint64_t rtcb_ownmask;        // bit t: also reports of type t caused by the own process
    rts_reqstats* rtcb_stats;     // request statistics, or null
    uint32_t rtcb_async;          // ROUTE_ASYNC_MODE
    void* rtcb_pending_filter;    // a firewall filter being assembled
    uint32_t rtcb_pending_size;   // its total size
    uint32_t rtcb_pending_have;   // bytes received so far
    rtcb* rtcb_next;              // routecb_list
    rtcb_route* rtcb_routes;      // resolve routes the socket holds
    mbuf* rtcb_iffilter;          // logical interfaces with multicast reception, sorted runs
};

// ROUTE_FLAGS bits beyond the 26 listener groups.
constexpr int RTS_NGROUPS = 26;
constexpr uint32_t RTS_GROUP_BITS = (1u << RTS_NGROUPS) - 1;
constexpr uint32_t ROUTE_F_NHREPLY = 1u << 27;    // answer an indirect next-hop add
constexpr uint32_t ROUTE_F_IFLREPLY = 1u << 28;   // answer an add that made an interface list
constexpr uint32_t ROUTE_F_NOREDIRECTS = 1u << 29;
constexpr uint32_t ROUTE_F_OWNREPORTS = 1u << 30;
constexpr uint32_t ROUTE_F_SUPERUSER = 1u << 31;

// The request the running process is serving (the network layer's slot); null for the
// kernel's own changes.
// The slot holds what the setter stored: a control block, whose head is its request, or a
// pointer only ever compared (no conversion looks at the object).
inline rtcb* rts_current_request() { return reinterpret_cast<rtcb*>(net_current_request()); }
inline void rts_set_current_request(rtcb* cb) { net_set_current_request(reinterpret_cast<net_request*>(cb)); }

// A backup engine replicating the master: it takes object indexes from the master.
bool rts_replicating_backup();
// Hands the network layer the permission filter below as its request policy.
void rts_request_policy_register();

// Request filtering on a replicating backup.
extern int rts_filter_enable;
extern int rts_rtcb_filter_fail_log;
extern const uint32_t rts_slave_public_perms[RTM_N_OPS];

// 1 when cb may act with op on an object with the given private bit, else 0.
int rts_rtcb_op_ok(const rtcb* cb, int is_private, int op);
constexpr uint32_t RTS_SLAVE_READ_PUBLIC = 0x1;  // slave-mode bit: may read public objects
// 1 when cb may walk only the private index ranges (the private-only flag of ift_getnext).
int rts_rtcb_read_mode(const rtcb* cb);

}  // namespace rk
