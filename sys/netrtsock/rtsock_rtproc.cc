// Request processors of route tables and routes: each checks its message, serves the
// object operation with the sender's control block current, and answers reads with the
// object's message in the request's buffer. Object operations run at splnet.
#include "i386/spl.h"
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "chassis/crv_re.h"
#include "kern/systm.h"
#include "net/rnh.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/rtsock_rtmsg.h"
#include "netrtsock/rtsock_rtproc.h"

namespace rk {

int rts_msg_check(const mbuf* m, int version, int fixed) {
    const rts_msghdr* h = reinterpret_cast<const rts_msghdr*>(m->m_data);
    int total = m->m_pkthdr.len;
    bool current = h->rtm_version >= version;
    if (current && total < fixed) return EMSGSIZE;
    if (h->rtm_fixedlen > total) return EMSGSIZE;
    if ((current && h->rtm_fixedlen < fixed) || h->rtm_fixedlen <= 19) return EINVAL;
    return 0;
}

RtsRequestFrame::RtsRequestFrame(rtcb* cb, int type, int op, rtcb_obj_index* addi)
    : spl_(splnet()), saved_(current_rtcb), cb_(cb) {
    current_rtcb = cb;
    cb->rtcb_type = type;
    cb->rtcb_op = static_cast<uint8_t>(op);
    cb->rtcb_master_indexes = addi != nullptr;
    cb->rtcb_addi = addi;
}

RtsRequestFrame::~RtsRequestFrame() {
    cb_->rtcb_type = 0;
    cb_->rtcb_op = 0;
    cb_->rtcb_master_indexes = 0;
    cb_->rtcb_addi = nullptr;
    current_rtcb = saved_;
    splx(spl_);
}

// A name part: the bytes up to and including the first zero within `declared`.
static u_int name_len(const char* p, u_int declared) {
    for (u_int i = 0; i < declared; i++)
        if (p[i] == '\0') return i + 1;
    return declared;
}

// Copies the fixed part the request declares (an older version's may be shorter).
template <typename Msg>
static int read_fixed(const mbuf* m, Msg* b) {
    const auto* h = reinterpret_cast<const rts_msghdr*>(m->m_data);
    *b = Msg{};
    memcpy(b, m->m_data, h->rtm_fixedlen < sizeof *b ? h->rtm_fixedlen : sizeof *b);
    return h->rtm_fixedlen;
}

// Answers with one message written into the request's buffer.
template <typename Put>
static int answer(mbuf* m, mbuf** reply, const char* writer, int len, Put put) {
    *reply = rts_build(writer, len, m, put);
    if (*reply == nullptr) {
        *reply = m;
        return ENOBUFS;
    }
    return RTS_PROC_REPLY;
}

// ---------------------------------------------------------------- route tables

int rts_rtbmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_RTB), sizeof(rts_rtbmsg))) return err;
    rts_rtbmsg b;
    int fixed = read_fixed(m, &b);
    int need = fixed + rts_round4(b.namelen) + rts_round4(b.thirdlen) + rts_round4(b.lrnamelen) + rts_round4(b.addi_len);
    if (m->m_pkthdr.len < need) return EMSGSIZE;
    const char* base = m->m_data;
    rt_table_req q = {};
    q.namelen = b.namelen != 0 ? name_len(base + fixed, b.namelen) : 0;
    q.name = b.namelen != 0 ? base + fixed : nullptr;
    int lroff = fixed + rts_round4(b.namelen) + rts_round4(b.thirdlen);
    q.lrnamelen = b.lrnamelen != 0 ? name_len(base + lroff, b.lrnamelen) : 0;
    q.lrname = b.lrnamelen != 0 ? base + lroff : nullptr;
    if (q.namelen > RTS_NAME_MAX || q.lrnamelen > RTS_NAME_MAX) return EINVAL;
    q.objinfo = b.addi_len != 0 ? base + lroff + rts_round4(b.lrnamelen) : nullptr;
    q.op = b.h.op;
    q.af = b.af;
    q.id = b.tableid;
    q.keyoff = b.keyoff;
    q.lrid = b.lrid;
    q.flags_a = b.tflags;
    q.flags_b = b.zero30;
    q.options = b.attr;
    q.fam_arg1 = b.zero34;
    q.fam_arg2 = static_cast<uint32_t>(b.req_bytes[0] | b.req_bytes[1] << 8);
    q.table_nh_index = b.table_nh;
    q.input_filter = b.input_filter;
    rtb* t = nullptr;
    {
        RtsRequestFrame frame(cb, RTS_MSG_RTB, q.op, nullptr);
        int err = rt_table_request(q, &t);
        if (err != 0) return err;
        if (q.op != RTM_OP_GET && q.op != RTM_OP_GETNEXT) return 0;
        if (t == nullptr) return ENOENT;
        uint32_t seq = b.h.seq;
        return answer(m, reply, "rts_rtbmproc", rts_rtbmlen(t, 0),
                      [&](mbuf* r) { return rts_rtbmput(q.op, seq, t, r, 0); });
    }
}

// ---------------------------------------------------------------- routes

// Where the parts of a route request lie: the order of the message format (key, gateway,
// second address, third part, next-hop list, attribute block, class of service, RPF list,
// index information).
struct RtParts {
    int key, gw, addr2, third, list, attr, cos, rpf, addi, end;
};

static RtParts route_parts(const rts_rtmsg& b, int fixed) {
    RtParts p = {};
    p.key = fixed;
    p.gw = p.key + rts_keybytes(b.keybits);
    p.addr2 = p.gw + rts_round4(b.gwlen);
    p.third = p.addr2 + rts_round4(b.addr2len);
    p.list = p.third + rts_round4(b.thirdlen);
    p.attr = p.list + rts_round4(b.listlen);
    p.cos = p.attr + rts_round4(b.attrlen);
    p.rpf = p.cos + rts_round4(b.coslen);
    p.addi = p.rpf + rts_round4(b.rpflen);
    p.end = p.addi + rts_round4(b.addi_len);
    return p;
}

// Checks of the parts a route request declares; 0 or the error.
static int route_parts_ok(const rts_rtmsg& b, const mbuf* m, const RtParts& p) {
    if (p.end > m->m_pkthdr.len || p.end > RTS_MSG_CONTIG || p.end > m->m_len) return EMSGSIZE;
    if (b.gwlen != 0) {
        uint8_t item = static_cast<uint8_t>(m->m_data[p.gw]);
        if (item == 0) return EDESTADDRREQ;
        if (item > b.gwlen) return EMSGSIZE;
    }
    // A gateway and a next-hop list are alternatives: a request giving both reads two ways.
    if (b.gwlen != 0 && b.listlen != 0) return EINVAL;
    switch (b.listkind) {
    case RTINFO_NONE: if (b.listlen != 0) return EINVAL; break;
    case RTINFO_UNILIST: if (b.listlen == 0 || b.nhtype != RNH_UNILIST) return EINVAL; break;
    case RTINFO_INDEXED: if (b.listlen == 0 || b.nhtype != RNH_INDEXED) return EINVAL; break;
    case RTINFO_IFLIST: case RTINFO_RESOLVE: return EOPNOTSUPP;  // interface lists, resolve callbacks
    default: return EINVAL;
    }
    if (b.nhtype == RNH_RESOLVE && (b.h.op == RTM_OP_ADD || b.h.op == RTM_OP_CHANGE)) return EINVAL;
    if (b.coslen != 0) {
        uint16_t second;
        memcpy(&second, m->m_data + p.cos + 2, 2);
        if (rts_round4(b.coslen) / 4 != second + 2) return EINVAL;
    }
    if (b.rpflen != 0 || b.rpf != 0) return EOPNOTSUPP;  // interface-list next hops of the RPF check
    return 0;
}

static rt_req route_request_of(const rts_rtmsg& b, const mbuf* m, const RtParts& p) {
    const char* base = m->m_data;
    rt_req q = {};
    q.op = b.h.op;
    q.keylen = b.keybits;
    q.key = base + p.key;
    q.type = b.rtype;
    q.flags = b.rflags;
    q.ifl = b.ifl;
    q.nhindex = b.nhindex;
    q.nhifl = b.index2;
    q.nhtype = b.nhtype;
    q.linkarg = b.nhflags;
    q.gw = b.gwlen != 0 ? reinterpret_cast<const uint8_t*>(base + p.gw) : nullptr;
    q.tkey1 = b.tunnel;
    q.extra = b.listkind;
    q.memberlen = b.listlen;
    q.member = b.listlen != 0 ? base + p.list : nullptr;
    q.cos = b.coslen != 0 ? base + p.cos : nullptr;
    q.reqval1 = b.reqval1;
    q.reqval2 = b.reqval2;
    const auto* attr = reinterpret_cast<const uint8_t*>(base + p.attr);
    q.rewrite = b.attrlen != 0 && attr[0] >= 1 && attr[0] <= 11 ? attr : nullptr;
    q.objinfo = b.addi_len != 0 ? base + p.addi : nullptr;
    return q;
}

int rts_rtmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_RT), sizeof(rts_rtmsg))) return err;
    rts_rtmsg b;
    int fixed = read_fixed(m, &b);
    int op = b.h.op;
    bool read = op == RTM_OP_GET || op == RTM_OP_GETNEXT;
    if (op == RTM_OP_ADD_GET || op == RTM_OP_CHANGE_GET || (b.value != 0 && !read)) return EOPNOTSUPP;
    RtParts p = route_parts(b, fixed);
    if (int err = route_parts_ok(b, m, p)) return err;
    if (b.af < 1 || b.af >= RT_MAX_AF) return ENOPROTOOPT;
    rtb* t = rt_table_lookup(b.af, b.tableid);
    if (t == nullptr) return ENOPROTOOPT;
    rt_req q = route_request_of(b, m, p);
    RtsRequestFrame frame(cb, RTS_MSG_RT, op, nullptr);
    rt* r = nullptr;
    if (int err = rt_request(t, q, &r)) return err;
    if (!read) return 0;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_rtmproc", rts_rtmlen(r, nullptr, 0),
                  [&](mbuf* out) { return rts_rtmput(op, seq, t->rtb_af, t->rtb_id, r, nullptr, out, 0); });
}

// ---------------------------------------------------------------- route statistics

int rts_rtsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_RTSTATS), sizeof(rts_rtsmsg))) return err;
    rts_rtsmsg b;
    int fixed = read_fixed(m, &b);
    int keyoff = fixed;
    int need = keyoff + rts_keybytes(b.keybits) + rts_round4(b.statslen) + rts_round4(b.addr2len);
    if (m->m_pkthdr.len < need || need > m->m_len) return EMSGSIZE;
    rtb* t = b.af < RT_MAX_AF ? rt_table_lookup(b.af, b.tableid) : nullptr;
    if (t == nullptr) return ENOPROTOOPT;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    RtsRequestFrame frame(cb, RTS_MSG_RTSTATS, op, nullptr);
    rt_stats_rec stats = {};  // a kind nothing fills must not answer with stale memory
    rt* r = nullptr;
    int err = rt_getstats(t, op, b.kind, b.keybits, m->m_data + keyoff, b.rtype, b.ifl, b.tkey1, b.tkey2, &r, &stats);
    if (err > 0) return err;
    if (err < 0) return 0;  // the family's statistics function answered on its own
    if (r == nullptr) return ENOENT;
    uint32_t seq = b.h.seq;
    int kind = b.kind;
    return answer(m, reply, "rts_rtsmproc", rts_rtsmlen(r),
                  [&](mbuf* out) { return rts_rtsmput(op, seq, t->rtb_af, kind, r, &stats, out); });
}

// ---------------------------------------------------------------- next hops

struct NhParts {
    int gw, local, attr, rewrite, sample, addi, list, end;
};

static NhParts nh_parts(const rts_rnhmsg& b, int fixed) {
    NhParts p = {};
    p.gw = fixed;
    p.local = p.gw + rts_round4(b.gwlen);
    p.attr = p.local + rts_round4(b.locallen);
    p.rewrite = p.attr + rts_round4(b.attrlen);
    p.sample = p.rewrite + rts_round4(b.rewritelen);
    p.addi = p.sample + rts_round4(b.samplelen);
    p.list = p.addi + rts_round4(b.addi_len);
    p.end = p.list + rts_round4(b.listlen);
    return p;
}

static int item_ok(const mbuf* m, int off, int declared) {
    if (declared == 0) return 0;
    uint8_t len = static_cast<uint8_t>(m->m_data[off]);
    return len == 0 || len > declared ? EMSGSIZE : 0;
}

static int nh_list_ok(const rts_rnhmsg& b, int op) {
    switch (b.listkind) {
    case 0: return b.listlen == 0 ? 0 : EINVAL;
    case 3: case 4:
        if (b.listlen == 0) return EINVAL;
        if (b.type == RNH_INDIRECT && (op < RTM_OP_ADD || op > RTM_OP_GETNEXT)) return EINVAL;
        if (b.type == RNH_SAMPLE && (op == RTM_OP_CHANGE || op > RTM_OP_GETNEXT)) return EINVAL;
        return 0;
    case 5:
        if (b.listlen == 0 || b.type != RNH_SERVICE || op == RTM_OP_CHANGE || op > RTM_OP_GETNEXT) return EINVAL;
        return 0;
    default: return op == RTM_OP_GET || op == RTM_OP_GETNEXT ? 0 : EINVAL;
    }
}

int rts_rnhmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_RNH), sizeof(rts_rnhmsg))) return err;
    rts_rnhmsg b;
    int fixed = read_fixed(m, &b);
    NhParts p = nh_parts(b, fixed);
    if (p.end > m->m_pkthdr.len || p.end > m->m_len) return EMSGSIZE;
    if (int err = item_ok(m, p.gw, b.gwlen)) return err;
    if (int err = item_ok(m, p.local, b.locallen)) return err;
    int op = b.h.op == RTM_OP_ADD_GET ? RTM_OP_ADD : b.h.op == RTM_OP_CHANGE_GET ? RTM_OP_CHANGE : b.h.op;
    if (int err = nh_list_ok(b, op)) return err;
    const char* base = m->m_data;
    const auto* attr = reinterpret_cast<const uint8_t*>(base + p.attr);
    rnh_req q = {};
    q.op = op;
    q.index = b.index;
    q.ifl = b.ifl;
    q.af = b.af;
    q.type = b.type;
    q.target_type = b.target_type;
    q.tableid = b.tableid;
    q.member_kind = b.listkind;
    q.memberlen = b.listlen;
    q.member = b.listlen != 0 ? base + p.list : nullptr;
    q.addr = b.gwlen != 0 ? reinterpret_cast<const uint8_t*>(base + p.gw) : nullptr;
    q.rewrite = b.attrlen != 0 && attr[0] >= 1 && attr[0] <= 11 ? attr : nullptr;
    q.sample_words = b.samplelen != 0 ? reinterpret_cast<const uint32_t*>(base + p.sample) : nullptr;
    q.objinfo = b.addi_len != 0 ? base + p.addi : nullptr;
    // Served as a route request: the index-information code knows only routes and tables.
    RtsRequestFrame frame(cb, RTS_MSG_RT, b.h.op, nullptr);
    rnh* nh = nullptr;
    if (int err = rnh_request(q, &nh)) return err;
    int reply_op = b.h.op == RTM_OP_ADD_GET || b.h.op == RTM_OP_CHANGE_GET ? RTM_OP_GET : b.h.op;
    bool indirect_add = b.h.op == RTM_OP_ADD && b.type == RNH_INDIRECT && (cb->rtcb_flags & ROUTE_F_NHREPLY);
    if ((reply_op != RTM_OP_GET && reply_op != RTM_OP_GETNEXT && !indirect_add) || nh == nullptr) return 0;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_rnhmproc", rts_rnhmlen(nh, 0),
                  [&](mbuf* out) { return rts_rnhmput(reply_op, seq, nh, out, 0); });
}

// ---------------------------------------------------------------- route match

int rts_rtmmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_RTMATCH), sizeof(rts_rtmmsg))) return err;
    rts_rtmmsg b;
    int fixed = read_fixed(m, &b);
    int need = fixed + rts_keybytes(b.keybits);
    if (need > m->m_pkthdr.len || need > m->m_len) return EMSGSIZE;
    rtb* t = b.af >= 1 && b.af < RT_MAX_AF ? rt_table_lookup(b.af, b.tableid) : nullptr;
    if (t == nullptr) return ENOPROTOOPT;
    if (b.h.op != RTM_OP_GET || b.mode >= RTS_MATCH_MODES) return EOPNOTSUPP;
    SplGuard g(splnet);
    rt* r = t->rtb_ops->rn_match(t, b.mode, b.keybits, m->m_data + fixed, b.arg);
    if (r == nullptr) return ENOENT;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_rtmmproc", rts_rtmlen(r, nullptr, 0),
                  [&](mbuf* out) { return rts_rtmput(RTM_OP_GET, seq, t->rtb_af, t->rtb_id, r, nullptr, out, 0); });
}

// ---------------------------------------------------------------- next-hop statistics

constexpr int RTS_MEMBER_MIN = 36;    // a unilist member entry without its address item
constexpr int RTS_STAT_MEMBERS = 16;  // members a statistics request may name
enum : uint8_t { RNHS_MODE_SUM = 0x1, RNHS_MODE_FE = 0x2, RNHS_MODE_BITS = 0x13 };

// With allocation frozen a lookup that would have had to make the next hop fails for lack
// of memory: for a statistics request that next hop does not exist.
static int frozen_lookup_error(int err) { return err == ENOMEM ? ENOENT : err; }

// The next hops of a member list's unicast members; each entry must lie within the bytes
// left. Returns the count or a negative error.
static int member_indexes(rtb* t, const uint8_t* list, int len, int limit, uint16_t* out) {
    int n = 0, unicast = 0;
    for (int off = 0; off < len && n < limit; n++) {
        uint16_t elen;
        memcpy(&elen, list + off, 2);
        if (elen < RTS_MEMBER_MIN || elen > len - off) return -EINVAL;
        if (list[off + 2] == RNH_UNICAST) {
            const uint8_t* e = list + off;
            uint16_t ifl, index;
            memcpy(&ifl, e + 4, 2);
            memcpy(&index, e + 6, 2);
            const uint8_t* gw = elen > RTS_MEMBER_MIN && e[RTS_MEMBER_MIN] != 0 && e[RTS_MEMBER_MIN] <= elen - RTS_MEMBER_MIN
                                    ? e + RTS_MEMBER_MIN : nullptr;
            const uint8_t* attr = e[12] >= 1 && e[12] <= 11 ? e + 12 : nullptr;
            rnh* nh = nullptr;
            int err = frozen_lookup_error(rt_nhfind(t, ifl, gw, e[3], index, 0, nullptr, &nh, attr, 0));
            if (err != 0) return -err;
            if (nh == nullptr) return -ENOENT;  // a member that names nothing is not "no answer"
            out[unicast++] = nh->rnh_index;
        }
        off += rts_round4(elen);
    }
    return unicast == 0 ? -ENOENT : unicast;
}

static int single_index(rtb* t, const rts_rnhsmsg& b, const uint8_t* gw, const uint8_t* attr, rtcb* cb, uint16_t* out) {
    if (b.type != RNH_UNICAST) return -EINVAL;
    rnh* nh = nullptr;
    if (b.index != 0) {
        nh = rnh_lookup(b.index);
    } else if (int err = frozen_lookup_error(rt_nhfind(t, 0, gw, b.nhflags, 0, 0, nullptr, &nh, attr, 0))) {
        return -err;
    }
    if (nh == nullptr || !rts_rtcb_op_ok(cb, rnh_is_private(nh), RTM_OP_GET)) return -ENOENT;
    out[0] = nh->rnh_index;
    return 1;
}

static int rnhs_checks(const rts_rnhsmsg& b, const mbuf* m, int fixed) {
    int need = fixed + rts_round4(b.gwlen) + rts_round4(b.attrlen) + rts_round4(b.listlen);
    if (m->m_pkthdr.len < need || need > m->m_len) return EMSGSIZE;
    if (b.af < 1 || b.af >= RT_MAX_AF || rt_table_lookup(b.af, 0) == nullptr) return ENOPROTOOPT;
    if (b.h.op != RTM_OP_GET) return EOPNOTSUPP;
    if (b.gwlen != 0) {
        uint8_t item = static_cast<uint8_t>(m->m_data[fixed]);
        if (item == 0) return EDESTADDRREQ;
        if (item > b.gwlen) return EMSGSIZE;
    }
    if ((b.listkind == 0) != (b.listlen == 0) || b.listkind > 4 || b.listkind == 1 || b.listkind == 2) return EINVAL;
    if (b.listkind == 4 && b.type != RNH_INDEXED) return EINVAL;
    if (b.mode & ~RNHS_MODE_BITS) return EINVAL;
    if ((b.mode & 3) == RNHS_MODE_FE && crv_re_type == 0) return EOPNOTSUPP;
    return 0;
}

int rts_rnhsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, RTS_RNHS_VERSION, sizeof(rts_rnhsmsg))) return err;
    rts_rnhsmsg b;
    int fixed = read_fixed(m, &b);
    if (int err = rnhs_checks(b, m, fixed)) return err;
    if (b.listkind != 0 && !rts_rtcb_op_ok(cb, 0, b.h.op)) return ENOENT;
    if (b.listkind == 4) return EINVAL;
    const auto* base = reinterpret_cast<const uint8_t*>(m->m_data);
    const uint8_t* gw = b.gwlen != 0 ? base + fixed : nullptr;
    const uint8_t* attr = base + fixed + rts_round4(b.gwlen);
    if (b.attrlen == 0 || attr[0] < 1 || attr[0] > 11) attr = nullptr;
    rtb* t = rt_table_lookup(b.af, 0);
    uint16_t idx[RTS_STAT_MEMBERS];
    int n;
    {
        RtsRequestFrame frame(cb, RTS_MSG_RNHSTATS, b.h.op, nullptr);
        rnh_freeze();  // lookups only: a statistics request never makes a next hop
        if (b.listkind == 3) {
            int limit = b.type == RNH_UNILIST || b.type == RNH_SAMPLE ? RTS_STAT_MEMBERS : 0;
            n = member_indexes(t, base + fixed + rts_round4(b.gwlen) + rts_round4(b.attrlen), b.listlen, limit, idx);
        } else {
            n = single_index(t, b, gw, attr, cb, idx);
        }
        rnh_unfreeze();
    }
    if (n < 0) return -n;
    rnh* first = rnh_lookup(idx[0]);
    if (first == nullptr) return ENOENT;
    uint64_t bytes = 0, packets = 0;
    for (int i = 0; (b.mode & 1) && i < n; i++) {
        rnh* nh = rnh_lookup(idx[i]);
        if (nh == nullptr) return ENOENT;
        SplGuard g(splimp);
        bytes += nh->rnh_bytes;
        packets += nh->rnh_packets;
    }
    // A read leaves the next hop's statistics mode alone.
    *reply = rts_rnhsmput(first, packets, bytes, b.h.seq);
    if (*reply == nullptr) {
        *reply = m;
        return ENOBUFS;
    }
    return RTS_PROC_REPLY;
}

void rts_rtproc_init() {
    rts_msgproc[RTS_MSG_RTMATCH] = {rts_rtmmproc, 0, 0};
    rts_msgproc[RTS_MSG_RNHSTATS] = {rts_rnhsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RNH] = {rts_rnhmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RTSTATS] = {rts_rtsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RTB] = {rts_rtbmproc, 0, 0};
    rts_msgproc[RTS_MSG_RT] = {rts_rtmproc, RTS_MP_LONG | RTS_MP_NOFILTER, 0};
}

}  // namespace rk
