// ARP timer lists: entries wait on one of four circular lists sorted by due time (tenths of a
// second since boot); two callouts, one for aging and refresh, one for retries, run them.
// Everything here runs at splnet.
#pragma once

#include "kern/types.h"

namespace rk {

enum : uint8_t {
    ARP_LIST_PERM = 0,     // permanent entries, never due
    ARP_LIST_AGE = 1,      // resolved entries aging
    ARP_LIST_REFRESH = 2,  // shared entries being refreshed
    ARP_LIST_RETRY = 3,    // entries being retried
    ARP_NLISTS = 4,
    ARP_LIST_NONE = 255,
};

// The list links of an ARP entry.
struct arp_timed {
    arp_timed* at_prev;
    arp_timed* at_next;
    uint32_t at_due;
    uint8_t at_retries;
    uint8_t at_list;
};

// What the timers do to an entry; the entry code fills it in.
struct arp_timer_ops {
    int (*refs)(arp_timed* e);
    bool (*may_act)(arp_timed* e);  // this engine owns the entry (master, or a private unit)
    bool (*link_up)(arp_timed* e);
    void (*free)(arp_timed* e);     // frees the entry and its route
    void (*request)(arp_timed* e);
};

extern uint32_t arpt_timeouts[ARP_NLISTS];  // tenths of a second
extern uint32_t arpt_expire_time, arpt_retry_time;  // due times the callouts are armed for, 0 idle
extern int arp_maxtries;
extern const arp_timer_ops* arp_timer_ops_;

uint32_t arp_time();
// Between 0.75 t and 1.25 t: ceil(t/2) + floor(t/4) + r mod floor(t/2).
uint32_t arp_jitter(uint32_t t, uint32_t r);
void arp_lists_init();
arp_timed* arp_list_first(int list);
// Queues e on list by now + a jittered timeout and arms that list's callout when earlier.
void arp_expire(arp_timed* e, int list, uint32_t now);
void arp_list_remove(arp_timed* e);
// The callouts' work at time now.
void arp_expire_run(uint32_t now);
void arp_retry_run(uint32_t now);
// Frees the oldest entry of the aging or refresh list with fewer than two references.
bool arp_purge_oldest();

}  // namespace rk
