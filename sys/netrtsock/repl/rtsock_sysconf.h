// System configuration and commit markers in the replication queue, the daemons' messages
// 51 and 52, and the replication query and trace message (50) with the replication logs.
#pragma once

#include "kern/types.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifstate;
struct ifstate_handle;
struct rtcb;

constexpr int SYSCONF_NFLAGS = 3;
constexpr int SYSCONF_MSG_LEN = 28;
constexpr int PROPOSAL_MSG_LEN = 60;
constexpr uint16_t SYSCONF_TLV_ITEMS = 104;

struct rts_sysconfmsg {
    rts_mhead h;
    uint8_t zero16[8];
    uint32_t tlvlen;
};
static_assert(sizeof(rts_sysconfmsg) == SYSCONF_MSG_LEN);

struct rts_proposalmsg {
    rts_mhead h;
    uint8_t zero16[8];
    uint32_t peer_type;
    uint32_t index;
    uint8_t zero32[28];
};
static_assert(sizeof(rts_proposalmsg) == PROPOSAL_MSG_LEN && offsetof(rts_proposalmsg, index) == 28);

// The single system-configuration entry; its flags (1, 2, 4) say which setting changed.
extern ifstate* sysconfig;
void rts_sysconf_ifstate_change(uint32_t flags);
void rts_sysconf_ifstate_init(void*);
int rts_sysconf_mlen();
int rts_sysconf_mput(int op, uint32_t seq, mbuf* m);
int rts_sysconfmproc(mbuf* m, mbuf** reply, rtcb* cb);

// A peer's commit marker or proposal: the object keeps its entry and its identity.
struct rts_commit_obj {
    ifstate* ifs;
    uint32_t peer_type;
    uint32_t index;
};
void rts_commit_ifstate_init(void*);
void rts_commit_ifstate_attach(rts_commit_obj* obj);  // at the head of the queue
void rts_commit_ifstate_detach(rts_commit_obj* obj);
void rts_commit_proposal_ifstate_attach(rts_commit_obj* obj);  // at the tail
void rts_commit_proposal_ifstate_detach(rts_commit_obj* obj);
int rts_commit_proposalmlen();
int rts_commit_proposaldelmput(mbuf* m, uint32_t peer_type, uint32_t index);
int rts_commit_proposalmproc(mbuf* m, mbuf** reply, rtcb* cb);

// Message 50: the raw state of a queued entry, asked for by sequence or traced.
constexpr int IFSTRACE_MSG_LEN = 52;
struct rts_ifsmsg {
    rts_mhead h;
    uint8_t priv;
    uint8_t type;
    uint16_t zero18;
    uint32_t seq_lo;
    uint32_t seq_hi;
    uint32_t clients[3];
    uint16_t client_refs;
    uint8_t sender_rtsid;
    uint8_t zero43;
    uint32_t sender_pid;
    uint16_t infolen;
    uint16_t zero50;
};
static_assert(sizeof(rts_ifsmsg) == IFSTRACE_MSG_LEN && offsetof(rts_ifsmsg, seq_lo) == 20 &&
              offsetof(rts_ifsmsg, client_refs) == 40 && offsetof(rts_ifsmsg, infolen) == 48);

int rts_ifsmlen(ifstate* e);
int rts_ifsmput(int op, uint32_t seq, ifstate* e, mbuf* m);
// Ops 4 (the first entry at or after the sequence) and 5 (the one after it): 0, ENOENT or
// EINVAL.
[[nodiscard]] int rts_ifstate_request(int op, uint32_t seq_lo, uint32_t seq_hi, ifstate** out);
// The trace message of an entry: -1 with *mp set, or ENOBUFS.
int rts_ifstrace(int op, ifstate_handle* h, mbuf** mp);
int rts_ifsmproc(mbuf* m, mbuf** reply, rtcb* cb);

// Replication logs, selected by the net.rts_ifstate_log_* settings.
extern int rts_ifstate_log_level, rts_ifstate_log_producer_id, rts_ifstate_log_consumer_id,
    rts_ifstate_log_suppress_type;
void rts_ifstate_log_producer(ifstate_handle* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void rts_ifstate_log_consumer(int id, ifstate_handle* h, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void rts_cfgproc_init();

}  // namespace rk
