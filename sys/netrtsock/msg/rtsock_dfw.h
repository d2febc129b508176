// Firewall filters on the routing socket: the filter, filter-statistics and filter-log
// messages (types 14, 22, 23), filters assembled from pieces, the group-15 reporter and the
// filter replication type.
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct dfw_filter;
struct rtcb;

constexpr int DFW_MSG_LEN = 40;
constexpr uint32_t DFW_PIECE_MAX = 65491;  // filter bytes in one message of at most 65535
constexpr int DFW_SERIES_MAX = 65535;
// Largest filter a socket assembles: the allocation is sized by the daemon's total.
constexpr uint32_t DFW_ASSEMBLY_MAX = 16u << 20;

// Type 14; the header's reserved byte (15) carries the family.
struct rts_dfwmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint32_t total;
    uint32_t offset;
    uint16_t index;
    uint8_t whole;
    uint8_t zero35;
    uint16_t count;
    uint16_t reserved38;
};
static_assert(sizeof(rts_dfwmsg) == DFW_MSG_LEN && offsetof(rts_dfwmsg, total) == 24 &&
              offsetof(rts_dfwmsg, index) == 32 && offsetof(rts_dfwmsg, count) == 36);

// Type 22; byte 15 is handed to the statistics lookup (the counter kind).
struct rts_dfwsmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t mode;
    uint8_t af;
    uint8_t reserved19;
    uint16_t index;
    uint8_t series;   // 0 single, 1 more follow, 2 last
    uint8_t namelen;  // with its zero
    uint16_t datalen;
    uint16_t reserved26;
    uint32_t first;
    uint32_t second;
    uint16_t thirdlen;
    uint16_t reserved38;
};
static_assert(sizeof(rts_dfwsmsg) == DFW_MSG_LEN && offsetof(rts_dfwsmsg, index) == 20 &&
              offsetof(rts_dfwsmsg, datalen) == 24 && offsetof(rts_dfwsmsg, thirdlen) == 36);

// Type 23 request; its reply travels as type 22 in this layout.
struct rts_dfwlmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t mode;
    uint8_t af;
    uint8_t reserved19;
    uint16_t index;
    uint16_t reserved22;
    uint64_t position;  // log time in milliseconds
    uint8_t newer;      // request: only entries after the position
    uint8_t reserved33;
    uint16_t count;     // reply: entries returned
    uint16_t unit;      // logical unit, 0 for all
    uint16_t varlen;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(rts_dfwlmsg) == DFW_MSG_LEN && offsetof(rts_dfwlmsg, position) == 24 &&
              offsetof(rts_dfwlmsg, count) == 34 && offsetof(rts_dfwlmsg, varlen) == 38);

enum : uint8_t { DFW_SERIES_ONE = 0, DFW_SERIES_MORE = 1, DFW_SERIES_LAST = 2 };

int rts_dfwmlen(int whole, uint32_t count);
// Writes a type-14 message; the filter bytes (count of them) follow the fixed part.
int rts_dfwmput(int op, uint32_t seq, int af, u_int index, uint32_t total, uint32_t offset, uint32_t count,
                const uint8_t* bytes, int whole, mbuf* m);
// The statistics reply: the fixed part and name repeated in each message of a series,
// whole buffers of `counters` behind it. A packet list in *out, or ENOBUFS (all freed).
int rts_dfwsmput(int op, uint32_t seq, int mode, int af, u_int index, int namelen, const char* name, mbuf* counters,
                 mbuf** out);
int rts_dfwlmput(int op, uint32_t seq, int mode, int af, uint64_t position, u_int count, u_int unit, u_int index,
                 mbuf* head, mbuf* log);
// A filter too large for one message, as records straight into the socket's receive buffer.
int rts_dfwmwrite(rtcb* cb, int op, uint32_t seq, int af, u_int index, uint32_t size, const uint8_t* filter);

int rts_dfwmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_dfwsmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_dfwlmproc(mbuf* m, mbuf** reply, rtcb* cb);
void rts_dfwproc_init();

// Legacy filter listeners (group 15): every filter change is reported (ops 1 add, 2 change,
// 3 delete).
int rts_dfwmreport(int op, int family, u_int index, uint32_t size);
int rts_group_dfw(int rm, void* ck);

// Replication type 7.
void rts_dfw_ifstate_init(void*);
void rts_dfw_ifstate_attach(dfw_filter* f);
void rts_dfw_ifstate_change(dfw_filter* f);
void rts_dfw_ifstate_detach(dfw_filter* f);

}  // namespace rk
