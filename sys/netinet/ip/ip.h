// The IPv4 header as it sits in a packet, its field values and the option numbers.
#pragma once

#include "kern/types.h"
#include "netinet/ip/in.h"

namespace rk {

constexpr int IPVERSION = 4;
constexpr int IP_MAXPACKET = 65535;
constexpr int IP_HDRMIN = 20;       // a header without options
constexpr int IP_HDRMAX = 60;
constexpr uint8_t IP_MAXTTL = 255;
constexpr uint8_t IPFRAGTTL_SEC = 60;  // seconds a reassembly queue lives

// The 20 fixed bytes; multi-byte fields stay in network order.
struct ip {
    uint8_t ip_vhl;    // version << 4 | header length in 32-bit words
    uint8_t ip_tos;
    uint16_t ip_len;   // total length
    uint16_t ip_id;
    uint16_t ip_off;   // flags and fragment offset in 8-byte units
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    in_addr ip_src;
    in_addr ip_dst;
};
static_assert(sizeof(ip) == 20);
static_assert(offsetof(ip, ip_ttl) == 8 && offsetof(ip, ip_dst) == 16, "wire layout");

constexpr int ip_hl(const ip* h) { return h->ip_vhl & 0x0f; }       // in words
constexpr int ip_hlen(const ip* h) { return (h->ip_vhl & 0x0f) << 2; }  // in bytes
constexpr int ip_v(const ip* h) { return h->ip_vhl >> 4; }
constexpr uint8_t ip_mkvhl(int hlen_bytes) { return uint8_t(IPVERSION << 4 | (hlen_bytes >> 2)); }

// ip_off, host order.
constexpr uint16_t IP_RF = 0x8000;
constexpr uint16_t IP_DF = 0x4000;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFMASK = 0x1fff;

// Options: number byte, then (except EOL and NOP) a length byte counting the whole option.
enum : uint8_t {
    IPOPT_EOL = 0,
    IPOPT_NOP = 1,
    IPOPT_RR = 7,
    IPOPT_TS = 68,
    IPOPT_LSRR = 131,
    IPOPT_SSRR = 137,
    IPOPT_RA = 148,
};
constexpr uint8_t IPOPT_COPIED = 0x80;  // the option follows into every fragment
constexpr int IPOPT_OPTVAL = 0, IPOPT_OLEN = 1, IPOPT_OFFSET = 2;
constexpr int IPOPT_MINOFF = 4;  // first pointer value of a route option
// Timestamp option flag nibble.
enum : uint8_t { IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3 };

}  // namespace rk
