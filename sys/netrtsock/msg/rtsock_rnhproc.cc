// Request processors of next hops and their statistics: the member lists and lookups they
// accept, and their answers. Object operations run at splnet with the sender current.
#include "chassis/crv_re.h"
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "ipc/socket/socketvar.h"
#include "kern/systm.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

// ---------------------------------------------------------------- next hops

enum : int { NP_GW, NP_LOCAL, NP_ATTR, NP_REWRITE, NP_SAMPLE, NP_ADDI, NP_LIST, NP_END };
struct NhParts {
    int off[NP_END + 1];
};

static NhParts nh_parts(const rts_rnhmsg& b, int fixed) {
    const int sizes[] = {b.gwlen, b.locallen, b.attrlen, b.rewritelen, b.samplelen, b.addi_len, b.listlen};
    NhParts p;
    rts_parts_layout(fixed, sizes, NP_END, p.off);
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
    if (p.off[NP_END] > m->m_pkthdr.len || p.off[NP_END] > m->m_len) return EMSGSIZE;
    if (int err = item_ok(m, p.off[NP_GW], b.gwlen)) return err;
    if (int err = item_ok(m, p.off[NP_LOCAL], b.locallen)) return err;
    int op = b.h.op == RTM_OP_ADD_GET ? RTM_OP_ADD : b.h.op == RTM_OP_CHANGE_GET ? RTM_OP_CHANGE : b.h.op;
    if (int err = nh_list_ok(b, op)) return err;
    const char* base = m->m_data;
    const auto* attr = reinterpret_cast<const uint8_t*>(base + p.off[NP_ATTR]);
    rnh_req q = {};
    q.op = op;
    q.index = b.index;
    q.ifl = b.ifl;
    q.af = b.af;
    q.type = b.type;
    q.target_type = b.target_type;
    q.linkarg = b.nhflags;
    q.tableid = b.tableid;
    q.member_kind = b.listkind;
    q.memberlen = b.listlen;
    q.member = b.listlen != 0 ? base + p.off[NP_LIST] : nullptr;
    q.addr = b.gwlen != 0 ? reinterpret_cast<const uint8_t*>(base + p.off[NP_GW]) : nullptr;
    q.rewrite = b.attrlen != 0 && attr[0] >= 1 && attr[0] <= 11 ? attr : nullptr;
    // The sample part is whole 4-byte words of sample data.
    if (b.samplelen % 4 != 0) return EINVAL;
    uint32_t sample_words = b.samplelen / 4;
    q.sample_words = b.samplelen != 0 ? &sample_words : nullptr;
    q.sample_params = b.samplelen != 0 ? base + p.off[NP_SAMPLE] : nullptr;
    q.objinfo = b.addi_len != 0 ? base + p.off[NP_ADDI] : nullptr;
    q.req = cb;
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

void rts_rnhsm_reply(socket* so, const rnh* nh, uint32_t packets_lo, uint32_t packets_hi, uint32_t bytes_lo,
                     uint32_t bytes_hi, uint32_t seq) {
    SplGuard g(splnet);
    mbuf* m = rts_rnhsmput(nh, uint64_t{packets_hi} << 32 | packets_lo, uint64_t{bytes_hi} << 32 | bytes_lo, seq);
    if (m == nullptr) return;
    // As any reply: queued whole when it fits, else dropped.
    if (m->m_pkthdr.len > sbspace(&so->so_rcv)) {
        m_freem(m);
        return;
    }
    m->m_flags |= M_EOR;
    if (auto* cb = static_cast<rtcb*>(so->so_pcb)) rts_stat_reply(cb, m);
    sbappendrecord(&so->so_rcv, m);
    sorwakeup(so);
}

}  // namespace rk
