// Interface message bodies (device, unit, family, address, MAC database and MAC counters)
// as they travel on the routing socket, and their writers: a length function and a put
// function that must agree byte for byte. The request processors read the same layouts.
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifd;
struct ifl;
struct iff;
struct ifa;

enum : uint8_t { RTS_MSG_MACDB = 54, RTS_MSG_MACSTATS = 55 };

struct rts_ifdmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t index;
    uint16_t dflags;       // the driver's flags
    uint16_t dstate;       // the state flags, the word a request sets
    uint16_t zero30;
    uint32_t changed_sec;
    uint32_t changed_usec;
    uint32_t words[2];
    uint32_t generation;
    uint8_t level;
    uint8_t reserved53;
    uint16_t parent;
    uint8_t reserved56[4];
    uint16_t snmp;
    uint8_t infotype;
    uint8_t namelen;
    uint8_t lladdrlen;
    uint8_t broadlen;
    uint8_t thirdlen;
    uint8_t medialen;
    uint16_t infolen;
    uint16_t reserved70;
};
static_assert(sizeof(rts_ifdmsg) == 72);
static_assert(offsetof(rts_ifdmsg, index) == 24 && offsetof(rts_ifdmsg, changed_sec) == 32 &&
              offsetof(rts_ifdmsg, generation) == 48 && offsetof(rts_ifdmsg, parent) == 54 &&
              offsetof(rts_ifdmsg, snmp) == 60 && offsetof(rts_ifdmsg, infolen) == 68);

struct rts_iflmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t unit;
    uint16_t index;
    uint16_t dev;
    uint16_t lflags;
    uint16_t zero32;
    uint16_t snmp;
    uint32_t word;
    uint32_t changed_sec;
    uint32_t changed_usec;
    uint32_t generation;
    uint8_t reserved52[4];
    uint8_t namelen;
    uint8_t addrlen;
    uint8_t linklen;
    uint8_t infotype;
    uint16_t infolen;
    uint8_t byte;
    uint8_t reserved63;
    uint32_t linkp1;
    uint32_t linkp2;
};
static_assert(sizeof(rts_iflmsg) == 72);
static_assert(offsetof(rts_iflmsg, snmp) == 34 && offsetof(rts_iflmsg, generation) == 48 &&
              offsetof(rts_iflmsg, namelen) == 56 && offsetof(rts_iflmsg, infolen) == 60 &&
              offsetof(rts_iflmsg, byte) == 62 && offsetof(rts_iflmsg, linkp1) == 64);

struct rts_iffmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t unit;
    uint16_t index;
    uint16_t dev;
    uint16_t reserved30;
    uint32_t fflags;
    uint32_t mtu;
    uint32_t generation;
    uint8_t reserved44[4];
    uint16_t zero48;
    uint16_t rtbid;
    uint8_t af;
    uint8_t namelen;
    uint8_t filterlen;
    uint8_t addrlen;
    uint16_t infolen;
    uint8_t infotype;
    uint8_t reserved59;
};
static_assert(sizeof(rts_iffmsg) == 60);
static_assert(offsetof(rts_iffmsg, fflags) == 32 && offsetof(rts_iffmsg, rtbid) == 50 &&
              offsetof(rts_iffmsg, af) == 52 && offsetof(rts_iffmsg, infolen) == 56 &&
              offsetof(rts_iffmsg, infotype) == 58);

struct rts_ifamsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t unit;
    uint16_t index;
    uint16_t dev;
    uint16_t plen;
    uint32_t generation;
    uint8_t af;
    uint8_t reserved37;
    uint16_t aflags;
    uint8_t zero40;
    uint8_t namelen;
    uint16_t dstbits;
    uint16_t localbits;
    uint16_t broadbits;
    uint16_t tunbits;
    uint16_t infolen;
    uint8_t infotype;
    uint8_t reserved53[3];
};
static_assert(sizeof(rts_ifamsg) == 56);
static_assert(offsetof(rts_ifamsg, generation) == 32 && offsetof(rts_ifamsg, aflags) == 38 &&
              offsetof(rts_ifamsg, namelen) == 41 && offsetof(rts_ifamsg, dstbits) == 42 &&
              offsetof(rts_ifamsg, infolen) == 50 && offsetof(rts_ifamsg, infotype) == 52);

struct rts_macdbmsg {
    rts_mhead h;
    uint16_t value16;
    uint16_t index;
    uint8_t kind;
    uint8_t namelen;
    uint16_t cursor;
    uint8_t reserved24[4];
    uint16_t count;
    uint16_t entbytes;
};
static_assert(sizeof(rts_macdbmsg) == 32);
static_assert(offsetof(rts_macdbmsg, cursor) == 22 && offsetof(rts_macdbmsg, count) == 28);

constexpr int RTS_MACSTATS_LEN = 124;
struct rts_macstatsmsg {
    rts_mhead h;
    uint16_t value16;
    uint16_t index;
    uint8_t kind;
    uint8_t namelen;
    uint8_t reserved22[2];
    uint8_t counters[RTS_MACSTATS_LEN];
};
static_assert(sizeof(rts_macstatsmsg) == 148);

// What a driver fills for a MAC database read, zeroed before the call.
constexpr int RTS_MACDB_ENTRIES = 24, RTS_MACDB_ENTLEN = 48;
struct rts_macdb_rec {
    uint16_t marker;   // 1: the device keeps no database
    uint16_t word;
    uint16_t cursor;   // where a get-next goes on
    uint16_t count;
    uint8_t entries[RTS_MACDB_ENTRIES * RTS_MACDB_ENTLEN];
};
static_assert(sizeof(rts_macdb_rec) == 1160);

// Writer flags of the callers: replies, reports and dumps.
constexpr int RTS_IFD_FLAGS_REPLY = 0x7f8f, RTS_IFD_FLAGS_DUMP = 0x618e;
constexpr int RTS_IFL_FLAGS_REPLY = 0x7f, RTS_IFL_FLAGS_DUMP = 123;
constexpr int RTS_IFD_NAMELEN_MAX = 60;
constexpr int RTS_IFD_MEDIA_LEN = 60;
constexpr int RTS_IFL_LINK_LEN = 8;
constexpr int RTS_IFF_FILTER_LEN = 14;
constexpr int RTS_IFA_INFO_LEN = 52;  // one object-index item of four entries

// The bytes a device-name field takes: the name, one zero, padded to 4.
int rts_ifname_len(const ifd* d);

int rts_ifdmlen(const ifd* d, int flags);
int rts_ifdmput(int op, uint32_t seq, const ifd* d, int flags, mbuf* m);
int rts_iflmlen(int op, const ifl* l, int flags);
int rts_iflmput(int op, uint32_t seq, const ifl* l, int flags, mbuf* m);
int rts_iffmlen(int op, const iff* f, int flags);
int rts_iffmput(int op, uint32_t seq, const iff* f, int flags, mbuf* m);
int rts_ifamlen(const ifa* a, int flags);
int rts_ifamput(int op, uint32_t seq, const ifa* a, mbuf* m, int flags);

// Entries a database record really holds: the driver's count, bounded by the record's room.
int rts_macdb_count(const rts_macdb_rec* rec);
int rts_mac_dbmlen(const ifd* d, const rts_macdb_rec* rec);
int rts_mac_dbmput(int op, uint32_t seq, int kind, const ifd* d, uint16_t value, const rts_macdb_rec* rec, mbuf* m);
int rts_mac_statsmlen(const ifd* d, const void* counters);
int rts_mac_statsmput(int op, uint32_t seq, int kind, const ifd* d, uint16_t value, const void* counters, mbuf* m);

// The interface processors (types 5-8, 54, 55) in rts_msgproc.
int rts_ifdmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_iflmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_iffmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_ifamproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_mac_dbmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_mac_statsmproc(mbuf* m, mbuf** reply, rtcb* cb);
void rts_ifproc_init();

// Reporters of the interface groups (0-5).
int rts_ifdreporter(void* cookie, int op, ifd* d, uint32_t kind);
int rts_iflreporter(void* cookie, int op, ifl* l, uint32_t kind);
int rts_iffreporter(void* cookie, int op, iff* f);
int rts_ifareporter(void* cookie, int op, ifa* a);

}  // namespace rk
