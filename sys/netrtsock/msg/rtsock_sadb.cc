// Security associations, certificates and the forwarding-engine requests on the routing
// socket: without the IPsec module the SA and certificate requests are checked and refused,
// the forwarding-engine types are not served; per-unit SA counters (type 53) and the
// per-socket request statistics (type 26) are answered here.
#include "netrtsock/msg/rtsock_sadb.h"

#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {

namespace {

// Length checks shared by types 44, 53 and 26: a current version needs the whole fixed part.
int fixed_check(const mbuf* m, int fixed) {
    const rts_msghdr* h = rts_hdr(const_cast<mbuf*>(m));
    int total = m->m_pkthdr.len;
    bool current = h->rtm_version >= 36;
    if ((current && total < fixed) || total < h->rtm_fixedlen) return EMSGSIZE;
    if ((current && h->rtm_fixedlen < fixed) || h->rtm_fixedlen <= 19) return EINVAL;
    return 0;
}

uint16_t u16_at(const mbuf* m, int off) {
    uint16_t v;
    memcpy(&v, m->m_data + off, 2);
    return v;
}

}  // namespace

int rts_pfeimproc(mbuf*, mbuf**, rtcb*) { return EOPNOTSUPP; }
int rts_pfesmproc(mbuf*, mbuf**, rtcb*) { return EOPNOTSUPP; }

int rts_sadbmproc(mbuf* m, mbuf**, rtcb*) {
    if (int err = fixed_check(m, SADB_MSG_LEN)) return err;
    int op = rts_hdr(m)->rtm_op;
    if (op == RTM_OP_ADD_GET || op == RTM_OP_CHANGE_GET) return EOPNOTSUPP;
    rts_sadbmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[9] = {b.namelen, b.key1len, b.datalen, b.key2len, b.addr1len,
                          b.addr2len, b.text1len, b.text2len, b.part9len};
    int off[10];
    rts_parts_layout(fixed, sizes, 9, off);
    int total = m->m_pkthdr.len;
    if (off[9] > total) {
        log(LOG_ERR, "%s(%d): SADB Msg len is not equal to the lengths of the fields combined\n", "rts_sadbmproc", 648);
        return EMSGSIZE;
    }
    // Each block present must fit the length its part declares.
    static const int keys[2] = {1, 3}, addrs[2] = {4, 5};
    for (int part : keys) {
        if (sizes[part] == 0) continue;
        if (sizes[part] < 4) return EMSGSIZE;
        uint32_t need = u16_at(m, off[part] + 2) / 8u + 4;
        if (need > static_cast<uint32_t>(sizes[part])) return EMSGSIZE;
    }
    if (sizes[2] != 0) {
        if (sizes[2] < 4) return EMSGSIZE;
        uint32_t count;
        memcpy(&count, m->m_data + off[2], 4);
        uint32_t need = count + 4;
        if (need == 0 || need < count || need > static_cast<uint32_t>(sizes[2])) return EMSGSIZE;
    }
    for (int part : addrs) {
        if (sizes[part] == 0) continue;
        uint8_t len = static_cast<uint8_t>(m->m_data[off[part]]);
        if (len == 0 || len > sizes[part]) return EMSGSIZE;
    }
    return EINVAL;  // no SA database in this system
}

int rts_pkcsreqmproc(mbuf* m, mbuf**, rtcb*) {
    const rts_msghdr* h = rts_hdr(m);
    int total = m->m_pkthdr.len, vers = h->rtm_version, fixed = h->rtm_fixedlen;
    auto refuse = [&](int check, int err) {
        log(LOG_ERR, "%s(%d): %d, %d, %d\n", "rts_pkcsreqmproc", check, vers, total, fixed);
        return err;
    };
    if ((vers >= 36 && total < PKCS_MSG_LEN) || total < fixed) return refuse(965, EMSGSIZE);
    if ((vers >= 36 && fixed < PKCS_MSG_LEN) || fixed < 20) return refuse(973, EINVAL);
    if (h->rtm_op == RTM_OP_ADD_GET || h->rtm_op == RTM_OP_CHANGE_GET) return EOPNOTSUPP;
    int sizes[PKCS_PARTS], off[PKCS_PARTS + 1];
    for (int i = 0; i < PKCS_PARTS; i++) sizes[i] = fixed >= 38 + 2 * i ? u16_at(m, 36 + 2 * i) : 0;
    rts_parts_layout(fixed, sizes, PKCS_PARTS, off);
    if (off[PKCS_PARTS] > total) return refuse(995, EMSGSIZE);
    return EINVAL;  // no certificate service in this system
}

int rts_sadbsmput(int op, uint32_t seq, const uint32_t* records, const mbuf* req, int reclen, mbuf* reply) {
    rts_sadbsmsg r;
    read_fixed(req, &r);
    int area = rts_round4(r.arealen);
    rts_sadbsmsg b = {};
    b.h.len = static_cast<uint16_t>(SADBS_MSG_LEN + area + reclen);
    b.h.version = rts_version(RTS_MSG_SADBSTATS);
    b.h.type = RTS_MSG_SADBSTATS;
    b.h.seq = seq;
    b.h.fixedlen = SADBS_MSG_LEN;
    b.h.op = static_cast<uint8_t>(op);
    b.units = r.units;
    b.arealen = r.arealen;
    b.reclen = static_cast<uint16_t>(reclen);
    rts_wcursor w;
    rts_wbegin(&w, reply);
    rts_wput(&w, &b, sizeof b);
    rts_wput(&w, req->m_data + r.h.fixedlen, r.arealen);
    rts_wput(&w, records, reclen);
    return w.total;
}

int rts_sadbsmproc(mbuf* m, mbuf** reply, rtcb*) {
    // The unit count sits in the common header's first pad: it is checked before the lengths.
    uint16_t units = u16_at(m, 16);
    if (units == 0) return EMSGSIZE;
    if (units > SADBS_MAX_UNITS) return E2BIG;
    if (int err = fixed_check(m, SADBS_MSG_LEN)) return err;
    rts_sadbsmsg b;
    int fixed = read_fixed(m, &b);
    if (b.h.op != RTM_OP_GET) return EOPNOTSUPP;
    int area = rts_round4(b.arealen);
    if (fixed + area > m->m_pkthdr.len) {
        log(LOG_ERR, "%s(%d): SADB Stats Msg len is not equal to the lengths of the fields combined\n",
            "rts_sadbsmproc", 847);
        return EMSGSIZE;
    }
    if (b.arealen < 4u * b.units) return EMSGSIZE;
    int reclen = 8 * b.units;
    auto* rec = static_cast<uint32_t*>(malloc(static_cast<size_t>(reclen), M_TEMP, M_WAITOK | M_ZERO));
    if (rec == nullptr) return ENOBUFS;
    int s = splnet();
    for (int i = 0; i < b.units; i++) {
        ifl* l = ifl_lookup(u16_at(m, fixed + 4 * i));
        if (l != nullptr && l->ifl_stats != nullptr) {
            rec[2 * i] = l->ifl_stats[0];
            rec[2 * i + 1] = l->ifl_stats[1];
        }
    }
    int len = SADBS_MSG_LEN + area + reclen;
    // The index area is copied from the request: the reply is its own buffer.
    mbuf* r = rts_getbuf(len, nullptr, M_DONTWAIT);
    int err = ENOBUFS;
    if (r != nullptr) {
        rts_check_put("rts_sadbsmproc", len, rts_sadbsmput(b.h.op, b.h.seq, rec, m, reclen, r));
        *reply = r;
        err = RTS_PROC_REPLY;
    }
    splx(s);
    free(rec, M_TEMP);
    return err;
}

// ---------------------------------------------------------------- type 26

void add_stats(const rts_stat_cell* src, rts_stat_cell* dst) {
    for (int op = 0; op < RTM_N_OPS; op++) {
        const rts_stat_cell& s = src[op];
        rts_stat_cell& d = dst[op];
        if (s.max_reply > d.max_reply) d.max_reply = s.max_reply;
        if (s.max_request > d.max_request) d.max_request = s.max_request;
        d.replies += s.replies;
        d.requests += s.requests;
        d.reply_bytes += s.reply_bytes;
        d.request_bytes += s.request_bytes;
    }
}

int rts_rtssmput(int op, uint32_t seq, const rts_stat_cell* cells, int cat, int type, mbuf* m) {
    rts_rtssmsg b = {};
    b.h.len = static_cast<uint16_t>(RTSS_MSG_LEN + (cells != nullptr ? RTSS_CELLS_LEN : 0));
    b.h.version = rts_version(RTS_MSG_RTSTATBLK);
    b.h.type = RTS_MSG_RTSTATBLK;
    b.h.seq = seq;
    b.h.fixedlen = RTSS_MSG_LEN;
    b.h.op = static_cast<uint8_t>(op);
    b.h.reserved = static_cast<uint8_t>(cat);
    b.type = static_cast<uint8_t>(type);
    b.varlen = cells != nullptr ? RTSS_CELLS_LEN : 0;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    if (cells != nullptr) rts_wput(&w, cells, RTSS_CELLS_LEN);
    return w.total;
}

namespace {

// One op on a socket's block: 0 done, ENOENT without a block, EALREADY for a second start.
int stats_op(rtcb* cb, int op) {
    switch (op) {
    case RTM_OP_ADD:
        if (cb->rtcb_stats != nullptr) return EALREADY;
        cb->rtcb_stats = static_cast<rts_reqstats*>(malloc(sizeof(rts_reqstats), M_IFSTAT, M_WAITOK | M_ZERO));
        return cb->rtcb_stats != nullptr ? 0 : ENOBUFS;
    case RTM_OP_DELETE:
        if (cb->rtcb_stats == nullptr) return ENOENT;
        free(cb->rtcb_stats, M_IFSTAT);
        cb->rtcb_stats = nullptr;
        return 0;
    case RTM_OP_TYPE6:
        if (cb->rtcb_stats == nullptr) return ENOENT;
        memset(cb->rtcb_stats, 0, sizeof(rts_reqstats));
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

}  // namespace

int rts_rtstatsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = fixed_check(m, RTSS_MSG_LEN)) return err;
    rts_rtssmsg b;
    int fixed = read_fixed(m, &b);
    if (b.pid != 0 && !cb->rtcb_sender_su) return EPERM;
    if (fixed + rts_round4(b.varlen) > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op, cat = b.h.reserved, type = b.type;
    RtsRequestFrame frame(cb, RTS_MSG_RTSTATBLK, op, nullptr);
    if (op != RTM_OP_ADD && op != RTM_OP_DELETE && op != RTM_OP_TYPE6 && op != RTM_OP_GET) return EOPNOTSUPP;
    if (op == RTM_OP_GET && (cat > 3 || type > RTS_N_TYPES - 1)) return EINVAL;
    rts_stat_cell sum[RTM_N_OPS] = {};
    const rts_stat_cell* cells = nullptr;
    if (b.pid == 0) {
        if (op != RTM_OP_GET) return stats_op(cb, op);
        if (cb->rtcb_stats == nullptr) return ENOENT;
        cells = cb->rtcb_stats->cell[cat][type];
    } else {
        int matched = 0, done = 0, already = 0;
        for (rtcb* c = routecb_list; c != nullptr; c = c->rtcb_next) {
            if (c->rtcb_pid != b.pid) continue;
            matched++;
            if (op == RTM_OP_GET) {
                if (c->rtcb_stats == nullptr) continue;
                add_stats(c->rtcb_stats->cell[cat][type], sum);
                done++;
                continue;
            }
            int err = stats_op(c, op);
            if (err == 0) done++;
            else if (err == EALREADY) already++;
        }
        if (done == 0) return op == RTM_OP_ADD && matched != 0 && already != 0 ? EALREADY : ENOENT;
        if (op != RTM_OP_GET) return 0;
        cells = sum;
    }
    return answer(m, reply, "rts_rtssmput", RTSS_MSG_LEN + RTSS_CELLS_LEN,
                  [&](mbuf* r) { return rts_rtssmput(op, b.h.seq, cells, cat, type, r); });
}

void rts_sadbproc_init() {
    rts_msgproc[RTS_MSG_PFEI] = {rts_pfeimproc, 0, 0};
    rts_msgproc[RTS_MSG_PFES] = {rts_pfesmproc, 0, 0};
    rts_msgproc[RTS_MSG_RTSTATBLK] = {rts_rtstatsmproc, 0, 0};
    rts_msgproc[RTS_MSG_SADB] = {rts_sadbmproc, 0, 0};
    rts_msgproc[RTS_MSG_PKCSREQ] = {rts_pkcsreqmproc, 0, 0};
    rts_msgproc[RTS_MSG_SADBSTATS] = {rts_sadbsmproc, 0, 0};
}

}  // namespace rk
