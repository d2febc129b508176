// State replication: one entry per replicated object in one global queue ordered by the
// sequence number of its last change; clients walk the queue and see each pending change of
// the types they want exactly once, parents first. A deleted object's entry stays queued
// until every client that must see the delete has read it; its release gives the object's
// index back. Queue, masks, references and the registry change at splnet; the sequence
// counter at splhigh.
#pragma once

#include "kern/support/container_of.h"
#include "kern/support/queue.h"
#include "kern/types.h"
#include "net/net_notify.h"

namespace rk {

// The network objects are declared by net/net_notify.h.
struct ifstate;
struct rts_ifs_client;

constexpr int IFS_NTYPES = 30;
constexpr int IFS_MAX_CLIENTS = 31;
constexpr int IFS_CLIENT_TYPES = 3;
constexpr int IFS_CTSET_ALL = 7;
// Client-type sets, bit n for client type n: routing sockets (0), the forwarding-state
// consumers (1) and the forwarding engine's (2).
constexpr int IFS_CTSET_SOCKET = 1, IFS_CTSET_FORWARDING = 2, IFS_CTSET_ENGINE = 4;
constexpr int IFS_NAMELEN = 10;
constexpr uint32_t IFS_IN_WALK = 0x80000000u;  // add-mask bit: inside the dependency walk

// Entry types (registry indexes).
enum : int {
    IFS_KIND_IFD = 0, IFS_KIND_IFL = 1, IFS_KIND_IFF = 2, IFS_KIND_IFA = 3, IFS_KIND_RTB = 4,
    IFS_KIND_RT = 5, IFS_KIND_RNH = 6, IFS_KIND_DFW = 7, IFS_KIND_NTBL = 8, IFS_KIND_RXL = 9, IFS_KIND_SAMPLE = 20,
    IFS_KIND_MONITOR = 21, IFS_KIND_RTCOS = 22, IFS_KIND_IFVP = 24, IFS_KIND_IFVC = 26,
    IFS_KIND_SYSCONF = 23, IFS_KIND_ALARM = 27, IFS_KIND_COMMIT = 28, IFS_KIND_PROPOSAL = 29,
};

// Op indexes of the masks, and the operation bits of an entry for one client.
enum : int { IFS_OPI_ADD = 0, IFS_OPI_CHG = 1, IFS_OPI_DEL = 2 };
enum : uint32_t { IFS_OPS_ADD = 1, IFS_OPS_CHG = 2, IFS_OPS_DEL = 4 };
// Placement of an enqueue.
enum : int { IFS_AT_TAIL = 0, IFS_AT_HEAD = 1, IFS_BEHIND = 2, IFS_UNQUEUED = 3 };

// The part of the entry head the type code and the methods receive.
struct ifstate_handle {
    uint8_t ifs_type;
    uint8_t ifs_sender_rtsid;
    uint8_t ifs_flags;        // IFS_HF_*
    uint8_t ifs_af;           // the object's family, for types that keep one (routes)
    uint32_t ifs_sender_pid;
    uint64_t ifs_seq;
};
constexpr uint8_t IFS_HF_PRIVATE = 0x1;  // private index range
constexpr uint8_t IFS_HF_GONE = 0x2;     // the object is deleted: the word holds ifs_gone

// Entry head; the type's own data follows in the same M_IFSTATE allocation.
struct ifstate {
    TailqEntry<ifstate> rts_ifs_link;  // on rts_ifstate_queue; prev is null while not queued
    // The owning object's entry field while it lives; once it is gone, what the type keeps
    // for the delete in that word (read both through ifs_obj and ifs_gone_data).
    union {
        ifstate** rts_ifs_ptr;
        void* ifs_gone;
    };
    uint16_t ifs_client_refs;
    uint16_t ifs_child_refs;
    uint32_t ifs_clients[3];    // add, change, delete: bit n for client n
    ifstate_handle ifs_h;
};
#ifdef __i386__
// Routes by the hundred thousand carry an entry each: what only some types need lives in
// their own entries, the family in the handle's padding.
static_assert(sizeof(ifstate) == 44);
#endif
using ifstate_queue = Tailq<ifstate, &ifstate::rts_ifs_link>;

inline ifstate* ifs_of(ifstate_handle* h) {
    return container_of(h, &ifstate::ifs_h);
}
inline int ifs_type(const ifstate* e) { return e->ifs_h.ifs_type; }
// The owning object's entry field; null before the add and once the object is gone.
inline ifstate** ifs_obj(const ifstate* e) {
    return (e->ifs_h.ifs_flags & IFS_HF_GONE) ? nullptr : e->rts_ifs_ptr;
}
// What the type kept for the delete of a gone object (null while the object lives).
inline void* ifs_gone_data(const ifstate* e) {
    return (e->ifs_h.ifs_flags & IFS_HF_GONE) ? e->ifs_gone : nullptr;
}

// Method table of a type; a null slot means the feature is absent.
struct rts_ifstate_methods {
    // Builds and delivers the message: 0 delivered, >0 not (stays pending), <0 nothing to send.
    int (*asyncmsg)(int op, ifstate_handle* h, void* owner, ifstate** obj);
    ifstate* (*get_parent)(rts_ifs_client* c, ifstate** obj);
    ifstate* (*get_suppress)(ifstate_handle* h);
    void (*ifstate_free)(ifstate* e);
    int (*ifstate_info)(ifstate** obj, ifstate_handle* h, void* buf);
    void (*retrospect)(int live, ifstate** obj, ifstate_handle* h, rts_ifs_client* c);
    void* (*get_handle)(ifstate* e, int which);
    void (*log)(ifstate* e, const char* tag, char* buf, int size, int);
};

struct rts_ifstate_reg {
    const rts_ifstate_methods* methods;
    uint8_t nflags;
    uint32_t clients;  // client numbers interested in the type at their open
};

// Interesting-flags block: cumulative set, then one client mask per flag.
struct ifsf {
    uint32_t ifsf_all;
    uint32_t ifsf_clients[1];  // nflags words
};

// A sub-object an entry reports on its own (get_handle selector 1 gives the list head).
struct ifs_substruct {
    TailqEntry<ifs_substruct> link;  // prev is null while not listed
    uint32_t clients[3];
    uint8_t tag;
    uint8_t free_at_release;
    uint32_t live;
    void (*callback)(ifs_substruct* s, int state, int gone);
};
using ifs_substruct_list = Tailq<ifs_substruct, &ifs_substruct::link>;

struct rts_ifs_client_methods {
    void (*wakeup)(rts_ifs_client** owner);
};

struct rts_ifs_client {
    rts_ifs_client* next;
    rts_ifs_client** prevp;
    rts_ifs_client** owner;
    uint32_t number;
    ifstate* position;
    uint8_t suppress_del;
    uint8_t resync;
    uint8_t lost;  // resynchronised since its owner last looked: messages were lost
    uint32_t type;
    uint32_t interests;
    char name[IFS_NAMELEN];
    uint64_t last_seq;
};

// rts_ifs_stats cells.
constexpr int IFS_ST_LIVE = 0, IFS_ST_DEAD = 1, IFS_ST_LIVE_T = 2, IFS_ST_DEAD_T = 32,
              IFS_ST_RESOLVE = 62, IFS_NSTATS = 63;

extern ifstate_queue rts_ifstate_queue;
extern uint64_t rts_ifstate_seqnum;
extern rts_ifstate_reg rts_ifstate_registry[IFS_NTYPES];
extern uint32_t rts_ifs_stats[IFS_NSTATS];
extern rts_ifs_client* rts_ifs_client_head;
extern uint32_t rts_clients_reserved;

// Queue and registry. The start-up also registers the routing socket's hooks with the
// network layer (rts_network_register).
void rts_ifstate_init(void*);
void rts_network_register();
[[nodiscard]] int rts_ifstate_register(int type, const rts_ifstate_methods* m, int nflags);
uint64_t rts_alloc_seqnum();
void rts_ifstate_selective_enqueue(ifstate* e, int opi, int ctset, int interest, int place, ifstate* after);
void rts_ifstate_enqueue(ifstate* e, int opi, int place, ifstate* after);
void rts_ifstate_dequeue(ifstate* e);
ifstate* rts_ifstate_try_release(ifstate* e);
void rts_ifstate_decrement_client_refcount(ifstate* e);
void rts_ifstate_decrement_child_refcount(ifstate* e);
int rts_ifstate_is_private(const ifstate_handle* h);
const rts_ifstate_methods* rts_ifs_methods(int type);

// Clients.
void rts_ifstate_client_type_register(int type, const rts_ifs_client_methods* m);
[[nodiscard]] int rts_ifstate_client_open(rts_ifs_client** owner, int type, uint32_t interests,
                                          int suppress_del, int resync, const char* name);
void rts_ifstate_client_close(rts_ifs_client* c);
void rts_ifstate_set_interesting(rts_ifs_client* c, uint32_t types);
void rts_ifstate_client_suppress_del(rts_ifs_client* c, int on);
void rts_ifstate_interests_init(uint32_t groups, uint32_t* mask);
uint32_t rts_ifstate_interest_mask(int type, int ctset);
void rts_ifstate_retrospective(rts_ifs_client* c);
// Drops what the client still owed a read, replays the live state to it and marks it lost.
void rts_ifstate_client_resync(rts_ifs_client* c);
// Resynchronises every client that still owes a read of e (whose delete cannot be told).
void rts_ifstate_resync_owing(ifstate* e);
// Deleted entries the queue may hold before the client owing the most is resynchronised;
// 0: a quarter of the allocator type's limit (net.rts_ifs_backlog_max).
extern u_int rts_ifs_backlog_max;
u_int rts_ifstate_backlog_bound();
void rts_ifstate_check_backlog();

// Producers.
void rts_ifstate_new(ifstate* e, int type, ifstate** obj, ifstate_handle** hp, int priv, int place);
void rts_ifstate_chg(ifstate* e, ifstate_handle** hp, uint32_t flags);
void rts_ifstate_del(ifstate* e);
void rts_ifstate_selective_add(ifstate* e, int type, ifstate** obj, ifstate_handle** hp, int ctset,
                               int isnew, int priv);
void rts_ifstate_selective_chg(ifstate* e, ifstate_handle** hp, int ctset, uint32_t flags, int interest);
// A gone object may leave gone_data in its entry for its delete (its free method releases it).
void rts_ifstate_selective_del(ifstate* e, int ctset, int gone, void* gone_data = nullptr);
void rts_ifstate_selective_clear_ops(ifstate* e, int ctset);
ifstate** rts_ifstate_replace_parent(ifstate* e, ifstate** newobj);
void rts_ifstate_substruct_request(ifstate* e, ifs_substruct* s, int op);
void rts_ifstate_substruct_release(ifs_substruct_list* l, int gone);
void rts_ifstate_flags_set_interesting(ifsf* f, int nflags, uint32_t flags, uint32_t clients);

// Consumers.
ifstate* rts_ifstate_get_next(rts_ifs_client* c);
ifstate* rts_ifstate_chk_if_interesting(rts_ifs_client* c, ifstate* e, int adds_only);
int rts_ifstate_asyncmsg(void* owner, ifstate* e, rts_ifs_client* c);
void rts_ifstate_dispose(ifstate* e, rts_ifs_client* c);
void rts_ifstate_advance_client(rts_ifs_client* c);
void rts_ifstate_clear_ops(ifstate* e, rts_ifs_client* c);
uint32_t rts_ifstate_ops(const ifstate* e, const rts_ifs_client* c);
int rts_ifsops_to_op(const ifstate* e, const rts_ifs_client* c);
uint32_t rts_ifstate_flags_get(rts_ifs_client* c, ifstate* e);
int rts_ifstate_info(ifstate* e, void* buf);
int rts_ifstate_ops_overall(const ifstate* e, int opi, int number);
int rts_ifstate_ops_per_client(const ifstate* e, int opi, int number);
// Backup-engine permission of an entry for a client.
int rts_ifstate_op_ok(rts_ifs_client* c, ifstate* e);

// Sender stamp of the request being served.
uint32_t rts_ifstate_sender_pid();
uint8_t rts_ifstate_sender_rtsid();
void rts_ifstate_stamp(ifstate_handle* h);

// Route side (the route model calls these).
void rts_rt_ifstate_init(void*);
void rts_rnh_ifstate_attach(rnh* nh);
void rts_rnh_ifstate_change(rnh* nh);
void rts_rnh_ifstate_detach(rnh* nh);
void rts_rt_ifstate_attach(rt* r, int af, void* unused);
void rts_rt_ifstate_change(rt* r, rt* old, int unused);
void rts_rt_ifstate_change_for_type(rt* r, int ctype);
void rts_rt_ifstate_detach(rt* r, int unused);
// A client's interest in the resolution of a next-hop index through this next hop.
struct rts_resolve_ident {
    rts_resolve_ident* next;
    rts_resolve_ident** prevp;
    uint16_t index;
    uint32_t mask;  // client numbers
};
// A next hop's resolve list, as get_handle selector 2 answers it.
struct rts_resolve_block {
    uint32_t reserved;
    rts_resolve_ident* first;
};
// The next hops a next hop forwards through (indirect target, unilist, indexed and sample
// members, a service's target), at most 16; they are its parents for a replication client.
int rts_rnh_links(const rnh* nh, rnh** out);
[[nodiscard]] int rts_rnh_resolve_ifstate_attach(rnh* nh, u_int index, rts_ifs_client* c);
void rts_rnh_resolve_ident_free(rts_resolve_ident* id);
void rts_rnh_resolve_list_free(rts_resolve_block* b);
const rts_resolve_ident* rts_rnh_resolve_list(const rnh* nh);
void rts_rtb_ifstate_attach(rtb* table);
void rts_rtb_ifstate_change(rtb* table);
void rts_rtb_ifstate_detach(rtb* table);

// Interface side.
void rts_if_ifstate_init(void*);
void rts_ifd_ifstate_attach(ifd* d);
// Kind IFS_IFD_ALARM (net/net_notify.h) carries the device's alarm record and reaches only
// the routing sockets and forwarding-state consumers that want alarms, as an alarm message.
void rts_ifd_ifstate_change(ifd* d, uint32_t kind, const ifd_alarm* alarm = nullptr);
// The alarm word and mask of the device's last alarm change; false without an entry.
bool rts_ifd_ifstate_alarm(const ifd* d, uint32_t* word, uint32_t* mask);
void rts_ifd_ifstate_detach(ifd* d);
// Mastership state of a device, kept on its entry (value A's low byte, value B); nothing is
// queued. The reader answers false for a device without an entry.
void rts_ifd_mstate_ifstate_change(ifd* d, uint32_t a, uint32_t b);
bool rts_ifd_mstate(const ifd* d, uint8_t* a, uint16_t* b);
void rts_ifl_ifstate_attach(ifd* d, ifl* l);
void rts_ifl_ifstate_change(ifl* l, uint32_t kind);
void rts_ifl_ifstate_detach(ifl* l);
void rts_iff_ifstate_attach(ifl* l, iff* f);
void rts_iff_ifstate_change(iff* f);
void rts_iff_ifstate_detach(iff* f);
void rts_ifa_ifstate_attach(ifa* a);
void rts_ifa_ifstate_change(ifa* a, uint32_t flags);
void rts_ifa_ifstate_detach(ifa* a);
// Circuits are entered by their drivers; change and detach only requeue an existing entry.
void rts_ifvc_ifstate_attach(ifvc* vc);
void rts_ifvc_ifstate_change(ifvc* vc);
void rts_ifvc_ifstate_detach(ifvc* vc);
// Paths and labels are entered by their drivers; labels have no change.
void rts_ifvp_ifstate_attach(ifvp* vp);
void rts_ifvp_ifstate_change(ifvp* vp);
void rts_ifvp_ifstate_detach(ifvp* vp);
void rts_rxl_ifstate_attach(rxlabel* l);
void rts_rxl_ifstate_detach(rxlabel* l);

// Observer of every route-model replication call (what: "attach", "change", "detach").
using rts_ifstate_trace_fn = void (*)(const char* what, int kind, const void* obj);
extern rts_ifstate_trace_fn rts_ifstate_trace;

}  // namespace rk
