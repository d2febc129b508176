// The walk context of the net.routetable dumps, shared by the route-table, route and
// interface walkers. Used in the reading process at splnet.
#pragma once

#include "kern/types.h"

namespace rk {

struct rt;
struct rtb;
struct sysctl_req;

// Selectors: the third name element below net.routetable.
enum : int { RTS_DUMP_ROUTES = 1, RTS_DUMP_IFS = 3, RTS_DUMP_RTBS = 4 };

struct rts_walkarg {
    u_int w_af;
    uint16_t w_index;  // table id
    uint32_t w_flags;  // classes to dump
    uint32_t w_count;  // messages so far; each carries its number as seq
    int w_error;
    int w_size;        // working buffer
    char* w_buf;
    sysctl_req* w_req;
};

// Replaces the working buffer by one of at least `need` bytes (doubling); 1 and ENOBUFS
// recorded when there is no memory.
int sysctl_grow_tmem(rts_walkarg* w, int need);
int sysctl_dumprtb(void* arg, int af, rtb* table);
int sysctl_dumpentry(void* arg, rt* r);
// Interfaces by the selector bits in w_flags.
int sysctl_dumpifs(rts_walkarg* w);

}  // namespace rk
