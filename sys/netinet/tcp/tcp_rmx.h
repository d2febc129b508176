// What TCP reads from and gives back to the per-destination metrics of its cached route.
#pragma once

#include "netinet/ip/in_rmx.h"

namespace rk {

struct tcpcb;

constexpr int RTM_RTTUNIT = 1000000;  // metrics hold microseconds

// The metrics of the pcb's per-destination route, or null without route or record.
inline in_rmx* tcp_rmx_of(const inpcb* inp) { return in_rmx_of(inp->inp_route); }
// The measured RTT, variance and threshold into the metrics at close.
void tcp_rmx_save(tcpcb* tp);
rmx_taocache* tcp_gettaocache(const inpcb* inp);

}  // namespace rk
