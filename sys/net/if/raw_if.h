// Raw-interface sockets ("rawif"): a daemon sends a whole link-layer frame out of the logical
// unit a control message names. Nothing is ever received on them.
#pragma once

#include "kern/types.h"

namespace rk {

struct mbuf;

// Control headers {u32 length, u32 level, u32 type}, each padded to 4 bytes; level 0 type 20
// carries the u16 unit index in its first data bytes.
struct raw_if_cmsg {
    uint32_t len;
    uint32_t level;
    uint32_t type;
};
static_assert(sizeof(raw_if_cmsg) == 12);
constexpr uint32_t RAW_IF_LEVEL = 0, RAW_IF_UNIT_TYPE = 20;
constexpr uint32_t RAW_IF_UNIT_MINLEN = 16;
constexpr u_long RAW_IF_SPACE = 32768;

// The unit index the control data names (0 without control data), or EMSGSIZE.
[[nodiscard]] int parse_raw_if_control(const mbuf* control, uint16_t* unit);
// Sends frame as it is out of the unit control names; the frame is always consumed, the
// control data never.
[[nodiscard]] int raw_if_output(mbuf* frame, const mbuf* control);

}  // namespace rk
