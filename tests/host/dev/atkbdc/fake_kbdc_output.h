// The fake controllers' output buffer: the bytes the i8042 holds for the host, each marked
// with the port it came from, as the status and data ports show them.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "dev/atkbdc/atkbdc.h"

namespace rk {

struct FakeKbdcOutput {
    std::deque<std::pair<uint8_t, bool>> out;  // byte, from the aux port

    uint8_t status() const {
        if (out.empty()) return 0;
        return static_cast<uint8_t>(KBDS_ANY_BUFFER_FULL | (out.front().second ? KBDS_AUX_BUFFER_FULL : 0));
    }
    uint8_t data() {
        if (out.empty()) return 0;
        uint8_t b = out.front().first;
        out.pop_front();
        return b;
    }
};

}  // namespace rk
