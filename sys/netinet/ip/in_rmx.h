// Per-destination route metrics: a host clone per destination of a TCP connection, carrying a
// record that every pcb talking to that destination shares and that outlives them for
// rmx_expire_time seconds. Lists and counts change at splnet.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"
#include "net/route/route.h"
#include "netinet/ip/in_pcb.h"

namespace rk {

struct rtb;

constexpr uint16_t RMX_KIND_METRICS = 1;  // rtt_key1 of a metrics record
constexpr uint16_t RMX_KIND_MGROUP = 2;

// Lock bits of rmx_locks.
enum : uint32_t { RTV_MTU = 0x1, RTV_SSTHRESH = 0x20, RTV_RTT = 0x40, RTV_RTTVAR = 0x80000000u };

// Connection counts of RFC 1644 and the peer's last MSS offer.
struct rmx_taocache {
    uint32_t tao_cc;
    uint32_t tao_ccsent;
    uint16_t tao_mssopt;
    uint16_t tao_spare;
};

using rmx_pcblist = Tailq<inpcb, &inpcb::inp_rmxlink>;

struct in_rmx {
    rt_tunnel rmx_tun;            // the clone route, the change hook, kind 1
    TailqEntry<in_rmx> rmx_link;  // rmx_livelist or rmx_timolist
    rmx_pcblist rmx_pcbs;
    int32_t rmx_refcnt;           // pcbs on rmx_pcbs
    uint32_t rmx_expire;          // uptime seconds; 0 while in use
    uint8_t rmx_family;
    // What TCP keeps per destination.
    uint32_t rmx_locks;
    uint32_t rmx_mtu;
    uint32_t rmx_ssthresh;
    uint32_t rmx_rtt;             // microseconds
    uint32_t rmx_rttvar;          // microseconds
    uint32_t rmx_sendpipe;
    uint32_t rmx_recvpipe;
    rmx_taocache rmx_tao;
};

using rmx_list = Tailq<in_rmx, &in_rmx::rmx_link>;
extern rmx_list rmx_livelist;
extern rmx_list rmx_timolist;
extern int rmx_expire_time;  // seconds

// The metrics record of a route, or null when it carries none.
in_rmx* in_rmx_of(const rt* r);
// Whether r is the host route of dst (network order).
bool in_rmx_route_is(const rt* r, uint32_t dst);

rt* in_rtlookup(inpcb* inp, uint32_t dst, rtb* table);
void in_rtfree(inpcb* inp, int now);
void in_rttimo(void* arg);
int tcp_clone_change(rtb* table, int op, rt* r, rnh* nh);

}  // namespace rk
