// Request processors of route tables and routes: each checks its message, serves the
// object operation with the sender's control block current, and answers reads with the
// object's message in the request's buffer. Object operations run at splnet.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "chassis/crv_re.h"
#include "kern/af.h"
#include "kern/support/ratelimit.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/msg/rtsock_dfw.h"
#include "netrtsock/msg/rtsock_ifdev.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/msg/rtsock_ifpath.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/msg/rtsock_groups.h"
#include "netrtsock/msg/rtsock_cos.h"
#include "netrtsock/msg/rtsock_sadb.h"
#include "netrtsock/msg/rtsock_sample.h"
#include "netrtsock/repl/rtsock_sysconf.h"
#include "netrtsock/core/rtsock_usrreq.h"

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
    // An interface list comes after every other part, so that it may run past the bytes a
    // long request has contiguous.
    bool at_end = b.listkind == RTINFO_IFLIST;
    const int sizes[] = {rts_keybytes(b.keybits), b.gwlen, b.addr2len, b.thirdlen, at_end ? 0 : b.listlen,
                         b.attrlen,               b.coslen, b.addi_len, b.rpflen};
    RtParts p;
    rts_parts_layout(fixed, sizes, RP_END, p.off);
    if (at_end) {
        int w = p.off[RP_RPF];
        p.off[RP_LIST] = w;
        p.off[RP_RPF] = w + b.listlen;
        p.off[RP_END] = w + rts_round4(b.listlen + b.rpflen);
    } else {
        // The RPF list follows the list's length as declared, not as rounded up.
        p.off[RP_RPF] -= rts_round4(b.listlen) - b.listlen;
    }
    return p;
}

// Checks of the parts a route request declares; 0 or the error.
static int route_parts_ok(const rts_rtmsg& b, const mbuf* m, const RtParts& p) {
    // Everything before an interface list is read in place; the lists are read from the chain.
    bool iflist = b.listkind == RTINFO_IFLIST;
    int in_place = iflist ? p.off[RP_LIST] : p.off[RP_END];
    if (p.off[RP_END] > m->m_pkthdr.len || in_place > RTS_MSG_CONTIG || in_place > m->m_len) return EMSGSIZE;
    // Only an interface-list request may run past its first buffer.
    if (!iflist && m->m_pkthdr.len > m->m_len) return EMSGSIZE;
    if (b.gwlen != 0) {
        uint8_t item = static_cast<uint8_t>(m->m_data[p.off[RP_GW]]);
        if (item == 0) return EDESTADDRREQ;
        if (item > b.gwlen) return EMSGSIZE;
    }
    // A gateway and a next-hop list in its place are alternatives: a request giving both
    // reads two ways.
    if (b.gwlen != 0 && b.listlen != 0 && !iflist) return EINVAL;
    bool modify = b.h.op == RTM_OP_ADD || b.h.op == RTM_OP_CHANGE;
    if (b.nhtype == RNH_RESOLVE && modify && b.listkind != RTINFO_RESOLVE) return EINVAL;
    switch (b.listkind) {
    case RTINFO_NONE: if (b.listlen != 0) return EINVAL; break;
    case RTINFO_IFLIST: if (b.nhtype != RNH_MROUTE || b.listlen == 0 || b.listlen % 2 != 0) return EINVAL; break;
    case RTINFO_RESOLVE: if (b.listlen != sizeof(uint32_t) || b.nhtype != RNH_RESOLVE) return EINVAL; break;
    case RTINFO_UNILIST: if (b.listlen == 0 || b.nhtype != RNH_UNILIST) return EINVAL; break;
    case RTINFO_INDEXED: if (b.listlen == 0 || b.nhtype != RNH_INDEXED) return EINVAL; break;
    default: return EINVAL;
    }
    if (b.coslen != 0) {
        uint16_t second;
        memcpy(&second, m->m_data + p.off[RP_COS] + 2, 2);
        if (rts_round4(b.coslen) / 4 != second + 2) return EINVAL;
    }
    return 0;
}

// The tree a family's multicast-route interface lists are kept in; -1 for a family that
// has none (the request then fails when it would build the list).
static int iflist_tree_of(int af, int op) {
    if (af == AF_INET) return 0;
    if (af == AF_INET6) return 2;
    static crv_ratelimit_cookie rl;  // any reader may send these
    if (crv_ratelimit_throttle_allows(&rl))
        log(LOG_ERR, "%s(): RTM_ROUTE op %d, RTINFO_IFLIST, af %d\n", "rts_rtmproc", op, af);
    return -1;
}

// An interface list a request built, released at the request's end: the next hop that took
// it holds its own reference.
struct IflistHold {
    iflist* list = nullptr;
    int tree = -1;
    IflistHold() = default;
    IflistHold(const IflistHold&) = delete;
    IflistHold& operator=(const IflistHold&) = delete;
    ~IflistHold() { iflt_free(list, tree); }
};

// The family that makes a table's RPF next hops: the table's own on the local device.
static int rpf_family(rtb* t, iff** out) {
    ifl* unit = ifl_find(&ifd_local, t->rtb_id);
    *out = unit != nullptr ? iff_find(unit, t->rtb_af) : nullptr;
    if (*out == nullptr) return ENOENT;
    if ((*out)->iff_procs_ == nullptr || (*out)->iff_procs_->nhrequest == nullptr) return EOPNOTSUPP;
    return 0;
}

// The RPF next hop of a route add or change, by the list the request carries (the list's next
// hop, made on first use) or by index alone (an existing one). check() refuses what can be
// refused before anything is made; make() runs once the route is sure to be made.
struct RpfMaker : rt_rpf_maker {
    rtb* t;
    const rts_rtmsg* b;
    mbuf* m;
    int off;
    rnh* made = nullptr;  // referenced until the request ends

    RpfMaker(rtb* table, const rts_rtmsg* msg, mbuf* req, int at) : rt_rpf_maker{&make_one}, t(table), b(msg), m(req), off(at) {}
    ~RpfMaker() {
        if (made != nullptr) rnh_unref(made);
    }
    RpfMaker(const RpfMaker&) = delete;
    RpfMaker& operator=(const RpfMaker&) = delete;

    int check() {
        iff* f;
        if (int err = rpf_family(t, &f)) return err;
        if (b->rpflen != 0) {
            iflist* l = nullptr;
            int err = iflt_find(m, b->rpflen, static_cast<u_int>(off), IFLT_NH_TREE, &l);
            iflt_free(l, IFLT_NH_TREE);
            return err;
        }
        // By index alone nothing is made: the family finds it, or refuses, now.
        rnh* nh;
        return make_one(this, &nh);
    }

    static int make_one(rt_rpf_maker* self, rnh** out) {
        auto* x = static_cast<RpfMaker*>(self);
        *out = x->made;
        if (x->made != nullptr) return 0;
        iflist* l = nullptr;
        if (x->b->rpflen != 0) {
            int err = iflt_find(x->m, x->b->rpflen, static_cast<u_int>(x->off), IFLT_NH_TREE, &l);
            if (err != 0) return err;
        }
        iff* f;
        int err = rpf_family(x->t, &f);
        rnh* nh = nullptr;
        if (err == 0) err = f->iff_procs_->nhrequest(x->t, f, RNH_IFLIST, 0, nullptr, x->b->rpf, 0, 0, l, nullptr, &nh);
        if (err == 0 && (nh == nullptr || nh->rnh_type != RNH_IFLIST)) {
            rnh_free_if_unused(nh);
            nh = nullptr;
            err = ENOENT;
        }
        // The next hop holds the list for itself.
        iflt_free(l, IFLT_NH_TREE);
        if (err != 0) return err;
        rnh_ref(nh);
        x->made = nh;
        *out = nh;
        return 0;
    }
};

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

// A resolve route belongs to the socket that added it: the socket is asked for each host
// the route's next hop cannot place, and the route goes with the socket.
static int resolve_route_keep(rtcb* cb, rtb* t, rt* r) {
    if (int err = rtcb_add_route(cb, r, t)) {
        rtr_delete(t, r);
        return err;
    }
    r->rt_nh->rnh_rt = r;
    return 0;
}

// What the route code gets as the request's list: an interface list shared by its entries,
// or the resolve record that makes the sender the route's resolver. A read ignores an
// interface list.
static int route_list_member(const rts_rtmsg& b, mbuf* m, const RtParts& p, rtcb* cb, IflistHold* list,
                             rtr_param_rec* resolve, rt_req* q) {
    bool modify = b.h.op == RTM_OP_ADD || b.h.op == RTM_OP_CHANGE;
    if (b.listkind == RTINFO_IFLIST) {
        list->tree = iflist_tree_of(b.af, b.h.op);
        q->extra = modify ? RTINFO_IFLIST : RTINFO_NONE;
        q->memberlen = modify ? b.listlen : 0;
        q->member = nullptr;
        if (!modify) return 0;
        int err = iflt_find(m, b.listlen, static_cast<u_int>(p.off[RP_LIST]), list->tree, &list->list);
        // A bad tree is not an error number: the family keeps no lists.
        if (err != 0) return err < 0 ? EINVAL : err;
        q->member = list->list;
    } else if (b.listkind == RTINFO_RESOLVE) {
        memcpy(&resolve->word, m->m_data + p.off[RP_LIST], sizeof resolve->word);
        resolve->callback = rts_resolve;
        resolve->cookie = cb;
        q->member = resolve;
    }
    return 0;
}

int rts_rtmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_RT), sizeof(rts_rtmsg))) return err;
    rts_rtmsg b;
    int fixed = read_fixed(m, &b);
    int op = b.h.op;
    bool read = op == RTM_OP_GET || op == RTM_OP_GETNEXT;
    bool modify = op == RTM_OP_ADD || op == RTM_OP_CHANGE;
    if (op == RTM_OP_ADD_GET || op == RTM_OP_CHANGE_GET || (b.value != 0 && !read)) return EOPNOTSUPP;
    RtParts p = route_parts(b, fixed);
    if (int err = route_parts_ok(b, m, p)) return err;
    if (b.af < 1 || b.af >= RT_MAX_AF) return ENOPROTOOPT;
    rtb* t = rt_table_lookup(b.af, b.tableid);
    if (t == nullptr) return ENOPROTOOPT;
    bool resolve_route = b.nhtype == RNH_RESOLVE && modify;
    if (resolve_route && cb->rtcb_family != b.af) return EPROTOTYPE;
    rt_req q = route_request_of(b, m, p);
    q.req = cb;
    IflistHold list;
    rtr_param_rec resolve = {};
    if (int err = route_list_member(b, m, p, cb, &list, &resolve, &q)) return err;
    RtsRequestFrame frame(cb, RTS_MSG_RT, op, nullptr);
    uint32_t seq = b.h.seq;
    RpfMaker rpf(t, &b, m, p.off[RP_RPF]);
    if (modify && (b.rpflen != 0 || b.rpf != 0)) {
        if (int err = rt_request_precheck(t, q)) return err;
        if (int err = rpf.check()) return err;
        q.rpf = &rpf;
    }
    rt* r = nullptr;
    int err = rt_request(t, q, &r);
    if (err == 0 && resolve_route && r != nullptr) err = resolve_route_keep(cb, t, r);
    if (err == 0 && (cb->rtcb_flags & ROUTE_F_IFLREPLY)) {
        // The next hop the interface list made, else the RPF one.
        rnh* nh = list.list != nullptr && r != nullptr ? r->rt_nh : b.rpflen != 0 ? rpf.made : nullptr;
        if (nh != nullptr)
            err = answer(m, reply, "rts_rtmproc", rts_rnhmlen(nh, 0),
                         [&](mbuf* out) { return rts_rnhmput(op, seq, nh, out, 0); });
    }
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
    rts_ifproc_init();
    rts_cfgproc_init();
    rts_dfwproc_init();
    rts_sadbproc_init();
    rts_ifdevproc_init();
    rts_ifpathproc_init();
    rts_sampleproc_init();
    rts_cosproc_init();
    rts_ifrtbproc_init();
    rts_msgproc[RTS_MSG_MGR] = {rts_mgrmproc, 0, 0};
    rts_msgproc[RTS_MSG_RTMATCH] = {rts_rtmmproc, 0, 0};
    rts_msgproc[RTS_MSG_RNHSTATS] = {rts_rnhsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RNH] = {rts_rnhmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RTSTATS] = {rts_rtsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_RTB] = {rts_rtbmproc, 0, 0};
    rts_msgproc[RTS_MSG_RT] = {rts_rtmproc, RTS_MP_LONG | RTS_MP_NOFILTER, 0};
}

}  // namespace rk
