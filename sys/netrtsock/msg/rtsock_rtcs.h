// Route-class statistics (message type 29) and route class-of-service replication (type 22).
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifl;
struct rtcb;
struct rt_cos_data;

constexpr int RTCS_MSG_LEN = 32;
constexpr int RTCS_RECORD_LEN = 156;   // a counter record of the forwarding path
constexpr int RTCS_COUNTERS_OFF = 140;  // its two u64 counters
enum : int { RTCS_KIND_SOURCE = 1, RTCS_KIND_DEST = 2, RTCS_KIND_IFONLY = 3 };

struct rts_rtcsmsg {
    rts_mhead h;
    uint16_t zero16;
    uint16_t classidx;
    uint16_t ifl;      // request: unit index; reply: its SNMP index
    uint16_t unit;
    uint8_t af;
    uint8_t cnamelen;  // with the terminating zero; 0: none
    uint8_t inamelen;
    uint8_t kind;
    uint16_t datalen;  // request: trailing data; reply: statistics part
    uint16_t zero30;
};
static_assert(sizeof(rts_rtcsmsg) == RTCS_MSG_LEN);
static_assert(offsetof(rts_rtcsmsg, classidx) == 18 && offsetof(rts_rtcsmsg, af) == 24 &&
              offsetof(rts_rtcsmsg, datalen) == 28);

// Finds the class (when named) and the unit whose family matches the kind; *stats gets the
// counter records (none in this system).
[[nodiscard]] int rtcs_request(int op, int kind, int af, uint16_t* classidx, int cnlen, const char* cname,
                               u_int iflidx, int inlen, const char* iname, u_int unit, ifl** out, mbuf** stats);
// A reply in a fresh packet: 0, EINVAL (bad kind or records) or ENOBUFS.
[[nodiscard]] int rts_rtcsmbuild(int op, int kind, uint32_t seq, u_int classidx, ifl* l, mbuf** reply, mbuf* stats);
int rts_rtcsmproc(mbuf* m, mbuf** reply, rtcb* cb);

void rts_rtcos_ifstate_attach(rt_cos_data* d);
void rts_rtcos_ifstate_detach(rt_cos_data* d);
void rts_rtcos_ifstate_init(void*);

}  // namespace rk
