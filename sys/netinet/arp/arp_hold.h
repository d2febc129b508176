// What ARP entries may hold: packets waiting for resolution (per entry and in total), the
// number of live and of waiting entries, and the rate of the "arp info overwritten" line.
// Held queues change at splimp.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;
struct sockaddr_in;

struct arp_holdq {
    mbuf* ah_head;
    mbuf* ah_tail;
    uint8_t ah_count;
};

extern int arp_holdpkts;              // per entry
extern int arp_held_max;              // all entries together
extern int arp_held_total;
extern uint32_t arp_held_dropped, arp_held_sent;
extern int arp_cache_size;            // live entries
extern int arp_cache_size_threshold;  // 0: no limit
extern int arp_waiting, arp_waiting_max;
extern uint32_t arp_overwritten_suppressed;
constexpr uint32_t ARP_OVERWRITE_INTERVAL = 100;  // tenths of a second between two lines

// Holds m on q; past the per-entry limit the oldest goes, past the total the newest.
void arp_hold(arp_holdq* q, mbuf* m);
// Empties q: each packet dropped, or handed to out (which takes it).
void arp_holdq_flush(arp_holdq* q, bool drop, void (*out)(void* arg, mbuf* m), void* arg);
// An entry made (+1) or freed (-1); waiting tells whether it is one waiting for resolution.
void arp_cache_count(int delta, bool waiting);
// Whether the cache is over its threshold, and whether one more waiting entry is allowed.
bool arp_cache_over();
bool arp_wait_admit();
// Logs that a neighbour (null: an entry without its address) changed its MAC, unless a line
// went out within the interval before now (tenths); the lines held back are counted.
void arp_log_overwritten(uint32_t now, const sockaddr_in* who, const uint8_t* oldmac, const uint8_t* newmac);

}  // namespace rk
