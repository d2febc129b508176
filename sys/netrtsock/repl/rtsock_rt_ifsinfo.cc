// Identity blocks and log lines of the route-side replicated types (route tables, routes,
// next hops): taken from the live object, or from its delete snapshot once it is gone. The
// replication trace and debug log read them; they never sleep.
#include "kern/systm.h"
#include "netrtsock/repl/rtsock_rt_ifs.h"

namespace rk {

// A route's identity: its key bytes (up to 20) follow.
struct rt_identity {
    uint8_t type;
    uint8_t af;
    uint8_t rbyte;
    uint8_t reserved3;
    uint16_t keybits;
    uint16_t tableid;
    uint32_t value;
    uint8_t key[20];
};
static_assert(sizeof(rt_identity) == 32);

struct rnh_identity {
    uint8_t type;
    uint8_t pfe;
    uint8_t reserved2[4];
    uint16_t index;
    uint16_t reserved8;
};
static_assert(sizeof(rnh_identity) == 10);

void rts_rtb_snapshot_fill(const rtb* t, rtb_snapshot* s) {
    *s = {};
    s->id = t->rtb_id;
    s->flags = t->rtb_flags & (RTBF_DELETED | RTBF_CLONE_REMOVING);
    s->attr = t->rtb_options;
    s->af = t->rtb_af;
    s->keyoff = t->rtb_keyoff;
    s->lrid = t->rtb_lrid;
    memcpy(s->name, t->rtb_name, RTS_NAME_MAX);
    if (t->rtb_lrid != 0 && t->rtb_lrname != nullptr) strlcpy(s->lrname, t->rtb_lrname, RTS_NAME_MAX);
}

static rtb_snapshot rtb_identity(ifstate** obj, ifstate_handle* h) {
    rtb_snapshot s = {};
    if (obj != nullptr) rts_rtb_snapshot_fill(rtb_of(obj), &s);
    else if (const rtb_snapshot* snap = reinterpret_cast<rtb_ifs*>(ifs_of(h))->snap) s = *snap;
    return s;
}

static rt_identity rt_identity_of(ifstate** obj, ifstate_handle* h) {
    rt_identity id = {};
    auto* e = reinterpret_cast<rt_ifs*>(ifs_of(h));
    id.af = e->head.ifs_h.ifs_af;
    const uint8_t* key = nullptr;
    if (obj != nullptr) {
        const rt* r = rt_of(obj);
        id.type = r->rt_type;
        id.keybits = r->rt_keylen;
        id.tableid = r->rt_tableid;
        id.value = rtx_creator(r);
        key = static_cast<const uint8_t*>(rt_keyp(r));
    } else if (const rt_snapshot* s = rt_ifs_snap(e)) {
        id.type = s->type;
        id.rbyte = s->rbyte;
        id.keybits = s->keybits;
        id.tableid = s->tableid;
        id.value = s->value;
        key = reinterpret_cast<const uint8_t*>(s + 1);
    }
    if (key != nullptr) memcpy(id.key, key, min<u_int>(sizeof id.key, (id.keybits + 7u) / 8));
    return id;
}

static rnh_identity rnh_identity_of(ifstate** obj, ifstate_handle* h) {
    rnh_identity id = {};
    if (obj != nullptr) {
        const rnh* nh = rnh_of(obj);
        id.type = nh->rnh_type;
        id.pfe = nh->rnh_pfe;
        id.index = nh->rnh_index;
    } else if (const rnh_snapshot* s = reinterpret_cast<rnh_ifs*>(ifs_of(h))->snap) {
        id.type = s->type;
        id.pfe = s->pfe;
        id.index = s->index;
    }
    return id;
}

template <typename Id>
static int put_identity(const Id& id, void* buf) {
    if (buf != nullptr) memcpy(buf, &id, sizeof id);
    return sizeof id;
}

int rts_rtb_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) { return put_identity(rtb_identity(obj, h), buf); }
int rts_rt_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) { return put_identity(rt_identity_of(obj, h), buf); }
int rts_rnh_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    return put_identity(rnh_identity_of(obj, h), buf);
}

void rts_rtb_log(ifstate* e, const char* tag, char* buf, int size, int) {
    rtb_snapshot s = rtb_identity(ifs_obj(e), &e->ifs_h);
    // A name of the full 128 bytes has no terminator of its own.
    char name[RTS_NAME_MAX + 1] = {}, lrname[RTS_NAME_MAX + 1] = {};
    memcpy(name, s.name, RTS_NAME_MAX);
    memcpy(lrname, s.lrname, RTS_NAME_MAX);
    snprintf(buf, static_cast<size_t>(size), "%s  RTTABLE: id %d af %d name %s lrid %d lrname %s\n", tag, s.id, s.af,
             name, s.lrid, lrname);
}

void rts_rt_log(ifstate* e, const char* tag, char* buf, int size, int) {
    ifstate** obj = ifs_obj(e);
    rt_identity id = rt_identity_of(obj, &e->ifs_h);
    const rt* r = obj != nullptr ? rt_of(obj) : nullptr;
    int nhidx = r != nullptr && r->rt_nh != nullptr ? r->rt_nh->rnh_index : 0;
    uint32_t prefix = static_cast<uint32_t>(id.key[0]) << 24 | id.key[1] << 16 | id.key[2] << 8 | id.key[3];
    snprintf(buf, static_cast<size_t>(size), "%s  ROUTE: af %d prefix %8x/%2d nhidx %d\n", tag, id.af, prefix,
             id.keybits, nhidx);
}

void rts_rnh_log(ifstate* e, const char* tag, char* buf, int size, int) {
    ifstate** obj = ifs_obj(e);
    rnh_identity id = rnh_identity_of(obj, &e->ifs_h);
    int af = 0;
    if (obj != nullptr) af = rnh_of(obj)->rnh_af;
    else if (const rnh_snapshot* s = reinterpret_cast<rnh_ifs*>(e)->snap) af = s->af;
    snprintf(buf, static_cast<size_t>(size), "%s  NHOP: af %d idx %d type %d\n", tag, af, id.index, id.type);
}

}  // namespace rk
