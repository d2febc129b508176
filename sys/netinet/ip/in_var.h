// IPv4 address records of a family, the per-table IPv4 block, and source-address choice.
#pragma once

#include "kern/types.h"
#include "netinet/ip/in.h"

namespace rk {

struct ifa;
struct iff;
struct rnh;
struct rtb;
struct ifl;
struct inpcb;
struct socket;
struct proc;

// IPv4 keeps its addresses in the generic address record.
using in_ifaddr = ifa;

// Address flags (ifa_flags).
enum : uint16_t {
    IN_IFA_PREF_PRIMARY = 0x01,  // family-primary preference, from the request
    IN_IFA_PREF_SUBNET = 0x02,   // subnet-primary preference, from the request
    IN_IFA_HOST12 = 0x04,        // host routes of route type 12 instead of 9
    IN_IFA_OWNLINK = 0x08,       // owns a link address of its own
    IN_IFA_TABLE_PRIMARY = 0x20,
    IN_IFA_SUBNET_PRIMARY = 0x40,
    IN_IFA_PRIMARY = 0x80,
    IN_IFA_REQFLAGS = IN_IFA_PREF_PRIMARY | IN_IFA_PREF_SUBNET,
};

// The IPv4 block of a route table (16 bytes): the table primary, its address in word 1.
struct in_rtb_block {
    ifa* irb_primary_ifa;
    uint32_t irb_primary;     // network order, 0 when none
    uint8_t irb_primary_loop; // the table primary is on the loopback device
    uint8_t irb_spare[7];
};
static_assert(sizeof(in_rtb_block) == 16);
// The IPv4 block of a table, or null before the family set it up.
in_rtb_block* in_rtb_blockp(const rtb* t);

// Address classes of in_chkaddrs.
enum : int { IN_IFCLASS_ETHER = 1, IN_IFCLASS_P2P = 2, IN_IFCLASS_LOOP = 3 };

extern sockaddr_in in_system_default_address;
extern int in_local_address_sel;

[[nodiscard]] int in_chkaddrs(int ifclass, const ifa* existing, u_int plen, u_int sublen,
                              const uint8_t* sub, u_int addrlen, const uint8_t* addr,
                              u_int brdlen, const uint8_t* brd, uint32_t* broad, uint32_t* other);
ifa* in_ifaget(iff* f, const uint8_t* sub, u_int sublen, const uint8_t* addr, u_int addrlen);
ifa* in_ifagetnext(iff* f, const uint8_t* sub, u_int sublen, const uint8_t* addr, u_int addrlen);
ifa* in_ifaadd(iff* f, ifa* r);
ifa* in_ifadelete(iff* f, ifa* r);
ifa* in_ifachangef(iff* f, ifa* r);
[[nodiscard]] int in_nhlocal(const uint8_t* addr, iff* f, rnh** out);
void in_nhfree(rnh* nh, iff* f);
// Address requests (a family's ifarequest slot, fields an ifa_fields): the ".local." units
// only answer lookups; the loopback unit keeps host addresses without subnet or broadcast.
[[nodiscard]] int in_ifalrequest(iff* f, int op, void* fields);
[[nodiscard]] int in_loop_ifarequest(iff* f, int op, void* fields);
struct iff_procs;
extern const iff_procs in_loop_procs;

// Source address (network order) for a send through nh in table t.
uint32_t in_primary(rtb* t, rnh* nh, u_int unit_a, u_int unit_b, int nopref);
rtb* in_rtb_lookup(int af, inpcb* pcb, u_int unit_a, u_int unit_b);
// The local address of a record (network order), 0 without a local next hop.
uint32_t in_ifa_addr(const ifa* a);
// The subnet key of a record (network order), 0 without a subnet next hop.
uint32_t in_ifa_subnet(const ifa* a);
// The route table of an IPv4 family, or null.
rtb* in_iff_rtb(const iff* f);
// Address gets of a unit (ifp, an ifl) for internet sockets: the control user request.
int in_control(socket* so, u_long cmd, caddr_t data, void* ifp, proc* p);
// The length byte of sin shortened to its last nonzero address byte (0 for address 0).
void in_socktrim(sockaddr_in* sin);

}  // namespace rk
