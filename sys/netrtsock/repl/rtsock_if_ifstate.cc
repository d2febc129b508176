// Replication of interface objects: devices, units, families and addresses get entries
// whose messages are the routing socket's own interface messages (a delete is built from
// the identity kept at detach); circuits, paths and labels get entries their drivers enter. A device's or
// unit's release gives its index back. Called at splnet or above.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/container_of.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/af.h"
#include "net/dfw/dfw.h"
#include "net/if/if.h"
#include "net/if/if_tunnel.h"
#include "net/if/if_vc.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/msg/rtsock_ifdev.h"
#include "netrtsock/msg/rtsock_ifpath.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk {

constexpr int IFD_NFLAGS = 6;
constexpr int IFS_KEY_MAX = 20;  // key bytes a delete carries (160 bits)
constexpr uint32_t IFD_CHG_ATTACH = 0x618e, IFL_CHG_ATTACH = 123;
// Change kinds only other client types read, never a routing socket: the forwarding engine's
// alone, and the driver information the forwarding-state consumers and the engine read. An
// address change without the general bit is its destination state, for the forwarding state.
constexpr uint32_t IFD_KIND_FE_ONLY = 16, IFL_KIND_FE_ONLY = 128;
constexpr uint32_t IFD_KIND_DRVINFO = 1, IFD_KIND_FE_DRVINFO = 17;
constexpr uint32_t IFA_CHG_GENERAL = 2;

// What a delete message needs once the object is gone, taken at detach.
struct if_snap {
    ifstate* parent;      // the entry whose delete makes this one's unnecessary
    uint32_t generation;
    uint32_t mtu;
    uint32_t flags;
    uint16_t dev;
    uint16_t ifl;
    uint16_t unit;
    uint16_t rtbid;
    uint8_t af;
    uint8_t byte;
    uint8_t slot;         // a device's forwarding-engine slot
    uint8_t taken;
    char name[IFD_NAMELEN];
    uint8_t* addr;        // a unit's address object, its own length first
    uint16_t bits[3];     // destination, local, broadcast
    uint8_t keys[3][IFS_KEY_MAX];
};

// A device's last alarm change and, per client number, the alarm word each client was last
// sent; all of it is cleared at every alarm change.
struct ifd_alarm_snap {
    uint8_t kind;
    uint32_t word;
    uint32_t mask;
    uint32_t sent[IFS_MAX_CLIENTS];
};

struct if_ifs {
    ifstate head;
    ift* table;      // index table the object's index goes back to, or null
    uint16_t index;
    uint32_t chg;    // change kinds not yet delivered: the writer flags of the next message
    if_snap snap;
    ifsf flags;      // devices only: room for IFD_NFLAGS client masks
    uint32_t more_flags[IFD_NFLAGS - 1];
    ifd_alarm_snap* alarm;  // devices only: made at the first alarm change
    uint16_t mstate_b;    // devices only: mastership state, stored for its readers
    uint8_t mstate_a;
    uint32_t handle2;     // answered for handle 2, never read here
    uint8_t has_subs;     // devices always; units by their kinds at attach
    ifs_substruct_list subs;
};

static void trace(const char* what, int kind, const void* obj) {
    if (rts_ifstate_trace != nullptr) rts_ifstate_trace(what, kind, obj);
}

static if_ifstate* link_of(ifstate** f) { return container_of(f, &if_ifstate::ifs_entry); }
template <typename T>
static T* object_of(ifstate** f, if_ifstate T::*member) {
    return container_of(link_of(f), member);
}

static void if_ifs_free(ifstate* e) {
    auto* s = reinterpret_cast<if_ifs*>(e);
    if (s->table != nullptr) ift_remove(s->table, s->index);
    if (s->snap.addr != nullptr) free(s->snap.addr, M_IFSTATE);
    if (s->alarm != nullptr) free(s->alarm, M_IFSTATE);
    free(e, M_IFSTATE);
}

static void* ifd_get_handle(ifstate* e, int which) {
    auto* s = reinterpret_cast<if_ifs*>(e);
    if (which == 2) return &s->handle2;
    if (which == 1) return &s->subs;
    return which == 0 ? &s->flags : nullptr;
}
// Units register no interesting flags.
static void* ifl_get_handle(ifstate* e, int which) {
    auto* s = reinterpret_cast<if_ifs*>(e);
    if (which == 2) return &s->handle2;
    return which == 1 && s->has_subs ? &s->subs : nullptr;
}

static ifstate* parent_first(rts_ifs_client* c, const if_ifstate* parent) {
    return parent != nullptr ? rts_ifstate_chk_if_interesting(c, parent->ifs_entry, 1) : nullptr;
}

// A tunnel unit follows its endpoint's route and the unit its packets leave through.
static ifstate* tunnel_depend(rts_ifs_client* c, const ifl* l) {
    const if_tunnel_cookie* tc = l->ifl_tunnel;
    if (tc == nullptr || tc->tc_data == nullptr || !if_is_tunnel_ifl(l)) return nullptr;
    const if_tunnel_data* d = tc->tc_data;
    const rt* r = d->td_rtt.rtt_rt;
    if (r != nullptr && r->rt_ifstate != nullptr)
        if (ifstate* p = rts_ifstate_chk_if_interesting(c, r->rt_ifstate, 1)) return p;
    const ifl* out = d->td_ifl != 0 && d->td_ifl != l->ifl_index ? ifl_lookup(d->td_ifl) : nullptr;
    return parent_first(c, out != nullptr ? &out->ifl_ifstate : nullptr);
}

static ifstate* ifd_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    const ifd* d = object_of(obj, &ifd::ifd_ifstate);
    return parent_first(c, d->ifd_parent != nullptr ? &d->ifd_parent->ifd_ifstate : nullptr);
}

static ifstate* ifl_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    ifl* l = object_of(obj, &ifl::ifl_ifstate);
    if (ifstate* p = parent_first(c, l->ifl_dev != nullptr ? &l->ifl_dev->ifd_ifstate : nullptr)) return p;
    return tunnel_depend(c, l);
}
// A family follows its unit, the table it routes in and the IPv4 filters it names.
static ifstate* iff_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    iff* f = object_of(obj, &iff::iff_ifstate);
    if (ifstate* p = parent_first(c, f->iff_ifl != nullptr ? &f->iff_ifl->ifl_ifstate : nullptr)) return p;
    const rtb* t = rt_table_lookup(f->iff_af, f->iff_rtbid);
    if (t != nullptr && t->rtb_ifstate != nullptr)
        if (ifstate* p = rts_ifstate_chk_if_interesting(c, t->rtb_ifstate, 1)) return p;
    for (int i = 0; i < 6; i++) {
        uint16_t index;
        memcpy(&index, f->iff_filter + 2 + 2 * i, sizeof index);
        const auto* df = index != 0 ? static_cast<const dfw_filter*>(ift_lookup(&dfw_tables[AF_INET], index)) : nullptr;
        if (df != nullptr && df->df_ifstate != nullptr)
            if (ifstate* p = rts_ifstate_chk_if_interesting(c, df->df_ifstate, 1)) return p;
    }
    return nullptr;
}
static ifstate* ifa_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    ifa* a = object_of(obj, &ifa::ifa_ifstate);
    return parent_first(c, a->ifa_iff != nullptr ? &a->ifa_iff->iff_ifstate : nullptr);
}

// ---------------------------------------------------------------- identities

static ifstate* entry_of_link(const if_ifstate* link) { return link != nullptr ? link->ifs_entry : nullptr; }
static void snap_name(if_snap& s, const ifd* d) {
    if (d != nullptr) memcpy(s.name, d->ifd_name, IFD_NAMELEN);
}
static void snap_unit(if_snap& s, const ifl* l) {
    if (l == nullptr) return;
    s.ifl = l->ifl_index;
    s.unit = l->ifl_unit;
    s.dev = l->ifl_dev != nullptr ? l->ifl_dev->ifd_index : 0;
    snap_name(s, l->ifl_dev);
}

// The identity of each object as its delete needs it; taken at detach into the entry, and
// into a scratch copy for the info record and log line of a live object.
static void ifd_fill(if_snap& s, const ifd* d) {
    s.parent = d->ifd_parent != nullptr ? entry_of_link(&d->ifd_parent->ifd_ifstate) : nullptr;
    s.generation = d->ifd_generation;
    s.dev = d->ifd_index;
    s.slot = d->ifd_attr[IFDA_PFE_SLOT];
    snap_name(s, d);
}
static void ifl_fill(if_snap& s, const ifl* l) {
    snap_unit(s, l);
    s.parent = l->ifl_dev != nullptr ? entry_of_link(&l->ifl_dev->ifd_ifstate) : nullptr;
    s.generation = l->ifl_generation;
    s.byte = l->ifl_byte;
}
static void iff_fill(if_snap& s, const iff* f) {
    snap_unit(s, f->iff_ifl);
    s.parent = f->iff_ifl != nullptr ? entry_of_link(&f->iff_ifl->ifl_ifstate) : nullptr;
    s.generation = f->iff_generation;
    s.mtu = f->iff_mtu;
    s.flags = f->iff_flags & 0xffff;
    s.rtbid = f->iff_rtbid;
    s.af = f->iff_af;
}
// A delete carries at most 160 bits of a key: a longer one at detach stops the system; a live
// identity keeps the length and cuts the bytes.
static void snap_key(if_snap& s, int i, const rnh* nh, const char* too_long) {
    if (nh == nullptr || nh->rnh_rt == nullptr) return;
    u_int bits = nh->rnh_rt->rt_keylen;
    if (bits > IFS_KEY_MAX * 8 && too_long != nullptr) panic(too_long, bits);
    s.bits[i] = static_cast<uint16_t>(bits);
    memcpy(s.keys[i], rt_keyp(nh->rnh_rt), min<u_int>((bits + 7) / 8, IFS_KEY_MAX));
}
enum : int { IFS_KEY_DEST = 0, IFS_KEY_LOCAL = 1, IFS_KEY_BCAST = 2 };
static void ifa_fill(if_snap& s, const ifa* a, bool detach) {
    const iff* f = a->ifa_iff;
    snap_unit(s, f != nullptr ? f->iff_ifl : nullptr);
    s.parent = f != nullptr ? entry_of_link(&f->iff_ifstate) : nullptr;
    s.generation = a->ifa_generation;
    s.flags = a->ifa_flags;
    s.af = f != nullptr ? f->iff_af : 0;
    snap_key(s, IFS_KEY_LOCAL, a->ifa_local, detach ? "ifa_attached: local plen too long (%d)\n" : nullptr);
    snap_key(s, IFS_KEY_DEST, a->ifa_dest, detach ? "ifa_attached: dest plen too long (%d)\n" : nullptr);
    snap_key(s, IFS_KEY_BCAST, a->ifa_broad, detach ? "ifa_attached: bcast plen too long (%d)\n" : nullptr);
}

// ---------------------------------------------------------------- messages for one client

static if_ifs* entry_of(ifstate_handle* h) { return reinterpret_cast<if_ifs*>(ifs_of(h)); }

// After a change reached a client: the accumulated kinds are done with once no other client
// still has the change pending (at splnet, so that no producer ORs a kind in between).
static void change_delivered(if_ifs* e, void* owner) {
    rts_ifs_client* c = rtcb_of_owner(owner)->rtcb_client;
    uint32_t me = c != nullptr ? 1u << c->number : 0;
    SplGuard g(splnet);
    if ((e->head.ifs_clients[IFS_OPI_CHG] & ~me) == 0) e->chg = 0;
}

template <typename Msg>
static Msg delete_fixed(int type) {
    Msg b = {};
    b.h.version = rts_version(type);
    b.h.type = static_cast<uint8_t>(type);
    b.h.fixedlen = sizeof(Msg);
    b.h.op = RTM_OP_DELETE;
    return b;
}

static int snap_namelen(const if_snap& s) {
    int n = 0;
    while (n < static_cast<int>(IFD_NAMELEN) && s.name[n] != '\0') n++;
    return n;
}
static void put_snap_name(rts_wcursor* w, const if_snap& s) {
    char name[IFD_NAMELEN + 1] = {};
    memcpy(name, s.name, IFD_NAMELEN);
    rts_wput(w, name, snap_namelen(s) + 1);
}
static int finish_delete(mbuf* m, void* fixed, int fixedlen, int total) {
    reinterpret_cast<rts_mhead*>(fixed)->len = static_cast<uint16_t>(total);
    memcpy(m->m_data, fixed, static_cast<size_t>(fixedlen));
    return total;
}

static int ifd_dellen(const if_snap& s) { return static_cast<int>(sizeof(rts_ifdmsg)) + rts_round4(snap_namelen(s) + 1); }
static int ifd_delmput(const if_snap& s, mbuf* m) {
    auto b = delete_fixed<rts_ifdmsg>(RTS_MSG_IFD);
    b.index = s.dev;
    b.generation = s.generation;
    b.namelen = static_cast<uint8_t>(snap_namelen(s) + 1);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    put_snap_name(&w, s);
    return finish_delete(m, &b, sizeof b, w.total);
}

static int addr_len(const if_snap& s) { return s.addr != nullptr ? s.addr[0] : 0; }
static int ifl_dellen(const if_snap& s) {
    return static_cast<int>(sizeof(rts_iflmsg)) + rts_round4(snap_namelen(s) + 1) + rts_round4(addr_len(s));
}
static int ifl_delmput(const if_snap& s, mbuf* m) {
    auto b = delete_fixed<rts_iflmsg>(RTS_MSG_IFL);
    b.unit = s.unit;
    b.index = s.ifl;
    b.dev = s.dev;
    b.generation = s.generation;
    b.namelen = static_cast<uint8_t>(snap_namelen(s) + 1);
    b.addrlen = static_cast<uint8_t>(addr_len(s));
    b.byte = s.byte;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    put_snap_name(&w, s);
    if (b.addrlen != 0) rts_wput(&w, s.addr, b.addrlen);
    return finish_delete(m, &b, sizeof b, w.total);
}

static int iff_delmput(const if_snap& s, mbuf* m) {
    auto b = delete_fixed<rts_iffmsg>(RTS_MSG_IFF);
    b.unit = s.unit;
    b.index = s.ifl;
    b.dev = s.dev;
    b.fflags = s.flags;
    b.mtu = s.mtu;
    b.generation = s.generation;
    b.rtbid = s.rtbid;
    b.af = s.af;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    return finish_delete(m, &b, sizeof b, w.total);
}

static int ifa_dellen(const if_snap& s) {
    int n = static_cast<int>(sizeof(rts_ifamsg));
    for (uint16_t bits : s.bits) n += rts_keybytes(bits);
    return n;
}
static int ifa_delmput(const if_snap& s, mbuf* m) {
    auto b = delete_fixed<rts_ifamsg>(RTS_MSG_IFA);
    b.unit = s.unit;
    b.index = s.ifl;
    b.dev = s.dev;
    b.generation = s.generation;
    b.af = s.af;
    b.aflags = static_cast<uint16_t>(s.flags);
    b.dstbits = s.bits[0];
    b.localbits = s.bits[1];
    b.broadbits = s.bits[2];
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    for (int i = 0; i < 3; i++) {
        int bytes = (s.bits[i] + 7) / 8;
        rts_wput(&w, s.keys[i], bytes, false);
        rts_wput(&w, nullptr, rts_keybytes(s.bits[i]) - bytes, false);
    }
    return finish_delete(m, &b, sizeof b, w.total);
}

constexpr int IFS_NOTHING = -1;

// The client's alarm message is owed while the alarm flag of the last alarm change is pending for it.
static bool alarm_owed(if_ifs* e, void* owner) {
    rts_ifs_client* c = rtcb_of_owner(owner)->rtcb_client;
    return e->alarm != nullptr && c != nullptr && (rts_ifstate_flags_get(c, &e->head) & IFS_IFD_ALARM);
}

// The alarms as this client last heard them are then the current ones.
static int ifd_alarm_deliver(if_ifs* e, ifstate_handle* h, void* owner, const ifd* d) {
    ifd_alarm_snap* a = e->alarm;
    uint32_t n = rtcb_of_owner(owner)->rtcb_client->number;
    uint32_t changed = a->word ^ a->sent[n];
    int err = rts_deliver_ifstate(
        owner, h, rts_build_text("rts_ifdalmput length mismatch", rts_ifdalmlen(d), nullptr, [&](mbuf* m) {
            return rts_ifdalmput(RTM_OP_CHANGE, 0, d, a->kind, a->word, changed, m);
        }));
    if (err == 0) a->sent[n] = a->word;
    return err;
}

// The device message when the device itself changed, then the alarm message when the client
// wants alarms; an alarm-only change is the alarm message alone. Both go in or neither, so that
// a retry never repeats the first.
static int rts_ifdasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if_ifs* e = entry_of(h);
    if (op == RTM_OP_DELETE)
        return rts_deliver_ifstate(owner, h,
                                   rts_build_text("rts_ifddelmput length mismatch", ifd_dellen(e->snap), nullptr,
                                                  [&](mbuf* m) { return ifd_delmput(e->snap, m); }));
    if (obj == nullptr) return EINVAL;
    const ifd* d = object_of(obj, &ifd::ifd_ifstate);
    bool device = op == RTM_OP_ADD || e->chg != 0;
    bool alarm = alarm_owed(e, owner);
    if (!device && !alarm) return IFS_NOTHING;
    int flags = static_cast<int>(e->chg);
    if (device && alarm &&
        sbspace(&rtcb_of_owner(owner)->rtcb_socket->so_rcv) < rts_ifdmlen(d, flags) + rts_ifdalmlen(d))
        return ENOBUFS;
    if (device) {
        int err = rts_deliver_ifstate(owner, h,
                                      rts_build_text("rts_ifdmput length mismatch", rts_ifdmlen(d, flags), nullptr,
                                                     [&](mbuf* m) { return rts_ifdmput(op, 0, d, flags, m); }));
        if (err != 0) return err;
        if (op == RTM_OP_CHANGE) change_delivered(e, owner);
    }
    return alarm ? ifd_alarm_deliver(e, h, owner, d) : 0;
}

// The units of the local device are not replicated.
static int rts_iflasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if_ifs* e = entry_of(h);
    if (op == RTM_OP_DELETE) {
        if (e->snap.dev == 0) return IFS_NOTHING;
        return rts_deliver_ifstate(owner, h,
                                   rts_build_text("rts_ifldelmput length mismatch", ifl_dellen(e->snap), nullptr,
                                                  [&](mbuf* m) { return ifl_delmput(e->snap, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const ifl* l = object_of(obj, &ifl::ifl_ifstate);
    if (l->ifl_dev == nullptr || l->ifl_dev->ifd_index == 0) return IFS_NOTHING;
    if (op != RTM_OP_ADD && e->chg == 0) return IFS_NOTHING;
    int flags = static_cast<int>(e->chg);
    int err = rts_deliver_ifstate(owner, h,
                                  rts_build_text("rts_iflmput length mismatch", rts_iflmlen(op, l, flags), nullptr,
                                                 [&](mbuf* m) { return rts_iflmput(op, 0, l, flags, m); }));
    if (err == 0 && op == RTM_OP_CHANGE) change_delivered(e, owner);
    return err;
}

static int rts_iffasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if_ifs* e = entry_of(h);
    if (op == RTM_OP_DELETE) {
        if (iff_ignore(e->snap.af)) return IFS_NOTHING;
        return rts_deliver_ifstate(owner, h,
                                   rts_build_text("rts_iffdelmput length mismatch",
                                                  static_cast<int>(sizeof(rts_iffmsg)), nullptr,
                                                  [&](mbuf* m) { return iff_delmput(e->snap, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const iff* f = object_of(obj, &iff::iff_ifstate);
    if (iff_ignore(f->iff_af)) return IFS_NOTHING;
    return rts_deliver_ifstate(owner, h,
                               rts_build_text("rts_iffmput length mismatch", rts_iffmlen(op, f, 1), nullptr,
                                              [&](mbuf* m) { return rts_iffmput(op, 0, f, 1, m); }));
}

static int rts_ifaasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if_ifs* e = entry_of(h);
    if (op == RTM_OP_DELETE)
        return rts_deliver_ifstate(owner, h,
                                   rts_build_text("rts_ifadelmput length mismatch", ifa_dellen(e->snap), nullptr,
                                                  [&](mbuf* m) { return ifa_delmput(e->snap, m); }));
    if (obj == nullptr) return EINVAL;
    const ifa* a = object_of(obj, &ifa::ifa_ifstate);
    return rts_deliver_ifstate(owner, h,
                               rts_build_text("rts_ifamput length mismatch", rts_ifamlen(a, 0), nullptr,
                                              [&](mbuf* m) { return rts_ifamput(op, 0, a, m, 0); }));
}

// A client that suppresses child deletes needs no delete of an object whose parent's delete
// it still has to read.
static ifstate* if_get_suppress(ifstate_handle* h) {
    const if_ifs* e = entry_of(h);
    return e->snap.taken ? e->snap.parent : nullptr;
}

// ---------------------------------------------------------------- info, logs, replay

static if_snap if_identity(int type, ifstate** obj, ifstate_handle* h) {
    if (obj == nullptr) return entry_of(h)->snap;
    if_snap s = {};
    switch (type) {
    case IFS_KIND_IFD: ifd_fill(s, object_of(obj, &ifd::ifd_ifstate)); break;
    case IFS_KIND_IFL: ifl_fill(s, object_of(obj, &ifl::ifl_ifstate)); break;
    case IFS_KIND_IFF: iff_fill(s, object_of(obj, &iff::iff_ifstate)); break;
    default: ifa_fill(s, object_of(obj, &ifa::ifa_ifstate), false); break;
    }
    return s;
}
// Change kinds still owed to some client; none once the object is gone.
static uint32_t live_chg(ifstate** obj, ifstate_handle* h) { return obj != nullptr ? entry_of(h)->chg : 0; }

// Info records of the replication query and trace.
struct ifd_info {
    uint32_t chg;
    uint32_t generation;
    uint16_t dev;
    uint16_t reserved;
    char name[IFD_NAMELEN];
};
static_assert(sizeof(ifd_info) == 72);
struct ifl_info {
    uint32_t chg;
    uint32_t generation;
    uint16_t ifl;
    uint16_t dev;
    uint16_t unit;
    uint16_t reserved;
    char name[IFD_NAMELEN];
};
static_assert(sizeof(ifl_info) == 76);
struct iff_info {
    uint32_t generation;
    uint16_t ifl;
    uint16_t dev;
    uint16_t unit;
    uint16_t flags;
    uint16_t rtbid;
    uint8_t af;
    uint8_t reserved;
};
static_assert(sizeof(iff_info) == 16);
struct ifa_info {
    uint32_t generation;
    uint16_t ifl;
    uint16_t dev;
    uint16_t unit;
    uint16_t flags;
    uint8_t local[IFS_KEY_MAX];
    uint8_t dest[IFS_KEY_MAX];
    uint16_t localbits;
    uint16_t dstbits;
    uint8_t af;
    uint8_t reserved[3];
};
static_assert(sizeof(ifa_info) == 60);

template <typename Info>
static int put_info(const Info& r, void* buf) {
    if (buf != nullptr) memcpy(buf, &r, sizeof r);
    return sizeof r;
}

static int rts_ifd_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    if_snap s = if_identity(IFS_KIND_IFD, obj, h);
    ifd_info r = {live_chg(obj, h), s.generation, s.dev, 0, {}};
    memcpy(r.name, s.name, IFD_NAMELEN);
    return put_info(r, buf);
}
static int rts_ifl_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    if_snap s = if_identity(IFS_KIND_IFL, obj, h);
    ifl_info r = {live_chg(obj, h), s.generation, s.ifl, s.dev, s.unit, 0, {}};
    memcpy(r.name, s.name, IFD_NAMELEN);
    return put_info(r, buf);
}
static int rts_iff_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    if_snap s = if_identity(IFS_KIND_IFF, obj, h);
    iff_info r = {s.generation, s.ifl, s.dev, s.unit, static_cast<uint16_t>(s.flags), s.rtbid, s.af, 0};
    return put_info(r, buf);
}
static int rts_ifa_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    if_snap s = if_identity(IFS_KIND_IFA, obj, h);
    ifa_info r = {};
    r.generation = s.generation;
    r.ifl = s.ifl;
    r.dev = s.dev;
    r.unit = s.unit;
    r.flags = static_cast<uint16_t>(s.flags);
    memcpy(r.local, s.keys[IFS_KEY_LOCAL], IFS_KEY_MAX);
    memcpy(r.dest, s.keys[IFS_KEY_DEST], IFS_KEY_MAX);
    r.localbits = s.bits[IFS_KEY_LOCAL];
    r.dstbits = s.bits[IFS_KEY_DEST];
    r.af = s.af;
    return put_info(r, buf);
}

// A name of the full 60 bytes has no terminator of its own.
struct if_name {
    char c[IFD_NAMELEN + 1] = {};
    explicit if_name(const if_snap& s) { memcpy(c, s.name, IFD_NAMELEN); }
};
static uint32_t key32(const uint8_t* k) {
    return static_cast<uint32_t>(k[0]) << 24 | static_cast<uint32_t>(k[1]) << 16 |
           static_cast<uint32_t>(k[2]) << 8 | k[3];
}

static void rts_ifd_log(ifstate* e, const char* tag, char* buf, int size, int) {
    if_snap s = if_identity(IFS_KIND_IFD, ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  IFD: idx %d name %s slot %d\n", tag, s.dev, if_name(s).c, s.slot);
}
static void rts_ifl_log(ifstate* e, const char* tag, char* buf, int size, int) {
    if_snap s = if_identity(IFS_KIND_IFL, ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  IFL: idx %d devindex %d subunit %d name %s\n", tag, s.ifl, s.dev,
             s.unit, if_name(s).c);
}
static void rts_iff_log(ifstate* e, const char* tag, char* buf, int size, int) {
    if_snap s = if_identity(IFS_KIND_IFF, ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  IFF: idx %d devidx %d sub %d af %d mtu %d flags 0x%x\n", tag, s.ifl,
             s.dev, s.unit, s.af, static_cast<int>(s.mtu), s.flags);
}
static void rts_ifa_log(ifstate* e, const char* tag, char* buf, int size, int) {
    if_snap s = if_identity(IFS_KIND_IFA, ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size),
             "%s  IFA: %d dev %d su %d af %d flg 0x%x L:%8x/%2d D:%8x/%2d B:%8x/%2d\n", tag, s.ifl, s.dev, s.unit, s.af,
             s.flags, key32(s.keys[IFS_KEY_LOCAL]), s.bits[IFS_KEY_LOCAL], key32(s.keys[IFS_KEY_DEST]),
             s.bits[IFS_KEY_DEST], key32(s.keys[IFS_KEY_BCAST]), s.bits[IFS_KEY_BCAST]);
}

// A replayed device or unit is told as newly attached; a device whose second flag word asks
// for it carries its info.
constexpr uint16_t IFDS_REPLAY_INFO = 0x4000;
static void rts_ifd_retrospect(int op, ifstate** obj, ifstate_handle* h, rts_ifs_client*) {
    rts_ifstate_stamp(h);
    if (op != RTM_OP_ADD || obj == nullptr) return;
    const ifd* d = object_of(obj, &ifd::ifd_ifstate);
    entry_of(h)->chg = IFD_CHG_ATTACH | ((d->ifd_state & IFDS_REPLAY_INFO) ? 1u : 0u);
}
static void rts_ifl_retrospect(int op, ifstate** obj, ifstate_handle* h, rts_ifs_client*) {
    rts_ifstate_stamp(h);
    if (op == RTM_OP_ADD && obj != nullptr) entry_of(h)->chg = IFL_CHG_ATTACH;
}

static const rts_ifstate_methods rts_ifd_methods = {.asyncmsg = rts_ifdasyncmsg,
                                                    .get_parent = ifd_depend,
                                                    .get_suppress = if_get_suppress,
                                                    .ifstate_free = if_ifs_free,
                                                    .ifstate_info = rts_ifd_ifstate_info,
                                                    .retrospect = rts_ifd_retrospect,
                                                    .get_handle = ifd_get_handle,
                                                    .log = rts_ifd_log};
static const rts_ifstate_methods rts_ifl_methods = {.asyncmsg = rts_iflasyncmsg,
                                                    .get_parent = ifl_depend,
                                                    .get_suppress = if_get_suppress,
                                                    .ifstate_free = if_ifs_free,
                                                    .ifstate_info = rts_ifl_ifstate_info,
                                                    .retrospect = rts_ifl_retrospect,
                                                    .get_handle = ifl_get_handle,
                                                    .log = rts_ifl_log};
static const rts_ifstate_methods rts_iff_methods = {.asyncmsg = rts_iffasyncmsg,
                                                    .get_parent = iff_depend,
                                                    .get_suppress = if_get_suppress,
                                                    .ifstate_free = if_ifs_free,
                                                    .ifstate_info = rts_iff_ifstate_info,
                                                    .log = rts_iff_log};
static const rts_ifstate_methods rts_ifa_methods = {.asyncmsg = rts_ifaasyncmsg,
                                                    .get_parent = ifa_depend,
                                                    .get_suppress = if_get_suppress,
                                                    .ifstate_free = if_ifs_free,
                                                    .ifstate_info = rts_ifa_ifstate_info,
                                                    .log = rts_ifa_log};
// Circuits: identified by their number, unit and device, from the circuit while it lives
// and from the snapshot after. A circuit whose unit or device is gone has an empty record.
struct ifvc_info {
    uint32_t num;
    uint16_t ifl;
    uint16_t dev;
};
static_assert(sizeof(ifvc_info) == 8);

static ifvc_info ifvc_identity(ifstate** obj, ifstate_handle* h) {
    if (obj == nullptr) {
        const if_snap& s = entry_of(h)->snap;
        return {s.generation, s.ifl, s.dev};
    }
    ifvc* vc = object_of(obj, &ifvc::ifvc_ifstate);
    const ifl* l = vc->ifvc_ifl;
    if (l == nullptr || l->ifl_dev == nullptr) return {};
    return {vc->ifvc_num, l->ifl_index, l->ifl_dev->ifd_index};
}

static int rts_ifvc_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    ifvc_info id = ifvc_identity(obj, h);
    if (buf != nullptr) memcpy(buf, &id, sizeof id);
    return sizeof id;
}

static ifstate* rts_ifvc_get_parent(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    ifvc* vc = object_of(obj, &ifvc::ifvc_ifstate);
    return parent_first(c, vc->ifvc_ifl != nullptr ? &vc->ifvc_ifl->ifl_ifstate : nullptr);
}

static void rts_ifvc_log(ifstate* e, const char* tag, char* buf, int size, int) {
    ifvc_info id = ifvc_identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  IFVC: vpci %d ifv_index %d, ifd_index %d\n", tag, id.num, id.ifl,
             id.dev);
}

static int rts_ifvcasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        ifvc_info id = ifvc_identity(nullptr, h);
        return rts_deliver_ifstate(owner, h, rts_build("rts_ifvcdelmput", IFVC_MSG_LEN, nullptr, [&](mbuf* m) {
                                       return rts_ifvcdelmput(id.num, id.ifl, id.dev, m);
                                   }));
    }
    if (obj == nullptr) return EINVAL;
    ifvc* vc = object_of(obj, &ifvc::ifvc_ifstate);
    return rts_deliver_ifstate(owner, h, rts_build("rts_ifvcmput", rts_ifvcmlen(vc, 1), nullptr,
                                                   [&](mbuf* m) { return rts_ifvcmput(op, 0, 1, vc, m); }));
}

static const rts_ifstate_methods rts_ifvc_methods = {.asyncmsg = rts_ifvcasyncmsg,
                                                     .get_parent = rts_ifvc_get_parent,
                                                     .get_suppress = if_get_suppress,
                                                     .ifstate_free = if_ifs_free,
                                                     .ifstate_info = rts_ifvc_ifstate_info,
                                                     .log = rts_ifvc_log};

// Paths: identified by their identifier and device, from the path while it lives and from
// the snapshot (identifier in the generation word) after. A path without a device has an
// empty record and no message.
struct ifvp_info {
    uint16_t vpi;
    uint16_t dev;
};
static_assert(sizeof(ifvp_info) == 4);

static ifvp_info ifvp_identity(ifstate** obj, ifstate_handle* h) {
    if (obj == nullptr) {
        const if_snap& s = entry_of(h)->snap;
        return {static_cast<uint16_t>(s.generation), s.dev};
    }
    const ifvp* vp = object_of(obj, &ifvp::ifvp_ifstate);
    if (vp->ifvp_ifd == nullptr) return {};
    return {vp->ifvp_vpi, vp->ifvp_ifd->ifd_index};
}

static int rts_ifvp_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    ifvp_info id = ifvp_identity(obj, h);
    if (buf != nullptr) memcpy(buf, &id, sizeof id);
    return sizeof id;
}

static ifstate* rts_ifvp_get_parent(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    const ifvp* vp = object_of(obj, &ifvp::ifvp_ifstate);
    return parent_first(c, vp->ifvp_ifd != nullptr ? &vp->ifvp_ifd->ifd_ifstate : nullptr);
}

static void rts_ifvp_log(ifstate* e, const char* tag, char* buf, int size, int) {
    ifvp_info id = ifvp_identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  IFVP: avpi %d, ifd index %d\n", tag, id.vpi, id.dev);
}

static int rts_ifvpasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        ifvp_info id = ifvp_identity(nullptr, h);
        return rts_deliver_ifstate(owner, h, rts_build("rts_ifvpdelmput", IFVP_MSG_LEN, nullptr,
                                                       [&](mbuf* m) { return rts_ifvpdelmput(id.vpi, id.dev, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const ifvp* vp = object_of(obj, &ifvp::ifvp_ifstate);
    int len = rts_ifvpmlen(vp, 1);
    if (len == 0) return IFS_NOTHING;
    return rts_deliver_ifstate(owner, h, rts_build("rts_ifvpmput", len, nullptr,
                                                   [&](mbuf* m) { return rts_ifvpmput(op, 0, 1, vp, m); }));
}

static const rts_ifstate_methods rts_ifvp_methods = {.asyncmsg = rts_ifvpasyncmsg,
                                                     .get_parent = rts_ifvp_get_parent,
                                                     .get_suppress = if_get_suppress,
                                                     .ifstate_free = if_ifs_free,
                                                     .ifstate_info = rts_ifvp_ifstate_info,
                                                     .log = rts_ifvp_log};

// Receive labels: the unit's index and the label, kept in the entry at detach (in the unit
// and generation words). A label's delete is never suppressed.
struct rxl_info {
    uint16_t ifl;
    uint16_t zero;
    uint32_t label;
};
static_assert(sizeof(rxl_info) == 8);

static rxl_info rxl_identity(ifstate** obj, ifstate_handle* h) {
    if (obj == nullptr) {
        const if_snap& s = entry_of(h)->snap;
        return {s.ifl, 0, s.generation};
    }
    const rxlabel* l = object_of(obj, &rxlabel::rxl_ifstate);
    return {static_cast<uint16_t>(l->rxl_ifl != nullptr ? l->rxl_ifl->ifl_index : 0), 0, l->rxl_label};
}

static int rts_rxl_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    rxl_info id = rxl_identity(obj, h);
    if (buf != nullptr) memcpy(buf, &id, sizeof id);
    return sizeof id;
}

static ifstate* rts_rxl_get_parent(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    const rxlabel* l = object_of(obj, &rxlabel::rxl_ifstate);
    return parent_first(c, l->rxl_ifl != nullptr ? &l->rxl_ifl->ifl_ifstate : nullptr);
}

static void rts_rxl_log(ifstate* e, const char* tag, char* buf, int size, int) {
    rxl_info id = rxl_identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  RXL: label %d idx %d\n", tag, static_cast<int>(id.label), id.ifl);
}

static int rts_rxlasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        rxl_info id = rxl_identity(nullptr, h);
        return rts_deliver_ifstate(owner, h, rts_build("rts_rxldelmput", RXL_MSG_LEN, nullptr,
                                                       [&](mbuf* m) { return rts_rxldelmput(id.ifl, id.label, m); }));
    }
    if (obj == nullptr) return EINVAL;
    const rxlabel* l = object_of(obj, &rxlabel::rxl_ifstate);
    return rts_deliver_ifstate(owner, h, rts_build("rts_rxlmput", rts_rxlmlen(l), nullptr,
                                                   [&](mbuf* m) { return rts_rxlmput(op, 0, l, m); }));
}

static const rts_ifstate_methods rts_rxl_methods = {.asyncmsg = rts_rxlasyncmsg,
                                                    .get_parent = rts_rxl_get_parent,
                                                    .ifstate_free = if_ifs_free,
                                                    .ifstate_info = rts_rxl_ifstate_info,
                                                    .log = rts_rxl_log};

void rts_if_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_IFD, &rts_ifd_methods, IFD_NFLAGS) != 0 ||
        rts_ifstate_register(IFS_KIND_IFL, &rts_ifl_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_IFF, &rts_iff_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_IFA, &rts_ifa_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_IFVP, &rts_ifvp_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_IFVC, &rts_ifvc_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_RXL, &rts_rxl_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_if_ifstate", __LINE__);
}
SYSINIT(rts_if_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_if_ifstate_init, nullptr);

// The one path of every interface kind.
static void if_attach(int kind, const void* obj, if_ifstate* link, ift* table, u_int index, uint32_t chg = 0,
                      uint8_t subs = 0) {
    trace("attach", kind, obj);
    auto* e = static_cast<if_ifs*>(malloc(sizeof(if_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    e->table = table;
    e->index = static_cast<uint16_t>(index);
    e->chg = chg;
    e->has_subs = subs;
    ifstate_handle* h;
    rts_ifstate_new(&e->head, kind, &link->ifs_entry, &h, link->ifs_flags & IFS_PRIVATE, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

// Circuits are entered by their drivers: one without entry is still traced. A change for
// some client types only (ctset) is requeued for those alone, and for those of them that want
// entries of the interest type.
static void if_change(int kind, const void* obj, if_ifstate* link, uint32_t flags, uint32_t chg = 0,
                      int ctset = IFS_CTSET_ALL, int interest = -1) {
    if (link->ifs_entry == nullptr && kind != IFS_KIND_IFVC) return;
    trace("change", kind, obj);
    if (link->ifs_entry == nullptr) return;
    {
        SplGuard g(splnet);
        reinterpret_cast<if_ifs*>(link->ifs_entry)->chg |= chg;
    }
    rts_ifstate_stamp(&link->ifs_entry->ifs_h);
    if (ctset == IFS_CTSET_ALL) rts_ifstate_chg(link->ifs_entry, nullptr, flags);
    else rts_ifstate_selective_chg(link->ifs_entry, nullptr, ctset, flags, interest < 0 ? kind : interest);
}

// The identity is taken first: the delete's suppressing parent must be known when the
// entry is queued as a delete.
template <typename Fill>
static void if_detach(int kind, const void* obj, if_ifstate* link, Fill fill) {
    if (link->ifs_entry == nullptr && kind != IFS_KIND_IFVC) return;
    trace("detach", kind, obj);
    if (link->ifs_entry == nullptr) return;
    if_snap& s = reinterpret_cast<if_ifs*>(link->ifs_entry)->snap;
    fill(s);
    s.taken = 1;
    rts_ifstate_stamp(&link->ifs_entry->ifs_h);
    rts_ifstate_del(link->ifs_entry);
}

void rts_ifd_ifstate_attach(ifd* d) {
    if_attach(IFS_KIND_IFD, d, &d->ifd_ifstate, &ifdevtable, d->ifd_index, IFD_CHG_ATTACH, 1);
}
// An alarm change says nothing the device message carries: it goes, as an alarm message, to
// the routing sockets and forwarding-state consumers that want alarms.
static void ifd_alarm_change(ifd* d, const ifd_alarm* alarm) {
    auto* e = reinterpret_cast<if_ifs*>(d->ifd_ifstate.ifs_entry);
    if (e == nullptr || alarm == nullptr) return;
    {
        SplGuard g(splnet);
        if (e->alarm == nullptr)
            e->alarm = static_cast<ifd_alarm_snap*>(malloc(sizeof(ifd_alarm_snap), M_IFSTATE, M_NOWAIT));
        if (e->alarm == nullptr) {
            log(LOG_ERR, "%s: no memory for the alarms of %s\n", "rts_ifd_ifstate_change", d->ifd_name);
            return;
        }
        memset(e->alarm, 0, sizeof *e->alarm);
        e->alarm->kind = static_cast<uint8_t>(alarm->kind);
        e->alarm->word = alarm->word;
        e->alarm->mask = alarm->mask;
    }
    if_change(IFS_KIND_IFD, d, &d->ifd_ifstate, IFS_IFD_ALARM, 0, IFS_CTSET_SOCKET | IFS_CTSET_FORWARDING,
              IFS_KIND_ALARM);
}

void rts_ifd_ifstate_change(ifd* d, uint32_t kind, const ifd_alarm* alarm) {
    if (kind == IFS_IFD_ALARM) {
        ifd_alarm_change(d, alarm);
        return;
    }
    // Forwarding-engine-only kinds say nothing the device message carries.
    uint32_t chg = kind == IFD_KIND_FE_ONLY ? 0 : kind;
    int ctset = kind == IFD_KIND_FE_ONLY                                   ? IFS_CTSET_ENGINE
                : kind == IFD_KIND_DRVINFO || kind == IFD_KIND_FE_DRVINFO ? IFS_CTSET_FORWARDING | IFS_CTSET_ENGINE
                                                                          : IFS_CTSET_ALL;
    if_change(IFS_KIND_IFD, d, &d->ifd_ifstate, kind, chg, ctset);
}
bool rts_ifd_ifstate_alarm(const ifd* d, uint32_t* word, uint32_t* mask) {
    const auto* e = reinterpret_cast<const if_ifs*>(d->ifd_ifstate.ifs_entry);
    if (e == nullptr || e->alarm == nullptr) return false;
    *word = e->alarm->word;
    *mask = e->alarm->mask;
    return true;
}
void rts_ifd_mstate_ifstate_change(ifd* d, uint32_t a, uint32_t b) {
    auto* e = reinterpret_cast<if_ifs*>(d->ifd_ifstate.ifs_entry);
    if (e == nullptr) return;
    e->mstate_a = static_cast<uint8_t>(a);
    e->mstate_b = static_cast<uint16_t>(b);
}
bool rts_ifd_mstate(const ifd* d, uint8_t* a, uint16_t* b) {
    const auto* e = reinterpret_cast<const if_ifs*>(d->ifd_ifstate.ifs_entry);
    if (e == nullptr) return false;
    *a = e->mstate_a;
    *b = e->mstate_b;
    return true;
}
void rts_ifd_ifstate_detach(ifd* d) {
    if_detach(IFS_KIND_IFD, d, &d->ifd_ifstate, [&](if_snap& s) { ifd_fill(s, d); });
}

// Units of some link kinds report sub-objects of their own.
static bool ifl_has_substructs(const ifl* l) {
    uint8_t first = l->ifl_link[4], second = l->ifl_link[5];
    return (!(l->ifl_flags & 0x10) && (first == 1 || first == 2)) || second == 28 || second == 29 || second == 48;
}
void rts_ifl_ifstate_attach(ifd*, ifl* l) {
    if_attach(IFS_KIND_IFL, l, &l->ifl_ifstate, &iftable[0], l->ifl_index, IFL_CHG_ATTACH, ifl_has_substructs(l));
}
void rts_ifl_ifstate_change(ifl* l, uint32_t kind) {
    if (kind == IFL_KIND_FE_ONLY) if_change(IFS_KIND_IFL, l, &l->ifl_ifstate, 0, 0, IFS_CTSET_ENGINE);
    else if_change(IFS_KIND_IFL, l, &l->ifl_ifstate, 0, kind);
}
void rts_ifl_ifstate_detach(ifl* l) {
    if_detach(IFS_KIND_IFL, l, &l->ifl_ifstate, [&](if_snap& s) {
        ifl_fill(s, l);
        if (l->ifl_vlan != nullptr && l->ifl_vlan[0] != 0) {
            s.addr = static_cast<uint8_t*>(malloc(l->ifl_vlan[0], M_IFSTATE, M_WAITOK));
            memcpy(s.addr, l->ifl_vlan, l->ifl_vlan[0]);
        }
    });
}

void rts_iff_ifstate_attach(ifl*, iff* f) { if_attach(IFS_KIND_IFF, f, &f->iff_ifstate, nullptr, 0); }
void rts_iff_ifstate_change(iff* f) { if_change(IFS_KIND_IFF, f, &f->iff_ifstate, 0); }
void rts_iff_ifstate_detach(iff* f) {
    if_detach(IFS_KIND_IFF, f, &f->iff_ifstate, [&](if_snap& s) { iff_fill(s, f); });
}

void rts_ifa_ifstate_attach(ifa* a) { if_attach(IFS_KIND_IFA, a, &a->ifa_ifstate, nullptr, 0); }
void rts_ifa_ifstate_change(ifa* a, uint32_t bits) {
    if (a->ifa_ifstate.ifs_entry == nullptr) {
        // An address of a device that is not replicated (yet) has nothing to requeue.
        const iff* f = a->ifa_iff;
        if (f != nullptr && f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != nullptr &&
            f->iff_ifl->ifl_dev->ifd_ifstate.ifs_entry == nullptr)
            return;
        panic("rts_ifa_ifstate_change: ifa_ifstate is NULL (ifa = %p, ifl_index = %d)\n", static_cast<void*>(a),
              f != nullptr && f->iff_ifl != nullptr ? f->iff_ifl->ifl_index : 0);
    }
    if_change(IFS_KIND_IFA, a, &a->ifa_ifstate, 0, bits, (bits & IFA_CHG_GENERAL) ? IFS_CTSET_ALL : IFS_CTSET_FORWARDING);
}
void rts_ifa_ifstate_detach(ifa* a) {
    if_detach(IFS_KIND_IFA, a, &a->ifa_ifstate, [&](if_snap& s) { ifa_fill(s, a, true); });
}

// Circuits are public objects, entered by the driver that makes them.
void rts_ifvc_ifstate_attach(ifvc* vc) {
    if (vc->ifvc_ifstate.ifs_entry != nullptr || rts_ifs_methods(IFS_KIND_IFVC) == nullptr) return;
    vc->ifvc_ifstate.ifs_flags &= static_cast<uint8_t>(~IFS_PRIVATE);
    if_attach(IFS_KIND_IFVC, vc, &vc->ifvc_ifstate, nullptr, 0);
}
void rts_ifvc_ifstate_change(ifvc* vc) { if_change(IFS_KIND_IFVC, vc, &vc->ifvc_ifstate, 0); }
// The snapshot keeps the circuit number in the generation word; a circuit that lost its unit
// or device is deleted with zeros there rather than stopping the system.
void rts_ifvc_ifstate_detach(ifvc* vc) {
    if_detach(IFS_KIND_IFVC, vc, &vc->ifvc_ifstate, [&](if_snap& s) {
        const ifl* l = vc->ifvc_ifl;
        if (l == nullptr || l->ifl_dev == nullptr) return;
        s.generation = vc->ifvc_num;
        s.ifl = l->ifl_index;
        s.dev = l->ifl_dev->ifd_index;
        s.parent = entry_of_link(&l->ifl_ifstate);
    });
}

// Paths and labels are public objects, entered by the drivers that make them.
void rts_ifvp_ifstate_attach(ifvp* vp) {
    if (vp->ifvp_ifstate.ifs_entry != nullptr || rts_ifs_methods(IFS_KIND_IFVP) == nullptr) return;
    vp->ifvp_ifstate.ifs_flags &= static_cast<uint8_t>(~IFS_PRIVATE);
    if_attach(IFS_KIND_IFVP, vp, &vp->ifvp_ifstate, nullptr, 0);
}
void rts_ifvp_ifstate_change(ifvp* vp) { if_change(IFS_KIND_IFVP, vp, &vp->ifvp_ifstate, 0); }
void rts_ifvp_ifstate_detach(ifvp* vp) {
    if_detach(IFS_KIND_IFVP, vp, &vp->ifvp_ifstate, [&](if_snap& s) {
        s.generation = vp->ifvp_vpi;
        if (vp->ifvp_ifd == nullptr) return;
        s.dev = vp->ifvp_ifd->ifd_index;
        s.parent = entry_of_link(&vp->ifvp_ifd->ifd_ifstate);
    });
}

void rts_rxl_ifstate_attach(rxlabel* l) {
    if (l->rxl_ifstate.ifs_entry != nullptr || rts_ifs_methods(IFS_KIND_RXL) == nullptr) return;
    l->rxl_ifstate.ifs_flags &= static_cast<uint8_t>(~IFS_PRIVATE);
    if_attach(IFS_KIND_RXL, l, &l->rxl_ifstate, nullptr, 0);
}
void rts_rxl_ifstate_detach(rxlabel* l) {
    if_detach(IFS_KIND_RXL, l, &l->rxl_ifstate, [&](if_snap& s) {
        s.ifl = l->rxl_ifl != nullptr ? l->rxl_ifl->ifl_index : 0;
        s.generation = l->rxl_label;
    });
}

}  // namespace rk
