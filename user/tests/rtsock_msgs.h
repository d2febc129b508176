// Building and sending routing-socket messages from user programs.
#pragma once

#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int setsockopt(int s, int level, int name, const void* val, int size);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, int tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
}

namespace rtsmsg {

enum : int { AF_ROUTE = 17, SOCK_SEQPACKET = 5, MSG_DONTWAIT = 0x80 };
enum : int { OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5 };

inline unsigned u16(const uint8_t* m, int off) { return m[off] | unsigned(m[off + 1]) << 8; }
inline uint32_t u32(const uint8_t* m, int off) { return u16(m, off) | uint32_t(u16(m, off + 2)) << 16; }
inline void put16(uint8_t* m, int off, unsigned v) {
    m[off] = uint8_t(v);
    m[off + 1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* m, int off, uint32_t v) {
    put16(m, off, v & 0xffff);
    put16(m, off + 2, v >> 16);
}
// The common header with the length, version, type, fixed length, op and seq.
inline void header(uint8_t* m, int len, uint8_t version, int type, int fixed, int op, uint32_t seq) {
    memset(m, 0, static_cast<size_t>(len));
    put16(m, 0, unsigned(len));
    m[2] = version;
    m[3] = uint8_t(type);
    put32(m, 4, seq);
    put16(m, 12, unsigned(fixed));
    m[14] = uint8_t(op);
}
// 0 when the whole message went, else -1 with errno.
inline int send(int s, const uint8_t* m) { return sendto(s, m, u16(m, 0), 0, nullptr, 0) == int(u16(m, 0)) ? 0 : -1; }
inline int take(int s, uint8_t* buf, unsigned cap) { return recvfrom(s, buf, cap, MSG_DONTWAIT, nullptr, nullptr); }
inline bool fails(int r, int error) { return r == -1 && errno == error; }
inline bool same(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return false;
    return true;
}

// fxp0 unit 0's logical-interface index and the id of its IPv4 family's table.
inline bool fxp0_inet(int s, unsigned* unit_index, unsigned* table_id) {
    uint8_t m[68], reply[512];
    header(m, 68, 37, 7 /* family */, 60, OP_GET, 8);
    m[52] = 2;  // AF_INET
    m[53] = 5;
    memcpy(m + 60, "fxp0", 5);
    if (send(s, m) != 0 || take(s, reply, sizeof reply) < 60) return false;
    *unit_index = u16(reply, 26);
    *table_id = u16(reply, 50) == 0xffff ? 0 : u16(reply, 50);
    return *unit_index != 0;
}

// A type-14 message carrying the whole of a small filter that accepts keys starting with 1
// (m holds 40 + DFW_SMALL_LEN bytes).
constexpr int DFW_SMALL_LEN = 408;  // header, two actions, three code words
inline void dfw_small_filter(uint8_t* m, int op, unsigned index) {
    header(m, 40 + DFW_SMALL_LEN, 36, 14 /* filter */, 40, op, 5);
    m[15] = 2;
    put32(m, 24, DFW_SMALL_LEN);
    put16(m, 32, index);
    m[34] = 1;
    put16(m, 36, DFW_SMALL_LEN);
    uint8_t* f = m + 40;
    put32(f, 0, 0xfed2beef);
    f[4] = 2;
    f[6] = 4;
    f[8] = 2;
    memcpy(f + 9, "wall", 5);
    put32(f, 284, 72);      // actions
    put32(f, 284 + 24, 12); // code
    f[324 + 36] = 1;        // the second action discards
    put32(f, 324 + 28, 4);
    put32(f, 324 + 36 + 28, 8);
    put32(f, 396, 1u << 24 | 1u << 12 | 1);
    put32(f, 400, 8);
    put32(f, 404, 1u << 10 | 8);
}

}  // namespace rtsmsg
