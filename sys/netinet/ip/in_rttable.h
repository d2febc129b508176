// The IPv4 family's start-up and its glue to the route-table layer.
#pragma once

#include "kern/types.h"

namespace rk {

struct iff;
struct mbuf;
struct rnh;
struct rt;
struct rtb;
struct iff_procs;
struct route_procs;

struct ifqueue;

void ip_init();
// ip_init as a start-up record function.
void ip_init_startup(void*);
// Points every protocol number at its own entry of the switch, or at raw IP's; false when
// raw IP has no entry.
bool ip_protox_init();
// Registers the table operation and creates table 0 (ip_init's first steps).
[[nodiscard]] int ip_init_table0(rtb** out);
extern ifqueue icmp_Q;
// The family's table operation: op 1 creates the IPv4 state of t, op 3 releases it.
[[nodiscard]] int ip_rttable_op(rtb* t, int op, uint32_t rtflags, uint32_t dflt_type);
// What ip_rttable_op's create refuses before it makes anything.
[[nodiscard]] int ip_rttable_check(int keyoff, u_int options, uint32_t rtflags, uint32_t dflt_type);
// ENOMEM when a next hop cannot be made; those made stay in the table for its unwinding.
[[nodiscard]] int ip_add_all_perm_nh(rtb* t, iff* local);
int ip_delete_perm(void* unused, rt* r);
int in_inithead();
[[nodiscard]] int ip_getnh(rtb* t, int type, u_int index, u_int tableid, rnh** out);
[[nodiscard]] int in_nhrequest(rtb* t, iff* f, int type, uint32_t linkarg, const uint8_t* addr, u_int nhindex,
                               u_int nhifl, uint32_t extra, const void* member, const uint8_t* rewrite,
                               rnh** out);
void ip_nhfree(rnh* nh);
// Walk callback of a table delete: a clone is told its next hop goes and is deleted.
int in_remove_clone(void* table, rt* r);
int in_iffchange(iff* f, uint32_t mtu, uint32_t flags);

extern const iff_procs ipnull_procs;
extern const route_procs ip_route_procs;

// Outputs of the permanent next hops.
int in_bmcast_output(rnh* nh, mbuf* m, int flags);
int in_recv_output(rnh* nh, mbuf* m, int flags);
int in_mdiscard_output(rnh* nh, mbuf* m, int flags);
int in_reject_output(rnh* nh, mbuf* m, int flags);

}  // namespace rk
