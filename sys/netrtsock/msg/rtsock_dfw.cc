// Firewall filters through the routing socket. A filter larger than one message arrives in
// pieces that the sending socket assembles; the filter table takes the completed filter only
// after it was checked. Large filters are read back as several messages placed straight on
// the socket. Changes go to group 15 and to the replication clients as type 7.
#include "netrtsock/msg/rtsock_dfw.h"

#include "chassis/crv_re.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/spl.h"
#include "kern/support/container_of.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/dfw/dfw_blob.h"
#include "net/net_notify.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/core/rtsock_head.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk {

namespace {

constexpr int DFW_NAME_COPY = 131;  // name characters a statistics reply carries

uint32_t header_word(const uint8_t* blob, size_t off) {
    uint32_t v = dfw_ld32(blob + off);
    return dfw_ld32(blob) == DFW_MAGIC_SWAPPED ? dfw_swap32(v) : v;
}

uint32_t sections_total(const uint8_t* hdr) {
    uint32_t t = DFW_HDRSIZE;
    for (u_int s = 0; s < DFW_NSECTIONS; s++) t += header_word(hdr, offsetof(dfw_header, dh_size) + 4 * s);
    return t;
}

void drop_assembly(rtcb* cb) {
    if (cb->rtcb_pending_filter == nullptr) return;
    free(cb->rtcb_pending_filter, M_IPFW);
    cb->rtcb_pending_filter = nullptr;
    cb->rtcb_pending_size = cb->rtcb_pending_have = 0;
}

void free_polstate(uint8_t* blob) {
    void* st = reinterpret_cast<void*>(static_cast<uintptr_t>(dfw_ld32(blob + offsetof(dfw_header, dh_polstate))));
    if (st != nullptr) free(st, M_IPFW);
    dfw_st32(blob + offsetof(dfw_header, dh_polstate), 0);
}

// Takes one piece of an add or change: 0 with *filter set when the filter is complete and
// checked, 0 with *filter null while pieces are missing, or the error.
int assemble(mbuf* m, rtcb* cb, const rts_dfwmsg& b, int fixed, uint8_t** filter) {
    *filter = nullptr;
    uint32_t piece = b.count;
    if (b.offset != 0) {
        if (cb->rtcb_pending_filter == nullptr) return EINVAL;
        if (b.total != cb->rtcb_pending_size || b.offset != cb->rtcb_pending_have ||
            piece > cb->rtcb_pending_size - b.offset) {
            drop_assembly(cb);
            return ENETRESET;
        }
    } else {
        drop_assembly(cb);
        if (b.total < DFW_HDRSIZE || b.total < piece) return EMSGSIZE;
        if (b.total > DFW_ASSEMBLY_MAX) return ENOMEM;
        cb->rtcb_pending_filter = malloc(b.total, M_IPFW, M_NOWAIT);
        if (cb->rtcb_pending_filter == nullptr) return ENOMEM;
        cb->rtcb_pending_size = b.total;
        cb->rtcb_pending_have = 0;
    }
    auto* blob = static_cast<uint8_t*>(cb->rtcb_pending_filter);
    m_copydata(m, fixed, static_cast<int>(piece), reinterpret_cast<caddr_t>(blob + b.offset));
    cb->rtcb_pending_have += piece;
    if (cb->rtcb_pending_have < cb->rtcb_pending_size) return 0;

    uint32_t size = cb->rtcb_pending_size;
    uint32_t polbytes = header_word(blob, offsetof(dfw_header, dh_size) + 4 * DFW_SEC_POLICERS);
    uint32_t npol = (polbytes < size ? polbytes : size) / DFW_POLICER_SIZE;
    dfw_st32(blob + offsetof(dfw_header, dh_polstate), 0);
    if (npol != 0) {
        void* st = malloc(npol * sizeof(dfw_polstate), M_IPFW, M_NOWAIT | M_ZERO);
        if (st == nullptr) {
            drop_assembly(cb);
            return ENOMEM;
        }
        dfw_st32(blob + offsetof(dfw_header, dh_polstate), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(st)));
    }
    cb->rtcb_pending_filter = nullptr;  // the filter is this request's now
    cb->rtcb_pending_size = cb->rtcb_pending_have = 0;
    uint32_t code = header_word(blob, offsetof(dfw_header, dh_size) + 4 * DFW_SEC_CODE);
    if (code > size) code = size;
    // One u16 per code word; at least one so that an empty section still has an area.
    auto* scratch = static_cast<uint16_t*>(malloc(code / 2 + 2, M_TEMP, M_NOWAIT | M_ZERO));
    int err = scratch == nullptr ? ENOMEM : dfw_check_filter(size, blob, scratch);
    if (scratch != nullptr) free(scratch, M_TEMP);
    if (err != 0) {
        free_polstate(blob);
        free(blob, M_IPFW);
        return err;
    }
    *filter = blob;
    return 0;
}

// Links a buffer chain behind a message's last mbuf.
void link_behind(mbuf* m, mbuf* chain) {
    mbuf* t = m;
    while (t->m_next != nullptr) t = t->m_next;
    if (chain != nullptr) chain->m_flags &= ~M_PKTHDR;
    t->m_next = chain;
    for (mbuf* c = chain; c != nullptr; c = c->m_next) m->m_pkthdr.len += c->m_len;
}

}  // namespace

// ---------------------------------------------------------------- writers

int rts_dfwmlen(int whole, uint32_t count) {
    return DFW_MSG_LEN + (whole ? rts_round4(static_cast<int>(count)) : static_cast<int>(DFW_HDRSIZE));
}

int rts_dfwmput(int op, uint32_t seq, int af, u_int index, uint32_t total, uint32_t offset, uint32_t count,
                const uint8_t* bytes, int whole, mbuf* m) {
    if (!whole) count = DFW_HDRSIZE;
    rts_dfwmsg b = {};
    rts_fill_head(&b.h, RTS_MSG_DFW, op, seq, DFW_MSG_LEN, rts_dfwmlen(1, count));
    b.h.reserved = static_cast<uint8_t>(af);
    b.total = total;
    b.offset = offset;
    b.index = static_cast<uint16_t>(index);
    b.whole = whole ? 1 : 0;
    b.count = static_cast<uint16_t>(count);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    rts_wput(&w, bytes, static_cast<int>(count));
    return w.total;
}

int rts_dfwsmput(int op, uint32_t seq, int mode, int af, u_int index, int namelen, const char* name, mbuf* counters,
                 mbuf** out) {
    *out = nullptr;
    char nbuf[DFW_NAME_COPY + 1] = {};
    int n = namelen < DFW_NAME_COPY ? namelen : DFW_NAME_COPY;
    if (n > 0 && name != nullptr) memcpy(nbuf, name, static_cast<size_t>(n));
    int nbytes = n > 0 ? rts_round4(n + 1) : 0;
    int head = DFW_MSG_LEN + nbytes;
    mbuf* tail = nullptr;
    bool series = false;
    mbuf* c = counters;
    do {
        int data = 0;
        mbuf* first = c;
        mbuf* last = nullptr;
        while (c != nullptr && head + data + c->m_len <= DFW_SERIES_MAX) {
            data += c->m_len;
            last = c;
            c = c->m_next;
        }
        if (first != nullptr && last == nullptr) {
            // A buffer larger than a message cannot be carried: nothing is sent.
            m_freem(c);
            rts_free_mbuf_pktlist(*out);
            *out = nullptr;
            return EMSGSIZE;
        }
        if (last != nullptr) last->m_next = nullptr;
        if (c != nullptr) series = true;
        mbuf* msg = rts_getbuf(head, nullptr, M_DONTWAIT);
        if (msg == nullptr) {
            m_freem(first);
            m_freem(c);
            rts_free_mbuf_pktlist(*out);
            *out = nullptr;
            return ENOBUFS;
        }
        rts_dfwsmsg b = {};
        rts_fill_head(&b.h, RTS_MSG_DFWSTATS, op, seq, DFW_MSG_LEN, head + data);
        b.mode = static_cast<uint8_t>(mode);
        b.af = static_cast<uint8_t>(af);
        b.index = static_cast<uint16_t>(index);
        b.series = c != nullptr ? DFW_SERIES_MORE : series ? DFW_SERIES_LAST : DFW_SERIES_ONE;
        b.namelen = static_cast<uint8_t>(n > 0 ? n + 1 : 0);
        b.datalen = static_cast<uint16_t>(data);
        rts_wcursor w;
        rts_wbegin(&w, msg);
        rts_wput(&w, &b, sizeof b);
        if (n > 0) rts_wput(&w, nbuf, n + 1);
        rts_check_put("rts_dfwsmput", head, w.total);
        link_behind(msg, first);
        if (tail == nullptr) *out = msg;
        else tail->m_nextpkt = msg;
        tail = msg;
    } while (c != nullptr);
    return 0;
}

int rts_dfwlmput(int op, uint32_t seq, int mode, int af, uint64_t position, u_int count, u_int unit, u_int index,
                 mbuf* head, mbuf* log) {
    int loglen = 0;
    for (mbuf* c = log; c != nullptr; c = c->m_next) loglen += c->m_len;
    rts_dfwlmsg b = {};
    rts_fill_head(&b.h, RTS_MSG_DFWSTATS, op, seq, DFW_MSG_LEN, DFW_MSG_LEN + loglen);
    b.mode = static_cast<uint8_t>(mode);
    b.af = static_cast<uint8_t>(af);
    b.index = static_cast<uint16_t>(index);
    b.position = position;
    b.count = static_cast<uint16_t>(count);
    b.unit = static_cast<uint16_t>(unit);
    b.varlen = static_cast<uint16_t>(loglen);
    rts_wcursor w;
    rts_wbegin(&w, head);
    rts_wput(&w, &b, sizeof b);
    link_behind(head, log);
    return w.total + loglen;
}

int rts_dfwmwrite(rtcb* cb, int op, uint32_t seq, int af, u_int index, uint32_t size, const uint8_t* filter) {
    socket* so = cb->rtcb_socket;
    uint32_t pieces = (size + DFW_PIECE_MAX - 1) / DFW_PIECE_MAX;
    if (static_cast<long>(size) + 40L * static_cast<long>(pieces) > sbspace(&so->so_rcv)) return EMSGSIZE;
    mbuf* list = nullptr;
    mbuf** at = &list;
    for (uint32_t done = 0; done < size; done += DFW_PIECE_MAX) {
        uint32_t n = size - done < DFW_PIECE_MAX ? size - done : DFW_PIECE_MAX;
        mbuf* m = rts_getbuf(rts_dfwmlen(1, n), nullptr, M_DONTWAIT);
        if (m == nullptr) {
            rts_free_mbuf_pktlist(list);
            return ENOBUFS;
        }
        *at = m;
        at = &m->m_nextpkt;
    }
    uint32_t done = 0;
    for (mbuf* m = list; m != nullptr;) {
        mbuf* next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        uint32_t n = size - done < DFW_PIECE_MAX ? size - done : DFW_PIECE_MAX;
        if (rts_dfwmput(op, seq, af, index, size, done, n, filter + done, 1, m) != m->m_pkthdr.len)
            panic("dfwmwrite bad length");
        done += n;
        for (mbuf* t = m; t != nullptr; t = t->m_next)
            if (t->m_next == nullptr) t->m_flags |= M_EOR;
        rts_stat_reply(cb, m);
        sbappendrecord(&so->so_rcv, m);
        m = next;
    }
    return 0;
}

// ---------------------------------------------------------------- processors

int rts_dfwmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_DFW), DFW_MSG_LEN)) return err;
    rts_dfwmsg b;
    int fixed = read_fixed(m, &b);
    if (fixed + rts_round4(b.count) > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op, af = b.h.reserved;
    uint8_t* filter = nullptr;
    uint8_t hdr[DFW_HDRSIZE];
    uint32_t size = 0;
    if (op == RTM_OP_ADD || op == RTM_OP_CHANGE) {
        if (int err = assemble(m, cb, b, fixed, &filter)) return err;
        if (filter == nullptr) return RTS_PROC_DONE;
        size = b.total;
    } else {
        drop_assembly(cb);
        if (b.count != 0) {
            if (b.count < DFW_HDRSIZE) return EINVAL;
            m_copydata(m, fixed, DFW_HDRSIZE, reinterpret_cast<caddr_t>(hdr));
            filter = hdr;
            size = DFW_HDRSIZE;
        }
    }
    RtsRequestFrame frame(cb, RTS_MSG_DFW, op, nullptr);
    u_int found = 0;
    uint32_t fsize = 0;
    uint8_t* fblob = nullptr;
    int err = dfw_request(op, af, b.index, filter, size, &found, &fsize, &fblob);
    if (err != 0) {
        if (op == RTM_OP_ADD || op == RTM_OP_CHANGE) {
            free_polstate(filter);
            free(filter, M_IPFW);
        }
        return err;
    }
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return RTS_PROC_DONE;
    if (op == RTM_OP_GETNEXT && fblob == nullptr) {
        // The table answers a getnext with the index alone.
        if (dfw_request(RTM_OP_GET, af, found, nullptr, 0, &found, &fsize, &fblob) != 0) return ENOENT;
    }
    int whole = b.whole != 0;
    if (whole && fsize > DFW_PIECE_MAX) return rts_dfwmwrite(cb, op, b.h.seq, af, found, fsize, fblob);
    return answer(m, reply, "rts_dfwmput", rts_dfwmlen(whole, fsize), [&](mbuf* r) {
        return rts_dfwmput(op, b.h.seq, af, found, fsize, 0, fsize, fblob, whole, r);
    });
}

int rts_dfwsmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, 37, DFW_MSG_LEN)) return err;
    rts_dfwsmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[3] = {b.namelen, b.datalen, b.thirdlen};
    int off[4];
    rts_parts_layout(fixed, sizes, 3, off);
    if (off[3] > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    int mode = b.mode == 2 && crv_re_type == 0 ? 1 : b.mode;
    // The lookup writes the found filter's whole name, which may be longer than a reply carries.
    char name[sizeof(dfw_header::dh_name) + 1] = {};
    u_int namelen = b.namelen != 0 ? b.namelen - 1u : 0;
    if (namelen > DFW_NAME_COPY) return EINVAL;
    m_copydata(m, off[0], static_cast<int>(namelen), name);
    if (op == RTM_OP_GET || op == RTM_OP_GETNEXT) {
        u_int index = b.index;
        mbuf* counters = nullptr;
        int err;
        {
            SplGuard g(splnet);
            err = dfwstats_request(op, mode, b.af, b.h.reserved, b.first, 0, &index, &namelen, name, &counters);
        }
        if (err != 0) return err;
        uint32_t seq = b.h.seq;
        mbuf* out = nullptr;
        err = rts_dfwsmput(op, seq, mode, b.af, index, static_cast<int>(strnlen(name, namelen)), name, counters, &out);
        if (err != 0) return err;
        *reply = out;
        return RTS_PROC_REPLY;
    }
    if (op == RTM_OP_TYPE6) {
        // The counter name stands where a reply carries counter data.
        char cname[DFW_NAME_COPY + 1] = {};
        u_int clen = b.datalen < DFW_NAME_COPY ? b.datalen : DFW_NAME_COPY;
        m_copydata(m, off[1], static_cast<int>(clen), cname);
        clen = static_cast<u_int>(strnlen(cname, clen));
        SplGuard g(splnet);
        return dfwstats_reset(mode, b.af, namelen, clen, name, cname);
    }
    return EOPNOTSUPP;
}

int rts_dfwlmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_DFWLOG), DFW_MSG_LEN)) return err;
    rts_dfwlmsg b;
    int fixed = read_fixed(m, &b);
    if (fixed + rts_round4(b.varlen) > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    u_int index = b.index, count = 0;
    uint64_t newer = b.position, now = 0;
    mbuf* log = nullptr;
    int err;
    {
        SplGuard g(splnet);
        err = dfwlog_request(op, b.mode, b.af, &index, b.unit, b.newer ? &newer : nullptr, &log, &count, &now);
    }
    if (err != 0) return err;
    mbuf* head = rts_getbuf(DFW_MSG_LEN, m, M_DONTWAIT);
    if (head == nullptr) {
        m_freem(log);
        return ENOBUFS;
    }
    int len = rts_dfwlmput(op, b.h.seq, b.mode, b.af, now, count, b.unit, index, head, log);
    rts_check_put("rts_dfwlmput", head->m_pkthdr.len, len);
    *reply = head;
    return RTS_PROC_REPLY;
}

void rts_dfwproc_init() {
    rts_msgproc[RTS_MSG_DFW] = {rts_dfwmproc, RTS_MP_LONG, 0};
    rts_msgproc[RTS_MSG_DFWSTATS] = {rts_dfwsmproc, 0, 0};
    rts_msgproc[RTS_MSG_DFWLOG] = {rts_dfwlmproc, 0, 0};
}

// ---------------------------------------------------------------- group 15

using rts_dfw_fn = int (*)(void* cookie, int op, int family, u_int index, uint32_t size);
static rts_reporter<rts_dfw_fn> rts_dfwreporters[RTS_MAX_REPORTERS];
static int rts_dfwlisteners;

static const uint8_t* filter_blob(int family, u_int index) {
    auto* f = static_cast<dfw_filter*>(ift_lookup(&dfw_tables[dfw_family(family)], index));
    return f != nullptr ? f->df_blob : nullptr;
}

// Every member but one of the changing process that did not ask for its own reports.
static int rts_dfwmreporter(void* cookie, int op, int family, u_int index, uint32_t size) {
    const uint8_t* blob = filter_blob(family, index);
    return rts_report_out(static_cast<rts_group*>(cookie), 0, RTS_MSG_DFW, "rts_dfwmreporter", rts_dfwmlen(0, 0),
                          [&](mbuf* m) { return rts_dfwmput(op, 0, family, index, size, 0, 0, blob, 0, m); });
}

int rts_group_dfw(int rm, void* ck) {
    return rts_reporter_reg(rts_dfwreporters, &rts_dfwlisteners, rm, rts_dfw_fn{rts_dfwmreporter}, ck);
}

int rts_dfwmreport(int op, int family, u_int index, uint32_t size) {
    if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return 0;
    for (int i = 0; i < rts_dfwlisteners; i++)
        (void)rts_dfwreporters[i].fn(rts_dfwreporters[i].cookie, op, family, index, size);
    return 0;
}

// ---------------------------------------------------------------- replication type 7

namespace {

struct dfw_ifs {
    ifstate head;
    uint16_t index;  // filled at the detach
    uint8_t af;
};

struct dfw_identity {
    uint16_t index;
    uint8_t af;
    uint8_t reserved;
};
static_assert(sizeof(dfw_identity) == 4);

dfw_filter* filter_of(ifstate** obj) { return obj != nullptr ? container_of(obj, &dfw_filter::df_ifstate) : nullptr; }

dfw_identity identity(ifstate** obj, ifstate_handle* h) {
    auto* s = reinterpret_cast<dfw_ifs*>(ifs_of(h));
    dfw_identity id = {s->index, s->af, 0};
    if (dfw_filter* f = filter_of(obj)) id = {f->df_index, f->df_family, 0};
    return id;
}

int rts_dfwasyncmsg(int op, ifstate_handle* h, void* owner, ifstate** obj) {
    if (op == RTM_OP_DELETE) {
        dfw_identity id = identity(nullptr, h);
        return rts_deliver_ifstate(owner, h, rts_build("rts_dfwdelmput", DFW_MSG_LEN, nullptr, [&](mbuf* m) {
                           rts_dfwmsg b = {};
                           rts_fill_head(&b.h, RTS_MSG_DFW, RTM_OP_DELETE, 0, DFW_MSG_LEN, DFW_MSG_LEN);
                           b.h.reserved = id.af;
                           b.index = id.index;
                           rts_wcursor w;
                           rts_wbegin(&w, m);
                           rts_wput(&w, &b, sizeof b);
                           return w.total;
                       }));
    }
    dfw_filter* f = filter_of(obj);
    if (f == nullptr) return EINVAL;
    uint32_t total = sections_total(f->df_blob);
    return rts_deliver_ifstate(owner, h, rts_build("rts_dfwasyncmsg", rts_dfwmlen(0, 0), nullptr, [&](mbuf* m) {
                       return rts_dfwmput(op, 0, f->df_family, f->df_index, total, 0, 0, f->df_blob, 0, m);
                   }));
}

void rts_dfw_ifstate_free(ifstate* e) { free(e, M_IFSTATE); }

int rts_dfw_ifstate_info(ifstate** obj, ifstate_handle* h, void* buf) {
    dfw_identity id = identity(obj, h);
    if (buf != nullptr) memcpy(buf, &id, sizeof id);
    return sizeof id;
}

void rts_dfw_log(ifstate* e, const char* tag, char* buf, int size, int) {
    dfw_identity id = identity(ifs_obj(e), &e->ifs_h);
    snprintf(buf, static_cast<size_t>(size), "%s  DFW: af %d fil %d\n", tag, id.af, id.index);
}

const rts_ifstate_methods rts_dfw_methods = {.asyncmsg = rts_dfwasyncmsg,
                                             .ifstate_free = rts_dfw_ifstate_free,
                                             .ifstate_info = rts_dfw_ifstate_info,
                                             .log = rts_dfw_log};

}  // namespace

void rts_dfw_ifstate_attach(dfw_filter* f) {
    if (rts_ifs_methods(IFS_KIND_DFW) == nullptr) return;  // no replication (host tests)
    auto* s = static_cast<dfw_ifs*>(malloc(sizeof(dfw_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    ifstate_handle* h;
    rts_ifstate_new(&s->head, IFS_KIND_DFW, &f->df_ifstate, &h, 0, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

void rts_dfw_ifstate_change(dfw_filter* f) {
    if (f->df_ifstate == nullptr) return;
    ifstate_handle* h;
    rts_ifstate_chg(f->df_ifstate, &h, 0);
    rts_ifstate_stamp(h);
}

void rts_dfw_ifstate_detach(dfw_filter* f) {
    if (f->df_ifstate == nullptr) return;
    auto* s = reinterpret_cast<dfw_ifs*>(f->df_ifstate);
    rts_ifstate_stamp(&s->head.ifs_h);
    s->index = f->df_index;
    s->af = f->df_family;
    rts_ifstate_del(&s->head);
}

void rts_dfw_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_DFW, &rts_dfw_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_dfw_ifstate", __LINE__);
}
SYSINIT(rts_dfw_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_dfw_ifstate_init, nullptr);

}  // namespace rk
