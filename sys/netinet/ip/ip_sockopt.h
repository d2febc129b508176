// The IP level of internet sockets: option names, the options record, multicast memberships
// and the control data of received datagrams.
#pragma once

#include "kern/types.h"

namespace rk {

struct socket;
struct sockopt;
struct inpcb;
struct mbuf;
struct ip;

// Level-0 option names (also the control-message types that share a number).
enum : int {
    IP_OPTIONS = 1,
    IP_HDRINCL = 2,
    IP_TOS = 3,
    IP_TTL = 4,
    IP_RECVOPTS = 5,
    IP_RECVRETOPTS = 6,
    IP_RECVDSTADDR = 7,
    IP_RETOPTS = 8,
    IP_MULTICAST_IF = 9,
    IP_MULTICAST_TTL = 10,
    IP_MULTICAST_LOOP = 11,
    IP_ADD_MEMBERSHIP = 12,
    IP_DROP_MEMBERSHIP = 13,
    IP_MULTICAST_VIF = 14,
    IP_PORTRANGE = 19,
    IP_RECVIF = 20,
    IP_ADD_MEMBERSHIP_IFL = 23,
    IP_DROP_MEMBERSHIP_IFL = 24,
    IP_MULTICAST_IFL = 25,
    IP_DONTFRAG = 26,
    IP_RECV_ALL = 27,
    IP_BOUND_IFL = 29,
    IP_RTBL_INDEX = 66,
    IP_ANY_RTBL = 67,
};
enum : int { IP_PORTRANGE_DEFAULT = 0, IP_PORTRANGE_HIGH = 1, IP_PORTRANGE_LOW = 2 };

// The options record: its header, the option bytes follow.
struct ipoptrec {
    uint16_t ior_len;       // option bytes, a multiple of 4, at most IP_MAX_OPTLEN
    uint16_t ior_firsthop;  // offset of the source route's last slot, 0 = no source route
};
static_assert(sizeof(ipoptrec) == 4);
constexpr int IP_MAX_OPTLEN = 40;  // what the header-length field leaves for options

// A multicast membership buffer: slot count, used count, member pointers.
constexpr int IP_MEMBERS_PER_BUF = 58;
// Memberships one socket may hold.
constexpr int IP_MAX_MEMBERSHIPS = 4 * IP_MEMBERS_PER_BUF;

[[nodiscard]] int ip_ctloutput(socket* so, sockopt* sopt);
[[nodiscard]] int ip_setmoptions(sockopt* sopt, inpcb* inp, mbuf** moptions);
// 0 when the option's caller (or, without one, the socket's owner) is the superuser.
[[nodiscard]] int ip_opt_suser(const socket* so, const sockopt* sopt);
void ip_freemoptions(mbuf* moptions);
[[nodiscard]] int ip_checkoptions(const ipoptrec* hdr, const uint8_t* bytes);
mbuf* ip_saveoptions(const ipoptrec* hdr, const uint8_t* bytes, mbuf* m, int wait, int invert);
int ip_invertoptions(ipoptrec* rec, uint8_t* bytes);
// Whether the socket may bind to unit: the superuser, or a unit whose table belongs to the
// socket's own logical router (EPERM otherwise).
[[nodiscard]] int ip_unit_allowed(socket* so, sockopt* sopt, u_int unit);
void ip_savecontrol(inpcb* inp, mbuf** mp, const ip* h, mbuf* m);

}  // namespace rk
