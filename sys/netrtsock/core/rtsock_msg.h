// Routing-socket messages: the common header, the message types with their current versions,
// the operation codes, and the buffer helpers every message writer uses.
#pragma once

#include "ipc/mbuf/mbuf.h"
#include "kern/types.h"
#include "netrtsock/core/rtsock.h"
#include "net/net_notify.h"

namespace rk {

constexpr int RTS_MSG_MINLEN = 20;     // shortest message: header plus its first pad
constexpr int RTS_MSG_MAXLEN = 2048;   // longest request unless the type allows more
constexpr int RTS_MSG_CONTIG = 1024;   // contiguous bytes of a longer request
constexpr int RTS_N_TYPES = 56;        // types 0-55
constexpr int RTS_MSGPROC_SLOTS = 57;

// Header of every message, native byte order.
struct rts_msghdr {
    uint16_t rtm_len;      // total length, header included
    uint8_t rtm_version;
    uint8_t rtm_type;
    uint32_t rtm_seq;      // request: the daemon's number; report: the receiver's counter
    uint32_t rtm_origin;   // who caused a reported change
    uint16_t rtm_fixedlen; // header plus the type's fixed part
    uint8_t rtm_op;
    uint8_t rtm_reserved;
    uint8_t rtm_flags;
    uint8_t rtm_head[3];   // first bytes of the type's fixed part
};
static_assert(sizeof(rts_msghdr) == 20, "user space reads this header");
static_assert(offsetof(rts_msghdr, rtm_op) == 14 && offsetof(rts_msghdr, rtm_flags) == 16);

constexpr uint8_t RTM_F_PRIVATE = 0x1;  // the object lies in a private index range

// Origins of reports.
constexpr uint32_t RTS_ORIGIN_OWN = 0;     // the receiver's own process
constexpr uint32_t RTS_ORIGIN_KERNEL = 1;  // no request was being served
constexpr uint8_t RTS_ID_DEFAULT = 3;

// Ops beyond those of the reports.
enum : int { RTM_OP_TYPE6 = 6, RTM_OP_TYPE7 = 7, RTM_OP_ADD_GET = 8, RTM_OP_CHANGE_GET = 9 };

// Ops refused while the type is locked.
constexpr bool rtm_op_modifies(int op) {
    return op == RTM_OP_ADD || op == RTM_OP_CHANGE || op == RTM_OP_DELETE || op == RTM_OP_TYPE6 ||
           op == RTM_OP_ADD_GET || op == RTM_OP_CHANGE_GET;
}
// Ops that need the superuser: every op but the reads. Op 7 reaches the route add-or-replace
// path, so it is not left open to any process.
constexpr bool rtm_op_needs_superuser(int op) { return rtm_op_modifies(op) || op == RTM_OP_TYPE7; }

// Message types the route side writes or serves.
enum : uint8_t {
    RTS_MSG_RTB = 1, RTS_MSG_RT = 2, RTS_MSG_RT2 = 3, RTS_MSG_RTSTATS = 4, RTS_MSG_IFD = 5,
    RTS_MSG_IFL = 6, RTS_MSG_IFF = 7, RTS_MSG_IFA = 8, RTS_MSG_RNH = 10, RTS_MSG_RESOLVE = 11,
    RTS_MSG_RTMATCH = 12, RTS_MSG_MGR = 13, RTS_MSG_DFW = 14, RTS_MSG_RNHSTATS = 21, RTS_MSG_DFWSTATS = 22, RTS_MSG_DFWLOG = 23,
    RTS_MSG_RTSTATBLK = 26, RTS_MSG_NTBL = 28, RTS_MSG_RTCS = 29, RTS_MSG_IFSTRACE = 50, RTS_MSG_SYSCONF = 51,
    RTS_MSG_PROPOSAL = 52,
};

// Byte 0: the number of types; byte 1+t: the current version of type t.
extern const uint8_t rts_versions[RTS_MSGPROC_SLOTS];
inline uint8_t rts_version(int type) { return rts_versions[1 + type]; }

// rts_getbuf: a packet describing exactly `len` bytes, reusing `reuse` when it fits, or null.
mbuf* rts_getbuf(int len, mbuf* reuse, int how);
// Appends a cluster mbuf behind *last for a writer of variable size; its data, or null.
caddr_t rts_chain_alloc(mbuf** last, int* room);
// Frees a list of packets linked through m_nextpkt; returns null.
mbuf* rts_free_mbuf_pktlist(mbuf* m);
// Stops the system when a writer's put disagrees with its length.
void rts_check_put(const char* writer, int want, int wrote);
// The same with the writer's own text, a format given the allocated and written lengths.
void rts_check_put_text(const char* mismatch, int want, int wrote);

}  // namespace rk

namespace rk {

struct rtcb;

// Request statistics of a socket: [category][type][op] cells.
struct rts_stat_cell {
    uint32_t max_reply;
    uint32_t max_request;
    uint64_t replies;
    uint64_t requests;
    uint64_t reply_bytes;
    uint64_t request_bytes;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(rts_stat_cell) == 40, "the statistics message copies these cells");

enum : int { RTS_STAT_OK = 0, RTS_STAT_ERROR = 1, RTS_STAT_VETO = 2, RTS_STAT_LOCKED = 3, RTS_STAT_CATS = 4 };

struct rts_reqstats {
    rts_stat_cell cell[RTS_STAT_CATS][RTS_N_TYPES][RTM_N_OPS];
};

// Count a request of `len` bytes, or a message delivered to the socket (category 0).
void rts_stat_request(rtcb* cb, int cat, int type, int op, uint32_t len);
void rts_stat_reply(rtcb* cb, const mbuf* m);
// The header of a message in a packet whose first 20 bytes are contiguous.
inline rts_msghdr* rts_hdr(mbuf* m) { return reinterpret_cast<rts_msghdr*>(m->m_data); }

}  // namespace rk

namespace rk {

struct socket;
struct proc;

// Request processor: 0 done, >0 error, -1 a reply (or a list of replies) in *reply.
using rts_msgproc_fn = int (*)(mbuf* req, mbuf** reply, rtcb* cb);
constexpr int RTS_PROC_DONE = 0;
constexpr int RTS_PROC_REPLY = -1;

enum : uint32_t { RTS_MP_LONG = 0x1, RTS_MP_NOFILTER = 0x2 };

struct rts_msgproc_entry {
    rts_msgproc_fn proc;
    uint32_t flags;
    uint32_t locks;
};
extern rts_msgproc_entry rts_msgproc[RTS_MSGPROC_SLOTS];
extern int (*rts_veto)(mbuf* m, rtcb* cb);

// The send path: checks, dispatch and the reply; always consumes the packet. A request the
// kernel sends itself has only the socket's rights; one written by a process also needs that
// process to be the superuser now for what only the superuser may do.
[[nodiscard]] int rts_output(mbuf* m, socket* so);
[[nodiscard]] int rts_output(mbuf* m, socket* so, proc* writer);
void rts_msg_lock(int type);
void rts_msg_unlock(int type);
int rts_msg_locked(int type);

}  // namespace rk
