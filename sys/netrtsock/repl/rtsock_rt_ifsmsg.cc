// Replication messages of route tables, routes and next hops for one client: the full
// message of a live object, or the delete message built from the identity kept at detach.
// Built and delivered by the reading process at splnet.
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_rt_ifs.h"

namespace rk {


template <typename Msg>
static void delete_head(Msg* b, int type) {
    b->h.version = rts_version(type);
    b->h.type = static_cast<uint8_t>(type);
    b->h.fixedlen = sizeof(Msg);
    b->h.op = RTM_OP_DELETE;
}

static int rtb_delmput(const rtb_snapshot* s, mbuf* m) {
    rts_rtbmsg b = {};
    delete_head(&b, RTS_MSG_RTB);
    b.tableid = s->id;
    b.af = s->af;
    b.keyoff = s->keyoff;
    b.tflags = s->flags;
    b.attr = s->attr;
    char name[RTS_NAME_MAX + 1] = {}, lrname[RTS_NAME_MAX + 1] = {};
    memcpy(name, s->name, RTS_NAME_MAX);
    memcpy(lrname, s->lrname, RTS_NAME_MAX);
    b.namelen = static_cast<uint8_t>(strlen(name) + 1);
    b.lrid = static_cast<uint8_t>(s->lrid);
    b.lrnamelen = s->lrid != 0 ? static_cast<uint8_t>(strlen(lrname) + 1) : 0;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    rts_wput(&w, name, b.namelen);
    rts_wput(&w, lrname, b.lrnamelen);
    b.h.len = static_cast<uint16_t>(w.total);
    memcpy(m->m_data, &b, sizeof b);
    return w.total;
}

static int rtb_dellen(const rtb_snapshot* s) {
    char name[RTS_NAME_MAX + 1] = {}, lrname[RTS_NAME_MAX + 1] = {};
    memcpy(name, s->name, RTS_NAME_MAX);
    memcpy(lrname, s->lrname, RTS_NAME_MAX);
    int n = static_cast<int>(sizeof(rts_rtbmsg)) + rts_round4(static_cast<int>(strlen(name)) + 1);
    return s->lrid != 0 ? n + rts_round4(static_cast<int>(strlen(lrname)) + 1) : n;
}

int rts_rtbasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        const rtb_snapshot* s = reinterpret_cast<rtb_ifs*>(ifs_of(h))->snap;
        return rts_deliver_ifstate(owner, h,
                                   rts_build_text("rts_rtbdelmput length mismatch", rtb_dellen(s), nullptr,
                                                  [&](mbuf* m) { return rtb_delmput(s, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const rtb* t = rtb_of(obj);
    return rts_deliver_ifstate(owner, h,
                               rts_build_text("rts_rtbasyncmsg length mismatch", rts_rtbmlen(t, 0), nullptr,
                                              [&](mbuf* m) { return rts_rtbmput(op, 0, t, m, 0); }));
}

static int rt_delmput(const rt_ifs* e, mbuf* m) {
    const rt_snapshot* s = rt_ifs_snap(e);
    rts_rtmsg b = {};
    delete_head(&b, RTS_MSG_RT);
    b.tableid = s->tableid;
    b.af = e->head.ifs_h.ifs_af;
    b.rtype = s->type;
    b.nhtype = s->nhtype;
    b.nhindex = s->nhindex;
    b.ifl = s->ifl;     // where live route messages carry it
    b.index2 = s->ifl;  // and where delete messages always did
    b.rbyte = s->byte40;
    b.keybits = s->keybits;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    rts_wput(&w, s + 1, rts_keybytes(s->keybits), false);
    b.h.len = static_cast<uint16_t>(w.total);
    memcpy(m->m_data, &b, sizeof b);
    return w.total;
}

int rts_rtasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    auto* e = reinterpret_cast<rt_ifs*>(ifs_of(h));
    if (op == RTM_OP_DELETE) {
        if (rt_ifs_snap(e) == nullptr) return -1;  // untold: its readers were resynchronised
        int len = static_cast<int>(sizeof(rts_rtmsg)) + rts_keybytes(rt_ifs_snap(e)->keybits);
        return rts_deliver_ifstate(owner, h, rts_build_text("rts_rtdelmput length mismatch", len, nullptr,
                                                            [&](mbuf* m) { return rt_delmput(e, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const rt* r = rt_of(obj);
    return rts_deliver_ifstate(owner, h,
                               rts_build_text("rts_rtmput length mismatch, allocated %d bytes, wrote %d bytes",
                                              rts_rtmlen(r, nullptr, 0), nullptr, [&](mbuf* m) {
                                                  return rts_rtmput(op, 0, e->head.ifs_h.ifs_af, r->rt_tableid, r,
                                                                    nullptr, m, 0);
                                              }));
}

static int rnh_delmput(const rnh_snapshot* s, mbuf* m) {
    rts_rnhmsg b = {};
    delete_head(&b, RTS_MSG_RNH);
    b.h.len = sizeof b;
    b.index = s->index;
    b.af = s->af;
    b.type = s->type;
    memcpy(m->m_data, &b, sizeof b);
    return sizeof b;
}

int rts_rnhasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        const rnh_snapshot* s = reinterpret_cast<rnh_ifs*>(ifs_of(h))->snap;
        if (s == nullptr) return -1;
        return rts_deliver_ifstate(owner, h,
                                   rts_build_text("rts_rnhdelmput length mismatch", sizeof(rts_rnhmsg), nullptr,
                                                  [&](mbuf* m) { return rnh_delmput(s, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const rnh* nh = rnh_of(obj);
    return rts_deliver_ifstate(owner, h,
                               rts_build_text("rts_rnhmput length mismatch, allocated %d bytes, wrote %d bytes",
                                              rts_rnhmlen(nh, 0), nullptr,
                                              [&](mbuf* m) { return rts_rnhmput(op, 0, nh, m, 0); }));
}

}  // namespace rk
