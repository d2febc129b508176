// Sequence-number arithmetic modulo 2^32 and the initialisers of a connection's sequence space.
#pragma once

#include "netinet/tcp/tcp.h"

namespace rk {

constexpr bool SEQ_LT(tcp_seq a, tcp_seq b) { return int32_t(a - b) < 0; }
constexpr bool SEQ_LEQ(tcp_seq a, tcp_seq b) { return int32_t(a - b) <= 0; }
constexpr bool SEQ_GT(tcp_seq a, tcp_seq b) { return int32_t(a - b) > 0; }
constexpr bool SEQ_GEQ(tcp_seq a, tcp_seq b) { return int32_t(a - b) >= 0; }
constexpr tcp_seq SEQ_MAX(tcp_seq a, tcp_seq b) { return SEQ_GT(a, b) ? a : b; }
constexpr tcp_seq SEQ_MIN(tcp_seq a, tcp_seq b) { return SEQ_LT(a, b) ? a : b; }

// Connection counts (RFC 1644) compare the same way.
using tcp_cc = uint32_t;
constexpr bool CC_LT(tcp_cc a, tcp_cc b) { return int32_t(a - b) < 0; }
constexpr bool CC_LEQ(tcp_cc a, tcp_cc b) { return int32_t(a - b) <= 0; }
constexpr bool CC_GT(tcp_cc a, tcp_cc b) { return int32_t(a - b) > 0; }

}  // namespace rk
