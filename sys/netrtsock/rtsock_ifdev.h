// Device-add handler (type 17) and device alarm (type 20) messages.
#pragma once

#include "kern/types.h"
#include "netrtsock/rtsock_ifmsg.h"
#include "netrtsock/rtsock_rtmsg.h"

namespace rk {

struct ifd;
struct ifd_add_handler;
struct rtcb;

enum : uint8_t { RTS_MSG_IFDADD = 17, RTS_MSG_IFDALARM = 20 };

constexpr int IFDA_MSG_LEN = 20;
struct rts_ifdamsg {
    rts_mhead h;
    uint8_t zero16;
    uint8_t namelen;  // with its zero
    uint8_t reserved18[2];
};
static_assert(sizeof(rts_ifdamsg) == IFDA_MSG_LEN);

constexpr int IFDALM_MSG_LEN = 40;
struct rts_ifdalmmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t index;
    uint16_t kind;
    uint16_t reserved22;
    uint32_t current;  // alarms now
    uint32_t changed;  // alarms changed since the receiver last saw them
    uint16_t namelen;
    uint16_t medialen;
    uint16_t dflags;
    uint16_t dstate;
};
static_assert(sizeof(rts_ifdalmmsg) == IFDALM_MSG_LEN && offsetof(rts_ifdalmmsg, current) == 24 &&
              offsetof(rts_ifdalmmsg, namelen) == 32 && offsetof(rts_ifdalmmsg, dstate) == 38);

int rts_ifdamlen(const ifd_add_handler* h);
int rts_ifdamput(int op, uint32_t seq, const ifd_add_handler* h, mbuf* m);
int rts_ifdamproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_ifdalmlen(const ifd* d);
int rts_ifdalmput(int op, uint32_t seq, const ifd* d, u_int kind, uint32_t current, uint32_t changed, mbuf* m);
int rts_ifdalmproc(mbuf* m, mbuf** reply, rtcb* cb);
void rts_ifdevproc_init();

}  // namespace rk
