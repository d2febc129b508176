// Device-add handlers (type 17) and device alarms (type 20): reads of what drivers registered
// and of a device's current alarm word.
#include "netrtsock/rtsock_ifdev.h"

#include "ipc/mbuf.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "netrtsock/rtsock_rtproc.h"

namespace rk {

namespace {

// Characters of a name of at most `max` up to its zero.
int chars(const char* p, int max) {
    int n = 0;
    while (n < max && p[n] != '\0') n++;
    return n;
}

// The request's name part: false when it is longer than a device name may be.
bool request_name(const mbuf* m, int off, int declared, if_ident* id) {
    id->namelen = 0;
    id->name = nullptr;
    if (declared == 0) return true;
    int n = chars(m->m_data + off, declared - 1);
    if (n > RTS_IFD_NAMELEN_MAX) return false;
    id->namelen = static_cast<u_int>(n);
    id->name = n != 0 ? m->m_data + off : nullptr;
    return true;
}

void put_text(rts_wcursor* w, const char* p, int n) {
    char buf[RTS_IFD_NAMELEN_MAX + 1] = {};
    memcpy(buf, p, static_cast<size_t>(n));
    rts_wput(w, buf, n + 1);
}

template <typename Msg>
void fill_head(Msg* b, int type, int op, uint32_t seq, int len) {
    b->h.len = static_cast<uint16_t>(len);
    b->h.version = rts_version(type);
    b->h.type = static_cast<uint8_t>(type);
    b->h.seq = seq;
    b->h.fixedlen = sizeof(Msg);
    b->h.op = static_cast<uint8_t>(op);
}

}  // namespace

// ---------------------------------------------------------------- type 17

static int prefix_chars(const ifd_add_handler* h) { return chars(h->ah_prefix, RTS_IFD_NAMELEN_MAX); }

int rts_ifdamlen(const ifd_add_handler* h) { return IFDA_MSG_LEN + rts_round4(prefix_chars(h) + 1); }

int rts_ifdamput(int op, uint32_t seq, const ifd_add_handler* h, mbuf* m) {
    int n = prefix_chars(h);
    rts_ifdamsg b = {};
    fill_head(&b, RTS_MSG_IFDADD, op, seq, rts_ifdamlen(h));
    b.namelen = static_cast<uint8_t>(n + 1);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    put_text(&w, h->ah_prefix, n);
    return w.total;
}

int rts_ifdamproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFDADD), IFDA_MSG_LEN)) return err;
    rts_ifdamsg b;
    int fixed = read_fixed(m, &b);
    if (fixed + rts_round4(b.namelen) > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    if_ident id = {};
    if (!request_name(m, fixed, b.namelen, &id)) return EINVAL;
    ifd_add_handler* h = nullptr;
    {
        SplGuard g(splnet);
        if (int err = ifd_add_request(op, id.namelen, id.name, &h)) return err;
    }
    return answer(m, reply, "rts_ifdamproc", rts_ifdamlen(h),
                  [&](mbuf* r) { return rts_ifdamput(op, b.h.seq, h, r); });
}

// ---------------------------------------------------------------- type 20

int rts_ifdalmlen(const ifd* d) {
    return IFDALM_MSG_LEN + rts_round4(chars(d->ifd_name, RTS_IFD_NAMELEN_MAX) + 1) + RTS_IFD_MEDIA_LEN;
}

int rts_ifdalmput(int op, uint32_t seq, const ifd* d, u_int kind, uint32_t current, uint32_t changed, mbuf* m) {
    int n = chars(d->ifd_name, RTS_IFD_NAMELEN_MAX);
    rts_ifdalmmsg b = {};
    fill_head(&b, RTS_MSG_IFDALARM, op, seq, rts_ifdalmlen(d));
    b.flags = ifd_is_private(d) ? RTM_F_PRIVATE : 0;
    b.index = d->ifd_index;
    b.kind = static_cast<uint8_t>(kind);
    b.current = current;
    b.changed = changed;
    b.namelen = static_cast<uint16_t>(n + 1);
    b.medialen = RTS_IFD_MEDIA_LEN;
    b.dflags = d->ifd_flags;
    b.dstate = d->ifd_state;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    put_text(&w, d->ifd_name, n);
    rts_wput(&w, d->ifd_attr, RTS_IFD_MEDIA_LEN);
    return w.total;
}

int rts_ifdalmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, 37, IFDALM_MSG_LEN)) return err;
    rts_ifdalmmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[2] = {b.namelen, b.medialen};
    int off[3];
    rts_parts_layout(fixed, sizes, 2, off);
    if (off[2] > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    if_ident id = {};
    if (b.namelen > 255 || !request_name(m, off[0], b.namelen, &id)) return EINVAL;
    id.dev_index = b.index;
    uint32_t kind = 0, word = 0;
    ifd* d = nullptr;
    {
        SplGuard g(splnet);
        if (int err = ifdalarm_request(op, id, &kind, &word, &d)) return err;
    }
    if (d == nullptr) return ENOENT;
    return answer(m, reply, "rts_ifdalmproc", rts_ifdalmlen(d),
                  [&](mbuf* r) { return rts_ifdalmput(op, b.h.seq, d, kind, word, 0, r); });
}

void rts_ifdevproc_init() {
    rts_msgproc[RTS_MSG_IFDADD] = {rts_ifdamproc, 0, 0};
    rts_msgproc[RTS_MSG_IFDALARM] = {rts_ifdalmproc, RTS_MP_NOFILTER, 0};
}

}  // namespace rk
