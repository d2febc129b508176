// Request processors of route tables and routes: each checks its message, serves the
// object operation with the sender's control block current, and answers reads with the
// object's message in the request's buffer. Object operations run at splnet.
#include "kern/spl.h"
#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "chassis/crv_re.h"
#include "kern/systm.h"
#include "net/if.h"
#include "net/iflist.h"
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
    : spl_(splnet()), saved_(rts_current_request()), cb_(cb) {
    rts_set_current_request(cb);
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
    rts_set_current_request(saved_);
    splx(spl_);
}

// A name part: the bytes up to and including the first zero within `declared`.
static u_int name_len(const char* p, u_int declared) {
    for (u_int i = 0; i < declared; i++)
        if (p[i] == '\0') return i + 1;
    return declared;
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
    q.req = cb;
    q.op = b.h.op;
    q.af = b.af;
    q.id = b.tableid;
    q.keyoff = b.keyoff;
    q.lrid = b.lrid;
    q.flags_a = b.tflags;
    q.flags_b = b.tflags2;
    q.options = b.attr;
    q.fam_arg1 = b.fam_arg;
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
// second address, third part, next-hop list, attribute block, class of service, index
// information), then the RPF list at the end, right after the next-hop list's own bytes.
enum : int { RP_KEY, RP_GW, RP_ADDR2, RP_THIRD, RP_LIST, RP_ATTR, RP_COS, RP_ADDI, RP_RPF, RP_END };
struct RtParts {
    int off[RP_END + 1];
};

static RtParts route_parts(const rts_rtmsg& b, int fixed) {
    const int sizes[] = {rts_keybytes(b.keybits), b.gwlen, b.addr2len, b.thirdlen, b.listlen,
                         b.attrlen,               b.coslen, b.addi_len, b.rpflen};
    RtParts p;
    rts_parts_layout(fixed, sizes, RP_END, p.off);
    // The RPF list follows the list's length as declared, not as rounded up.
    p.off[RP_RPF] -= rts_round4(b.listlen) - b.listlen;
    return p;
}

// Checks of the parts a route request declares; 0 or the error.
static int route_parts_ok(const rts_rtmsg& b, const mbuf* m, const RtParts& p) {
    if (p.off[RP_END] > m->m_pkthdr.len || p.off[RP_END] > RTS_MSG_CONTIG || p.off[RP_END] > m->m_len) return EMSGSIZE;
    // Only an interface-list request may run past its first buffer.
    if (b.listkind != RTINFO_IFLIST && m->m_pkthdr.len > m->m_len) return EMSGSIZE;
    if (b.gwlen != 0) {
        uint8_t item = static_cast<uint8_t>(m->m_data[p.off[RP_GW]]);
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
        memcpy(&second, m->m_data + p.off[RP_COS] + 2, 2);
        if (rts_round4(b.coslen) / 4 != second + 2) return EINVAL;
    }
    return 0;
}

// The RPF next hop of a route add or change, referenced for the caller: asked of the table's
// own family on the local device, by the list the request carries (the list's next hop, made
// on first use) or by index alone (an existing one).
static int route_rpf_nh(rtb* t, const rts_rtmsg& b, mbuf* m, int off, rnh** out) {
    *out = nullptr;
    iflist* l = nullptr;
    if (b.rpflen != 0) {
        int err = iflt_find(m, b.rpflen, static_cast<u_int>(off), IFLT_NH_TREE, &l);
        if (err != 0) return err;
    }
    ifl* unit = ifl_find(&ifd_local, t->rtb_id);
    iff* f = unit != nullptr ? iff_find(unit, t->rtb_af) : nullptr;
    int err = 0;
    if (f == nullptr) err = ENOENT;
    else if (f->iff_procs_ == nullptr || f->iff_procs_->nhrequest == nullptr) err = EOPNOTSUPP;
    else err = f->iff_procs_->nhrequest(t, f, RNH_IFLIST, 0, nullptr, b.rpf, 0, 0, l, nullptr, out);
    if (err == 0 && (*out == nullptr || (*out)->rnh_type != RNH_IFLIST)) {
        rnh_free_if_unused(*out);
        *out = nullptr;
        err = ENOENT;
    }
    if (err == 0) rnh_ref(*out);
    // The next hop holds the list for itself.
    iflt_free(l, IFLT_NH_TREE);
    return err;
}

static rt_req route_request_of(const rts_rtmsg& b, const mbuf* m, const RtParts& p) {
    const char* base = m->m_data;
    rt_req q = {};
    q.op = b.h.op;
    q.keylen = b.keybits;
    q.key = base + p.off[RP_KEY];
    q.type = b.rtype;
    q.flags = b.rflags;
    q.ifl = b.ifl;
    q.nhindex = b.nhindex;
    q.nhifl = b.index2;
    q.nhtype = b.nhtype;
    q.linkarg = b.nhflags;
    q.gw = b.gwlen != 0 ? reinterpret_cast<const uint8_t*>(base + p.off[RP_GW]) : nullptr;
    q.tkey1 = b.tunnel;
    q.extra = b.listkind;
    q.memberlen = b.listlen;
    q.member = b.listlen != 0 ? base + p.off[RP_LIST] : nullptr;
    q.cos = b.coslen != 0 ? base + p.off[RP_COS] : nullptr;
    q.reqval1 = b.reqval1;
    q.reqval2 = b.reqval2;
    const auto* attr = reinterpret_cast<const uint8_t*>(base + p.off[RP_ATTR]);
    q.rewrite = b.attrlen != 0 && attr[0] >= 1 && attr[0] <= 11 ? attr : nullptr;
    q.objinfo = b.addi_len != 0 ? base + p.off[RP_ADDI] : nullptr;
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
    q.req = cb;
    RtsRequestFrame frame(cb, RTS_MSG_RT, op, nullptr);
    uint32_t seq = b.h.seq;
    bool modify = op == RTM_OP_ADD || op == RTM_OP_CHANGE;
    if (modify && (b.rpflen != 0 || b.rpf != 0)) {
        if (int err = route_rpf_nh(t, b, m, p.off[RP_RPF], &q.rpf)) return err;
    }
    rt* r = nullptr;
    int err = rt_request(t, q, &r);
    if (err == 0 && q.rpf != nullptr && b.rpflen != 0 && (cb->rtcb_flags & ROUTE_F_IFLREPLY)) {
        rnh* nh = q.rpf;
        err = answer(m, reply, "rts_rtmproc", rts_rnhmlen(nh, 0),
                     [&](mbuf* out) { return rts_rnhmput(op, seq, nh, out, 0); });
    }
    // The route holds its own reference; a next hop nothing took goes here.
    if (q.rpf != nullptr) rnh_unref(q.rpf);
    if (err != 0 || !read) return err;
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

// ---------------------------------------------------------------- multicast group

int rts_mgrmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_MGR), sizeof(rts_mgrmsg))) return err;
    rts_mgrmsg b;
    int fixed = read_fixed(m, &b);
    int need = fixed + rts_keybytes(b.keybits);
    if (need > m->m_pkthdr.len || need > m->m_len) return EMSGSIZE;
    rtb* t = b.af < RT_MAX_AF ? rt_table_lookup(b.af, b.tableid) : nullptr;
    if (t == nullptr || t->rtb_procs == nullptr || t->rtb_procs->rp_getgroup == nullptr) return ENOPROTOOPT;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    rt* group = nullptr;
    {
        SplGuard g(splnet);
        if (int err = t->rtb_procs->rp_getgroup(t, op, b.keybits, reinterpret_cast<const uint8_t*>(m->m_data + fixed), &group))
            return err;
    }
    if (group == nullptr) return ENOENT;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_mgrmproc", rts_mgrmlen(group),
                  [&](mbuf* out) { return rts_mgrmput(op, seq, t->rtb_af, group, out); });
}

void rts_rtproc_init() {
    rts_msgproc[RTS_MSG_MGR] = {rts_mgrmproc, 0, 0};
    rts_msgproc[RTS_MSG_RTMATCH] = {rts_rtmmproc, 0, 0};
    rts_msgproc[RTS_MSG_RNHSTATS] = {rts_rnhsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RNH] = {rts_rnhmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RTSTATS] = {rts_rtsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RTB] = {rts_rtbmproc, 0, 0};
    rts_msgproc[RTS_MSG_RT] = {rts_rtmproc, RTS_MP_LONG | RTS_MP_NOFILTER, 0};
}

}  // namespace rk
