// The router's own multicast group memberships: a group joined on a logical unit is a group
// route (type 13) of the unit's table whose group next hop keeps a bit-indexed tree of the
// member units; each unit with members has a record that IGMP keeps its timers in.
#pragma once

#include "kern/types.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netinet/ip/in.h"

namespace rk {

struct in_mgroup_nh;
struct in_ifmulti;
struct iff;
struct ifl;
struct rtb;

// A member: one group on one unit, shared by reference (32 bytes).
struct in_grentry {
    in_grentry* ge_left;
    in_grentry* ge_right;
    uint16_t ge_unit;       // the tree key
    uint16_t ge_mask;       // the bit tested here; 0xffff for the tree's only node
    uint16_t ge_reported;   // another host reported the group since the last query
    uint16_t ge_refs;
    uint32_t ge_time;       // report due (tenths of a second), 0 when idle
    in_mgroup_nh* ge_group;
    in_grentry* ge_prev;    // in the unit record's pending or idle list
    in_grentry* ge_next;
};
static_assert(sizeof(void*) != 4 || sizeof(in_grentry) == 32);

// The per-unit multicast record (32 bytes).
struct in_ifmulti {
    uint16_t im_unit;
    uint16_t im_idle;        // members on the idle list
    uint32_t im_time;        // earliest pending report, 0 when none
    uint32_t im_v1until;     // a version-1 querier is assumed present until then, 0 when none
    uint16_t im_rtbid;
    in_grentry* im_pending;  // by ascending report time
    in_grentry* im_idlelist;
    in_ifmulti* im_prev;     // in in_ifmulti_active or in_ifmulti_inactive
    in_ifmulti* im_next;
};
static_assert(sizeof(void*) != 4 || sizeof(in_ifmulti) == 32);

// The group next hop (type 13).
struct in_mgroup_nh {
    rnh mg_nh;
    rt_tunnel mg_data;       // the group route, the change hook, kind RMX_KIND_MGROUP
    rnh* mg_delegate;        // referenced, or null
    int32_t mg_count;        // members in the tree
    in_grentry* mg_root;
    sockaddr_in mg_sin;      // the group, the next hop's gateway
};

// Records with a pending report (ascending earliest time) and the others.
extern in_ifmulti* in_ifmulti_active;
extern in_ifmulti* in_ifmulti_inactive;
extern ift in_mtable;
// Members held in total at most; a join beyond it is ENOBUFS.
constexpr int IN_MAX_GROUP_MEMBERS = 4096;
// The last of them only the superuser's sockets may take, so that a routing protocol can
// still join its group after other users took what they could.
constexpr int IN_GROUP_MEMBERS_RESERVED = 256;

// Joins group (network order) on unit; the new member carries one reference.
[[nodiscard]] int in_addgroup(uint32_t group, uint16_t unit, in_grentry** out);
// Drops a reference; the last one leaves the group.
void in_remgroup(in_grentry* member);
// The member of group on unit, or null.
in_grentry* in_findgroup(uint32_t group, uint16_t unit);
void in_grentry_ref(in_grentry* member);
// Members in existence (for leak checks).
int in_grentry_count();
in_ifmulti* in_ifmulti_lookup(u_int unit);
// Takes a record off its list, or puts it on the one its earliest time says (in order).
void in_ifmulti_unlink(in_ifmulti* r);
void in_ifmulti_place(in_ifmulti* r);
// The member of key in a group next hop's tree, or null.
in_grentry* in_mgroup_member(const in_mgroup_nh* g, uint16_t unit);
uint32_t in_mgroup_addr(const in_grentry* m);

int in_mgroup_output(rnh* nh, mbuf* m, int flags);
int in_mgroup_change(rtb* t, int kind, rt* r, rnh* nh);
[[nodiscard]] int in_getgroup(rtb* t, int op, u_int keybits, const uint8_t* key, rt** out);
int in_mcast_check_iff(ifl* l, iff* f);
bool in_dud_mgroup(const rnh* nh);
// The route table's ifmulticast procedure: the unit's count of multicast users.
int ip_ifmulticast(rtb* t, iff* f, int op);
uint16_t ip_ifmulti_users(u_int unit);

}  // namespace rk
