// A routing daemon's fill of a route table with host routes from 11.0.0.0, a replication
// client following it: shared by the programs that run the table full.
#pragma once

#include "rtsock_ifs.h"

namespace rtsfill {

constexpr uint32_t BASE = 0x0b000000;
constexpr unsigned DRAIN_EVERY = 256;

inline uint8_t buf[4096];

// What the client has queued: read and dropped. False when reading fails otherwise than empty.
inline bool drain(int c) {
    while (rtsmsg::take(c, buf, sizeof buf) >= 0) {
    }
    return errno == rtsmsg::RTS_EAGAIN;
}

// Adds routes from BASE + first until `limit` are in or one is refused; the count added, the
// refusal's errno in *err (0: none).
inline unsigned fill(int d, int c, unsigned table, unsigned limit, int* err, unsigned first = 0) {
    *err = 0;
    unsigned n = 0;
    for (; n < limit; n++) {
        if (rtsmsg::route_req(d, rtsmsg::OP_ADD, table, BASE + first + n, 32) != 0) {
            *err = errno;
            break;
        }
        if (n % DRAIN_EVERY == DRAIN_EVERY - 1) (void)drain(c);
    }
    return n;
}

inline unsigned remove_routes(int d, int c, unsigned table, unsigned n, unsigned first = 0) {
    unsigned failed = 0;
    for (unsigned i = 0; i < n; i++) {
        failed += rtsmsg::route_req(d, rtsmsg::OP_DELETE, table, BASE + first + i, 32) != 0;
        if (i % DRAIN_EVERY == DRAIN_EVERY - 1) (void)drain(c);
    }
    (void)drain(c);
    return failed;
}

}  // namespace rtsfill
