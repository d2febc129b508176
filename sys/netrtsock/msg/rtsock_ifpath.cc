// Virtual paths (type 49) and receive and transmit labels (30, 31): writers whose length and
// put agree byte for byte, the request processors, and the path reporter of group 23. A
// path's info comes from its device's driver, which never writes beyond the room it asked
// for. Run at splnet in the requesting process.
#include "netrtsock/msg/rtsock_ifpath.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "net/if/if_vc.h"
#include "net/net_notify.h"
#include "netrtsock/core/rtsock_head.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

namespace {

int name_chars(const ifd* d) {
    int n = 0;
    while (n < RTS_IFD_NAMELEN_MAX && d->ifd_name[n] != '\0') n++;
    return n;
}

// The info room a path's driver asks for, in bytes; nonsense sizes count as none.
int path_info_room(const ifvp* vp, int kind) {
    const ifd* d = vp->ifvp_ifd;
    if (d->ifd_procs_.ifvpconfig == nullptr) return 0;
    ifvp_info_desc desc = {nullptr, 0, 0, static_cast<uint8_t>(kind)};
    int words = d->ifd_procs_.ifvpconfig(const_cast<ifd*>(d), IFVP_OP_INFO, const_cast<ifvp*>(vp), &desc, nullptr);
    if (words <= 0 || words > (RTS_MSG_MAXLEN - IFVP_MSG_LEN) / 4) return 0;
    return 4 * words;
}

// The driver fills a zeroed area of exactly the announced room; a claim of more than that
// (or a negative count) leaves the area zero, so the message keeps its counted length.
void put_path_info(rts_wcursor* w, const ifvp* vp, int kind, int room) {
    if (room == 0) return;
    auto* buf = static_cast<uint8_t*>(malloc(static_cast<u_long>(room), M_TEMP, M_NOWAIT | M_ZERO));
    if (buf == nullptr) {
        rts_wput(w, nullptr, room);
        return;
    }
    ifd* d = vp->ifvp_ifd;
    ifvp_info_desc desc = {buf, static_cast<uint16_t>(room), 0, static_cast<uint8_t>(kind)};
    int wrote = d->ifd_procs_.ifvpconfig(d, IFVP_OP_INFO, const_cast<ifvp*>(vp), &desc, nullptr);
    if (wrote < 0 || wrote > room) {
        log(LOG_ERR, "rts_ifvpmput: path info of %d bytes, %d announced\n", wrote, room);
        memset(buf, 0, static_cast<size_t>(room));
    }
    rts_wput(w, buf, room);
    free(buf, M_TEMP);
}

// The request's device name: false when it is longer than a device name may be.
bool request_name(const mbuf* m, int off, int declared, if_ident* id) {
    id->namelen = 0;
    id->name = nullptr;
    if (declared == 0) return true;
    const char* p = m->m_data + off;
    int n = 0;
    while (n < declared - 1 && p[n] != '\0') n++;
    if (n > RTS_IFD_NAMELEN_MAX) return false;
    id->namelen = static_cast<u_int>(n);
    id->name = n != 0 ? p : nullptr;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- type 49

int rts_ifvpmlen(const ifvp* vp, int kind) {
    if (vp->ifvp_ifd == nullptr) {
        log(LOG_DEBUG, "ifvpmlen IFD is NULL \n");
        return 0;
    }
    return IFVP_MSG_LEN + rts_ifname_len(vp->ifvp_ifd) + path_info_room(vp, kind);
}

int rts_ifvpmput(int op, uint32_t seq, int kind, const ifvp* vp, mbuf* m) {
    const ifd* d = vp->ifvp_ifd;
    if (d == nullptr) return 0;
    int n = name_chars(d);
    int room = path_info_room(vp, kind);
    rts_ifvpmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFVP, op, seq, IFVP_MSG_LEN + rts_round4(n + 1) + room);
    b.dev = d->ifd_index;
    b.kind = static_cast<uint8_t>(kind);
    b.value = vp->ifvp_value;
    b.vpi = vp->ifvp_vpi;
    b.namelen = static_cast<uint8_t>(n + 1);
    char name[RTS_IFD_NAMELEN_MAX + 1] = {};
    memcpy(name, d->ifd_name, static_cast<size_t>(n));
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    rts_wput(&w, name, n + 1);
    put_path_info(&w, vp, kind, room);
    return w.total;
}

int rts_ifvpdelmput(u_int vpi, u_int dev_index, mbuf* m) {
    rts_ifvpmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFVP, RTM_OP_DELETE, 0, IFVP_MSG_LEN);
    b.dev = static_cast<uint16_t>(dev_index);
    b.vpi = static_cast<uint16_t>(vpi);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    return w.total;
}

int rts_ifvpmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFVP), IFVP_MSG_LEN)) return err;
    rts_ifvpmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[3] = {b.namelen, b.alen, b.blen};
    int off[4];
    rts_parts_layout(fixed, sizes, 3, off);
    if (off[3] > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op < RTM_OP_ADD || op > RTM_OP_TYPE6) return EOPNOTSUPP;
    if_ident id = {};
    if (!request_name(m, off[0], b.namelen, &id)) return EINVAL;
    id.dev_index = b.dev;
    ifvp_req req = {b.vpi, b.value, b.alen != 0 ? reinterpret_cast<const uint8_t*>(m->m_data + off[1]) : nullptr,
                    b.blen != 0 ? reinterpret_cast<const uint8_t*>(m->m_data + off[2]) : nullptr};
    int kind = b.kind;
    void* out = nullptr;
    {
        SplGuard g(splnet);
        if (int err = ifvp_request(op, id, reinterpret_cast<void*>(static_cast<uintptr_t>(kind)), &req, &out))
            return err;
    }
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return RTS_PROC_DONE;
    const auto* vp = static_cast<const ifvp*>(out);
    int len = rts_ifvpmlen(vp, kind);
    if (len == 0) return ENOBUFS;
    mbuf* r = rts_getbuf(len, m, M_DONTWAIT);
    if (r == nullptr) return ENOBUFS;
    int wrote = rts_ifvpmput(op, b.h.seq, kind, vp, r);
    if (wrote != len) {
        log(LOG_ERR, "%s: len=%d tlen=%d\n", "rts_ifvpmproc", len, wrote);
        if (r != m) m_freem(r);
        return ENOBUFS;
    }
    *reply = r;
    return RTS_PROC_REPLY;
}

int rts_ifvpreporter(void* cookie, int op, ifvp* vp, int kind) {
    int len = rts_ifvpmlen(vp, kind);
    if (len == 0) return 0;
    return rts_report_out(static_cast<rts_group*>(cookie), 0, RTS_MSG_IFVP, "rts_ifvpreporter", len,
                          [&](mbuf* m) { return rts_ifvpmput(op, 0, kind, vp, m); });
}

int rts_group_ifvp(int rm, void* ck) { return rts_ifvpregister(rm, rts_ifvpreporter, ck); }

// ---------------------------------------------------------------- types 30 and 31

int rts_rxlmlen(const rxlabel*) { return RXL_MSG_LEN; }

int rts_rxldelmput(u_int ifl_index, uint32_t label, mbuf* m) {
    rts_rxlmsg b = {};
    rts_fill_head(&b, RTS_MSG_RXLABEL, RTM_OP_DELETE, 0, RXL_MSG_LEN);
    b.ifl = static_cast<uint16_t>(ifl_index);
    b.label = label;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    return w.total;
}

int rts_rxlmput(int op, uint32_t seq, const rxlabel* l, mbuf* m) {
    rts_rxlmsg b = {};
    rts_fill_head(&b, RTS_MSG_RXLABEL, op, seq, RXL_MSG_LEN);
    b.ifl = l->rxl_ifl != nullptr ? l->rxl_ifl->ifl_index : 0;
    b.label = l->rxl_label;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    return w.total;
}

// Labels are checked by their exact length, not by the fixed-part rule.
constexpr int LABEL_VERSION_FLOOR = 37, LABEL_FIXED_FLOOR = 20;

int rts_rxlmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, LABEL_VERSION_FLOOR, LABEL_FIXED_FLOOR)) return err;
    if (m->m_pkthdr.len != RXL_MSG_LEN) return EMSGSIZE;
    rts_rxlmsg b;
    (void)read_fixed(m, &b);
    int op = b.h.op;
    bool ok = (op == RTM_OP_ADD && b.ifl != 0) || op == RTM_OP_DELETE || op == RTM_OP_GET || op == RTM_OP_GETNEXT;
    if (!ok) return EOPNOTSUPP;
    rxlabel* l = nullptr;
    {
        SplGuard g(splnet);
        if (int err = rxlabel_request(op, b.ifl, b.label, &l)) return err;
    }
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return RTS_PROC_DONE;
    // A read that found no label has nothing to answer with.
    if (l == nullptr) return ENOENT;
    uint32_t seq = b.h.seq;
    return answer(m, reply, "rts_rxlmproc", RXL_MSG_LEN, [&](mbuf* r) { return rts_rxlmput(op, seq, l, r); });
}

int rts_txlmproc(mbuf* m, mbuf**, rtcb*) {
    if (int err = rts_msg_check(m, LABEL_VERSION_FLOOR, LABEL_FIXED_FLOOR)) return err;
    if (m->m_pkthdr.len != TXL_MSG_LEN) return EMSGSIZE;
    rts_txlmsg b;
    int fixed = read_fixed(m, &b);
    int op = b.h.op;
    bool ok = ((op == RTM_OP_ADD || op == RTM_OP_CHANGE) && b.key1 != 0) || op == RTM_OP_DELETE;
    if (!ok) return EOPNOTSUPP;
    if (fixed + rts_round4(b.optlen) > m->m_pkthdr.len) return EMSGSIZE;
    const uint8_t* part = b.optlen != 0 ? reinterpret_cast<const uint8_t*>(m->m_data + fixed) : nullptr;
    SplGuard g(splnet);
    return txlabel_request(op, b.key1, b.key2, part, b.value);
}

void rts_ifpathproc_init() {
    rts_msgproc[RTS_MSG_IFVP] = {rts_ifvpmproc, 0, 0};
    rts_msgproc[RTS_MSG_RXLABEL] = {rts_rxlmproc, 0, 0};
    rts_msgproc[RTS_MSG_TXLABEL] = {rts_txlmproc, 0, 0};
}

}  // namespace rk
