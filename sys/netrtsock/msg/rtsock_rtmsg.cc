// Writers of the route-table, route and next-hop messages. Every length function counts
// exactly what its put function writes; reserved and pad bytes are zero. Run at the
// caller's level (splnet), never sleep.
#include "ipc/mbuf/mbuf.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/iflist.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_cos.h"
#include "net/nexthop/rnh_kinds.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/core/rtsock_head.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

void rts_wbegin(rts_wcursor* w, mbuf* m) { *w = {m, 0, 0}; }

void rts_wput(rts_wcursor* w, const void* p, int n, bool pad) {
    int want = pad ? rts_round4(n) : n;
    auto* src = static_cast<const uint8_t*>(p);
    for (int i = 0; i < want;) {
        if (w->off == w->m->m_len) {
            w->m = w->m->m_next;
            w->off = 0;
            if (w->m == nullptr) panic("rts_wput: message longer than its buffer");
        }
        int room = w->m->m_len - w->off, take = want - i < room ? want - i : room;
        uint8_t* dst = reinterpret_cast<uint8_t*>(w->m->m_data) + w->off;
        for (int k = 0; k < take; k++, i++) dst[k] = (src != nullptr && i < n) ? src[i] : 0;
        w->off += take;
        w->total += take;
    }
}

// The fixed part goes last: its length field is known only at the end.
static int finish(mbuf* m, const void* fixed, int fixedlen, int total) {
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, fixed, fixedlen);
    auto* h = reinterpret_cast<rts_mhead*>(m->m_data);
    h->len = static_cast<uint16_t>(total);
    return total;
}

// A name and its terminating zero, at most RTS_NAME_MAX characters.
static int name_part(const char* s) {
    if (s == nullptr) return 0;
    int n = 0;
    while (n < static_cast<int>(RTS_NAME_MAX) && s[n] != '\0') n++;
    return n + 1;
}

// ---------------------------------------------------------------- route table

static int lrname_part(const rtb* t) { return t->rtb_lrid != 0 ? name_part(t->rtb_lrname != nullptr ? t->rtb_lrname : "") : 0; }

int rts_rtbmlen(const rtb* t, int) {
    return static_cast<int>(sizeof(rts_rtbmsg)) + rts_round4(name_part(t->rtb_name)) + rts_round4(lrname_part(t));
}

int rts_rtbmput(int op, uint32_t seq, const rtb* t, mbuf* m, int) {
    rts_rtbmsg b = {};
    rts_fill_head(&b, RTS_MSG_RTB, op, seq);
    b.tableid = t->rtb_id;
    b.af = t->rtb_af;
    b.keyoff = t->rtb_keyoff;
    b.tflags = t->rtb_flags & (RTBF_DELETED | RTBF_CLONE_REMOVING);
    b.attr = t->rtb_options;
    b.refs = t->rtb_refs;
    b.table_nh = t->rtb_table_nh != nullptr ? t->rtb_table_nh->rnh_index : 0;
    b.namelen = static_cast<uint8_t>(name_part(t->rtb_name));
    b.lrnamelen = static_cast<uint8_t>(lrname_part(t));
    b.lrid = t->rtb_lrid;
    b.input_filter = t->rtb_input_filter;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    char name[RTS_NAME_MAX + 1] = {};
    strlcpy(name, t->rtb_name, sizeof name);
    rts_wput(&w, name, b.namelen);
    if (b.lrnamelen != 0) {
        strlcpy(name, t->rtb_lrname != nullptr ? t->rtb_lrname : "", sizeof name);
        rts_wput(&w, name, b.lrnamelen);
    }
    return finish(m, &b, sizeof b, w.total);
}

// ---------------------------------------------------------------- next hops

// With full information: a next-hop index for both slots of the object indexes, so that a
// backup engine gives the object the master's index.
constexpr u_int RTS_RT_ADDI_ENTRIES = 2;
static int addi_part(u_int index, int full, if_info* info) {
    if (!full) return 0;
    const if_obj_entry e[RTS_RT_ADDI_ENTRIES] = {{0, 0, index}, {0, 1, index}};
    if (info == nullptr) return static_cast<int>(sizeof(if_info)) + if_info_obj_index(nullptr, RTS_RT_ADDI_ENTRIES, e, 0);
    info->ifi_kind = IFINFO_TLVS;
    info->ifi_pad = 0;
    return static_cast<int>(sizeof(if_info)) + if_info_obj_index(info, RTS_RT_ADDI_ENTRIES, e, 0);
}
static u_int route_nh_index(const rt* r) { return r->rt_nh != nullptr ? r->rt_nh->rnh_index : 0; }

constexpr int RTS_ADDI_MAX = 4 + 4 + 12 * RTS_RT_ADDI_ENTRIES;



const uint8_t* rts_rnh_good_addr(const rnh* nh, uint8_t* scratch, int full) {
    if (nh->rnh_gateway != nullptr) return nh->rnh_gateway;
    if (!full || nh->rnh_iff == nullptr) return nullptr;
    switch (nh->rnh_type) {
    case RNH_UNILIST: case RNH_INDEXED: case RNH_INDIRECT: case RNH_RESOLVE: case RNH_MROUTE:
        return nullptr;
    default:
        scratch[0] = 2;
        scratch[1] = nh->rnh_iff->iff_af;
        return scratch;
    }
}

static const uint8_t* local_item(const rnh* nh) {
    const ifa* a = nh->rnh_ifa;
    return a != nullptr && a->ifa_local != nullptr ? a->ifa_local->rnh_gateway : nullptr;
}

static const ifd* device_of(const rnh* nh) {
    return nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_dev : nullptr;
}

// What an indirect next hop's message describes: its target; any other next hop itself.
static const rnh* target_of(const rnh* nh) {
    if (nh->rnh_type != RNH_INDIRECT) return nh;
    const rnh* t = reinterpret_cast<const rnh_indirect*>(nh)->rnhi_target;
    return t != nullptr ? t : nh;
}

static uint8_t nh_msg_flags(const rnh* nh, const rnh* target) {
    if (nh->rnh_type == RNH_INDIRECT && (reinterpret_cast<const rnh_indirect*>(nh)->rnhi_flags & RNHINDR_DELETED))
        return nh->rnh_flags | RNHF_DEAD;
    return target->rnh_flags;
}

int rts_rnhmlen(const rnh* nh, int full) {
    const rnh* t = target_of(nh);
    if ((nh_msg_flags(nh, t) & RNHF_DEAD) && !full) return sizeof(rts_rnhmsg);
    uint8_t scratch[2], kind;
    return static_cast<int>(sizeof(rts_rnhmsg)) + rts_round4(rts_item_len(rts_rnh_good_addr(t, scratch, full))) +
           rts_round4(rts_item_len(local_item(t))) + (rnh_rewrite_present(t) ? RTS_ATTR_LEN : 0) +
           rts_rnh_sample_len(t) + rts_round4(addi_part(t->rnh_index, full, nullptr)) +
           rts_round4(rts_nh_list_len(t, full, false, &kind));
}

int rts_rnhmput(int op, uint32_t seq, const rnh* nh, mbuf* m, int full) {
    const rnh* t = target_of(nh);
    rts_rnhmsg b = {};
    rts_fill_head(&b, RTS_MSG_RNH, op, seq);
    b.flags = rnh_is_private(nh) ? RTM_F_PRIVATE : 0;
    b.index = nh->rnh_index;
    const iff* owner = t->rnh_type == RNH_SERVICE ? reinterpret_cast<const rnh_service*>(t)->rnhv_iff : t->rnh_iff;
    b.ifl = owner != nullptr && owner->iff_ifl != nullptr ? owner->iff_ifl->ifl_index : 0;
    b.af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
    b.type = nh->rnh_type;
    b.nhflags = nh_msg_flags(nh, t);
    const ifd* d = device_of(t);
    b.media = d != nullptr ? d->ifd_attr[IFDA_MEDIA] : 0;
    b.linkhdr = d != nullptr ? d->ifd_attr[IFDA_LINKHDR] : 0;
    b.refs = nh->rnh_refcnt;
    if (nh->rnh_type == RNH_RESOLVE || nh->rnh_type == RNH_LOCAL || nh->rnh_type == RNH_RECEIVE)
        b.tableid = nh->rnh_tableid;
    if (nh->rnh_type == RNH_INDIRECT && t != nh) {
        b.target_type = t->rnh_type;
        b.target_index = t->rnh_index;
        b.tableid = t->rnh_rt != nullptr ? t->rnh_rt->rt_tableid : 0;
    }
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    if (!(b.nhflags & RNHF_DEAD) || full) {
        uint8_t scratch[2];
        const uint8_t* gw = rts_rnh_good_addr(t, scratch, full);
        const uint8_t* local = local_item(t);
        b.gwlen = static_cast<uint8_t>(rts_item_len(gw));
        b.locallen = static_cast<uint8_t>(rts_item_len(local));
        b.attrlen = rnh_rewrite_present(t) ? RTS_ATTR_LEN : 0;
        rts_wput(&w, gw, b.gwlen);
        rts_wput(&w, local, b.locallen);
        rts_wput(&w, t->rnh_rewrite, b.attrlen);
        b.samplelen = static_cast<uint8_t>(rts_rnh_sample_len(t));
        rts_wput(&w, rts_rnh_sample_data(t), b.samplelen);
        alignas(4) uint8_t addi[RTS_ADDI_MAX];
        int addilen = addi_part(t->rnh_index, full, reinterpret_cast<if_info*>(addi));
        b.addi_len = static_cast<uint16_t>(addilen);
        b.addi_count = addilen != 0 ? RTS_RT_ADDI_ENTRIES : 0;
        rts_wput(&w, addi, addilen);
        int len = rts_nh_list_len(t, full, false, &b.listkind);
        b.listlen = static_cast<uint16_t>(len);
        rts_nh_list_put(&w, t, full, b.listkind, len);
    }
    return finish(m, &b, sizeof b, w.total);
}

// ---------------------------------------------------------------- routes

static const uint8_t* route_gateway(const rnh* nh, uint8_t* scratch, int full) {
    if (nh == nullptr || rts_rnh_dead(nh)) return nullptr;
    if (!full) return nh->rnh_gateway;
    return nh->rnh_type == RNH_HOLD ? nullptr : rts_rnh_good_addr(nh, scratch, full);
}

static uint16_t second_index(const rt* r, const rnh* nh) {
    if (nh == nullptr || rts_rnh_dead(nh)) return 0;
    if (nh->rnh_type == RNH_TABLE) {
        const rtb* t = reinterpret_cast<const rnh_table*>(nh)->rnht_table;
        return t != nullptr ? t->rtb_id : 0;
    }
    if (nh->rnh_type == RNH_RECEIVE && (r->rt_flags & RTF_FOREIGN_RECV)) return nh->rnh_tableid;
    return nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_index : 0;
}

// The RPF list: the indexes of the RPF next hop's interface list. Its length field is one
// byte, so at most 127 indexes travel.
constexpr u_int RTS_MAX_RPFLIST = 127;
static const iflist* rpf_list(const rt* r, u_int* count) {
    *count = 0;
    rnh* rpf = rtx_rpf(r);
    const iflist* il = rpf != nullptr && rpf->rnh_type == RNH_IFLIST ? iflt_nh_list(rpf) : nullptr;
    if (il != nullptr) *count = il->il_count < RTS_MAX_RPFLIST ? il->il_count : RTS_MAX_RPFLIST;
    return il;
}

// The class-of-service part as the route's data gives it; its length (0 without data).
static int cos_part(const rt* r, rt_cos_info* buf) {
    const rt_cos_data* cos = rtx_cos(r);
    return cos != nullptr ? rt_cos_fillin_cinfo(cos, buf) : 0;
}

constexpr int RTS_COS_MAX = 6 + 4 * RT_COS_ROWS * RT_COS_COLS;

int rts_rtmlen(const rt* r, const uint8_t* addr2, int full) {
    uint8_t scratch[2], kind;
    const rnh* nh = r->rt_nh;
    u_int rpf;
    (void)rpf_list(r, &rpf);
    return static_cast<int>(sizeof(rts_rtmsg)) + rts_keybytes(r->rt_keylen) +
           rts_round4(rts_item_len(route_gateway(nh, scratch, full))) + rts_round4(rts_item_len(addr2)) +
           rts_round4(rts_nh_list_len(nh, full, true, &kind)) + (nh != nullptr && rnh_rewrite_present(nh) ? RTS_ATTR_LEN : 0) +
           rts_round4(cos_part(r, nullptr)) + rts_round4(static_cast<int>(2 * rpf)) + rts_round4(addi_part(route_nh_index(r), full, nullptr));
}

int rts_rtmput(int op, uint32_t seq, int af, u_int tableid, const rt* r, const uint8_t* addr2, mbuf* m, int full) {
    rts_rtmsg b = {};
    const rnh* nh = r->rt_nh;
    rts_fill_head(&b, addr2 != nullptr ? RTS_MSG_RT2 : RTS_MSG_RT, op, seq);
    b.flags = nh == nullptr || rnh_is_private(nh) ? RTM_F_PRIVATE : 0;
    b.tableid = static_cast<uint16_t>(tableid);
    b.af = static_cast<uint8_t>(af);
    b.rtype = r->rt_type;
    b.rflags = static_cast<uint8_t>(r->rt_flags);
    b.ifl = r->rt_ifl;
    b.keybits = r->rt_keylen;
    b.value = rtx_creator(r);
    b.reqval1 = rtx_reqval1(r);
    b.reqval2 = rtx_reqval2(r);
    const rnh* rpf_nh = rtx_rpf(r);
    b.rpf = rpf_nh != nullptr ? rpf_nh->rnh_index : 0;
    if (nh != nullptr) {
        b.nhtype = nh->rnh_type;
        b.nhflags = nh->rnh_flags;
        b.nhindex = nh->rnh_index;
        b.index2 = second_index(r, nh);
        b.attrlen = rnh_rewrite_present(nh) ? RTS_ATTR_LEN : 0;
    }
    uint8_t scratch[2];
    const uint8_t* gw = route_gateway(nh, scratch, full);
    b.gwlen = static_cast<uint8_t>(rts_item_len(gw));
    b.addr2len = static_cast<uint8_t>(rts_item_len(addr2));
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    rts_wput(&w, rt_keyp(r), static_cast<int>((r->rt_keylen + 7) / 8), false);
    rts_wput(&w, nullptr, rts_keybytes(r->rt_keylen) - static_cast<int>((r->rt_keylen + 7) / 8), false);
    rts_wput(&w, gw, b.gwlen);
    rts_wput(&w, addr2, b.addr2len);
    int listlen = rts_nh_list_len(nh, full, true, &b.listkind);
    b.listlen = static_cast<uint16_t>(listlen);
    rts_nh_list_put(&w, nh, full, b.listkind, listlen);
    if (b.attrlen != 0) rts_wput(&w, nh->rnh_rewrite, RTS_ATTR_LEN);
    alignas(4) uint8_t cos[RTS_COS_MAX];
    b.coslen = static_cast<uint8_t>(cos_part(r, reinterpret_cast<rt_cos_info*>(cos)));
    rts_wput(&w, cos, b.coslen);
    u_int rpf;
    const iflist* il = rpf_list(r, &rpf);
    b.rpflen = static_cast<uint8_t>(2 * rpf);
    rts_wput(&w, il != nullptr ? il->il_entries : nullptr, b.rpflen);
    alignas(4) uint8_t addi[RTS_ADDI_MAX];
    int addilen = addi_part(route_nh_index(r), full, reinterpret_cast<if_info*>(addi));
    b.addi_len = static_cast<uint16_t>(addilen);
    b.addi_count = addilen != 0 ? RTS_RT_ADDI_ENTRIES : 0;
    rts_wput(&w, addi, addilen);
    return finish(m, &b, sizeof b, w.total);
}

mbuf* rts_rnhsmput(const rnh* nh, uint64_t packets, uint64_t bytes, uint32_t seq) {
    mbuf* m = rts_getbuf(sizeof(rts_rnhsmsg), nullptr, M_DONTWAIT);
    if (m == nullptr) return nullptr;
    rts_rnhsmsg b = {};
    rts_fill_head(&b, RTS_MSG_RNHSTATS, RTM_OP_GET, seq);
    b.h.len = sizeof b;
    b.flags = rnh_is_private(nh) ? RTM_F_PRIVATE : 0;
    b.index = nh->rnh_index;
    b.bytes = bytes;
    b.packets = packets;
    b.mode = nh->rnh_statflags;
    b.af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
    b.type = nh->rnh_type;
    b.nhflags = nh->rnh_flags;
    memcpy(m->m_data, &b, sizeof b);
    return m;
}

// ---------------------------------------------------------------- route statistics

int rts_rtsmlen(const rt* r) { return static_cast<int>(sizeof(rts_rtsmsg)) + rts_keybytes(r->rt_keylen) + RTS_STATS_LEN; }

int rts_rtsmput(int op, uint32_t seq, int af, int kind, const rt* r, const void* counters, mbuf* m) {
    rts_rtsmsg b = {};
    rts_fill_head(&b, RTS_MSG_RTSTATS, op, seq);
    b.flags = rt_is_private(r) ? RTM_F_PRIVATE : 0;
    b.kind = static_cast<uint8_t>(kind);
    b.af = static_cast<uint8_t>(af);
    b.rtype = r->rt_type;
    b.ifl = r->rt_ifl;
    const rt_tunnel* tun = rtx_tunnel(r);
    b.tkey1 = tun != nullptr ? tun->rtt_key1 : 0;
    b.tkey2 = tun != nullptr ? tun->rtt_key2 : 0;
    b.keybits = r->rt_keylen;
    b.statslen = RTS_STATS_LEN;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    rts_wput(&w, rt_keyp(r), static_cast<int>((r->rt_keylen + 7) / 8), false);
    rts_wput(&w, nullptr, rts_keybytes(r->rt_keylen) - static_cast<int>((r->rt_keylen + 7) / 8), false);
    rts_wput(&w, counters, RTS_STATS_LEN);
    return finish(m, &b, sizeof b, w.total);
}

// ---------------------------------------------------------------- multicast group

int rts_mgrmlen(const rt* group) { return static_cast<int>(sizeof(rts_mgrmsg)) + rts_keybytes(group->rt_keylen); }

int rts_mgrmput(int op, uint32_t seq, int af, const rt* group, mbuf* m) {
    rts_mgrmsg b = {};
    rts_fill_head(&b, RTS_MSG_MGR, op, seq);
    b.af = static_cast<uint8_t>(af);
    b.tableid = group->rt_tableid;
    b.nhindex = group->rt_nh != nullptr ? static_cast<uint16_t>(group->rt_nh->rnh_index) : 0;
    b.keybits = group->rt_keylen;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    rts_wput(&w, rt_keyp(group), static_cast<int>((group->rt_keylen + 7) / 8), false);
    rts_wput(&w, nullptr, rts_keybytes(group->rt_keylen) - static_cast<int>((group->rt_keylen + 7) / 8), false);
    return finish(m, &b, sizeof b, w.total);
}

}  // namespace rk
