// IPv4 lookups over the 104-bit route key: destination, source, protocol and the first four
// transport bytes, bit 0 the top bit of the destination's first byte.
#pragma once

#include "kern/types.h"

namespace rk {

struct rt;
struct rtb;

constexpr u_int IP_KEYBITS = 104;
constexpr u_int IP_KEYBYTES = 13;

// Which routes a lookup may answer with, tried from the most specific match outwards.
enum : int {
    IP_RTM_ANY = 0,       // plain longest match
    IP_RTM_ODD = 1,       // packet routes (odd type)
    IP_RTM_PARENT = 2,    // type at most 9 and not 2
    IP_RTM_IF = 3,        // attached-network routes (types 7-12) of the unit, any unit for 0
    IP_RTM_ANYHEAD = 4,
    IP_RTM_IFNH = 5,      // as 3, or broadcast and multicast next hops
};

// The table of logical unit ifl's IPv4 family (0: the default table), or null.
rtb* ip_rttable(u_int ifl);
// Longest match of a packet's 104-bit key; the transport bytes count as zero unless four of
// them follow the header (have_ports). A null table is the unit's (or the default) table.
rt* ip_rtlookup(int mode, const void* iphdr, u_int ifl, bool have_ports, rtb* t);
// Longest match of a bare destination (network order) among routes of at most 32 bits.
rt* ip_rtmatch(int mode, uint32_t dst, u_int ifl, rtb* t);
// The /32 route of addr (network order) of the given types (one type below 15, otherwise
// two in the nibbles; 0 any), unit and data-record discriminators.
rt* ip_rtfind(uint32_t addr, u_int typecode, u_int ifl, u_int disc1, u_int disc2, rtb* t);
// The first n bits of a packet's key into out (ceil(n/8) bytes written): E2BIG beyond 104
// bits, EMSGSIZE when they reach transport bytes that avail does not hold.
[[nodiscard]] int ip_prefix_extract(u_int avail, const void* iphdr, u_int n, uint8_t* out);
// The prefix route procedure: the same over a packet's first buffer, *keylen bits.
[[nodiscard]] int ip_prefix(rtb* t, void* packet, u_int* keylen, uint8_t* key);

}  // namespace rk
