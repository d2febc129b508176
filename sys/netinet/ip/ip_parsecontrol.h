// The IP-level control messages of a send: route table, units, source, gateway, options.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct inpcb;
struct ipoptrec;

// What a send's control chain asks for; the defaults come from the socket.
struct ip_sendctl {
    int rtbl_index = -1;        // -1: the socket's table
    u_int lookup_ifl = 0;       // route-lookup unit
    u_int second_ifl = 0;
    uint32_t src = 0;           // network order
    bool src_given = false;
    uint32_t gw = 0;
    bool gw_given = false;
    const ipoptrec* opts = nullptr;  // inside the control chain
    const uint8_t* rec69 = nullptr;
};

// Control-message types of level 0 that only sends carry.
enum : int { IP_CTL_OPTIONS = 6, IP_CTL_SRCADDR = 7, IP_CTL_SECOND_IFL = 28, IP_CTL_LOOKUP_IFL = 29,
             IP_CTL_RTBL = 66, IP_CTL_GATEWAY = 68, IP_CTL_69 = 69 };

[[nodiscard]] int ip_checkopts(const ipoptrec* rec);
[[nodiscard]] int ip_parsecontrol(mbuf* control, inpcb* inp, bool mcast, ip_sendctl* out);

}  // namespace rk
