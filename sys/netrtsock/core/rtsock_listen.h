// Listener groups of the routing socket: memberships joined through ROUTE_FLAGS, the
// reporter a group registers with its family while it has members, and the delivery of a
// report to every member. Rings and counts change at splnet.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"

namespace rk {

struct rnh;
struct rt;
struct rtb;

// One socket's membership of one group.
struct rtcbl {
    TailqEntry<rtcbl> rl_ring;       // within the group
    ListEntry<rtcbl> rl_socket;      // within the socket's memberships
    rtcb* rl_cb;
    uint8_t rl_group;
    uint8_t rl_family;               // the socket's family filter at join time
    uint16_t rl_reserved;
};

struct rts_group {
    Tailq<rtcbl, &rtcbl::rl_ring> members;
    uint32_t count;
};
extern rts_group rts_lists[RTS_NGROUPS];
extern const uint8_t rts_bitcnt[16];

// Registers or removes (remove = 1) a group's reporter with its family; 1 on success.
using rts_group_register_fn = int (*)(int remove, void* cookie);
// The register function of each group, null where the group has no reporter yet.
extern rts_group_register_fn rts_group_register[RTS_NGROUPS];

void rts_init_lists();
[[nodiscard]] int rts_setflags(rtcb* cb, uint32_t flags);

// Delivery of a report to the members of a group (always consumes the message).
int rts_input(mbuf* m, int af, rts_group* group);
// A report that could not be built: every would-be receiver sees a gap in its counter.
void rts_bumpseq(rts_group* group, int af, int type);
// Whether a member would receive a report of this family and type (family and own-process
// tests); the reporters build nothing when no member would.
bool rts_member_wants(const rtcbl* l, int af, int type);
bool rts_group_wants(const rts_group* group, int af, int type);

// The reporter pattern: nothing is built unless a member would receive it; no buffer leaves
// a gap in the would-be receivers' counters; put must write exactly `len` bytes.
template <typename Put>
int rts_report_out(rts_group* g, int af, int type, const char* reporter, int len, Put put) {
    if (!rts_group_wants(g, af, type)) return 0;
    mbuf* m = rts_getbuf(len, nullptr, M_DONTWAIT);
    if (m == nullptr) {
        rts_bumpseq(g, af, type);
        return 0;
    }
    rts_check_put(reporter, len, put(m));
    return rts_input(m, af, g);
}

// Route-side reporters (groups 6, 7, 8, 9, 13).
int rts_nhreporter(void* cookie, int op, rnh* nh);
int rts_rtreporter(void* cookie, rtb* table, int op, rt* r, rt* old, const void* addr2);
int rts_rtbreporter(void* cookie, int op, rtb* table);

}  // namespace rk
