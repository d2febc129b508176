// Class of service through the routing socket: the kernel keeps the CoS state a daemon
// describes (class and rewrite tables, RED profiles, scheduling policies, bandwidth, policer
// and shaper records of units, a fabric table) so that it can be read back, reported to
// group 16 and replicated (types 10-19). Messages of types 33-42. All state changes at splnet.
#pragma once

#include "kern/types.h"
#include "net/net_notify.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifstate;
struct ifd;
struct ifl;
struct rtcb;
struct socket;

enum : uint8_t {
    RTS_MSG_COSINFO = 33, RTS_MSG_COSFABRIC = 34, RTS_MSG_COSFQSTATS = 35, RTS_MSG_COSCLASS = 36,
    RTS_MSG_COSPOLICY = 37, RTS_MSG_COSRED = 38, RTS_MSG_COSREWRT = 39, RTS_MSG_COSBW = 40,
    RTS_MSG_COSPOLICER = 41, RTS_MSG_COSSHAPER = 42,
};
constexpr int RTS_COS_VERSION = 35;

// Replication types.
enum : int {
    IFS_KIND_COS_FABRIC = 10, IFS_KIND_COS_POLICY = 11, IFS_KIND_COS_RED = 12, IFS_KIND_COS_REWRT_TABLE = 13,
    IFS_KIND_COS_REWRT_IFLMAP = 14, IFS_KIND_COS_CLASS_TABLE = 15, IFS_KIND_COS_CLASS_IFLMAP = 16,
    IFS_KIND_COS_BANDWIDTH = 17, IFS_KIND_COS_POLICER = 18, IFS_KIND_COS_SHAPER = 19,
};

constexpr u_int COS_NTYPES = 6;       // class and rewrite table types 0-5
constexpr u_int COS_NPROTO = 2;
constexpr uint16_t COS_CLASS5_UNBOUND = 0xffff;
constexpr uint32_t COS_NONE = 0xffffffffu;
constexpr int COS_CLASS_ESIZE = 4, COS_REWRT_ESIZE = 6, COS_RED_ESIZE = 2, COS_FABRIC_ESIZE = 4;
constexpr int COS_POLICY_WIRE = 40;
constexpr u_int COS_FQ_I = 8, COS_FQ_J = 8, COS_FQ_K = 2, COS_FQ_COUNTERS = 24;

// ---------------------------------------------------------------- wire forms

struct rts_cosinfomsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17;
    uint16_t nqueues;
};
static_assert(sizeof(rts_cosinfomsg) == 20);

struct rts_cosfabricmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t count;
    uint16_t bytes;
};
static_assert(sizeof(rts_cosfabricmsg) == 28);

struct rts_cosfqstatsmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t i, j, k;
};
static_assert(sizeof(rts_cosfqstatsmsg) == 20);
constexpr int RTS_COSFQSTATS_LEN = 20 + 8 * COS_FQ_COUNTERS;

struct rts_cosclassmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint32_t ifl;
    uint16_t id;
    uint16_t type;
    uint16_t select;
    uint16_t count;
    uint16_t bytes;
    uint16_t reserved38;
};
static_assert(sizeof(rts_cosclassmsg) == 40 && offsetof(rts_cosclassmsg, count) == 34);

struct rts_cospolicymsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint32_t policy_id;
    uint32_t ifd;
    uint32_t ifl;
    uint32_t fabric;
    uint32_t count;
    uint32_t bytes;
};
static_assert(sizeof(rts_cospolicymsg) == 48);

struct rts_cosredmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint16_t id;
    uint16_t count;
    uint16_t bytes;
    uint16_t reserved30;
};
static_assert(sizeof(rts_cosredmsg) == 32);

struct rts_cosrewrtmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint32_t ifl;
    uint16_t id;
    uint16_t type;
    uint16_t proto;
    uint16_t select;
    uint16_t count;
    uint16_t bytes;
};
static_assert(sizeof(rts_cosrewrtmsg) == 40 && offsetof(rts_cosrewrtmsg, count) == 36);

// Bandwidth (32 bytes, no burst) and policer or shaper (36).
struct rts_cosbwmsg {
    rts_mhead h;
    uint8_t flags;
    uint8_t reserved17[7];
    uint32_t ifl;
    uint32_t bw;
    uint32_t burst;
};
static_assert(sizeof(rts_cosbwmsg) == 36);
constexpr int RTS_COSBW_LEN = 32, RTS_COSPOLICER_LEN = 36;

// ---------------------------------------------------------------- the store

struct cos_fab_entry {
    uint16_t v16;
    uint8_t v8;
};

struct cos_fab_table_t {
    uint16_t count;  // 0: no fabric table
    cos_fab_entry* entries;
    ifstate* ifs;
};

// Class table, rewrite table or RED profile (RED has no type); entries as the daemon sent them.
struct cos_table {
    cos_table* next;
    cos_table** prevp;  // the previous node's next field, or the list head
    uint16_t id;
    uint16_t type;
    uint16_t count;
    uint8_t* entries;
    ifstate* ifs;
};

struct cos_policy_entry {
    uint32_t p[6];  // the sixth travels as u16
    uint16_t q[8];  // q[2]..q[5] are RED profile ids
};

struct cos_policy {
    uint32_t ifd_index;  // COS_NONE for the fabric policy
    uint32_t ifl_index;  // COS_NONE for device-level and fabric policies
    uint32_t policy_id;
    uint32_t fabric;
    uint32_t count;
    cos_policy_entry* entries;
    ifstate* ifs;
};

// Bandwidth (burst unused), policer or shaper of a unit.
struct cos_rate {
    uint32_t ifl_index;
    uint32_t bw;
    uint32_t burst;
    ifstate* ifs;
};

struct cos_info {
    uint32_t ifl_index;
    struct {
        uint16_t value;
        ifstate* ifs;
    } cmap[COS_NTYPES];
    struct {
        uint16_t id;
        ifstate* ifs;
    } rmap[COS_NTYPES][COS_NPROTO];
    cos_policy* policy;
    cos_rate* bw;
    cos_rate* policer;
    cos_rate* shaper;
};

extern cos_fab_table_t cos_fab_table;
extern cos_table* cos_class_list;
extern cos_table* cos_rewrt_list;
extern cos_table* cos_red_list;
extern cos_policy* rts_cos_fabric_policy;
extern ift rts_cos_ifd_table;
extern ift rts_cos_ifl_table;
extern uint16_t cos_max_num_queues;

int rts_cos_create_fabric_table(const rts_cosfabricmsg* msg, const uint8_t* ent, cos_fab_table_t** out);
cos_fab_table_t* rts_cos_get_fabric_table();
int rts_cos_update_fabric_table(const rts_cosfabricmsg* msg, const uint8_t* ent, cos_fab_table_t** out);
void rts_cos_delete_fabric_table(cos_fab_table_t* t);

int rts_cos_create_class_table(const rts_cosclassmsg* msg, const uint8_t* ent, cos_table** out);
cos_table* rts_cos_get_class_table(u_int id);
cos_table* rts_cos_getnext_class_table(u_int id);
int rts_cos_update_class_table(const rts_cosclassmsg* msg, const uint8_t* ent, cos_table** out);
void rts_cos_delete_class_table(u_int id);
int rts_cos_create_rewrt_table(const rts_cosrewrtmsg* msg, const uint8_t* ent, cos_table** out);
cos_table* rts_cos_get_rewrt_table(u_int id);
cos_table* rts_cos_getnext_rewrt_table(u_int id);
int rts_cos_update_rewrt_table(const rts_cosrewrtmsg* msg, const uint8_t* ent, cos_table** out);
void rts_cos_delete_rewrt_table(u_int id);
int rts_cos_create_red_table(const rts_cosredmsg* msg, const uint8_t* ent, cos_table** out);
cos_table* rts_cos_get_red_table(u_int id);
cos_table* rts_cos_getnext_red_table(u_int id);
int rts_cos_update_red_table(const rts_cosredmsg* msg, const uint8_t* ent, cos_table** out);
void rts_cos_delete_red_table(u_int id);

cos_info* rts_cos_malloc_cosinfo();
cos_info* rts_cos_getnext_cosinfo(u_int ifl_index);
int rts_cos_nuke_empty_cosinfo(const cos_info* ci);
int rts_cos_class_map_ifl(ifl* l, u_int value, u_int type);
int rts_cos_class_change_map(ifl* l, u_int value, u_int type);
u_int rts_cos_class_get_map(u_int ifl_index, u_int type);
u_int rts_cos_class_getnext_map(u_int ifl_index, u_int* out_ifl, u_int* type);
int rts_cos_class_map_chk(u_int ifl_index, u_int type);
void rts_cos_class_remove_map(u_int ifl_index, u_int type);
int rts_cos_rewrt_map_ifl(ifl* l, u_int id, u_int type, u_int proto);
int rts_cos_rewrt_change_map(ifl* l, u_int id, u_int type, u_int proto);
u_int rts_cos_rewrt_get_map(u_int ifl_index, u_int type, u_int proto);
u_int rts_cos_rewrt_getnext_map(u_int ifl_index, u_int* out_ifl, u_int* type, u_int* proto);
int rts_cos_rewrt_map_chk(u_int ifl_index, u_int type, u_int proto);
void rts_cos_rewrt_remove_map(u_int ifl_index, u_int type, u_int proto);

int rts_cos_create_fabric_policy(const rts_cospolicymsg* msg, const uint8_t* ent);
cos_policy* rts_cos_get_fabric_policy();
void rts_cos_delete_fabric_policy();
int rts_cos_create_policy_table(ifd* d, ifl* l, const rts_cospolicymsg* msg, const uint8_t* ent, cos_policy** out);
cos_policy* rts_cos_getnext_policy_table(uint32_t ifd_index, uint32_t ifl_index);
int rts_cos_change_policy_table(ifd* d, ifl* l, const rts_cospolicymsg* msg, const uint8_t* ent, cos_policy** out);
void rts_cos_delete_policy_table(uint32_t ifd_index, uint32_t ifl_index);
// The device-level policy of a device index, or the unit-level one of a unit index.
cos_policy* rts_cos_ifd_policy(u_int ifd_index);
cos_policy* rts_cos_ifl_policy(u_int ifl_index);

// Kinds of unit records: bandwidth, policer, shaper.
enum : int { COS_BW = 0, COS_POLICER = 1, COS_SHAPER = 2 };
int rts_cos_create_rate(int kind, ifl* l, const rts_cosbwmsg* msg, cos_rate** out);
cos_rate* rts_cos_getnext_rate(int kind, u_int ifl_index);
int rts_cos_change_rate(int kind, ifl* l, const rts_cosbwmsg* msg, cos_rate** out);
void rts_cos_delete_rate(int kind, u_int ifl_index);
cos_rate* rts_cos_get_rate(int kind, u_int ifl_index);
cos_info* rts_cos_cosinfo(u_int ifl_index);

// Announcements: legacy report (group 16) and replication. A detach whose report fails
// changes nothing and returns the error.
int rts_cos_fabric_announce(int op, cos_fab_table_t* t);
int rts_cos_class_attach(const rts_cosclassmsg* msg, ifl* l, u_int value, cos_table* t);
int rts_cos_class_change(const rts_cosclassmsg* msg, ifl* l, u_int value, cos_table* t);
int rts_cos_class_detach(ifl* l, u_int value, u_int type, u_int count, cos_table* t);
int rts_cos_rewrt_attach(const rts_cosrewrtmsg* msg, cos_table* t, ifl* l);
int rts_cos_rewrt_change(const rts_cosrewrtmsg* msg, cos_table* t, ifl* l);
int rts_cos_rewrt_detach(ifl* l, u_int id, u_int type, u_int proto, u_int count, cos_table* t);
int rts_cos_red_announce(int op, cos_table* p);
int rts_cos_policy_announce(int op, cos_policy* p, ifd* d, ifl* l);
int rts_cos_rate_announce(int kind, int op, cos_rate* r, ifl* l);
int rts_cos_info_detach(u_int value);

// The announcements and unit records under their kinds' own names.
inline int rts_cos_fabric_attach(cos_fab_table_t* t) { return rts_cos_fabric_announce(RTM_OP_ADD, t); }
inline int rts_cos_fabric_change(cos_fab_table_t* t) { return rts_cos_fabric_announce(RTM_OP_CHANGE, t); }
inline int rts_cos_fabric_detach(cos_fab_table_t* t) { return rts_cos_fabric_announce(RTM_OP_DELETE, t); }
inline int rts_cos_red_attach(cos_table* p) { return rts_cos_red_announce(RTM_OP_ADD, p); }
inline int rts_cos_red_change(cos_table* p) { return rts_cos_red_announce(RTM_OP_CHANGE, p); }
inline int rts_cos_red_detach(cos_table* p) { return rts_cos_red_announce(RTM_OP_DELETE, p); }
inline int rts_cos_policy_attach(cos_policy* p, ifd* d, ifl* l) { return rts_cos_policy_announce(RTM_OP_ADD, p, d, l); }
inline int rts_cos_policy_change(cos_policy* p, ifd* d, ifl* l) {
    return rts_cos_policy_announce(RTM_OP_CHANGE, p, d, l);
}
inline int rts_cos_policy_detach(cos_policy* p, ifd* d, ifl* l) {
    return rts_cos_policy_announce(RTM_OP_DELETE, p, d, l);
}
#define RTS_COS_RATE_NAMES(name, kind)                                                                      \
    inline int rts_cos_create_##name##_table(ifl* l, const rts_cosbwmsg* msg, cos_rate** out) {             \
        return rts_cos_create_rate(kind, l, msg, out);                                                      \
    }                                                                                                       \
    inline cos_rate* rts_cos_getnext_##name##_table(u_int ifl_index) { return rts_cos_getnext_rate(kind, ifl_index); } \
    inline int rts_cos_change_##name##_table(ifl* l, const rts_cosbwmsg* msg, cos_rate** out) {             \
        return rts_cos_change_rate(kind, l, msg, out);                                                      \
    }                                                                                                       \
    inline void rts_cos_delete_##name##_table(u_int ifl_index) { rts_cos_delete_rate(kind, ifl_index); }   \
    inline int rts_cos_##name##_attach(cos_rate* r, ifl* l) { return rts_cos_rate_announce(kind, RTM_OP_ADD, r, l); } \
    inline int rts_cos_##name##_change(cos_rate* r, ifl* l) {                                              \
        return rts_cos_rate_announce(kind, RTM_OP_CHANGE, r, l);                                            \
    }                                                                                                       \
    inline int rts_cos_##name##_detach(cos_rate* r, ifl* l) {                                              \
        return rts_cos_rate_announce(kind, RTM_OP_DELETE, r, l);                                            \
    }
RTS_COS_RATE_NAMES(bandwidth, COS_BW)
RTS_COS_RATE_NAMES(policer, COS_POLICER)
RTS_COS_RATE_NAMES(shaper, COS_SHAPER)
#undef RTS_COS_RATE_NAMES

void rts_cos_clear();
void cos_ifd_clean(u_int ifd_index);
void cos_ifl_clean(u_int ifl_index);

// ---------------------------------------------------------------- messages

int rts_cosinfomlen();
int rts_cosinfomput(int op, uint32_t seq, u_int value, mbuf* m);
int rts_cosfabricmlen(u_int count);
int rts_cosfabricmput(int op, uint32_t seq, const cos_fab_table_t* t, mbuf* m);
int rts_cosfqstatsmlen();
int rts_cosfqstatsmput(int op, uint32_t seq, u_int i, u_int j, u_int k, const uint64_t* rec, mbuf* m);
int rts_cosclassmlen(const cos_table* t, u_int type);
int rts_cosclassmput(int op, uint32_t seq, const cos_table* t, u_int value, uint32_t ifl_index, u_int type, mbuf* m);
int rts_cospolicymlen(u_int count);
int rts_cospolicymput(int op, uint32_t seq, const cos_policy* p, mbuf* m);
int rts_cosredmlen(u_int count);
int rts_cosredmput(int op, uint32_t seq, const cos_table* p, mbuf* m);
int rts_cosrewrtmlen(const cos_table* t);
int rts_cosrewrtmput(int op, uint32_t seq, const cos_table* t, u_int id, uint32_t ifl_index, u_int type, u_int proto,
                     mbuf* m);
int rts_cosratemlen(int kind);
int rts_cosratemput(int kind, int op, uint32_t seq, const cos_rate* r, mbuf* m);
int rts_cosbwmlen();
int rts_cosbwmput(int op, uint32_t seq, const cos_rate* r, mbuf* m);
int rts_cospolicermlen();
int rts_cospolicermput(int op, uint32_t seq, const cos_rate* r, mbuf* m);
int rts_cosshapermlen();
int rts_cosshapermput(int op, uint32_t seq, const cos_rate* r, mbuf* m);

int rts_cosinfomproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cosfabricmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cosfqstatsmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cosclassmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cospolicymproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cosredmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cosrewrtmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cosbwmproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cospolicermproc(mbuf* m, mbuf** reply, rtcb* cb);
int rts_cosshapermproc(mbuf* m, mbuf** reply, rtcb* cb);
void rts_cosproc_init();

// Fabric-queue statistics, filled by the forwarding-engine side.
extern uint64_t rts_cos_fqstats_table[COS_FQ_I * COS_FQ_J * COS_FQ_K][COS_FQ_COUNTERS];
extern uint32_t fqstats_last_update;
extern uint8_t fqstats_request_pending;
uint32_t rts_cos_fqstats_stamp();
void rts_cosfqstats_reply(socket* so, uint32_t seq, u_int i, u_int j, u_int k);
void rts_cosinfom_reply(socket* so, uint32_t seq, u_int nqueues);

// ---------------------------------------------------------------- group 16

using rts_cos_info_fn = int (*)(void* group, int op, u_int value);
using rts_cos_fabric_fn = int (*)(void* group, int op, cos_fab_table_t* t);
using rts_cos_class_fn = int (*)(void* group, int op, ifl* l, u_int value, u_int type, u_int count, cos_table* t);
using rts_cos_policy_fn = int (*)(void* group, int op, cos_policy* p, ifd* d, ifl* l);
using rts_cos_red_fn = int (*)(void* group, int op, cos_table* p);
using rts_cos_rewrt_fn = int (*)(void* group, int op, cos_table* t, u_int id, ifl* l, u_int type, u_int proto,
                                 u_int count);
using rts_cos_rate_fn = int (*)(void* group, int op, cos_rate* r, ifl* l);

int rts_cosregister(int flag, void* group);
int rts_cos_info_register(int flag, rts_cos_info_fn fn, void* group);
int rts_cos_fabric_register(int flag, rts_cos_fabric_fn fn, void* group);
int rts_cos_class_register(int flag, rts_cos_class_fn fn, void* group);
int rts_cos_policy_register(int flag, rts_cos_policy_fn fn, void* group);
int rts_cos_red_register(int flag, rts_cos_red_fn fn, void* group);
int rts_cos_rewrt_register(int flag, rts_cos_rewrt_fn fn, void* group);
int rts_cos_bandwidth_register(int flag, rts_cos_rate_fn fn, void* group);
int rts_cos_policer_register(int flag, rts_cos_rate_fn fn, void* group);
int rts_cos_shaper_register(int flag, rts_cos_rate_fn fn, void* group);

// Whether the kind's array has a used slot, and the report through its slots.
bool rts_cos_listening(int type);
int rts_cos_info_report(int op, u_int value);
int rts_cos_fabric_report(int op, cos_fab_table_t* t);
int rts_cos_class_report(int op, ifl* l, u_int value, u_int type, u_int count, cos_table* t);
int rts_cos_policy_report(int op, cos_policy* p, ifd* d, ifl* l);
int rts_cos_red_report(int op, cos_table* p);
int rts_cos_rewrt_report(int op, cos_table* t, u_int id, ifl* l, u_int type, u_int proto, u_int count);
int rts_cos_rate_report(int kind, int op, cos_rate* r, ifl* l);

// ---------------------------------------------------------------- replication

void rts_cos_ifstate_init(void*);
void rts_cos_fabric_ifstate(int op, cos_fab_table_t* t);
void rts_cos_policy_ifstate(int op, cos_policy* p);
void rts_cos_red_ifstate(int op, cos_table* p);
void rts_cos_rewrt_table_ifstate(int op, cos_table* t);
void rts_cos_class_table_ifstate(int op, cos_table* t);
void rts_cos_rewrt_iflmap_ifstate(int op, ifl* l, u_int id, u_int type, u_int proto);
void rts_cos_class_iflmap_ifstate(int op, ifl* l, u_int value, u_int type);
void rts_cos_rate_ifstate(int kind, int op, cos_rate* r);

}  // namespace rk
