// Device and unit statistics (types 15, 16), device-add handlers (17) and device alarms (20):
// reads of counters, of what drivers registered and of a device's current alarm word.
#include "netrtsock/msg/rtsock_ifdev.h"

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "netrtsock/core/rtsock_head.h"
#include "netrtsock/core/rtsock_msg.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "net/if/if_vc.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netrtsock/msg/rtsock_rtproc.h"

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

}  // namespace

// ---------------------------------------------------------------- types 15 and 16

namespace {

// The counter blocks a statistics reference offers, in message order, with their sizes.
struct stat_blocks {
    const void* p[6];
    int len[6];
    int total;
};
stat_blocks blocks_of(const if_stats_ref* ref, bool device) {
    stat_blocks b = {};
    const void* src[6] = {ref->sr_counters, ref->sr_counters_base, ref->sr_errors,
                          ref->sr_errors_base, ref->sr_queue, ref->sr_queue_base};
    const int size[6] = {IFSTATS_TRAFFIC_LEN, IFSTATS_TRAFFIC_LEN, IFSTATS_ERRORS_LEN,
                         IFSTATS_ERRORS_LEN, IFSTATS_QUEUE_LEN, IFSTATS_QUEUE_LEN};
    for (int i = 0; i < (device ? 6 : 2); i++) {
        b.p[i] = src[i];
        b.len[i] = src[i] != nullptr ? size[i] : 0;
        b.total += b.len[i];
    }
    return b;
}
int tlv_len(const if_stats_ref* ref) { return ref->sr_tlvs != nullptr ? ref->sr_tlvlen : 0; }
int dev_name_bytes(const ifd* d) { return rts_round4(chars(d->ifd_name, RTS_IFD_NAMELEN_MAX) + 1); }

// The blocks are copied at splimp, where the drivers count.
void put_blocks(rts_wcursor* w, const stat_blocks& b) {
    SplGuard g(splimp);
    for (int i = 0; i < 6; i++)
        if (b.len[i] != 0) rts_wput(w, b.p[i], b.len[i]);
}

// Answers a statistics read: a reply of more than a cluster is built in a fresh chain.
template <typename Put>
int stats_reply(mbuf* m, mbuf** reply, const char* writer, int len, Put put) {
    if (len <= RTS_MSG_MAXLEN) return answer(m, reply, writer, len, put);
    mbuf* r = rts_getbuf(len, nullptr, M_DONTWAIT);
    if (r == nullptr) return ENOBUFS;
    rts_check_put(writer, len, put(r));
    *reply = r;
    return RTS_PROC_REPLY;
}

}  // namespace

int rts_ifdsmlen(const ifd* d, const if_stats_ref* ref) {
    return IFDS_MSG_LEN + dev_name_bytes(d) + blocks_of(ref, true).total + rts_round4(tlv_len(ref));
}

int rts_ifdsmput(int op, uint32_t seq, int kind, const ifd* d, const if_stats_ref* ref, mbuf* m) {
    stat_blocks bl = blocks_of(ref, true);
    int n = chars(d->ifd_name, RTS_IFD_NAMELEN_MAX);
    rts_ifdsmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFDSTATS, op, seq, rts_ifdsmlen(d, ref));
    b.flags = ifd_is_private(d) ? RTM_F_PRIVATE : 0;
    b.index = d->ifd_index;
    uint8_t rec[4];
    memcpy(rec, &ref->sr_generic, sizeof rec);
    b.kind = rec[0] != 0 ? rec[0] : static_cast<uint8_t>(kind);
    b.rec1 = rec[1];
    b.rec2 = rec[2];
    b.namelen = static_cast<uint8_t>(n + 1);
    uint8_t* lens[6] = {&b.traffic, &b.traffic_base, &b.errors, &b.errors_base, &b.queue, &b.queue_base};
    for (int i = 0; i < 6; i++) *lens[i] = static_cast<uint8_t>(bl.len[i]);
    b.b1len = static_cast<uint16_t>(tlv_len(ref));
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    put_text(&w, d->ifd_name, n);
    put_blocks(&w, bl);
    if (b.b1len != 0) rts_wput(&w, ref->sr_tlvs, b.b1len);
    return w.total;
}

int rts_ifdsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFDSTATS), IFDS_MSG_LEN)) return err;
    rts_ifdsmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[11] = {b.namelen, b.traffic, b.traffic_base, b.errors, b.errors_base, b.queue,
                           b.queue_base, b.a1len, b.a2len, b.b1len, b.b2len};
    int off[12];
    rts_parts_layout(fixed, sizes, 11, off);
    if (off[11] > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT && op != IF_OP_CLEAR) return EOPNOTSUPP;
    if_ident id = {};
    if (!request_name(m, off[0], b.namelen, &id)) return EINVAL;
    id.dev_index = b.index;
    RtsRequestFrame frame(cb, RTS_MSG_IFDSTATS, op, nullptr);
    if_stats_ref ref = {};
    ifd* d = nullptr;
    if (int err = ifd_getstats(op, id, b.kind, &ref, &d)) return err;
    if (op == IF_OP_CLEAR) return RTS_PROC_DONE;
    return stats_reply(m, reply, "rts_ifdsmproc", rts_ifdsmlen(d, &ref),
                       [&](mbuf* r) { return rts_ifdsmput(op, b.h.seq, b.kind, d, &ref, r); });
}

int rts_iflsmlen(const ifl* l, const if_stats_ref* ref) {
    return IFLS_MSG_LEN + dev_name_bytes(l->ifl_dev) + blocks_of(ref, false).total;
}

int rts_iflsmput(int op, uint32_t seq, int kind, const ifl* l, const if_stats_ref* ref, mbuf* m) {
    const ifd* d = l->ifl_dev;
    stat_blocks bl = blocks_of(ref, false);
    int n = chars(d->ifd_name, RTS_IFD_NAMELEN_MAX);
    rts_iflsmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFLSTATS, op, seq, rts_iflsmlen(l, ref));
    b.flags = ifl_is_private(l) ? RTM_F_PRIVATE : 0;
    b.unit = l->ifl_unit;
    b.ifl_index = l->ifl_index;
    b.dev_index = d->ifd_index;
    uint8_t rec[4];
    memcpy(rec, &ref->sr_generic, sizeof rec);
    b.kind = rec[0] != 0 ? rec[0] : static_cast<uint8_t>(kind);
    b.rec1 = rec[1];
    b.namelen = static_cast<uint8_t>(n + 1);
    b.traffic = static_cast<uint8_t>(bl.len[0]);
    b.traffic_base = static_cast<uint8_t>(bl.len[1]);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    put_text(&w, d->ifd_name, n);
    put_blocks(&w, bl);
    return w.total;
}

int rts_iflsmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFLSTATS), IFLS_MSG_LEN)) return err;
    rts_iflsmsg b;
    int fixed = read_fixed(m, &b);
    const int sizes[3] = {b.namelen, b.traffic, b.traffic_base};
    int off[4];
    rts_parts_layout(fixed, sizes, 3, off);
    if (off[3] > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT && op != IF_OP_CLEAR) return EOPNOTSUPP;
    if_ident id = {};
    if (!request_name(m, off[0], b.namelen, &id)) return EINVAL;
    id.dev_index = b.dev_index;
    id.unit_index = b.ifl_index;
    id.unit = b.unit;
    RtsRequestFrame frame(cb, RTS_MSG_IFLSTATS, op, nullptr);
    if_stats_ref ref = {};
    ifl* l = nullptr;
    if (int err = ifl_getstats(op, id, b.kind, &ref, &l)) return err;
    if (op == IF_OP_CLEAR) return RTS_PROC_DONE;
    return answer(m, reply, "rts_iflsmproc", rts_iflsmlen(l, &ref),
                  [&](mbuf* r) { return rts_iflsmput(op, b.h.seq, b.kind, l, &ref, r); });
}

// ---------------------------------------------------------------- type 17

static int prefix_chars(const ifd_add_handler* h) { return chars(h->ah_prefix, RTS_IFD_NAMELEN_MAX); }

int rts_ifdamlen(const ifd_add_handler* h) { return IFDA_MSG_LEN + rts_round4(prefix_chars(h) + 1); }

int rts_ifdamput(int op, uint32_t seq, const ifd_add_handler* h, mbuf* m) {
    int n = prefix_chars(h);
    rts_ifdamsg b = {};
    rts_fill_head(&b, RTS_MSG_IFDADD, op, seq, rts_ifdamlen(h));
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
    rts_fill_head(&b, RTS_MSG_IFDALARM, op, seq, rts_ifdalmlen(d));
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

// ---------------------------------------------------------------- type 18

namespace {

const ifl* address_unit(const ifa* a) { return a->ifa_iff != nullptr ? a->ifa_iff->iff_ifl : nullptr; }
const rt* destination_route(const ifa* a) { return a->ifa_dest != nullptr ? a->ifa_dest->rnh_rt : nullptr; }

}  // namespace

int rts_ifdstmlen(const ifa* a) {
    const ifl* l = address_unit(a);
    const ifd* d = l != nullptr ? l->ifl_dev : nullptr;
    const rt* r = destination_route(a);
    return IFDST_MSG_LEN + rts_round4((d != nullptr ? chars(d->ifd_name, RTS_IFD_NAMELEN_MAX) : 0) + 1) +
           (r != nullptr ? rts_keybytes(r->rt_keylen) : 0);
}

int rts_ifdstmput(int op, uint32_t seq, const ifa* a, mbuf* m) {
    const ifl* l = address_unit(a);
    const ifd* d = l != nullptr ? l->ifl_dev : nullptr;
    const rt* r = destination_route(a);
    int n = d != nullptr ? chars(d->ifd_name, RTS_IFD_NAMELEN_MAX) : 0;
    rts_ifdstmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFDEST, op, seq, rts_ifdstmlen(a));
    b.flags = l != nullptr && ifl_is_private(l) ? RTM_F_PRIVATE : 0;
    b.unit = l != nullptr ? l->ifl_unit : 0;
    b.ifl = l != nullptr ? l->ifl_index : 0;
    b.dev = d != nullptr ? d->ifd_index : 0;
    b.state = (a->ifa_flags & IFAF_DOWN) ? 1 : 0;
    b.af = a->ifa_iff != nullptr ? a->ifa_iff->iff_af : 0;
    b.namelen = static_cast<uint8_t>(n + 1);
    b.bits = static_cast<uint16_t>(r != nullptr ? r->rt_keylen : 0);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    put_text(&w, d != nullptr ? d->ifd_name : "", n);
    if (r != nullptr && r->rt_keylen != 0) {
        uint8_t key[RTS_NAME_MAX] = {};
        int bytes = static_cast<int>((r->rt_keylen + 7) / 8);
        if (bytes > static_cast<int>(sizeof key)) bytes = sizeof key;
        memcpy(key, rt_keyp(r), static_cast<size_t>(bytes));
        rts_wput(&w, key, rts_keybytes(r->rt_keylen));
    }
    return w.total;
}

// A change sets the destination up or down; reads find it by family and key.
int rts_ifdstmproc(mbuf* m, mbuf** reply, rtcb* cb) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFDEST), IFDST_MSG_LEN)) return err;
    rts_ifdstmsg b;
    int fixed = read_fixed(m, &b);
    int keyoff = fixed + rts_round4(b.namelen);
    if (b.bits > 8 * RTS_NAME_MAX || keyoff + rts_keybytes(b.bits) > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op != RTM_OP_CHANGE && op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
    if_ident id = {};
    if (!request_name(m, fixed, b.namelen, &id)) return EINVAL;
    ifa* a = nullptr;
    {
        RtsRequestFrame frame(cb, RTS_MSG_IFDEST, op, nullptr);
        if (int err = rt_ifdest_request(op, b.ifl, b.dev, id.namelen, id.name, b.unit, b.af, b.state, b.bits,
                                        b.bits != 0 ? m->m_data + keyoff : nullptr, &a))
            return err;
    }
    if (op == RTM_OP_CHANGE || a == nullptr) return 0;
    return answer(m, reply, "rts_ifdstmproc", rts_ifdstmlen(a),
                  [&](mbuf* r) { return rts_ifdstmput(op, b.h.seq, a, r); });
}

// ---------------------------------------------------------------- type 27

static const ifd* circuit_dev(const ifvc* vc) { return vc->ifvc_ifl != nullptr ? vc->ifvc_ifl->ifl_dev : nullptr; }

int rts_ifvcmlen(const ifvc* vc, int) {
    const ifd* d = circuit_dev(vc);
    return IFVC_MSG_LEN + rts_round4((d != nullptr ? chars(d->ifd_name, RTS_IFD_NAMELEN_MAX) : 0) + 1);
}

int rts_ifvcmput(int op, uint32_t seq, int kind, const ifvc* vc, mbuf* m) {
    const ifl* l = vc->ifvc_ifl;
    const ifd* d = circuit_dev(vc);
    int n = d != nullptr ? chars(d->ifd_name, RTS_IFD_NAMELEN_MAX) : 0;
    rts_ifvcmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFVC, op, seq, rts_ifvcmlen(vc, kind));
    b.unit = l != nullptr ? l->ifl_unit : 0;
    b.ifl = l != nullptr ? l->ifl_index : 0;
    b.dev = d != nullptr ? d->ifd_index : 0;
    b.kind = static_cast<uint8_t>(kind);
    b.num = vc->ifvc_num;
    b.words[0] = vc->ifvc_vcdlci;
    b.namelen = static_cast<uint8_t>(n + 1);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    put_text(&w, d != nullptr ? d->ifd_name : "", n);
    return w.total;
}

int rts_ifvcdelmput(uint32_t num, u_int ifl_index, u_int dev_index, mbuf* m) {
    rts_ifvcmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFVC, RTM_OP_DELETE, 0, IFVC_MSG_LEN);
    b.ifl = static_cast<uint16_t>(ifl_index);
    b.dev = static_cast<uint16_t>(dev_index);
    b.kind = 1;
    b.num = num;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, &b, sizeof b);
    return w.total;
}

// Reads (4, 5) and the statistics clear (6) of one circuit, named by unit and number.
int rts_ifvcmproc(mbuf* m, mbuf** reply, rtcb*) {
    if (int err = rts_msg_check(m, rts_version(RTS_MSG_IFVC), IFVC_MSG_LEN)) return err;
    rts_ifvcmsg b;
    int fixed = read_fixed(m, &b);
    if (fixed + rts_round4(b.namelen) > m->m_pkthdr.len) return EMSGSIZE;
    int op = b.h.op;
    if (op != RTM_OP_GET && op != RTM_OP_GETNEXT && op != RTM_OP_TYPE6) return EOPNOTSUPP;
    if_ident id = {};
    if (!request_name(m, fixed, b.namelen, &id)) return EINVAL;
    ifvc* vc = nullptr;
    {
        SplGuard g(splnet);
        if (int err = ifvc_request(op, b.ifl, b.dev, id.namelen, id.name, b.unit, b.num,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(b.kind)), &vc))
            return err;
    }
    if (op == RTM_OP_TYPE6 || vc == nullptr) return 0;
    int kind = b.kind;
    return answer(m, reply, "rts_ifvcmproc", rts_ifvcmlen(vc, kind),
                  [&](mbuf* r) { return rts_ifvcmput(op, b.h.seq, kind, vc, r); });
}

void rts_ifdevproc_init() {
    rts_msgproc[RTS_MSG_IFDEST] = {rts_ifdstmproc, 0, 0};
    rts_msgproc[RTS_MSG_IFVC] = {rts_ifvcmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_IFDSTATS] = {rts_ifdsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_IFLSTATS] = {rts_iflsmproc, RTS_MP_NOFILTER, 0};
    rts_msgproc[RTS_MSG_IFDADD] = {rts_ifdamproc, 0, 0};
    rts_msgproc[RTS_MSG_IFDALARM] = {rts_ifdalmproc, RTS_MP_NOFILTER, 0};
}

}  // namespace rk
