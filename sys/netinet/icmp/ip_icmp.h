// ICMP: the message layout, types and codes, statistics, the router's error messages and
// answers, and the token bucket every one of them passes.
#pragma once

#include "kern/types.h"
#include "netinet/ip/ip.h"

namespace rk {

struct mbuf;
struct rt;
struct rtb;

// The 8-byte ICMP header; the word after the checksum depends on the type.
struct icmp_hdr {
    uint8_t icmp_type;
    uint8_t icmp_code;
    uint16_t icmp_cksum;
    union {
        uint32_t icmp_void;
        in_addr icmp_gwaddr;  // redirect
        struct {
            uint16_t icmp_pmvoid;
            uint16_t icmp_nextmtu;  // unreachable, need fragmentation
        };
        uint8_t icmp_pptr;  // parameter problem
        struct {
            uint16_t icmp_id;
            uint16_t icmp_seq;
        };
    };
};
static_assert(sizeof(icmp_hdr) == 8);
constexpr int ICMP_MINLEN = 8;
constexpr int ICMP_ADVLENMIN = 8 + IP_HDRMIN + 8;  // an error quoting a header and 8 bytes
constexpr int ICMP_TSLEN = 20;
constexpr int ICMP_MASKLEN = 12;

enum : uint8_t {
    ICMP_ECHOREPLY = 0,
    ICMP_UNREACH = 3,
    ICMP_SOURCEQUENCH = 4,
    ICMP_REDIRECT = 5,
    ICMP_ECHO = 8,
    ICMP_ROUTERADVERT = 9,
    ICMP_ROUTERSOLICIT = 10,
    ICMP_TIMXCEED = 11,
    ICMP_PARAMPROB = 12,
    ICMP_TSTAMP = 13,
    ICMP_TSTAMPREPLY = 14,
    ICMP_IREQ = 15,
    ICMP_IREQREPLY = 16,
    ICMP_MASKREQ = 17,
    ICMP_MASKREPLY = 18,
    ICMP_MAXTYPE = 18,
};
enum : uint8_t {
    ICMP_UNREACH_NET = 0,
    ICMP_UNREACH_HOST = 1,
    ICMP_UNREACH_PROTOCOL = 2,
    ICMP_UNREACH_PORT = 3,
    ICMP_UNREACH_NEEDFRAG = 4,
    ICMP_UNREACH_SRCFAIL = 5,
    ICMP_UNREACH_FILTER_PROHIB = 13,
    ICMP_UNREACH_MAXCODE = 15,
    ICMP_REDIRECT_HOST = 1,
    ICMP_TIMXCEED_INTRANS = 0,
    ICMP_TIMXCEED_REASS = 1,
    ICMP_PARAMPROB_OPTION = 0,
};
// icmp_error flags.
constexpr int ICMP_ERR_IFLOCAL = 0x1;  // only about packets addressed to the router
constexpr int ICMP_ERR_KEEP = 0x2;     // the caller keeps (and frees) the packet

// net.inet.icmp.stats: 50 u32 counters.
struct icmpstat {
    uint32_t icps_error;                     // 0
    uint32_t icps_zero;                      // 1
    uint32_t icps_oldicmp;                   // 2
    uint32_t icps_outhist[ICMP_MAXTYPE + 1]; // 3..21
    uint32_t icps_badcode;                   // 22
    uint32_t icps_tooshort;                  // 23
    uint32_t icps_checksum;                  // 24
    uint32_t icps_badlen;                    // 25
    uint32_t icps_reflect;                   // 26
    uint32_t icps_inhist[ICMP_MAXTYPE + 1];  // 27..45
    uint32_t icps_bmcastecho;                // 46
    uint32_t icps_bmcasttstamp;              // 47
    uint32_t icps_badaddr;                   // 48
    uint32_t icps_overrate;                  // 49
};
static_assert(sizeof(icmpstat) == 200, "net.inet.icmp.stats is read as this record");
static_assert(offsetof(icmpstat, icps_overrate) == 49 * 4);
extern struct icmpstat icmpstat;

extern int icmptokenrate;
extern int icmpbucketsize;
extern int icmpmaskrepl;
extern int icmpbmcastecho;

void icmp_error(mbuf* m, int type, int code, uint32_t arg, int flags, const void* extra, int extralen);
void icmp_input(mbuf* m, int hlen, int proto);
// True when the message must be suppressed (no token left).
bool icmp_overrate();
// Milliseconds since midnight UT, network order.
uint32_t iptime();
int ip_next_mtu(int mtu, int dir);
// The protocol control command of a received error, or -1 for a bad code.
int icmp_ctlcmd(int type, int code);

// Token bucket state, exposed for its tests: tokens and the uptime of the last refill.
struct icmp_bucket {
    int64_t tokens;
    int64_t stamp_usec;
};
extern icmp_bucket icmp_bucket_state;

}  // namespace rk
