// The head every routing-socket reply and report begins with.
#pragma once

#include "kern/types.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

// A length of 0 leaves the field to the writer that knows the total only at the end.
inline void rts_fill_head(rts_mhead* h, int type, int op, uint32_t seq, int fixedlen, int len) {
    h->len = static_cast<uint16_t>(len);
    h->version = rts_version(type);
    h->type = static_cast<uint8_t>(type);
    h->seq = seq;
    h->fixedlen = static_cast<uint16_t>(fixedlen);
    h->op = static_cast<uint8_t>(op);
}

template <typename Msg>
inline void rts_fill_head(Msg* b, int type, int op, uint32_t seq, int len = 0) {
    rts_fill_head(&b->h, type, op, seq, static_cast<int>(sizeof(Msg)), len);
}

}  // namespace rk
