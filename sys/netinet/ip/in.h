// Internet addresses: the address and socket-address records, protocol numbers, byte order.
#pragma once

#include "kern/types.h"

namespace rk {

// Network byte order is big-endian; the machine is little-endian.
constexpr uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint16_t ntohs(uint16_t v) { return __builtin_bswap16(v); }
constexpr uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

struct in_addr {
    uint32_t s_addr;  // network order
};
static_assert(sizeof(in_addr) == 4);

struct sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;  // network order
    in_addr sin_addr;
    uint8_t sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

enum : uint8_t {
    IPPROTO_IP = 0,
    IPPROTO_ICMP = 1,
    IPPROTO_IGMP = 2,
    IPPROTO_IPIP = 4,
    IPPROTO_TCP = 6,
    IPPROTO_UDP = 17,
    IPPROTO_GRE = 47,
    IPPROTO_RAW = 255,
};

// Host-order address constants and classes.
constexpr uint32_t INADDR_ANY = 0x00000000;
constexpr uint32_t INADDR_BROADCAST = 0xffffffff;
constexpr uint32_t INADDR_LOOPBACK = 0x7f000001;
constexpr uint32_t INADDR_ALLHOSTS_GROUP = 0xe0000001;
constexpr uint32_t IN_LOOPBACKNET = 127;
constexpr bool IN_CLASSA(uint32_t a) { return (a & 0x80000000) == 0; }
constexpr bool IN_CLASSB(uint32_t a) { return (a & 0xc0000000) == 0x80000000; }
constexpr bool IN_CLASSC(uint32_t a) { return (a & 0xe0000000) == 0xc0000000; }
constexpr bool IN_MULTICAST(uint32_t a) { return (a & 0xf0000000) == 0xe0000000; }
constexpr bool IN_EXPERIMENTAL(uint32_t a) { return (a & 0xf0000000) == 0xf0000000; }
constexpr bool IN_BADCLASS(uint32_t a) { return IN_EXPERIMENTAL(a); }

}  // namespace rk
