// Traffic sampling and interface monitoring on the routing socket: requests of types 43, 46
// and 47 (checked, then refused: the kernel keeps no such state), listener groups 19, 20 and
// 24, and replication types 20 (sample) and 21 (monitor) for objects a loadable component
// creates.
#pragma once

#include "kern/types.h"
#include "net/net_notify.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifstate;
struct rtcb;

enum : uint8_t { RTS_MSG_SAMPLE = 43, RTS_MSG_MONITOR = 46, RTS_MSG_MONSTATE = 47 };
constexpr int RTS_SAMPLE_FIXED = 36;
constexpr int RTS_MON_FIXED = 272;
constexpr int RTS_MONSTATE_FIXED = 40;
constexpr int RTS_SAMPLE_VERSION = 36;
constexpr int RTS_MON_VERSION = 38;

constexpr u_int MON_NAMELEN = 60;
constexpr u_int MON_SLOTS = 8;
constexpr u_int MON_BITS = 128;
constexpr u_int MON_STRLEN = 32;

struct rts_sample_obj {
    uint32_t id[3];
    uint32_t word;
    ifstate* ifs;
};

struct rts_monitor_obj {
    char name[MON_NAMELEN];
    uint16_t unit;
    uint32_t a;
    uint32_t ifd;
    uint32_t ifl;
    uint32_t nic;
    uint8_t b;
    uint16_t namelen;  // counting the zero byte
    uint32_t c;
    uint32_t nslots;   // at most 8
    uint8_t slots[MON_SLOTS][16];
    uint16_t arr1[8];
    uint16_t arr2[8];
    uint8_t arr3[8];
    uint8_t bitmap[MON_BITS / 8];
    char str[MON_STRLEN];
    uint16_t bits;     // bits used in the bitmap
    uint16_t strlen;   // counting the zero byte
    uint16_t e;
    uint16_t gi, iat, at, aei;
    uint8_t f;
    uint8_t et, eid;
    uint8_t g;
    uint32_t six[6];
    ifstate* ifs;
};

// What ifstate_info returns for a monitor, and what its entry keeps at the delete.
struct rts_mon_ident {
    char name[MON_NAMELEN];
    uint16_t unit;
    uint16_t zero62;
    uint32_t ifd, ifl, nic;
    uint8_t b;
    uint8_t zero77;
    uint16_t namelen;
    uint32_t c;
    uint32_t nslots;
    uint8_t slots[MON_SLOTS][16];
    uint16_t arr1[8];
    uint16_t arr2[8];
    uint8_t arr3[8];
    uint8_t bitmap[MON_BITS / 8];
    char str[MON_STRLEN];
    uint16_t bits;
    uint16_t strlen;
    uint16_t e;
    uint16_t gi, iat, at, aei;
    uint8_t f, et, eid, g;
    uint16_t zero322;
    uint32_t a;
    uint32_t six[6];
};
static_assert(sizeof(rts_mon_ident) == 352 && offsetof(rts_mon_ident, bitmap) == 256 &&
              offsetof(rts_mon_ident, bits) == 304 && offsetof(rts_mon_ident, a) == 324);

int rts_samplemproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_monitormproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_mon_statemproc(mbuf* m, mbuf** reply, rtcb* cb);
void rts_sampleproc_init();

// Listener groups 19, 20, 24 (flag 0 adds, 1 removes; 1 done, 0 full or absent).
using rts_samp_fn = int (*)(void* group, uint32_t v1, uint32_t v2);
int rts_samp_register(int flag, rts_samp_fn fn, void* group);
int rts_mon_register(int flag, rts_samp_fn fn, void* group);
int rts_mon_state_register(int flag, rts_samp_fn fn, void* group);
int rts_samp_report(uint32_t v1, uint32_t v2);
int rts_mon_report(uint32_t v1, uint32_t v2);
int rts_mon_state_report(uint32_t v1, uint32_t v2);
int rts_samp_reporter(void* group, uint32_t v1, uint32_t v2);
int rts_mon_reporter(void* group, uint32_t v1, uint32_t v2);
int rts_mon_state_reporter(void* group, uint32_t v1, uint32_t v2);
int rts_group_samp(int rm, void* ck);
int rts_group_mon(int rm, void* ck);
int rts_group_mon_state(int rm, void* ck);

// Replication types 20 and 21.
void rts_sample_ifstate_init(void*);
void rts_monitor_ifstate_init(void*);
void rts_sample_ifstate_attach(rts_sample_obj* s);
void rts_sample_ifstate_change(rts_sample_obj* s);
void rts_sample_ifstate_detach(rts_sample_obj* s);
void rts_monitor_ifstate_attach(rts_monitor_obj* mo);
void rts_monitor_ifstate_change(rts_monitor_obj* mo);
void rts_monitor_ifstate_detach(rts_monitor_obj* mo);
int rts_sample_delmlen();
int rts_sample_delmput(mbuf* m);
int rts_mon_delmlen(const rts_mon_ident* d);
int rts_mon_delmput(const rts_mon_ident* d, mbuf* m);

}  // namespace rk
