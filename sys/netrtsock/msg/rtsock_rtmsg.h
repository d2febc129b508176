// Route-side message bodies (route table, route, next hop) as they travel on the routing
// socket in every direction, and their writers: a length function and a put function that
// must agree byte for byte.
#pragma once

#include "kern/types.h"
#include "netrtsock/core/rtsock_msg.h"

namespace rk {

struct rtb;
struct rt;
struct rnh;

// The first 16 bytes of every message; the body's own fields start at 16.
struct rts_mhead {
    uint16_t len;
    uint8_t version;
    uint8_t type;
    uint32_t seq;
    uint32_t origin;
    uint16_t fixedlen;
    uint8_t op;
    uint8_t reserved;
};
static_assert(sizeof(rts_mhead) == 16);

struct rts_rtbmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved1[7];
    uint16_t tableid;
    uint8_t af;
    int8_t keyoff;
    uint16_t tflags;
    uint16_t tflags2;      // the request's second flags word (bit 0: the input filter only)
    uint16_t attr;
    uint16_t fam_arg;      // the address family's argument to a table it creates
    uint32_t refs;
    uint16_t table_nh;
    uint8_t req_bytes[2];
    uint8_t namelen;
    uint8_t thirdlen;
    uint8_t lrnamelen;
    uint8_t lrid;
    uint16_t input_filter;
    uint16_t addi_len;
    uint8_t addi_count;
    uint8_t reserved53[3];
};
static_assert(sizeof(rts_rtbmsg) == 56);
static_assert(offsetof(rts_rtbmsg, tableid) == 24 && offsetof(rts_rtbmsg, refs) == 36 &&
              offsetof(rts_rtbmsg, namelen) == 44 && offsetof(rts_rtbmsg, input_filter) == 48);

struct rts_rtmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved1[7];
    uint16_t tableid;
    uint8_t af;
    uint8_t rtype;
    uint8_t rflags;
    uint8_t nhtype;
    uint8_t nhflags;
    uint8_t listkind;
    uint16_t zero32;
    uint16_t ifl;
    uint16_t nhindex;
    uint16_t index2;
    uint8_t rbyte;
    uint8_t reserved41;
    uint16_t keybits;
    uint32_t value;
    uint16_t listlen;
    uint16_t reqval1;
    uint16_t reqval2;
    uint16_t rpf;
    uint8_t gwlen;
    uint8_t addr2len;
    uint8_t thirdlen;
    uint8_t tunnel;
    uint8_t coslen;
    uint8_t rpflen;
    uint8_t attrlen;
    uint8_t addi_count;
    uint16_t addi_len;
    uint16_t reserved66;
};
static_assert(sizeof(rts_rtmsg) == 68);
static_assert(offsetof(rts_rtmsg, ifl) == 34 && offsetof(rts_rtmsg, nhindex) == 36 &&
              offsetof(rts_rtmsg, rbyte) == 40 && offsetof(rts_rtmsg, keybits) == 42 &&
              offsetof(rts_rtmsg, gwlen) == 56 && offsetof(rts_rtmsg, addi_len) == 64);

struct rts_rnhmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved1[7];
    uint16_t index;
    uint16_t ifl;
    uint8_t af;
    uint8_t type;
    uint8_t nhflags;
    uint8_t media;
    uint32_t refs;
    uint8_t linkhdr;
    uint8_t gwlen;
    uint8_t locallen;
    uint8_t rewritelen;
    uint16_t listlen;
    uint16_t tableid;
    uint8_t listkind;
    uint8_t target_type;
    uint16_t target_index;
    uint8_t attrlen;
    uint8_t samplelen;
    uint16_t addi_len;
    uint8_t addi_count;
    uint8_t reserved53[3];
};
static_assert(sizeof(rts_rnhmsg) == 56);
static_assert(offsetof(rts_rnhmsg, refs) == 32 && offsetof(rts_rnhmsg, tableid) == 42 &&
              offsetof(rts_rnhmsg, attrlen) == 48 && offsetof(rts_rnhmsg, addi_len) == 50);

struct rts_rtsmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t kind;
    uint16_t zero18;
    uint16_t tableid;
    uint8_t af;
    uint8_t rtype;
    uint16_t ifl;
    uint16_t tkey1;
    uint16_t tkey2;
    uint16_t keybits;
    uint8_t statslen;
    uint8_t addr2len;
    uint16_t reserved34;
};
static_assert(sizeof(rts_rtsmsg) == 36);
static_assert(offsetof(rts_rtsmsg, af) == 22 && offsetof(rts_rtsmsg, keybits) == 30);

// Next-hop statistics (type 21); the request's list fields sit where replies carry zeros.
struct rts_rnhsmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t index;
    uint16_t arg;
    uint16_t reserved22;
    uint64_t bytes;
    uint64_t packets;
    uint16_t zero40;
    uint8_t mode;
    uint8_t af;
    uint8_t type;
    uint8_t nhflags;
    uint8_t listkind;
    uint8_t gwlen;
    uint16_t listlen;
    uint8_t attrlen;
    uint8_t reserved51;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(rts_rnhsmsg) == 52);
static_assert(offsetof(rts_rnhsmsg, bytes) == 24 && offsetof(rts_rnhsmsg, mode) == 42 &&
              offsetof(rts_rnhsmsg, listlen) == 48);

// Route match request (type 12), answered with a route message.
struct rts_rtmmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t tableid;
    uint8_t af;
    uint8_t mode;
    uint16_t arg;
    uint16_t keybits;
    uint16_t reserved26;
};
static_assert(sizeof(rts_rtmmsg) == 28);
static_assert(offsetof(rts_rtmmsg, af) == 20 && offsetof(rts_rtmmsg, keybits) == 24);
constexpr int RTS_MATCH_MODES = 6;

// Multicast group (type 13); the group key follows.
struct rts_mgrmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint8_t af;
    uint8_t reserved19;
    uint16_t tableid;
    uint16_t nhindex;
    uint16_t keybits;
    uint16_t reserved26;
};
static_assert(sizeof(rts_mgrmsg) == 28);
static_assert(offsetof(rts_mgrmsg, tableid) == 20 && offsetof(rts_mgrmsg, keybits) == 24);

constexpr int RTS_STATS_LEN = 20;  // bytes, packets, and the three marker bytes of a counter block
constexpr int RTS_ATTR_LEN = 20;
constexpr u_int RTS_NAME_MAX = 128;

// Write cursor over a packet built by rts_getbuf.
struct rts_wcursor {
    mbuf* m;
    int off;    // within m
    int total;  // bytes written
};
void rts_wbegin(rts_wcursor* w, mbuf* m);
// Writes n bytes (null: zeros), then pads to 4 when `pad` is set.
void rts_wput(rts_wcursor* w, const void* p, int n, bool pad = true);
inline int rts_round4(int n) { return (n + 3) & ~3; }
inline int rts_keybytes(u_int bits) { return static_cast<int>((bits + 31) / 32 * 4); }

int rts_rtbmlen(const rtb* t, int full);
int rts_rtbmput(int op, uint32_t seq, const rtb* t, mbuf* m, int full);
int rts_rtmlen(const rt* r, const uint8_t* addr2, int full);
int rts_rtmput(int op, uint32_t seq, int af, u_int tableid, const rt* r, const uint8_t* addr2, mbuf* m, int full);
int rts_rnhmlen(const rnh* nh, int full);
int rts_rnhmput(int op, uint32_t seq, const rnh* nh, mbuf* m, int full);
int rts_rtsmlen(const rt* r);
int rts_mgrmlen(const rt* group);
int rts_mgrmput(int op, uint32_t seq, int af, const rt* group, mbuf* m);
int rts_rtsmput(int op, uint32_t seq, int af, int kind, const rt* r, const void* counters, mbuf* m);
// A new 52-byte next-hop statistics message (op 4), or null.
mbuf* rts_rnhsmput(const rnh* nh, uint64_t packets, uint64_t bytes, uint32_t seq);
// The address item a next hop's gateway travels as, or null.
const uint8_t* rts_rnh_good_addr(const rnh* nh, uint8_t* scratch, int full);

// Member-list kinds of route and next-hop messages.
enum : uint8_t {
    RTS_LIST_NONE = 0, RTS_LIST_IFLIST = 1, RTS_LIST_RESOLVE = 2, RTS_LIST_MEMBERS = 3, RTS_LIST_INDEXED = 4,
    RTS_LIST_SERVICE = 5,
};
// The sample part of a sample next hop's message: its sample words.
int rts_rnh_sample_len(const rnh* nh);
const uint8_t* rts_rnh_sample_data(const rnh* nh);
// The list a next hop carries in a route message (route) or in its own: bytes and kind.
int rts_nh_list_len(const rnh* nh, int full, bool route, uint8_t* kind);
void rts_nh_list_put(rts_wcursor* w, const rnh* nh, int full, uint8_t kind, int len);
bool rts_rnh_dead(const rnh* nh);
inline int rts_item_len(const uint8_t* item) { return item != nullptr ? item[0] : 0; }

// Builds one message of `len` bytes (checked against what put writes): the packet or null.
template <typename Put>
mbuf* rts_build(const char* writer, int len, mbuf* reuse, Put put) {
    mbuf* m = rts_getbuf(len, reuse, M_DONTWAIT);
    if (m == nullptr) return nullptr;
    rts_check_put(writer, len, put(m));
    return m;
}
// As rts_build, stopping the system with `mismatch` (rts_check_put_text) instead.
template <typename Put>
mbuf* rts_build_text(const char* mismatch, int len, mbuf* reuse, Put put) {
    mbuf* m = rts_getbuf(len, reuse, M_DONTWAIT);
    if (m == nullptr) return nullptr;
    rts_check_put_text(mismatch, len, put(m));
    return m;
}

}  // namespace rk
