// Virtual paths of a device (type 49), receive labels (30) and transmit labels (31): their
// bodies, writers, processors and the path reporter.
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifd;
struct ifvp;
struct rxlabel;
struct rtcb;

enum : uint8_t { RTS_MSG_RXLABEL = 30, RTS_MSG_TXLABEL = 31, RTS_MSG_IFVP = 49 };

constexpr int IFVP_MSG_LEN = 48;
struct rts_ifvpmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t dev;
    uint8_t kind;       // info kind requested
    uint8_t reserved27;
    uint16_t value;     // the path's u16 value
    uint16_t vpi;
    uint8_t zero32[8];
    uint8_t namelen;
    uint8_t alen;       // request: optional parts after the name
    uint8_t blen;
    uint8_t reserved43[5];
};
static_assert(sizeof(rts_ifvpmsg) == IFVP_MSG_LEN && offsetof(rts_ifvpmsg, dev) == 24 &&
              offsetof(rts_ifvpmsg, kind) == 26 && offsetof(rts_ifvpmsg, vpi) == 30 &&
              offsetof(rts_ifvpmsg, namelen) == 40 && offsetof(rts_ifvpmsg, blen) == 42);

constexpr int RXL_MSG_LEN = 32;
struct rts_rxlmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t ifl;
    uint16_t reserved26;
    uint32_t label;
};
static_assert(sizeof(rts_rxlmsg) == RXL_MSG_LEN && offsetof(rts_rxlmsg, ifl) == 24 &&
              offsetof(rts_rxlmsg, label) == 28);

constexpr int TXL_MSG_LEN = 40;
struct rts_txlmsg {
    rts_mhead h;
    uint8_t reserved16[2];
    uint16_t key1;
    uint16_t key2;
    uint8_t reserved22[10];
    uint32_t value;
    uint8_t optlen;     // an optional part follows the fixed part
    uint8_t reserved37[3];
};
static_assert(sizeof(rts_txlmsg) == TXL_MSG_LEN && offsetof(rts_txlmsg, key1) == 18 &&
              offsetof(rts_txlmsg, key2) == 20 && offsetof(rts_txlmsg, value) == 32 &&
              offsetof(rts_txlmsg, optlen) == 36);

// 0 for a path without a device: it has no message.
int rts_ifvpmlen(const ifvp* vp, int kind);
int rts_ifvpmput(int op, uint32_t seq, int kind, const ifvp* vp, mbuf* m);
int rts_ifvpdelmput(u_int vpi, u_int dev_index, mbuf* m);
int rts_rxlmlen(const rxlabel* l);
int rts_rxlmput(int op, uint32_t seq, const rxlabel* l, mbuf* m);
int rts_rxldelmput(u_int ifl_index, uint32_t label, mbuf* m);

int rts_ifvpmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_rxlmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_txlmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_ifvpreporter(void* cookie, int op, ifvp* vp, int kind);
void rts_ifpathproc_init();

}  // namespace rk
