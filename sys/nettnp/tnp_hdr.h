// Forwarding-engine transport frames on the wire (Ethernet type 0x8850): headers, versions,
// fragment byte, statistics. Multi-byte fields are big-endian on the wire.
#pragma once

#include <stddef.h>

#include "kern/types.h"

namespace rk {

struct mbuf;

inline uint16_t tnp_be16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t tnp_be32(uint32_t v) { return __builtin_bswap32(v); }

enum : uint8_t { TNP_VERSION_1 = 1, TNP_VERSION_2 = 2 };
enum : uint8_t { TNP_TYPE_HELLO = 1, TNP_TYPE_CONTROL = 2, TNP_TYPE_RDP = 3, TNP_TYPE_DATAGRAM = 4 };
constexpr uint8_t TNP_TYPE_MAX = 5;  // highest type that may be sent

constexpr uint8_t TNP_FRAG_MORE = 0x80;  // fragment byte: more fragments follow
constexpr uint8_t TNP_FRAG_NUM = 0x7f;
constexpr uint8_t TNP_FRAG_FIRST = TNP_FRAG_MORE;  // first of several fragments

constexpr uint32_t TNP_BROADCAST_V1 = 255;
constexpr uint32_t TNP_BROADCAST = 0xffffffff;

// The part both versions share: version and type, fragment byte, payload length, sequence.
struct tnp_hdr_common {
    uint8_t th_vt;     // bits 4-7 version, bits 0-3 type
    uint8_t th_frag;
    uint16_t th_len;   // payload bytes after the header
    uint16_t th_seq;
};
static_assert(sizeof(tnp_hdr_common) == 6);

struct tnp_hdr_v1 {
    tnp_hdr_common th;
    uint8_t th_dst;
    uint8_t th_src;
};
static_assert(sizeof(tnp_hdr_v1) == 8);

struct tnp_hdr_v2 {
    tnp_hdr_common th;
    uint16_t th_reserved;  // 0
    uint32_t th_dst;
    uint32_t th_src;
};
static_assert(sizeof(tnp_hdr_v2) == 16);
static_assert(offsetof(tnp_hdr_v2, th_dst) == 8 && offsetof(tnp_hdr_v2, th_src) == 12);

constexpr int TNP_HDR_MINLEN = sizeof(tnp_hdr_v1);

// The version of a frame from its first byte: the whole high nibble, 1 or 2; 0 for any other.
inline uint8_t tnp_version(uint8_t vt) {
    uint8_t v = vt >> 4;
    return v == TNP_VERSION_1 || v == TNP_VERSION_2 ? v : 0;
}
inline uint8_t tnp_type(uint8_t vt) { return vt & 0x0f; }
inline int tnp_hdrlen(uint8_t ver) {
    return ver == TNP_VERSION_2 ? int(sizeof(tnp_hdr_v2)) : int(sizeof(tnp_hdr_v1));
}
// Bytes of the header that the transport checksum covers: the addresses.
inline int tnp_addr_off(uint8_t ver) { return ver == TNP_VERSION_2 ? 8 : 6; }

// A header read from the wire, in host order; version-1 addresses widened (255 is broadcast).
struct tnp_hdr_info {
    uint8_t version, type, frag;
    int hdrlen;
    uint16_t len, seq;
    uint32_t dst, src;
};
// Reads the header at p (avail bytes): 0, or EPROTONOSUPPORT for an unknown version and
// EMSGSIZE for a header cut short.
[[nodiscard]] int tnp_hdr_parse(const uint8_t* p, int avail, tnp_hdr_info* out);

// Statistics of the transport (64-bit counters).
struct tnpstat {
    uint64_t tnps_version[3];       // frames by version: [0] unknown, [1], [2]
    uint64_t tnps_reass_drops;      // fragments without predecessors or neighbour
    uint64_t tnps_reass_flushes;    // reassembly queues flushed
    uint64_t tnps_cksum_bad;        // transport checksum failures
    uint64_t tnps_nbr_full;         // neighbours refused for want of a free entry
    uint64_t tnps_ipackets;         // frames in of a known version
    uint64_t tnps_ishort;           // frames shorter than their payload length
    uint64_t tnps_opackets;         // frames handed to a device
    uint64_t tnps_odevdrops;        // frames a busy or down device refused
};
extern tnpstat tnpstat;

// Transport checksum over the header's address bytes and the whole payload of frame m (the
// header first, contiguous). setsum fills it for RDP and datagram frames (a computed 0 goes
// as 0xffff): 0, or EINVAL when the payload is too short for the transport header.
[[nodiscard]] int tnp_setsum(mbuf* m);
// 0 when the frame's checksum holds or is absent (0), else non-zero (counted).
int tnp_checksum(mbuf* m);

// Splits frame m (contiguous header) for an MTU: a list on m_nextpkt, or null with every
// piece freed when an mbuf is lacking.
mbuf* tnp_fragment(mbuf* m, int mtu);

}  // namespace rk
