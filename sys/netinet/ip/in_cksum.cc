// The Internet checksum over a packet-buffer chain. Words are summed in memory order, so the
// result stored as a 16-bit word is already in network order; a buffer that starts at an odd
// byte of the range has its partial sum byte-swapped before it joins the total.
#include "netinet/ip/in_cksum.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/systm.h"

namespace rk {

namespace {

inline uint32_t fold(uint64_t s) {
    while ((s >> 16) != 0) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint32_t>(s);
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Folded ones'-complement sum of n bytes as if they started at an even position.
uint32_t sum_bytes(const uint8_t* p, int n) {
    uint64_t s = 0;
    while (n >= 32) {
        s += uint64_t(load32(p)) + load32(p + 4) + load32(p + 8) + load32(p + 12) + load32(p + 16) +
             load32(p + 20) + load32(p + 24) + load32(p + 28);
        p += 32;
        n -= 32;
    }
    for (; n >= 4; p += 4, n -= 4) s += load32(p);
    if (n >= 2) {
        uint16_t w;
        __builtin_memcpy(&w, p, 2);
        s += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) s += *p;  // the low byte in memory is the first byte of the word
    return fold(s);
}

inline uint32_t swap16(uint32_t v) { return ((v & 0xff) << 8) | (v >> 8); }

}  // namespace

uint16_t in_checksum(const mbuf* m, int len, int off, uint32_t seed) {
    while (m != nullptr && off >= m->m_len) {
        off -= m->m_len;
        m = m->m_next;
    }
    uint64_t sum = fold(seed);
    bool odd = false;  // the next byte of the range sits at an odd position
    for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
        int n = m->m_len - off;
        if (n <= 0) continue;
        if (n > len) n = len;
        uint32_t part = sum_bytes(reinterpret_cast<const uint8_t*>(m->m_data) + off, n);
        sum += odd ? swap16(part) : part;
        odd ^= (n & 1) != 0;
        len -= n;
    }
    if (len > 0) printf("cksum: out of data\n");
    return static_cast<uint16_t>(~fold(sum) & 0xffff);
}

uint32_t in_pseudo(uint32_t a, uint32_t b, uint32_t c) { return fold(uint64_t(a) + b + c); }

}  // namespace rk
