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

}  // namespace rtsmsg
