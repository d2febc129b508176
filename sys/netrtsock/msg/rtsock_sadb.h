// Security-association, certificate and forwarding-engine requests (types 24, 25, 44, 45,
// 53) and the per-socket request statistics (type 26).
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct rtcb;

enum : uint8_t {
    RTS_MSG_PFEI = 24, RTS_MSG_PFES = 25, RTS_MSG_SADB = 44, RTS_MSG_PKCSREQ = 45, RTS_MSG_PKCSREPLY = 48,
    RTS_MSG_SADBSTATS = 53,
};

constexpr int SADB_MSG_LEN = 76;
struct rts_sadbmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t index;
    uint16_t value1;
    uint16_t value2;
    uint16_t value5;
    uint8_t value4;
    uint8_t value3;
    uint8_t value6;
    uint8_t reserved35;
    uint16_t value8;
    uint16_t value9;
    uint16_t direction;
    uint16_t reserved42;
    uint32_t spi;
    uint32_t value10;
    uint32_t value11;
    uint8_t value7;
    uint8_t namelen;
    uint16_t key1len;
    uint16_t datalen;
    uint16_t key2len;
    uint8_t addr1len;
    uint8_t addr2len;
    uint8_t text1len;
    uint8_t text2len;
    uint16_t part9len;
    uint16_t addilen;
    uint8_t addicount;
    uint8_t reserved73[3];
};
static_assert(sizeof(rts_sadbmsg) == SADB_MSG_LEN && offsetof(rts_sadbmsg, spi) == 44 &&
              offsetof(rts_sadbmsg, namelen) == 57 && offsetof(rts_sadbmsg, part9len) == 68);

constexpr int SADBS_MSG_LEN = 24;
constexpr int SADBS_MAX_UNITS = 150;
struct rts_sadbsmsg {
    rts_mhead h;
    uint16_t units;
    uint16_t arealen;
    uint16_t reclen;  // reply: 8 per unit
    uint16_t reserved22;
};
static_assert(sizeof(rts_sadbsmsg) == SADBS_MSG_LEN);

constexpr int PKCS_MSG_LEN = 64;
constexpr int PKCS_PARTS = 14;

// Type 26; the header's reserved byte (15) carries the category.
constexpr int RTSS_MSG_LEN = 28;
constexpr int RTSS_CELLS_LEN = 400;
struct rts_rtssmsg {
    rts_mhead h;
    uint8_t zero16;
    uint8_t type;
    uint16_t varlen;
    uint32_t zero20;
    uint32_t pid;  // 0: the sending socket
};
static_assert(sizeof(rts_rtssmsg) == RTSS_MSG_LEN && offsetof(rts_rtssmsg, pid) == 24);
static_assert(sizeof(rts_stat_cell) * RTM_N_OPS == RTSS_CELLS_LEN);

int rts_pfeimproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_pfesmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_sadbmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_pkcsreqmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_sadbsmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_sadbsmput(int op, uint32_t seq, const uint32_t* records, const mbuf* req, int reclen, mbuf* reply);
int rts_rtstatsmproc(mbuf* m, mbuf** reply, rtcb* cb);
// The reply: 28 bytes, or 428 with the ten cells of one category and type.
int rts_rtssmput(int op, uint32_t seq, const rts_stat_cell* cells, int cat, int type, mbuf* m);
// Merges ten cells: maxima kept, counts summed.
void add_stats(const rts_stat_cell* src, rts_stat_cell* dst);
void rts_sadbproc_init();

}  // namespace rk
