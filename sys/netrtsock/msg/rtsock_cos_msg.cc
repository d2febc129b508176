// CoS messages (types 33-42): their writers and the request processors over the store.
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/ift.h"
#include "net/if/if.h"
#include "netrtsock/msg/rtsock_cos.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {

uint64_t rts_cos_fqstats_table[COS_FQ_I * COS_FQ_J * COS_FQ_K][COS_FQ_COUNTERS];
uint32_t fqstats_last_update;
uint8_t fqstats_request_pending;

// ---------------------------------------------------------------- writers

namespace {

template <typename Msg>
void head(Msg* b, int type, int op, uint32_t seq, int len) {
    b->h.len = static_cast<uint16_t>(len);
    b->h.version = RTS_COS_VERSION;
    b->h.type = static_cast<uint8_t>(type);
    b->h.seq = seq;
    b->h.fixedlen = static_cast<uint16_t>(sizeof *b);
    b->h.op = static_cast<uint8_t>(op);
}

template <typename Msg>
int write_out(mbuf* m, const Msg& b, int fixed, const void* tail, int tailbytes) {
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, fixed);
    if (tailbytes != 0) rts_wput(&w, tail, tailbytes);
    return w.total;
}

}  // namespace

int rts_cosinfomlen() { return sizeof(rts_cosinfomsg); }

int rts_cosinfomput(int op, uint32_t seq, u_int value, mbuf* m) {
    rts_cosinfomsg b = {};
    head(&b, RTS_MSG_COSINFO, op, seq, rts_cosinfomlen());
    b.nqueues = static_cast<uint16_t>(value);
    return write_out(m, b, sizeof b, nullptr, 0);
}

int rts_cosfabricmlen(u_int count) { return sizeof(rts_cosfabricmsg) + COS_FABRIC_ESIZE * static_cast<uint16_t>(count); }

int rts_cosfabricmput(int op, uint32_t seq, const cos_fab_table_t* t, mbuf* m) {
    rts_cosfabricmsg b = {};
    u_int count = t != nullptr ? t->count : 0;
    head(&b, RTS_MSG_COSFABRIC, op, seq, rts_cosfabricmlen(count));
    b.count = static_cast<uint16_t>(count);
    b.bytes = static_cast<uint16_t>(COS_FABRIC_ESIZE * count);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    for (u_int i = 0; i < count; i++) {
        uint8_t e[COS_FABRIC_ESIZE] = {};
        memcpy(e, &t->entries[i].v16, 2);
        e[2] = t->entries[i].v8;
        rts_wput(&w, e, sizeof e);
    }
    return w.total;
}

int rts_cosfqstatsmlen() { return RTS_COSFQSTATS_LEN; }

int rts_cosfqstatsmput(int op, uint32_t seq, u_int i, u_int j, u_int k, const uint64_t* rec, mbuf* m) {
    rts_cosfqstatsmsg b = {};
    head(&b, RTS_MSG_COSFQSTATS, op, seq, RTS_COSFQSTATS_LEN);
    b.i = static_cast<uint8_t>(i);
    b.j = static_cast<uint8_t>(j);
    b.k = static_cast<uint8_t>(k);
    return write_out(m, b, sizeof b, rec, 8 * COS_FQ_COUNTERS);
}

int rts_cosclassmlen(const cos_table* t, u_int type) {
    if (t != nullptr) return sizeof(rts_cosclassmsg) + COS_CLASS_ESIZE * t->count;
    return type == 5 ? sizeof(rts_cosclassmsg) + COS_CLASS_ESIZE : sizeof(rts_cosclassmsg);
}

int rts_cosclassmput(int op, uint32_t seq, const cos_table* t, u_int value, uint32_t ifl_index, u_int type, mbuf* m) {
    rts_cosclassmsg b = {};
    head(&b, RTS_MSG_COSCLASS, op, seq, rts_cosclassmlen(t, type));
    b.ifl = ifl_index;
    if (t != nullptr) {
        b.id = t->id;
        b.type = t->type;
        b.count = t->count;
        b.bytes = static_cast<uint16_t>(COS_CLASS_ESIZE * t->count);
        return write_out(m, b, sizeof b, t->entries, b.bytes);
    }
    b.type = static_cast<uint16_t>(type);
    if (type != 5) {
        b.id = static_cast<uint16_t>(value);
        return write_out(m, b, sizeof b, nullptr, 0);
    }
    b.count = 1;
    b.bytes = COS_CLASS_ESIZE;
    uint8_t e[COS_CLASS_ESIZE] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0};
    return write_out(m, b, sizeof b, e, sizeof e);
}

int rts_cospolicymlen(u_int count) { return sizeof(rts_cospolicymsg) + COS_POLICY_WIRE * static_cast<uint16_t>(count); }

int rts_cospolicymput(int op, uint32_t seq, const cos_policy* p, mbuf* m) {
    rts_cospolicymsg b = {};
    head(&b, RTS_MSG_COSPOLICY, op, seq, rts_cospolicymlen(p->count));
    b.policy_id = p->policy_id;
    b.ifd = p->ifd_index;
    b.ifl = p->ifl_index;
    b.fabric = p->fabric;
    b.count = p->count;
    b.bytes = COS_POLICY_WIRE * p->count;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    for (u_int i = 0; i < static_cast<uint16_t>(p->count); i++) {
        uint8_t e[COS_POLICY_WIRE] = {};
        memcpy(e, p->entries[i].p, 20);
        uint16_t sixth = static_cast<uint16_t>(p->entries[i].p[5]);
        memcpy(e + 20, &sixth, 2);
        memcpy(e + 22, p->entries[i].q, 16);
        rts_wput(&w, e, sizeof e);
    }
    return w.total;
}

int rts_cosredmlen(u_int count) { return sizeof(rts_cosredmsg) + rts_round4(COS_RED_ESIZE * static_cast<uint16_t>(count)); }

int rts_cosredmput(int op, uint32_t seq, const cos_table* p, mbuf* m) {
    rts_cosredmsg b = {};
    head(&b, RTS_MSG_COSRED, op, seq, rts_cosredmlen(p->count));
    b.id = p->id;
    b.count = p->count;
    b.bytes = static_cast<uint16_t>(COS_RED_ESIZE * p->count);
    return write_out(m, b, sizeof b, p->entries, b.bytes);
}

int rts_cosrewrtmlen(const cos_table* t) {
    return sizeof(rts_cosrewrtmsg) + (t != nullptr ? rts_round4(COS_REWRT_ESIZE * t->count) : 0);
}

int rts_cosrewrtmput(int op, uint32_t seq, const cos_table* t, u_int id, uint32_t ifl_index, u_int type, u_int proto,
                     mbuf* m) {
    rts_cosrewrtmsg b = {};
    head(&b, RTS_MSG_COSREWRT, op, seq, rts_cosrewrtmlen(t));
    b.ifl = ifl_index;
    b.proto = static_cast<uint16_t>(proto);
    if (t == nullptr) {
        b.id = static_cast<uint16_t>(id);
        b.type = static_cast<uint16_t>(type);
        return write_out(m, b, sizeof b, nullptr, 0);
    }
    b.id = t->id;
    b.type = t->type;
    b.count = t->count;
    b.bytes = static_cast<uint16_t>(COS_REWRT_ESIZE * t->count);
    return write_out(m, b, sizeof b, t->entries, b.bytes);
}

int rts_cosratemlen(int kind) { return kind == COS_BW ? RTS_COSBW_LEN : RTS_COSPOLICER_LEN; }

int rts_cosratemput(int kind, int op, uint32_t seq, const cos_rate* r, mbuf* m) {
    static const uint8_t types[] = {RTS_MSG_COSBW, RTS_MSG_COSPOLICER, RTS_MSG_COSSHAPER};
    rts_cosbwmsg b = {};
    int len = rts_cosratemlen(kind);
    head(&b, types[kind], op, seq, len);
    b.h.fixedlen = static_cast<uint16_t>(len);
    b.ifl = r->ifl_index;
    b.bw = r->bw;
    b.burst = r->burst;
    return write_out(m, b, len, nullptr, 0);
}

int rts_cosbwmlen() { return RTS_COSBW_LEN; }
int rts_cosbwmput(int op, uint32_t seq, const cos_rate* r, mbuf* m) { return rts_cosratemput(COS_BW, op, seq, r, m); }
int rts_cospolicermlen() { return RTS_COSPOLICER_LEN; }
int rts_cospolicermput(int op, uint32_t seq, const cos_rate* r, mbuf* m) {
    return rts_cosratemput(COS_POLICER, op, seq, r, m);
}
int rts_cosshapermlen() { return RTS_COSPOLICER_LEN; }
int rts_cosshapermput(int op, uint32_t seq, const cos_rate* r, mbuf* m) {
    return rts_cosratemput(COS_SHAPER, op, seq, r, m);
}

// ---------------------------------------------------------------- processors

namespace {

const rts_msghdr* hdr_of(const mbuf* m) { return reinterpret_cast<const rts_msghdr*>(m->m_data); }

// The common checks of a type: EMSGSIZE for a short message (exact: the length must equal
// the fixed size), EINVAL for a wrong fixed length; the entries must lie within the message.
int check_lengths(const mbuf* m, int fixed, bool exact, bool fixed_any_version) {
    const rts_msghdr* h = hdr_of(m);
    int len = m->m_pkthdr.len;
    bool current = h->rtm_version >= RTS_COS_VERSION;
    if (current && (exact ? len != fixed : len < fixed)) return EMSGSIZE;
    if (len < h->rtm_fixedlen) return EMSGSIZE;
    if (((current || fixed_any_version) && h->rtm_fixedlen != fixed) || h->rtm_fixedlen < RTS_MSG_MINLEN) return EINVAL;
    return 0;
}

int check_entries(const mbuf* m, u_int bytes, u_int want) {
    if (bytes != want) return EINVAL;
    if (hdr_of(m)->rtm_fixedlen + bytes > static_cast<u_int>(m->m_pkthdr.len)) return EMSGSIZE;
    return 0;
}

const uint8_t* entries_of(const mbuf* m) {
    return reinterpret_cast<const uint8_t*>(m->m_data) + hdr_of(m)->rtm_fixedlen;
}

// A reply of one message in the request's buffer; the request's bytes 17-23 go back as they
// came. A put that disagrees with its length is logged and the reply goes all the same.
template <typename Put>
int cos_reply(mbuf* m, mbuf** reply, const char* proc, int len, Put put, bool reserved = true) {
    uint8_t keep[7] = {};
    reserved = reserved && m->m_pkthdr.len >= 24;
    if (reserved) m_copydata(m, 17, 7, reinterpret_cast<caddr_t>(keep));
    mbuf* r = rts_getbuf(len, m, M_DONTWAIT);
    if (r == nullptr) {
        *reply = m;
        return ENOBUFS;
    }
    int wrote = put(r);
    if (wrote != len) log(LOG_ERR, "%s: length mismatch: len=%d, put=%d", proc, len, wrote);
    if (reserved) (void)m_copyback(r, 17, 7, reinterpret_cast<const char*>(keep));
    *reply = r;
    return RTS_PROC_REPLY;
}

ifl* unit_of(uint32_t index) { return index != 0 ? ifl_lookup(index) : nullptr; }
ifd* device_of(uint32_t index) {
    return index != 0 && index != COS_NONE ? static_cast<ifd*>(ift_lookup(&ifdevtable, index)) : nullptr;
}

bool is_change_op(int op) { return op == RTM_OP_ADD || op == RTM_OP_CHANGE; }

}  // namespace

int rts_cosinfomproc(mbuf* m, mbuf**, rtcb* cb) {
    const rts_msghdr* h = hdr_of(m);
    if (h->rtm_version >= RTS_COS_VERSION && m->m_pkthdr.len != static_cast<int>(sizeof(rts_cosinfomsg))) return EMSGSIZE;
    if (m->m_pkthdr.len < static_cast<int>(sizeof(rts_cosinfomsg))) return EMSGSIZE;
    rts_cosinfomsg b;
    memcpy(&b, m->m_data, sizeof b);
    RtsRequestFrame frame(cb, RTS_MSG_COSINFO, b.h.op, nullptr);
    if (b.h.op == RTM_OP_DELETE) {
        rts_cos_clear();
        return rts_cos_info_detach(b.nqueues);
    }
    if (b.h.op == RTM_OP_GET) return 0;  // answered by the forwarding-engine side
    return EOPNOTSUPP;
}

int rts_cosfabricmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = check_lengths(m, sizeof(rts_cosfabricmsg), false, false)) return err;
    rts_cosfabricmsg b;
    read_fixed(m, &b);
    if (int err = check_entries(m, b.bytes, COS_FABRIC_ESIZE * b.count)) return err;
    const uint8_t* ent = entries_of(m);
    RtsRequestFrame frame(cb, RTS_MSG_COSFABRIC, b.h.op, nullptr);
    cos_fab_table_t* t = nullptr;
    switch (b.h.op) {
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
        if (b.count == 0) return EINVAL;
        int err = b.h.op == RTM_OP_ADD ? rts_cos_create_fabric_table(&b, ent, &t) : rts_cos_update_fabric_table(&b, ent, &t);
        if (err != 0) return err;
        return rts_cos_fabric_announce(b.h.op, t);
    }
    case RTM_OP_DELETE: {
        t = rts_cos_get_fabric_table();
        if (t == nullptr) return ENOENT;
        int err = rts_cos_fabric_announce(RTM_OP_DELETE, t);
        if (err == 0) rts_cos_delete_fabric_table(t);
        return err;
    }
    case RTM_OP_GET:
        t = rts_cos_get_fabric_table();
        if (t == nullptr) return ENOENT;
        return cos_reply(m, reply, "rts_cosfabricmproc", rts_cosfabricmlen(t->count),
                         [&](mbuf* r) { return rts_cosfabricmput(RTM_OP_GET, b.h.seq, t, r); });
    default:
        return EOPNOTSUPP;
    }
}

uint32_t rts_cos_fqstats_stamp() {
    timeval tv;
    getmicrouptime(&tv);
    uint32_t u = static_cast<uint32_t>(tv.tv_usec);
    return static_cast<uint32_t>(10 * tv.tv_sec) + ((u + (u >> 2) + (u >> 4)) >> 17);
}

static bool fqstats_fresh() {
    return fqstats_last_update != 0 && rts_cos_fqstats_stamp() <= fqstats_last_update + 10;
}

int rts_cosfqstatsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = check_lengths(m, sizeof(rts_cosfqstatsmsg), false, false)) return err;
    rts_cosfqstatsmsg b;
    read_fixed(m, &b);
    RtsRequestFrame frame(cb, RTS_MSG_COSFQSTATS, b.h.op, nullptr);
    if (b.h.op != RTM_OP_GET) return EOPNOTSUPP;
    if (!fqstats_fresh()) {
        if (fqstats_request_pending == 0) return 0;
        if (tsleep(rts_cos_fqstats_table, 24, "fqstat", 100) == EWOULDBLOCK) fqstats_request_pending = 0;
    }
    if (b.i >= COS_FQ_I || b.j >= COS_FQ_J || b.k >= COS_FQ_K) return ENOENT;
    const uint64_t* rec = rts_cos_fqstats_table[b.i * 16 + b.j * 2 + b.k];
    return cos_reply(m, reply, "rts_cosfqstatsmproc", RTS_COSFQSTATS_LEN,
                     [&](mbuf* r) { return rts_cosfqstatsmput(RTM_OP_GET, b.h.seq, b.i, b.j, b.k, rec, r); }, false);
}

// Class and rewrite requests share their shape; `rewrite` selects the store calls.
int rts_cosclassmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = check_lengths(m, sizeof(rts_cosclassmsg), false, false)) return err;
    rts_cosclassmsg b;
    read_fixed(m, &b);
    if (int err = check_entries(m, b.bytes, COS_CLASS_ESIZE * b.count)) return err;
    const uint8_t* ent = entries_of(m);
    int op = b.h.op;
    ifl* l = unit_of(b.ifl);
    if (b.ifl != 0 && l == nullptr && is_change_op(op)) return EINVAL;
    RtsRequestFrame frame(cb, RTS_MSG_COSCLASS, op, nullptr);
    u_int type = b.type;
    auto value_of = [&]() -> u_int {
        if (type != 5) return b.id;
        uint16_t v;
        memcpy(&v, ent, 2);
        return v;
    };
    switch (op) {
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
        if (type < 1 || type > 5 || (b.count == 0 && l == nullptr)) return EINVAL;
        if (type == 5 && b.count != 1) return EINVAL;
        u_int value = value_of();
        cos_table* t = nullptr;
        if (b.count != 0 && type != 5) {
            int err = op == RTM_OP_ADD ? rts_cos_create_class_table(&b, ent, &t) : rts_cos_update_class_table(&b, ent, &t);
            if (err != 0) return err;
        }
        if (l != nullptr) {
            int err = op == RTM_OP_ADD ? rts_cos_class_map_ifl(l, value, type) : rts_cos_class_change_map(l, value, type);
            if (err != 0) {
                if (op == RTM_OP_ADD && t != nullptr) rts_cos_delete_class_table(t->id);
                return err;
            }
        }
        return op == RTM_OP_ADD ? rts_cos_class_attach(&b, l, value, t) : rts_cos_class_change(&b, l, value, t);
    }
    case RTM_OP_DELETE:
        if (b.ifl != 0) {
            if (type < 1 || type > 5) return EINVAL;
            if (l == nullptr) return 0;
            if (type == 5 && b.count != 1) return EINVAL;
            if (rts_cos_class_map_chk(l->ifl_index, type) != 0) return ENOENT;
            u_int value = value_of();
            int err = rts_cos_class_detach(l, value, type, b.count, nullptr);
            if (err == 0) rts_cos_class_remove_map(l->ifl_index, type);
            return err;
        }
        if (b.id != 0) {
            cos_table* t = rts_cos_get_class_table(b.id);
            if (t == nullptr) return EINVAL;
            int err = rts_cos_class_detach(nullptr, t->id, type, b.count, t);
            if (err == 0) rts_cos_delete_class_table(t->id);
            return err;
        }
        return EINVAL;
    case RTM_OP_GET:
    case RTM_OP_GETNEXT: {
        if (b.select == 1) {
            cos_table* t = op == RTM_OP_GET ? rts_cos_get_class_table(b.id) : rts_cos_getnext_class_table(b.id);
            if (t == nullptr) return ENOENT;
            return cos_reply(m, reply, "rts_cosclassmproc", rts_cosclassmlen(t, t->type),
                             [&](mbuf* r) { return rts_cosclassmput(op, b.h.seq, t, t->id, b.ifl, t->type, r); });
        }
        u_int unit = b.ifl, value;
        if (op == RTM_OP_GET) {
            value = rts_cos_class_get_map(unit, type);
            if (type == 5 && rts_cos_cosinfo(unit) == nullptr) value = 0;
        } else {
            value = rts_cos_class_getnext_map(b.ifl, &unit, &type);
        }
        if (value == 0 && type != 5) return ENOENT;
        return cos_reply(m, reply, "rts_cosclassmproc", rts_cosclassmlen(nullptr, type),
                         [&](mbuf* r) { return rts_cosclassmput(op, b.h.seq, nullptr, value, unit, type, r); });
    }
    default:
        return EOPNOTSUPP;
    }
}

int rts_cosrewrtmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = check_lengths(m, sizeof(rts_cosrewrtmsg), false, false)) return err;
    rts_cosrewrtmsg b;
    read_fixed(m, &b);
    if (int err = check_entries(m, b.bytes, COS_REWRT_ESIZE * b.count)) return err;
    if (b.proto >= COS_NPROTO) return EINVAL;
    const uint8_t* ent = entries_of(m);
    int op = b.h.op;
    ifl* l = unit_of(b.ifl);
    if (b.ifl != 0 && l == nullptr && is_change_op(op)) return EINVAL;
    RtsRequestFrame frame(cb, RTS_MSG_COSREWRT, op, nullptr);
    u_int type = b.type, proto = b.proto;
    switch (op) {
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
        if (type < 1 || type > 5 || (b.count == 0 && l == nullptr)) return EINVAL;
        cos_table* t = nullptr;
        if (b.count != 0) {
            int err = op == RTM_OP_ADD ? rts_cos_create_rewrt_table(&b, ent, &t) : rts_cos_update_rewrt_table(&b, ent, &t);
            if (err != 0) return err;
        }
        if (l != nullptr) {
            int err = op == RTM_OP_ADD ? rts_cos_rewrt_map_ifl(l, b.id, type, proto)
                                       : rts_cos_rewrt_change_map(l, b.id, type, proto);
            if (err != 0) {
                if (op == RTM_OP_ADD && t != nullptr) rts_cos_delete_rewrt_table(t->id);
                return err;
            }
        }
        return op == RTM_OP_ADD ? rts_cos_rewrt_attach(&b, t, l) : rts_cos_rewrt_change(&b, t, l);
    }
    case RTM_OP_DELETE:
        if (b.ifl != 0) {
            if (type < 1 || type > 5) return EINVAL;
            if (l == nullptr) return 0;
            if (rts_cos_rewrt_map_chk(l->ifl_index, type, proto) != 0) return ENOENT;
            u_int id = rts_cos_rewrt_get_map(l->ifl_index, type, proto);
            int err = rts_cos_rewrt_detach(l, id, type, proto, b.count, nullptr);
            if (err == 0) rts_cos_rewrt_remove_map(l->ifl_index, type, proto);
            return err;
        }
        if (b.id != 0) {
            cos_table* t = rts_cos_get_rewrt_table(b.id);
            if (t == nullptr) return EINVAL;
            int err = rts_cos_rewrt_detach(nullptr, t->id, type, proto, b.count, t);
            if (err == 0) rts_cos_delete_rewrt_table(t->id);
            return err;
        }
        return EINVAL;
    case RTM_OP_GET:
    case RTM_OP_GETNEXT: {
        if (b.select == 1) {
            cos_table* t = op == RTM_OP_GET ? rts_cos_get_rewrt_table(b.id) : rts_cos_getnext_rewrt_table(b.id);
            if (t == nullptr) return ENOENT;
            return cos_reply(m, reply, "rts_cosrewrtmproc", rts_cosrewrtmlen(t),
                             [&](mbuf* r) { return rts_cosrewrtmput(op, b.h.seq, t, t->id, b.ifl, t->type, proto, r); });
        }
        u_int unit = b.ifl;
        u_int id = op == RTM_OP_GET ? rts_cos_rewrt_get_map(unit, type, proto)
                                    : rts_cos_rewrt_getnext_map(b.ifl, &unit, &type, &proto);
        if (id == 0) return ENOENT;
        return cos_reply(m, reply, "rts_cosrewrtmproc", rts_cosrewrtmlen(nullptr),
                         [&](mbuf* r) { return rts_cosrewrtmput(op, b.h.seq, nullptr, id, unit, type, proto, r); });
    }
    default:
        return EOPNOTSUPP;
    }
}

int rts_cospolicymproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = check_lengths(m, sizeof(rts_cospolicymsg), false, false)) return err;
    rts_cospolicymsg b;
    read_fixed(m, &b);
    if (b.count > 0xffffu || b.bytes != COS_POLICY_WIRE * b.count) return EINVAL;
    if (int err = check_entries(m, b.bytes, COS_POLICY_WIRE * b.count)) return err;
    const uint8_t* ent = entries_of(m);
    int op = b.h.op;
    ifd* d = nullptr;
    ifl* l = nullptr;
    if (b.fabric == 0) {
        d = device_of(b.ifd);
        l = b.ifl != COS_NONE ? unit_of(b.ifl) : nullptr;
        bool dev_missing = b.ifd != 0 && b.ifd != COS_NONE && d == nullptr;
        bool unit_missing = b.ifl != 0 && b.ifl != COS_NONE && l == nullptr;
        if ((dev_missing || unit_missing) && is_change_op(op)) return EINVAL;
    }
    RtsRequestFrame frame(cb, RTS_MSG_COSPOLICY, op, nullptr);
    bool device_level = b.ifd != COS_NONE && b.ifl == COS_NONE;
    auto addressed = [&]() -> cos_policy* {
        if (b.fabric != 0) return rts_cos_get_fabric_policy();
        if (!device_level) return b.ifl == COS_NONE ? nullptr : rts_cos_ifl_policy(b.ifl);
        return rts_cos_ifd_policy(b.ifd);
    };
    switch (op) {
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
        if (b.count == 0 || b.count > cos_max_num_queues) return EINVAL;
        cos_policy* p = nullptr;
        if (b.fabric != 0) {
            if (op == RTM_OP_CHANGE) return 0;
            if (int err = rts_cos_create_fabric_policy(&b, ent)) return err;
            return rts_cos_policy_announce(RTM_OP_ADD, rts_cos_fabric_policy, nullptr, nullptr);
        }
        int err = op == RTM_OP_ADD ? rts_cos_create_policy_table(d, l, &b, ent, &p)
                                   : rts_cos_change_policy_table(d, l, &b, ent, &p);
        if (err != 0) return err;
        return rts_cos_policy_announce(op, p, d, l);
    }
    case RTM_OP_DELETE: {
        if (b.ifd == 0) return EINVAL;
        cos_policy* p = addressed();
        if (p == nullptr) return EINVAL;
        int err = rts_cos_policy_announce(RTM_OP_DELETE, p, d, l);
        if (err != 0) return err;
        if (b.fabric != 0) rts_cos_delete_fabric_policy();
        else rts_cos_delete_policy_table(p->ifd_index, p->ifl_index);
        return 0;
    }
    case RTM_OP_GET:
    case RTM_OP_GETNEXT: {
        if (op == RTM_OP_GETNEXT && b.fabric != 0) return EOPNOTSUPP;
        cos_policy* p = op == RTM_OP_GET ? addressed() : rts_cos_getnext_policy_table(b.ifd, b.ifl);
        if (p == nullptr) return ENOENT;
        return cos_reply(m, reply, "rts_cospolicymproc", rts_cospolicymlen(p->count),
                         [&](mbuf* r) { return rts_cospolicymput(op, b.h.seq, p, r); });
    }
    default:
        return EOPNOTSUPP;
    }
}

int rts_cosredmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = check_lengths(m, sizeof(rts_cosredmsg), false, false)) return err;
    rts_cosredmsg b;
    read_fixed(m, &b);
    if (int err = check_entries(m, b.bytes, COS_RED_ESIZE * b.count)) return err;
    const uint8_t* ent = entries_of(m);
    int op = b.h.op;
    RtsRequestFrame frame(cb, RTS_MSG_COSRED, op, nullptr);
    cos_table* p = nullptr;
    switch (op) {
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
        if (b.count == 0) return EINVAL;
        int err = op == RTM_OP_ADD ? rts_cos_create_red_table(&b, ent, &p) : rts_cos_update_red_table(&b, ent, &p);
        if (err != 0) return err;
        return rts_cos_red_announce(op, p);
    }
    case RTM_OP_DELETE: {
        p = rts_cos_get_red_table(b.id);
        if (p == nullptr) return ENOENT;
        int err = rts_cos_red_announce(RTM_OP_DELETE, p);
        if (err == 0) rts_cos_delete_red_table(b.id);
        return err;
    }
    case RTM_OP_GET:
    case RTM_OP_GETNEXT:
        p = op == RTM_OP_GET ? rts_cos_get_red_table(b.id) : rts_cos_getnext_red_table(b.id);
        if (p == nullptr) return ENOENT;
        return cos_reply(m, reply, "rts_cosredmproc", rts_cosredmlen(p->count),
                         [&](mbuf* r) { return rts_cosredmput(op, b.h.seq, p, r); });
    default:
        return EOPNOTSUPP;
    }
}

static int rate_proc(int kind, mbuf* m, mbuf** reply, rtcb* cb) {
    static const char* const names[] = {"rts_cosbwmproc", "rts_cospolicermproc", "rts_cosshapermproc"};
    static const uint8_t types[] = {RTS_MSG_COSBW, RTS_MSG_COSPOLICER, RTS_MSG_COSSHAPER};
    int fixed = rts_cosratemlen(kind);
    if (int err = check_lengths(m, fixed, true, true)) return err;
    rts_cosbwmsg b = {};
    memcpy(&b, m->m_data, static_cast<size_t>(fixed));
    int op = b.h.op;
    ifl* l = unit_of(b.ifl);
    if (b.ifl != 0 && l == nullptr && is_change_op(op)) return EINVAL;
    RtsRequestFrame frame(cb, types[kind], op, nullptr);
    cos_rate* r = nullptr;
    switch (op) {
    case RTM_OP_ADD:
    case RTM_OP_CHANGE: {
        int err = op == RTM_OP_ADD ? rts_cos_create_rate(kind, l, &b, &r) : rts_cos_change_rate(kind, l, &b, &r);
        if (err != 0) return err;
        return rts_cos_rate_announce(kind, op, r, l);
    }
    case RTM_OP_DELETE: {
        if (b.ifl == 0) return EINVAL;
        if (rts_cos_cosinfo(b.ifl) == nullptr) return kind == COS_SHAPER ? EINVAL : ENOENT;
        r = rts_cos_get_rate(kind, b.ifl);
        if (r == nullptr) return ENOENT;
        int err = rts_cos_rate_announce(kind, RTM_OP_DELETE, r, l);
        if (err == 0) rts_cos_delete_rate(kind, b.ifl);
        return err;
    }
    case RTM_OP_GET:
    case RTM_OP_GETNEXT:
        r = op == RTM_OP_GET ? rts_cos_get_rate(kind, b.ifl) : rts_cos_getnext_rate(kind, b.ifl);
        if (r == nullptr) return ENOENT;
        return cos_reply(m, reply, names[kind], fixed, [&](mbuf* out) { return rts_cosratemput(kind, op, b.h.seq, r, out); });
    default:
        return EOPNOTSUPP;
    }
}

int rts_cosbwmproc(mbuf* m, mbuf** reply, rtcb* cb) { return rate_proc(COS_BW, m, reply, cb); }
int rts_cospolicermproc(mbuf* m, mbuf** reply, rtcb* cb) { return rate_proc(COS_POLICER, m, reply, cb); }
int rts_cosshapermproc(mbuf* m, mbuf** reply, rtcb* cb) { return rate_proc(COS_SHAPER, m, reply, cb); }

void rts_cosproc_init() {
    rts_msgproc[RTS_MSG_COSINFO] = {rts_cosinfomproc, 0, 0};
    rts_msgproc[RTS_MSG_COSFABRIC] = {rts_cosfabricmproc, 0, 0};
    rts_msgproc[RTS_MSG_COSFQSTATS] = {rts_cosfqstatsmproc, 0, 0};
    rts_msgproc[RTS_MSG_COSCLASS] = {rts_cosclassmproc, 0, 0};
    rts_msgproc[RTS_MSG_COSPOLICY] = {rts_cospolicymproc, 0, 0};
    rts_msgproc[RTS_MSG_COSRED] = {rts_cosredmproc, 0, 0};
    rts_msgproc[RTS_MSG_COSREWRT] = {rts_cosrewrtmproc, 0, 0};
    rts_msgproc[RTS_MSG_COSBW] = {rts_cosbwmproc, 0, 0};
    rts_msgproc[RTS_MSG_COSPOLICER] = {rts_cospolicermproc, 0, 0};
    rts_msgproc[RTS_MSG_COSSHAPER] = {rts_cosshapermproc, 0, 0};
}

// ---------------------------------------------------------------- forwarding-engine side

static void append_reply(socket* so, mbuf* m) {
    if (m->m_pkthdr.len > sbspace(&so->so_rcv)) {
        m_freem(m);
        return;
    }
    m->m_flags |= M_EOR;
    if (auto* cb = static_cast<rtcb*>(so->so_pcb)) rts_stat_reply(cb, m);
    sbappendrecord(&so->so_rcv, m);
    sorwakeup(so);
}

void rts_cosfqstats_reply(socket* so, uint32_t seq, u_int i, u_int j, u_int k) {
    if (so == nullptr || i >= COS_FQ_I || j >= COS_FQ_J || k >= COS_FQ_K) return;
    SplGuard g(splnet);
    mbuf* m = rts_getbuf(RTS_COSFQSTATS_LEN, nullptr, M_DONTWAIT);
    if (m == nullptr) return;
    rts_check_put("rts_cosfqstatsmput", RTS_COSFQSTATS_LEN,
                  rts_cosfqstatsmput(RTM_OP_GET, seq, i, j, k, rts_cos_fqstats_table[i * 16 + j * 2 + k], m));
    append_reply(so, m);
    fqstats_last_update = rts_cos_fqstats_stamp();
    wakeup(rts_cos_fqstats_table);
    fqstats_request_pending = 0;
}

void rts_cosinfom_reply(socket* so, uint32_t seq, u_int nqueues) {
    SplGuard g(splnet);
    cos_max_num_queues = static_cast<uint16_t>(nqueues);
    if (so == nullptr) return;
    mbuf* m = rts_getbuf(rts_cosinfomlen(), nullptr, M_DONTWAIT);
    if (m == nullptr) return;
    rts_check_put("rts_cosinfomput", rts_cosinfomlen(), rts_cosinfomput(RTM_OP_GET, seq, nqueues, m));
    append_reply(so, m);
}

}  // namespace rk
