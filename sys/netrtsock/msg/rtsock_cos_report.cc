// CoS listeners (group 16): nine reporter arrays, one per message kind, and the announcements
// the processors make after each change: the report, then the replication entry.
#include "kern/errno.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "netrtsock/msg/rtsock_cos.h"
#include "netrtsock/core/rtsock_listen.h"

namespace rk {

namespace {

template <typename Fn>
struct cos_array {
    rts_reporter<Fn> slot[RTS_MAX_REPORTERS];
    int count;
};

cos_array<rts_cos_info_fn> rts_cos_info_reporters;
cos_array<rts_cos_fabric_fn> rts_cos_fabric_reporters;
cos_array<rts_cos_class_fn> rts_cos_class_reporters;
cos_array<rts_cos_policy_fn> rts_cos_policy_reporters;
cos_array<rts_cos_red_fn> rts_cos_red_reporters;
cos_array<rts_cos_rewrt_fn> rts_cos_rewrt_reporters;
cos_array<rts_cos_rate_fn> rts_cos_rate_reporters[3];  // bandwidth, policer, shaper

template <typename Fn>
int reg(cos_array<Fn>& a, int flag, Fn fn, void* group) {
    return rts_reporter_reg(a.slot, &a.count, flag, fn, group);
}

// Every used slot in order until one refuses; its result ends the report.
template <typename Fn, typename... Args>
int report(cos_array<Fn>& a, Args... args) {
    for (int i = 0; i < a.count; i++)
        if (int err = a.slot[i].fn(a.slot[i].cookie, args...)) return err;
    return 0;
}

rts_group* grp(void* g) { return static_cast<rts_group*>(g); }
uint32_t unit_index(const ifl* l) { return l != nullptr ? l->ifl_index : 0; }

int rts_cos_info_reporter(void* g, int op, u_int value) {
    return rts_report_out(grp(g), 0, RTS_MSG_COSINFO, "rts_cos_info_reporter", rts_cosinfomlen(),
                          [&](mbuf* m) { return rts_cosinfomput(op, 0, value, m); });
}

int rts_cos_fabric_reporter(void* g, int op, cos_fab_table_t* t) {
    return rts_report_out(grp(g), 0, RTS_MSG_COSFABRIC, "rts_cos_fabric_reporter", rts_cosfabricmlen(t->count),
                          [&](mbuf* m) { return rts_cosfabricmput(op, 0, t, m); });
}

int rts_cos_class_reporter(void* g, int op, ifl* l, u_int value, u_int type, u_int, cos_table* t) {
    return rts_report_out(grp(g), 0, RTS_MSG_COSCLASS, "rts_cos_class_reporter", rts_cosclassmlen(t, type),
                          [&](mbuf* m) { return rts_cosclassmput(op, 0, t, value, unit_index(l), type, m); });
}

int rts_cos_policy_reporter(void* g, int op, cos_policy* p, ifd*, ifl*) {
    return rts_report_out(grp(g), 0, RTS_MSG_COSPOLICY, "rts_cos_policy_reporter", rts_cospolicymlen(p->count),
                          [&](mbuf* m) { return rts_cospolicymput(op, 0, p, m); });
}

int rts_cos_red_reporter(void* g, int op, cos_table* p) {
    return rts_report_out(grp(g), 0, RTS_MSG_COSRED, "rts_cos_red_reporter", rts_cosredmlen(p->count),
                          [&](mbuf* m) { return rts_cosredmput(op, 0, p, m); });
}

int rts_cos_rewrt_reporter(void* g, int op, cos_table* t, u_int id, ifl* l, u_int type, u_int proto, u_int) {
    return rts_report_out(grp(g), 0, RTS_MSG_COSREWRT, "rts_cos_rewrt_reporter", rts_cosrewrtmlen(t),
                          [&](mbuf* m) { return rts_cosrewrtmput(op, 0, t, id, unit_index(l), type, proto, m); });
}

int rate_reporter(int kind, void* g, int op, cos_rate* r) {
    static const char* const names[] = {"rts_cos_bandwidth_reporter", "rts_cos_policer_reporter",
                                        "rts_cos_shaper_reporter"};
    static const uint8_t types[] = {RTS_MSG_COSBW, RTS_MSG_COSPOLICER, RTS_MSG_COSSHAPER};
    return rts_report_out(grp(g), 0, types[kind], names[kind], rts_cosratemlen(kind),
                          [&](mbuf* m) { return rts_cosratemput(kind, op, 0, r, m); });
}
int rts_cos_bandwidth_reporter(void* g, int op, cos_rate* r, ifl*) { return rate_reporter(COS_BW, g, op, r); }
int rts_cos_policer_reporter(void* g, int op, cos_rate* r, ifl*) { return rate_reporter(COS_POLICER, g, op, r); }
int rts_cos_shaper_reporter(void* g, int op, cos_rate* r, ifl*) { return rate_reporter(COS_SHAPER, g, op, r); }

}  // namespace

int rts_cos_info_register(int flag, rts_cos_info_fn fn, void* g) { return reg(rts_cos_info_reporters, flag, fn, g); }
int rts_cos_fabric_register(int flag, rts_cos_fabric_fn fn, void* g) {
    return reg(rts_cos_fabric_reporters, flag, fn, g);
}
int rts_cos_class_register(int flag, rts_cos_class_fn fn, void* g) { return reg(rts_cos_class_reporters, flag, fn, g); }
int rts_cos_policy_register(int flag, rts_cos_policy_fn fn, void* g) {
    return reg(rts_cos_policy_reporters, flag, fn, g);
}
int rts_cos_red_register(int flag, rts_cos_red_fn fn, void* g) { return reg(rts_cos_red_reporters, flag, fn, g); }
int rts_cos_rewrt_register(int flag, rts_cos_rewrt_fn fn, void* g) { return reg(rts_cos_rewrt_reporters, flag, fn, g); }
int rts_cos_bandwidth_register(int flag, rts_cos_rate_fn fn, void* g) {
    return reg(rts_cos_rate_reporters[COS_BW], flag, fn, g);
}
int rts_cos_policer_register(int flag, rts_cos_rate_fn fn, void* g) {
    return reg(rts_cos_rate_reporters[COS_POLICER], flag, fn, g);
}
int rts_cos_shaper_register(int flag, rts_cos_rate_fn fn, void* g) {
    return reg(rts_cos_rate_reporters[COS_SHAPER], flag, fn, g);
}

int rts_cosregister(int flag, void* g) {
    if (!rts_cos_info_register(flag, rts_cos_info_fn{rts_cos_info_reporter}, g)) return 0;
    if (!rts_cos_fabric_register(flag, rts_cos_fabric_fn{rts_cos_fabric_reporter}, g)) return 0;
    if (!rts_cos_class_register(flag, rts_cos_class_fn{rts_cos_class_reporter}, g)) return 0;
    if (!rts_cos_policy_register(flag, rts_cos_policy_fn{rts_cos_policy_reporter}, g)) return 0;
    if (!rts_cos_red_register(flag, rts_cos_red_fn{rts_cos_red_reporter}, g)) return 0;
    if (!rts_cos_rewrt_register(flag, rts_cos_rewrt_fn{rts_cos_rewrt_reporter}, g)) return 0;
    if (!rts_cos_bandwidth_register(flag, rts_cos_rate_fn{rts_cos_bandwidth_reporter}, g)) return 0;
    if (!rts_cos_policer_register(flag, rts_cos_rate_fn{rts_cos_policer_reporter}, g)) return 0;
    if (!rts_cos_shaper_register(flag, rts_cos_rate_fn{rts_cos_shaper_reporter}, g)) return 0;
    return 1;
}

bool rts_cos_listening(int type) {
    switch (type) {
    case RTS_MSG_COSINFO: return rts_cos_info_reporters.count != 0;
    case RTS_MSG_COSFABRIC: return rts_cos_fabric_reporters.count != 0;
    case RTS_MSG_COSCLASS: return rts_cos_class_reporters.count != 0;
    case RTS_MSG_COSPOLICY: return rts_cos_policy_reporters.count != 0;
    case RTS_MSG_COSRED: return rts_cos_red_reporters.count != 0;
    case RTS_MSG_COSREWRT: return rts_cos_rewrt_reporters.count != 0;
    case RTS_MSG_COSBW: return rts_cos_rate_reporters[COS_BW].count != 0;
    case RTS_MSG_COSPOLICER: return rts_cos_rate_reporters[COS_POLICER].count != 0;
    case RTS_MSG_COSSHAPER: return rts_cos_rate_reporters[COS_SHAPER].count != 0;
    default: return false;
    }
}

int rts_cos_info_report(int op, u_int value) {
    return report(rts_cos_info_reporters, op, static_cast<u_int>(static_cast<uint16_t>(value)));
}
int rts_cos_fabric_report(int op, cos_fab_table_t* t) { return report(rts_cos_fabric_reporters, op, t); }
int rts_cos_class_report(int op, ifl* l, u_int value, u_int type, u_int count, cos_table* t) {
    return report(rts_cos_class_reporters, op, l, static_cast<u_int>(static_cast<uint16_t>(value)),
                  static_cast<u_int>(static_cast<uint16_t>(type)), static_cast<u_int>(static_cast<uint16_t>(count)), t);
}
int rts_cos_policy_report(int op, cos_policy* p, ifd* d, ifl* l) { return report(rts_cos_policy_reporters, op, p, d, l); }
int rts_cos_red_report(int op, cos_table* p) { return report(rts_cos_red_reporters, op, p); }
int rts_cos_rewrt_report(int op, cos_table* t, u_int id, ifl* l, u_int type, u_int proto, u_int count) {
    return report(rts_cos_rewrt_reporters, op, t, static_cast<u_int>(static_cast<uint16_t>(id)), l,
                  static_cast<u_int>(static_cast<uint16_t>(type)), static_cast<u_int>(static_cast<uint16_t>(proto)),
                  static_cast<u_int>(static_cast<uint16_t>(count)));
}
int rts_cos_rate_report(int kind, int op, cos_rate* r, ifl* l) { return report(rts_cos_rate_reporters[kind], op, r, l); }

// ---------------------------------------------------------------- announcements
//
// An add or change is replicated whatever its report returned: the object exists, and an
// object without its entry would make every later change fail. A delete whose report is
// refused keeps the object, so it keeps its entry too.

int rts_cos_fabric_announce(int op, cos_fab_table_t* t) {
    int err = rts_cos_listening(RTS_MSG_COSFABRIC) ? rts_cos_fabric_report(op, t) : 0;
    if (op == RTM_OP_DELETE && err != 0) return err;
    rts_cos_fabric_ifstate(op, t);
    return err;
}

static int class_announce(int op, const rts_cosclassmsg* msg, ifl* l, u_int value, cos_table* t) {
    int err = rts_cos_listening(RTS_MSG_COSCLASS) ? rts_cos_class_report(op, l, value, msg->type, msg->count, t) : 0;
    if (msg->count != 0 && msg->type != 5 && t != nullptr) rts_cos_class_table_ifstate(op, t);
    if (l != nullptr) rts_cos_class_iflmap_ifstate(op, l, value, msg->type);
    return err;
}
int rts_cos_class_attach(const rts_cosclassmsg* msg, ifl* l, u_int value, cos_table* t) {
    return class_announce(RTM_OP_ADD, msg, l, value, t);
}
int rts_cos_class_change(const rts_cosclassmsg* msg, ifl* l, u_int value, cos_table* t) {
    return class_announce(RTM_OP_CHANGE, msg, l, value, t);
}
int rts_cos_class_detach(ifl* l, u_int value, u_int type, u_int count, cos_table* t) {
    if (rts_cos_listening(RTS_MSG_COSCLASS))
        if (int err = rts_cos_class_report(RTM_OP_DELETE, l, value, type, count, t)) return err;
    if (l != nullptr) rts_cos_class_iflmap_ifstate(RTM_OP_DELETE, l, value, type);
    else if (t != nullptr) rts_cos_class_table_ifstate(RTM_OP_DELETE, t);
    return 0;
}

static int rewrt_announce(int op, const rts_cosrewrtmsg* msg, cos_table* t, ifl* l) {
    int err = rts_cos_listening(RTS_MSG_COSREWRT)
                  ? rts_cos_rewrt_report(op, t, msg->id, l, msg->type, msg->proto, msg->count)
                  : 0;
    if (msg->count != 0 && t != nullptr) rts_cos_rewrt_table_ifstate(op, t);
    if (l != nullptr) rts_cos_rewrt_iflmap_ifstate(op, l, msg->id, msg->type, msg->proto);
    return err;
}
int rts_cos_rewrt_attach(const rts_cosrewrtmsg* msg, cos_table* t, ifl* l) { return rewrt_announce(RTM_OP_ADD, msg, t, l); }
int rts_cos_rewrt_change(const rts_cosrewrtmsg* msg, cos_table* t, ifl* l) {
    return rewrt_announce(RTM_OP_CHANGE, msg, t, l);
}
int rts_cos_rewrt_detach(ifl* l, u_int id, u_int type, u_int proto, u_int count, cos_table* t) {
    if (rts_cos_listening(RTS_MSG_COSREWRT))
        if (int err = rts_cos_rewrt_report(RTM_OP_DELETE, t, id, l, type, proto, count)) return err;
    if (l != nullptr) rts_cos_rewrt_iflmap_ifstate(RTM_OP_DELETE, l, id, type, proto);
    else if (t != nullptr) rts_cos_rewrt_table_ifstate(RTM_OP_DELETE, t);
    return 0;
}

int rts_cos_red_announce(int op, cos_table* p) {
    int err = rts_cos_listening(RTS_MSG_COSRED) ? rts_cos_red_report(op, p) : 0;
    if (op == RTM_OP_DELETE && err != 0) return err;
    rts_cos_red_ifstate(op, p);
    return op == RTM_OP_ADD ? 0 : err;
}

int rts_cos_policy_announce(int op, cos_policy* p, ifd* d, ifl* l) {
    int err = rts_cos_listening(RTS_MSG_COSPOLICY) ? rts_cos_policy_report(op, p, d, l) : 0;
    if (op == RTM_OP_DELETE && err != 0) return err;
    rts_cos_policy_ifstate(op, p);
    return err;
}

int rts_cos_rate_announce(int kind, int op, cos_rate* r, ifl* l) {
    static const uint8_t types[] = {RTS_MSG_COSBW, RTS_MSG_COSPOLICER, RTS_MSG_COSSHAPER};
    int err = rts_cos_listening(types[kind]) ? rts_cos_rate_report(kind, op, r, l) : 0;
    if (op == RTM_OP_DELETE && err != 0) return err;
    rts_cos_rate_ifstate(kind, op, r);
    return err;
}

int rts_cos_info_detach(u_int value) {
    return rts_cos_listening(RTS_MSG_COSINFO) ? rts_cos_info_report(RTM_OP_DELETE, value) : 0;
}

}  // namespace rk
