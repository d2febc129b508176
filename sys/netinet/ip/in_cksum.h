// The Internet checksum (RFC 1071) over a range of a packet-buffer chain.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;

// Complement of the folded ones'-complement sum of seed and the len bytes that start off
// bytes into the chain. Stored as a 16-bit word it is the checksum field in network order; a
// chain shorter than the range prints "cksum: out of data" and sums what there is.
uint16_t in_checksum(const mbuf* m, int len, int off, uint32_t seed);
inline uint16_t in_cksum(const mbuf* m, int len) { return in_checksum(m, len, 0, 0); }
inline uint16_t in_cksum_skip(const mbuf* m, int len, int skip) { return in_checksum(m, len - skip, skip, 0); }
// Partial sum of three words in network order (the pseudo-header's addresses and
// htonl(protocol + length)), folded to 16 bits: a seed for in_checksum.
uint32_t in_pseudo(uint32_t a, uint32_t b, uint32_t c);

}  // namespace rk
