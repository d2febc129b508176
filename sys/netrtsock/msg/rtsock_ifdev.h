// Device statistics (type 15), unit statistics (16), device-add handler (17) and device
// alarm (20) messages.
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifd;
struct ifl;
struct if_stats_ref;
struct ifd_add_handler;
struct rtcb;

enum : uint8_t {
    RTS_MSG_IFDSTATS = 15, RTS_MSG_IFLSTATS = 16, RTS_MSG_IFDADD = 17, RTS_MSG_IFDALARM = 20, RTS_MSG_IFVC = 27,
    RTS_MSG_IFDEST = 18,
};

constexpr int IFSTATS_TRAFFIC_LEN = 88, IFSTATS_ERRORS_LEN = 40, IFSTATS_QUEUE_LEN = 20;

constexpr int IFDS_MSG_LEN = 40;
struct rts_ifdsmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t zero18;
    uint16_t index;
    uint8_t kind;  // reply: byte 0 of the statistics record (1: the kernel's own blocks)
    uint8_t rec1;
    uint8_t rec2;
    uint8_t namelen;
    uint8_t traffic, traffic_base, errors, errors_base, queue, queue_base;  // block lengths
    uint16_t a1len, a2len, b1len, b2len;
};
static_assert(sizeof(rts_ifdsmsg) == IFDS_MSG_LEN && offsetof(rts_ifdsmsg, namelen) == 25 &&
              offsetof(rts_ifdsmsg, a1len) == 32);

constexpr int IFLS_MSG_LEN = 36;
struct rts_iflsmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t zero18;
    uint16_t unit;
    uint16_t ifl_index;
    uint16_t dev_index;
    uint8_t kind;
    uint8_t rec1;
    uint8_t zero28;
    uint8_t namelen;
    uint8_t traffic, traffic_base;
    uint16_t a1len, a2len;
};
static_assert(sizeof(rts_iflsmsg) == IFLS_MSG_LEN && offsetof(rts_iflsmsg, kind) == 26 &&
              offsetof(rts_iflsmsg, a1len) == 32);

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

int rts_ifdsmlen(const ifd* d, const if_stats_ref* ref);
int rts_ifdsmput(int op, uint32_t seq, int kind, const ifd* d, const if_stats_ref* ref, mbuf* m);
int rts_ifdsmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_iflsmlen(const ifl* l, const if_stats_ref* ref);
int rts_iflsmput(int op, uint32_t seq, int kind, const ifl* l, const if_stats_ref* ref, mbuf* m);
int rts_iflsmproc(mbuf* m, mbuf** reply, rtcb* cb);
// Type 18, the destination of an interface address: its unit and device, whether it is down,
// the device name and the key of the address's destination route.
struct rts_ifdstmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t unit;
    uint16_t ifl;
    uint16_t dev;
    uint8_t state;  // request: the new state (bit 0 down); reply: the address is down
    uint8_t af;
    uint8_t zero32;
    uint8_t namelen;
    uint16_t bits;
    uint8_t reserved36[4];
};
static_assert(sizeof(rts_ifdstmsg) == 40 && offsetof(rts_ifdstmsg, af) == 31 && offsetof(rts_ifdstmsg, bits) == 34);
constexpr int IFDST_MSG_LEN = 40;
struct ifa;
int rts_ifdstmlen(const ifa* a);
int rts_ifdstmput(int op, uint32_t seq, const ifa* a, mbuf* m);
int rts_ifdstmproc(mbuf* m, mbuf** reply, rtcb* cb);

// Type 27, a virtual circuit of a unit: identity, the driver's circuit word, the device name.
// This system's drivers keep no further circuit info, so nothing follows the name.
struct rts_ifvcmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t unit;
    uint16_t ifl;
    uint16_t dev;
    uint8_t kind;
    uint8_t reserved25[3];
    uint16_t value;
    uint8_t reserved30[6];
    uint32_t num;
    uint32_t words[3];
    uint8_t namelen;
    uint8_t reserved53[15];
};
static_assert(sizeof(rts_ifvcmsg) == 68 && offsetof(rts_ifvcmsg, num) == 36 && offsetof(rts_ifvcmsg, namelen) == 52);
constexpr int IFVC_MSG_LEN = 68;
struct ifvc;
int rts_ifvcmlen(const ifvc* vc, int kind);
int rts_ifvcmput(int op, uint32_t seq, int kind, const ifvc* vc, mbuf* m);
// The delete form, from what the entry kept.
int rts_ifvcdelmput(uint32_t num, u_int ifl_index, u_int dev_index, mbuf* m);
int rts_ifvcmproc(mbuf* m, mbuf** reply, rtcb* cb);

int rts_ifdamlen(const ifd_add_handler* h);
int rts_ifdamput(int op, uint32_t seq, const ifd_add_handler* h, mbuf* m);
int rts_ifdamproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_ifdalmlen(const ifd* d);
int rts_ifdalmput(int op, uint32_t seq, const ifd* d, u_int kind, uint32_t current, uint32_t changed, mbuf* m);
int rts_ifdalmproc(mbuf* m, mbuf** reply, rtcb* cb);
void rts_ifdevproc_init();

}  // namespace rk
