// Sampling and monitoring: the requests are checked and refused, the reporters send nothing,
// and the two replication types serve objects made by a loadable component.
#include "netrtsock/msg/rtsock_sample.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/container_of.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

// ---------------------------------------------------------------- request processors

namespace {

const rts_msghdr* head_of(const mbuf* m) { return reinterpret_cast<const rts_msghdr*>(m->m_data); }

template <typename T>
T field(const mbuf* m, int off) {
    T v;
    memcpy(&v, m->m_data + off, sizeof v);
    return v;
}

// The request is served (and refused) with the sender's block current, as every object request.
int refuse(rtcb* cb, int type, int op) {
    RtsRequestFrame frame(cb, type, op, nullptr);
    return EOPNOTSUPP;
}

}  // namespace

int rts_samplemproc(mbuf* m, mbuf**, rtcb* cb) {
    const rts_msghdr* h = head_of(m);
    int len = m->m_pkthdr.len;
    bool current = h->rtm_version >= RTS_SAMPLE_VERSION;
    if ((current && len < RTS_SAMPLE_FIXED) || len < h->rtm_fixedlen) return EMSGSIZE;
    if ((current && h->rtm_fixedlen < RTS_SAMPLE_FIXED) || h->rtm_fixedlen < 20) return EINVAL;
    // The kind lies beyond the header; an old request too short to carry it has none.
    uint16_t kind = len >= 34 && h->rtm_fixedlen >= 34 ? field<uint16_t>(m, 32) : 0;
    if (kind != 1 && kind != 2) return EINVAL;
    return refuse(cb, RTS_MSG_SAMPLE, h->rtm_op);
}

int rts_monitormproc(mbuf* m, mbuf**, rtcb* cb) {
    const rts_msghdr* h = head_of(m);
    int len = m->m_pkthdr.len;
    if ((h->rtm_version >= RTS_MON_VERSION && len < RTS_MON_FIXED) || len < h->rtm_fixedlen) return EMSGSIZE;
    if (h->rtm_fixedlen < RTS_MON_FIXED) return EINVAL;
    return refuse(cb, RTS_MSG_MONITOR, h->rtm_op);
}

int rts_mon_statemproc(mbuf* m, mbuf**, rtcb* cb) {
    const rts_msghdr* h = head_of(m);
    int len = m->m_pkthdr.len;
    if ((h->rtm_version >= RTS_SAMPLE_VERSION && len < RTS_MONSTATE_FIXED) || len < h->rtm_fixedlen) return EMSGSIZE;
    if (h->rtm_fixedlen < RTS_MONSTATE_FIXED || field<uint8_t>(m, 35) != 0 || field<uint8_t>(m, 36) != 0 ||
        field<uint32_t>(m, 28) == 0)
        return EINVAL;
    return refuse(cb, RTS_MSG_MONSTATE, h->rtm_op);
}

void rts_sampleproc_init() {
    rts_msgproc[RTS_MSG_SAMPLE] = {rts_samplemproc, 0, 0};
    rts_msgproc[RTS_MSG_MONITOR] = {rts_monitormproc, 0, 0};
    rts_msgproc[RTS_MSG_MONSTATE] = {rts_mon_statemproc, 0, 0};
}

// ---------------------------------------------------------------- groups 19, 20, 24

static rts_reporter<rts_samp_fn> rts_sample_reporters[RTS_MAX_REPORTERS];
static rts_reporter<rts_samp_fn> rts_monitor_reporters[RTS_MAX_REPORTERS];
static rts_reporter<rts_samp_fn> rts_mon_state_reporters[RTS_MAX_REPORTERS];
static int rts_samp_listeners, rts_mon_listeners, rts_mon_state_listeners;

int rts_samp_register(int flag, rts_samp_fn fn, void* group) {
    return rts_reporter_reg(rts_sample_reporters, &rts_samp_listeners, flag, fn, group);
}
int rts_mon_register(int flag, rts_samp_fn fn, void* group) {
    return rts_reporter_reg(rts_monitor_reporters, &rts_mon_listeners, flag, fn, group);
}
int rts_mon_state_register(int flag, rts_samp_fn fn, void* group) {
    return rts_reporter_reg(rts_mon_state_reporters, &rts_mon_state_listeners, flag, fn, group);
}

static int report_all(rts_reporter<rts_samp_fn>* tab, int n, uint32_t v1, uint32_t v2) {
    for (int i = 0; i < n; i++) (void)tab[i].fn(tab[i].cookie, v1, v2);
    return 0;
}
int rts_samp_report(uint32_t v1, uint32_t v2) { return report_all(rts_sample_reporters, rts_samp_listeners, v1, v2); }
int rts_mon_report(uint32_t v1, uint32_t v2) { return report_all(rts_monitor_reporters, rts_mon_listeners, v1, v2); }
int rts_mon_state_report(uint32_t v1, uint32_t v2) {
    return report_all(rts_mon_state_reporters, rts_mon_state_listeners, v1, v2);
}

// No sampling or monitoring message is ever built: the kernel holds nothing to report.
int rts_samp_reporter(void* group, uint32_t, uint32_t) {
    (void)rts_group_wants(static_cast<rts_group*>(group), 0, RTS_MSG_SAMPLE);
    return 0;
}
int rts_mon_reporter(void* group, uint32_t, uint32_t) {
    (void)rts_group_wants(static_cast<rts_group*>(group), 0, RTS_MSG_MONITOR);
    return 0;
}
int rts_mon_state_reporter(void*, uint32_t, uint32_t) { return 0; }

int rts_group_samp(int rm, void* ck) { return rts_samp_register(rm, rts_samp_fn{rts_samp_reporter}, ck); }
int rts_group_mon(int rm, void* ck) { return rts_mon_register(rm, rts_samp_fn{rts_mon_reporter}, ck); }
int rts_group_mon_state(int rm, void* ck) {
    return rts_mon_state_register(rm, rts_samp_fn{rts_mon_state_reporter}, ck);
}

// ---------------------------------------------------------------- replication types 20, 21

namespace {

struct sample_ifs {
    ifstate head;
    uint32_t* del;  // the three identifying words, from the detach
};

struct monitor_ifs {
    ifstate head;
    rts_mon_ident* del;
};

void fill_del_head(rts_mhead* h, int type, int len, int fixed) {
    h->len = static_cast<uint16_t>(len);
    h->version = rts_version(type);
    h->type = static_cast<uint8_t>(type);
    h->fixedlen = static_cast<uint16_t>(fixed);
    h->op = RTM_OP_DELETE;
}

// The sizes the delete message gives its name and string: their own characters and a zero
// byte, whatever lengths the creating component recorded, so that length and put agree.
u_int mon_name_chars(const rts_mon_ident* d) { return static_cast<u_int>(strnlen(d->name, MON_NAMELEN)); }
u_int mon_str_chars(const rts_mon_ident* d) {
    u_int room = d->strlen < MON_STRLEN ? d->strlen : MON_STRLEN;
    return static_cast<u_int>(strnlen(d->str, room));
}
u_int mon_bits(const rts_mon_ident* d) { return d->bits < MON_BITS ? d->bits : MON_BITS; }

rts_mon_ident mon_ident(const rts_monitor_obj* o) {
    rts_mon_ident r = {};
    memcpy(r.name, o->name, MON_NAMELEN);
    r.unit = o->unit;
    r.ifd = o->ifd;
    r.ifl = o->ifl;
    r.nic = o->nic;
    r.b = o->b;
    r.namelen = o->namelen;
    r.c = o->c;
    r.nslots = o->nslots < MON_SLOTS ? o->nslots : MON_SLOTS;
    memcpy(r.slots, o->slots, 16 * r.nslots);
    memcpy(r.arr1, o->arr1, sizeof r.arr1);
    memcpy(r.arr2, o->arr2, sizeof r.arr2);
    memcpy(r.arr3, o->arr3, sizeof r.arr3);
    memcpy(r.bitmap, o->bitmap, sizeof r.bitmap);
    memcpy(r.str, o->str, MON_STRLEN);
    r.bits = static_cast<uint16_t>(o->bits < MON_BITS ? o->bits : MON_BITS);
    r.strlen = o->strlen;
    r.e = o->e;
    r.gi = o->gi;
    r.iat = o->iat;
    r.at = o->at;
    r.aei = o->aei;
    r.f = o->f;
    r.et = o->et;
    r.eid = o->eid;
    r.g = o->g;
    r.a = o->a;
    memcpy(r.six, o->six, sizeof r.six);
    return r;
}

rts_sample_obj* sample_of(ifstate** obj) {
    return obj != nullptr ? container_of(obj, &rts_sample_obj::ifs) : nullptr;
}
rts_monitor_obj* monitor_of(ifstate** obj) {
    return obj != nullptr ? container_of(obj, &rts_monitor_obj::ifs) : nullptr;
}

}  // namespace

int rts_sample_delmlen() { return RTS_SAMPLE_FIXED; }

int rts_sample_delmput(mbuf* m) {
    rts_mhead h = {};
    fill_del_head(&h, RTS_MSG_SAMPLE, RTS_SAMPLE_FIXED, RTS_SAMPLE_FIXED);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &h, sizeof h);
    rts_wput(&w, nullptr, RTS_SAMPLE_FIXED - static_cast<int>(sizeof h));
    return w.total;
}

int rts_mon_delmlen(const rts_mon_ident* d) {
    return RTS_MON_FIXED + rts_round4(static_cast<int>(mon_name_chars(d)) + 1) +
           4 * static_cast<int>((mon_bits(d) + 31) / 32) + rts_round4(static_cast<int>(mon_str_chars(d)) + 1);
}

int rts_mon_delmput(const rts_mon_ident* d, mbuf* m) {
    uint8_t f[RTS_MON_FIXED] = {};
    u_int name = mon_name_chars(d), str = mon_str_chars(d), bits = mon_bits(d);
    int len = rts_mon_delmlen(d);
    fill_del_head(reinterpret_cast<rts_mhead*>(f), RTS_MSG_MONITOR, len, RTS_MON_FIXED);
    auto put16 = [&](int off, uint16_t v) { memcpy(f + off, &v, 2); };
    auto put32 = [&](int off, uint32_t v) { memcpy(f + off, &v, 4); };
    f[15] = d->g;
    put32(24, d->unit);
    put16(28, d->e);
    put16(30, d->gi);
    put16(32, d->at);
    put16(34, d->iat);
    put16(36, d->aei);
    f[39] = d->f;
    f[40] = d->et;
    f[41] = d->eid;
    put32(44, d->six[0]);
    put32(48, d->six[1]);
    put32(68, d->a);
    put16(80, static_cast<uint16_t>(name + 1));
    put16(268, static_cast<uint16_t>(bits));
    put16(270, static_cast<uint16_t>(str + 1));
    char namebuf[MON_NAMELEN + 1] = {};
    memcpy(namebuf, d->name, name);
    char strbuf[MON_STRLEN + 1] = {};
    memcpy(strbuf, d->str, str);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, f, RTS_MON_FIXED);
    rts_wput(&w, namebuf, static_cast<int>(name) + 1);
    rts_wput(&w, d->bitmap, 4 * static_cast<int>((bits + 31) / 32));
    rts_wput(&w, strbuf, static_cast<int>(str) + 1);
    return w.total;
}

namespace {

int rts_sample_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE)
        return rts_deliver_ifstate(owner, h,
                                   rts_build("rts_sample_delmput", rts_sample_delmlen(), nullptr,
                                             [](mbuf* m) { return rts_sample_delmput(m); }));
    return sample_of(obj) != nullptr ? 0 : EINVAL;
}

int rts_sample_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    uint32_t id[3] = {};
    if (rts_sample_obj* s = sample_of(obj)) memcpy(id, s->id, sizeof id);
    else if (auto* e = reinterpret_cast<sample_ifs*>(ifs_of(h)); e->del != nullptr) memcpy(id, e->del, sizeof id);
    if (buf != nullptr) memcpy(buf, id, sizeof id);
    return sizeof id;
}

void rts_sample_ifstate_free(ifstate* e) {
    auto* s = reinterpret_cast<sample_ifs*>(e);
    if (s->del != nullptr) free(s->del, M_IFSTATE);
    free(e, M_IFSTATE);
}

void rts_sample_log(ifstate*, const char* tag, char* buf, int size, int) {
    snprintf(buf, static_cast<size_t>(size), "%s  SAMPLE: \n", tag);
}

rts_mon_ident mon_current(ifstate** obj, ifstate_handle* h) {
    if (rts_monitor_obj* o = monitor_of(obj)) return mon_ident(o);
    auto* e = reinterpret_cast<monitor_ifs*>(ifs_of(h));
    return e->del != nullptr ? *e->del : rts_mon_ident{};
}

int rts_monitor_asyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        rts_mon_ident d = mon_current(nullptr, h);
        return rts_deliver_ifstate(owner, h, rts_build("rts_mon_delmput", rts_mon_delmlen(&d), nullptr,
                                                       [&](mbuf* m) { return rts_mon_delmput(&d, m); }));
    }
    return monitor_of(obj) != nullptr ? 0 : EINVAL;
}

ifstate* rts_monitor_get_parent(rts_ifs_client* c, ifstate** obj) {
    rts_monitor_obj* o = monitor_of(obj);
    if (o == nullptr) return nullptr;
    ifd* d = ifd_find(o->name, static_cast<u_int>(strnlen(o->name, MON_NAMELEN)));
    ifl* l = d != nullptr ? ifl_find(d, o->unit) : nullptr;
    return l != nullptr ? rts_ifstate_chk_if_interesting(c, l->ifl_ifstate.ifs_entry, 1) : nullptr;
}

int rts_monitor_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    if (buf != nullptr) {
        rts_mon_ident d = mon_current(obj, h);
        memcpy(buf, &d, sizeof d);
    }
    return sizeof(rts_mon_ident);
}

void rts_monitor_ifstate_free(ifstate* e) {
    auto* s = reinterpret_cast<monitor_ifs*>(e);
    if (s->del != nullptr) free(s->del, M_IFSTATE);
    free(e, M_IFSTATE);
}

void rts_mon_log(ifstate* e, const char* tag, char* buf, int size, int) {
    rts_mon_ident d = mon_current(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  MON: unit %d ifd %d ifl %d nic %d gi %d at %d iat %d aei %d et %d eid %d\n",
             tag, d.unit, d.ifd, d.ifl, d.nic, d.gi, d.at, d.iat, d.aei, d.et, d.eid);
}

const rts_ifstate_methods rts_sample_methods = {.asyncmsg = rts_sample_asyncmsg,
                                                .ifstate_free = rts_sample_ifstate_free,
                                                .ifstate_info = rts_sample_ifstate_info,
                                                .log = rts_sample_log};
const rts_ifstate_methods rts_monitor_methods = {.asyncmsg = rts_monitor_asyncmsg,
                                                 .get_parent = rts_monitor_get_parent,
                                                 .ifstate_free = rts_monitor_ifstate_free,
                                                 .ifstate_info = rts_monitor_ifstate_info,
                                                 .log = rts_mon_log};

template <typename Ifs>
void attach_entry(int kind, ifstate** field) {
    if (rts_ifs_methods(kind) == nullptr) return;
    auto* s = static_cast<Ifs*>(malloc(sizeof(Ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    ifstate_handle* h;
    rts_ifstate_new(&s->head, kind, field, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void change_entry(ifstate* e) {
    if (e == nullptr) return;
    ifstate_handle* h;
    rts_ifstate_chg(e, &h, 0);
    rts_ifstate_stamp(h);
}

}  // namespace

void rts_sample_ifstate_attach(rts_sample_obj* s) { attach_entry<sample_ifs>(IFS_KIND_SAMPLE, &s->ifs); }
void rts_sample_ifstate_change(rts_sample_obj* s) { change_entry(s->ifs); }
void rts_sample_ifstate_detach(rts_sample_obj* s) {
    if (s->ifs == nullptr) return;
    auto* e = reinterpret_cast<sample_ifs*>(s->ifs);
    e->del = static_cast<uint32_t*>(malloc(3 * sizeof(uint32_t), M_IFSTATE, M_WAITOK | M_ZERO));
    memcpy(e->del, s->id, 3 * sizeof(uint32_t));
    rts_ifstate_stamp(&e->head.ifs_h);
    rts_ifstate_del(&e->head);
}

void rts_monitor_ifstate_attach(rts_monitor_obj* mo) { attach_entry<monitor_ifs>(IFS_KIND_MONITOR, &mo->ifs); }
void rts_monitor_ifstate_change(rts_monitor_obj* mo) { change_entry(mo->ifs); }
void rts_monitor_ifstate_detach(rts_monitor_obj* mo) {
    if (mo->ifs == nullptr) return;
    auto* e = reinterpret_cast<monitor_ifs*>(mo->ifs);
    e->del = static_cast<rts_mon_ident*>(malloc(sizeof(rts_mon_ident), M_IFSTATE, M_WAITOK | M_ZERO));
    *e->del = mon_ident(mo);
    e->del->c = 0;
    e->del->nslots = 0;
    rts_ifstate_stamp(&e->head.ifs_h);
    rts_ifstate_del(&e->head);
}

void rts_sample_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_SAMPLE, &rts_sample_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_sample_ifstate", 72);
}
void rts_monitor_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_MONITOR, &rts_monitor_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_monitor_ifstate", 77);
}
SYSINIT(rts_sample_ifstate, STARTUP_CONFIGURE, STARTUP_ORDER_MIDDLE, rts_sample_ifstate_init, nullptr);
SYSINIT(rts_monitor_ifstate, STARTUP_CONFIGURE, STARTUP_ORDER_MIDDLE, rts_monitor_ifstate_init, nullptr);

}  // namespace rk
