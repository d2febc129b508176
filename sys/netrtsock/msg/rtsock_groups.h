// Reporters of listener groups 10 (multicast groups), 11 (interface mismatch), 12 (device
// alarms), 14 (interface-to-table bindings) and 18 (virtual circuits), and the binding message
// (type 32) with its request processor.
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifd;
struct ifvc;
struct rt;
struct rtb;
struct rtcb;

enum : uint8_t { RTS_MSG_IFMM = 19, RTS_MSG_IFRTB = 32 };

// Type 19: the unit a packet arrived on and its route key, which follows the fixed part.
struct rts_ifmmmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t zero17;
    uint8_t af;
    uint8_t reserved19;
    uint16_t zero20;
    uint16_t ifl;
    uint16_t zero24;
    uint16_t bits;
};
static_assert(sizeof(rts_ifmmmsg) == 28 && offsetof(rts_ifmmmsg, af) == 18 && offsetof(rts_ifmmmsg, bits) == 26);

// Type 32: a unit and the table it is bound to (0xffff: none).
struct rts_ifrtbmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t ifl;
    uint16_t tableid;
    uint8_t af;
    uint8_t zero23[5];
};
static_assert(sizeof(rts_ifrtbmsg) == 28 && offsetof(rts_ifrtbmsg, tableid) == 20 && offsetof(rts_ifrtbmsg, af) == 22);
constexpr int IFRTB_MSG_LEN = 28;
// A current binding request must declare this much, although only its first 23 bytes are read.
constexpr int IFRTB_REQ_MIN = 56;
constexpr uint16_t IFRTB_NO_TABLE = 0xffff;

int rts_ifmmmlen(u_int bits);
int rts_ifmmmput(int op, uint32_t seq, int af, u_int ifl, u_int bits, const uint8_t* key, mbuf* m);
int rts_ifrtbmlen();
int rts_ifrtbmput(int op, uint32_t seq, int af, u_int ifl, const rtb* table, mbuf* m);
int rts_ifrtbmproc(mbuf* m, mbuf** reply, rtcb* cb);

int rts_mgrreporter(void* cookie, int op, int af, rt* group);
int rts_ifmmreporter(void* cookie, int op, int af, u_int ifl, u_int bits, const uint8_t* key);
int rts_ifdalmreporter(void* cookie, int op, ifd* d, uint32_t current, uint32_t changed, uint32_t kind);
int rts_ifrtbreporter(void* cookie, int op, int af, u_int ifl, rtb* table);
int rts_ifvcreporter(void* cookie, int op, ifvc* vc, int kind);

void rts_ifrtbproc_init();

}  // namespace rk
