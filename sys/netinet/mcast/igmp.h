// IGMP versions 1 and 2 for the router's own group memberships: reports when a group is
// joined, answers to queries after a random delay, suppression when another host reports
// first, and a leave from the last reporter. Times are tenths of a second since boot.
#pragma once

#include "kern/types.h"

namespace rk {

struct iff;
struct in_grentry;
struct in_ifmulti;
struct mbuf;

enum : uint8_t {
    IGMP_MEMBERSHIP_QUERY = 0x11,
    IGMP_V1_MEMBERSHIP_REPORT = 0x12,
    IGMP_V2_MEMBERSHIP_REPORT = 0x16,
    IGMP_V2_LEAVE_GROUP = 0x17,
};

struct igmp {
    uint8_t igmp_type;
    uint8_t igmp_code;   // maximum response time, tenths of a second
    uint16_t igmp_cksum;
    uint32_t igmp_group;
};
static_assert(sizeof(igmp) == 8);

struct igmpstat {
    uint32_t igps_rcv_total;
    uint32_t igps_rcv_tooshort;
    uint32_t igps_rcv_badsum;
    uint32_t igps_rcv_queries;
    uint32_t igps_rcv_badqueries;
    uint32_t igps_rcv_reports;
    uint32_t igps_rcv_badreports;
    uint32_t igps_rcv_ourreports;
    uint32_t igps_snd_reports;
};
static_assert(sizeof(igmpstat) == 36);
extern igmpstat igmpstat;

constexpr uint32_t IGMP_V1_QUERIER_PRESENT = 5400;  // tenths: 9 minutes
constexpr uint8_t IGMP_V1_MAX_RESPONSE = 100;
constexpr uint32_t INADDR_ALLRTRS_GROUP = 0xe0000002;

extern uint32_t igmp_next_time;
extern int igmp_timer_fudge;

void igmp_init();
void igmp_input(mbuf* m, int hlen);
void igmp_joingroup(in_ifmulti* rec, in_grentry* m);
void igmp_leavegroup(in_ifmulti* rec, in_grentry* m);
void igmp_ifchange(iff* f);
void igmp_sendmsg(u_int unit, uint32_t dst, uint8_t type, uint32_t group);
void igmp_timeout(void*);
void igmp_timer_set(uint32_t t);
// The random source of the delays (replaceable by tests).
extern uint32_t (*igmp_random)();

}  // namespace rk
