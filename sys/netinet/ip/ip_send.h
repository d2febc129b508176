// What UDP and raw IP share on a send: the source and route choice, and the finishing of the
// header (options and their first hop, priority mark, units).
#pragma once

#include "kern/types.h"

namespace rk {

struct inpcb;
struct rtb;
struct rt;
struct mbuf;
struct ipoptrec;
struct ip_sendctl;

struct ip_send_route {
    rt* route = nullptr;  // passed to ip_output, null when source-routed
    uint32_t src = 0;     // network order
    bool mcast = false;   // multicast or broadcast: multicast TTL, multicast source
};

// Source and route for dst; call at splnet and stay there until ip_output returns.
[[nodiscard]] int ip_send_source(inpcb* inp, rtb* t, uint32_t dst, const ip_sendctl& c, ip_send_route* out);
// Copies the options after the fixed header (exchanging the destination with the first hop),
// sets the priority mark and the packet's units.
void ip_send_finish_header(mbuf* m, const ipoptrec* opts, ip_send_route* sr, const ip_sendctl& c, uint8_t tos);

}  // namespace rk
