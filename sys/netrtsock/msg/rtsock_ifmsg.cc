// Writers of the interface messages. Every length function counts exactly what its put
// function writes; reserved and pad bytes are zero. Run at the caller's level (splnet),
// never sleep. Counter and database copies are taken at splimp, where drivers update them.
#include "chassis/crv_failover.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock_head.h"
#include "netrtsock/msg/rtsock_ifmsg.h"

namespace rk {

namespace {

// The fixed part goes last: its length fields are known only at the end.
int finish(mbuf* m, const void* fixed, int fixedlen, int total) {
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, fixed, fixedlen);
    reinterpret_cast<rts_mhead*>(m->m_data)->len = static_cast<uint16_t>(total);
    return total;
}

int name_chars(const ifd* d) {
    if (d == nullptr) return 0;
    int n = 0;
    while (n < RTS_IFD_NAMELEN_MAX && d->ifd_name[n] != '\0') n++;
    return n;
}

// The name and one zero; its length byte.
uint8_t put_name(rts_wcursor* w, const ifd* d) {
    char name[RTS_IFD_NAMELEN_MAX + 1] = {};
    int n = name_chars(d);
    if (n != 0) memcpy(name, d->ifd_name, static_cast<size_t>(n));
    rts_wput(w, name, n + 1);
    return static_cast<uint8_t>(n + 1);
}

// A self-describing record: its first byte is its length.
int obj_len(const uint8_t* p) { return p != nullptr ? p[0] : 0; }
uint8_t put_obj(rts_wcursor* w, const uint8_t* p) {
    int n = obj_len(p);
    if (n != 0) rts_wput(w, p, n);
    return static_cast<uint8_t>(n);
}

const uint8_t* route_key(const rnh* nh, u_int* bits) {
    *bits = 0;
    if (nh == nullptr || nh->rnh_rt == nullptr) return nullptr;
    *bits = nh->rnh_rt->rt_keylen;
    return *bits != 0 ? rt_keyp(nh->rnh_rt) : nullptr;
}
void put_key(rts_wcursor* w, const uint8_t* key, u_int bits) {
    if (key == nullptr) return;
    int bytes = static_cast<int>((bits + 7) / 8);
    rts_wput(w, key, bytes, false);
    rts_wput(w, nullptr, rts_keybytes(bits) - bytes, false);
}

// The info area of a driver procedure: asked for its size with no buffer, then handed a
// buffer of exactly that size. A procedure that claims to have written more than it
// announced (or a negative count) gets its area zeroed and left out: its bytes cannot be
// trusted, and the message keeps the length its length function counted.
template <typename Obj>
int info_size(int (*proc)(Obj*, void*, u_int), const Obj* o) {
    if (proc == nullptr) return 0;
    int n = proc(const_cast<Obj*>(o), nullptr, 0);
    return n > 0 && n <= RTS_MSG_MAXLEN ? n : 0;
}
template <typename Obj>
int put_info(rts_wcursor* w, int (*proc)(Obj*, void*, u_int), const Obj* o, uint8_t* type, uint16_t* len) {
    int size = info_size(proc, o);
    *type = 0;
    *len = 0;
    if (size == 0) return 0;
    // Kept off the stack: an area may be as long as a whole message.
    auto* buf = static_cast<uint8_t*>(malloc(static_cast<u_long>(size), M_TEMP, M_NOWAIT | M_ZERO));
    if (buf == nullptr) {
        rts_wput(w, nullptr, size);
        return size;
    }
    int wrote = proc(const_cast<Obj*>(o), buf, static_cast<u_int>(size));
    if (wrote < 0 || wrote > size) {
        log(LOG_ERR, "interface info: procedure wrote %d bytes of %d announced\n", wrote, size);
        memset(buf, 0, static_cast<size_t>(size));
    } else {
        *type = IFINFO_TLVS;
        *len = static_cast<uint16_t>(wrote);
    }
    rts_wput(w, buf, size);
    free(buf, M_TEMP);
    return size;
}

const ifd* dev_of(const ifl* l) { return l != nullptr ? l->ifl_dev : nullptr; }
const ifl* unit_of(const iff* f) { return f != nullptr ? f->iff_ifl : nullptr; }

}  // namespace

int rts_ifname_len(const ifd* d) { return rts_round4(name_chars(d) + 1); }

// ---------------------------------------------------------------- devices

int rts_ifdmlen(const ifd* d, int flags) {
    int len = static_cast<int>(sizeof(rts_ifdmsg)) + rts_ifname_len(d) + rts_round4(obj_len(d->ifd_lladdr)) +
              rts_round4(obj_len(d->ifd_broadaddr)) + rts_round4(obj_len(d->ifd_lladdr2)) + RTS_IFD_MEDIA_LEN;
    if (flags & 1) len += rts_round4(info_size(d->ifd_procs_.ifdinfo, d));
    return len;
}

int rts_ifdmput(int op, uint32_t seq, const ifd* d, int flags, mbuf* m) {
    rts_ifdmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFD, op, seq);
    b.flags = ifd_is_private(d) ? RTM_F_PRIVATE : 0;
    b.index = d->ifd_index;
    b.dflags = d->ifd_flags;
    b.dstate = d->ifd_state;
    b.changed_sec = static_cast<uint32_t>(d->ifd_changed.tv_sec);
    b.changed_usec = static_cast<uint32_t>(d->ifd_changed.tv_usec);
    b.words[0] = d->ifd_words[0];
    b.words[1] = d->ifd_words[1];
    b.generation = d->ifd_generation;
    b.level = d->ifd_level;
    b.parent = d->ifd_parent != nullptr ? d->ifd_parent->ifd_index : 0;
    b.snmp = d->ifd_snmp;
    b.medialen = RTS_IFD_MEDIA_LEN;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    b.namelen = put_name(&w, d);
    b.lladdrlen = put_obj(&w, d->ifd_lladdr);
    b.broadlen = put_obj(&w, d->ifd_broadaddr);
    b.thirdlen = put_obj(&w, d->ifd_lladdr2);
    rts_wput(&w, d->ifd_attr, RTS_IFD_MEDIA_LEN);
    if (flags & 1) (void)put_info(&w, d->ifd_procs_.ifdinfo, d, &b.infotype, &b.infolen);
    return finish(m, &b, sizeof b, w.total);
}

// ---------------------------------------------------------------- units

int rts_iflmlen(int, const ifl* l, int flags) {
    const ifd* d = dev_of(l);
    int len = static_cast<int>(sizeof(rts_iflmsg)) + rts_ifname_len(d) + rts_round4(obj_len(l->ifl_vlan)) + RTS_IFL_LINK_LEN;
    if ((flags & 0x10) && d != nullptr) len += rts_round4(info_size(d->ifd_procs_.iflinfo, l));
    return len;
}

int rts_iflmput(int op, uint32_t seq, const ifl* l, int flags, mbuf* m) {
    const ifd* d = dev_of(l);
    rts_iflmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFL, op, seq);
    b.flags = ifl_is_private(l) ? RTM_F_PRIVATE : 0;
    b.unit = l->ifl_unit;
    b.index = l->ifl_index;
    b.dev = d != nullptr ? d->ifd_index : 0;
    b.lflags = l->ifl_flags;
    b.snmp = l->ifl_snmp;
    b.changed_sec = static_cast<uint32_t>(l->ifl_changed.tv_sec);
    b.changed_usec = static_cast<uint32_t>(l->ifl_changed.tv_usec);
    b.generation = l->ifl_generation;
    b.linklen = RTS_IFL_LINK_LEN;
    b.byte = l->ifl_byte;
    b.linkp1 = l->ifl_linkp1;
    b.linkp2 = l->ifl_linkp2;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    b.namelen = put_name(&w, d);
    b.addrlen = put_obj(&w, l->ifl_vlan);
    rts_wput(&w, l->ifl_link, RTS_IFL_LINK_LEN);
    if ((flags & 0x10) && d != nullptr) (void)put_info(&w, d->ifd_procs_.iflinfo, l, &b.infotype, &b.infolen);
    return finish(m, &b, sizeof b, w.total);
}

// ---------------------------------------------------------------- families

static bool filter_present(const iff* f) {
    for (int i = 1; i < RTS_IFF_FILTER_LEN; i++)
        if (f->iff_filter[i] != 0) return true;
    return false;
}

int rts_iffmlen(int, const iff* f, int flags) {
    const ifd* d = dev_of(unit_of(f));
    int len = static_cast<int>(sizeof(rts_iffmsg)) + rts_ifname_len(d) + (filter_present(f) ? 16 : 0) +
              rts_round4(obj_len(f->iff_record));
    if ((flags & 1) && d != nullptr) len += rts_round4(info_size(d->ifd_procs_.iffinfo, f));
    return len;
}

int rts_iffmput(int op, uint32_t seq, const iff* f, int flags, mbuf* m) {
    const ifl* l = unit_of(f);
    const ifd* d = dev_of(l);
    rts_iffmsg b = {};
    rts_fill_head(&b, RTS_MSG_IFF, op, seq);
    b.flags = l != nullptr && ifl_is_private(l) ? RTM_F_PRIVATE : 0;
    b.unit = l != nullptr ? l->ifl_unit : 0;
    b.index = l != nullptr ? l->ifl_index : 0;
    b.dev = d != nullptr ? d->ifd_index : 0;
    b.fflags = f->iff_flags;
    b.mtu = f->iff_mtu;
    b.generation = f->iff_generation;
    b.rtbid = f->iff_rtbid;
    b.af = f->iff_af;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    b.namelen = put_name(&w, d);
    if (filter_present(f)) {
        uint8_t rec[RTS_IFF_FILTER_LEN];
        memcpy(rec, f->iff_filter, sizeof rec);
        // A master (or an engine outside the backup states) speaks for every field.
        if ((flags & 1) && crv_failover_state != 1 && crv_failover_state != 3) rec[0] = 127;
        rts_wput(&w, rec, sizeof rec);
        b.filterlen = RTS_IFF_FILTER_LEN;
    }
    b.addrlen = put_obj(&w, f->iff_record);
    if ((flags & 1) && d != nullptr) {
        uint16_t infolen;
        (void)put_info(&w, d->ifd_procs_.iffinfo, f, &b.infotype, &infolen);
        b.infolen = infolen;
    }
    return finish(m, &b, sizeof b, w.total);
}

// ---------------------------------------------------------------- addresses

int rts_ifamlen(const ifa* a, int flags) {
    int len = static_cast<int>(sizeof(rts_ifamsg)) + rts_ifname_len(dev_of(unit_of(a->ifa_iff)));
    const rnh* nhs[3] = {a->ifa_dest, a->ifa_local, a->ifa_broad};
    for (const rnh* nh : nhs) {
        u_int bits;
        if (route_key(nh, &bits) != nullptr) len += rts_keybytes(bits);
    }
    if (flags & 0xff) len += RTS_IFA_INFO_LEN;
    return len;
}

int rts_ifamput(int op, uint32_t seq, const ifa* a, mbuf* m, int flags) {
    const iff* f = a->ifa_iff;
    const ifl* l = unit_of(f);
    rts_ifamsg b = {};
    rts_fill_head(&b, RTS_MSG_IFA, op, seq);
    b.flags = l != nullptr && ifl_is_private(l) ? RTM_F_PRIVATE : 0;
    b.unit = l != nullptr ? l->ifl_unit : 0;
    b.index = l != nullptr ? l->ifl_index : 0;
    b.dev = dev_of(l) != nullptr ? dev_of(l)->ifd_index : 0;
    b.plen = a->ifa_plen;
    b.generation = a->ifa_generation;
    b.af = f != nullptr ? f->iff_af : 0;
    b.aflags = a->ifa_flags;
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    b.namelen = put_name(&w, dev_of(l));
    u_int bits[3];
    const uint8_t* keys[3] = {route_key(a->ifa_dest, &bits[0]), route_key(a->ifa_local, &bits[1]),
                              route_key(a->ifa_broad, &bits[2])};
    for (int i = 0; i < 3; i++) {
        if (keys[i] == nullptr) bits[i] = 0;
        put_key(&w, keys[i], bits[i]);
    }
    b.dstbits = static_cast<uint16_t>(bits[0]);
    b.localbits = static_cast<uint16_t>(bits[1]);
    b.broadbits = static_cast<uint16_t>(bits[2]);
    if (flags & 0xff) {
        // One object-index item: destination, local, broadcast and a fourth slot this
        // system's addresses do not have.
        alignas(4) uint8_t item[RTS_IFA_INFO_LEN] = {};
        const uint16_t head[2] = {IFI_TLV_OBJINDEX, RTS_IFA_INFO_LEN};
        memcpy(item, head, sizeof head);
        const rnh* nhs[3] = {a->ifa_dest, a->ifa_local, a->ifa_broad};
        for (uint32_t i = 0; i < 3; i++) {
            if (nhs[i] == nullptr) continue;
            const if_obj_entry e = {1, i, nhs[i]->rnh_index};
            memcpy(item + 4 + 12 * i, &e, sizeof e);
        }
        rts_wput(&w, item, sizeof item);
        b.infotype = IFINFO_TLVS;
        b.infolen = RTS_IFA_INFO_LEN;
    }
    return finish(m, &b, sizeof b, w.total);
}

// ---------------------------------------------------------------- MAC database and counters

int rts_macdb_count(const rts_macdb_rec* rec) {
    if (rec == nullptr) return 0;
    return rec->count < RTS_MACDB_ENTRIES ? rec->count : RTS_MACDB_ENTRIES;
}

int rts_mac_dbmlen(const ifd* d, const rts_macdb_rec* rec) {
    return static_cast<int>(sizeof(rts_macdbmsg)) + rts_ifname_len(d) + rts_macdb_count(rec) * RTS_MACDB_ENTLEN;
}

int rts_mac_dbmput(int op, uint32_t seq, int kind, const ifd* d, uint16_t value, const rts_macdb_rec* rec, mbuf* m) {
    rts_macdbmsg b = {};
    rts_fill_head(&b, RTS_MSG_MACDB, op, seq);
    b.value16 = value;
    b.index = d != nullptr ? d->ifd_index : 0;
    b.kind = static_cast<uint8_t>(kind);
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    b.namelen = put_name(&w, d);
    if (rec != nullptr) {
        SplGuard g(splimp);
        int count = rts_macdb_count(rec);
        b.cursor = rec->cursor;
        b.count = static_cast<uint16_t>(count);
        b.entbytes = static_cast<uint16_t>(count * RTS_MACDB_ENTLEN);
        rts_wput(&w, rec->entries, b.entbytes);
    }
    return finish(m, &b, sizeof b, w.total);
}

int rts_mac_statsmlen(const ifd* d, const void*) { return static_cast<int>(sizeof(rts_macstatsmsg)) + rts_ifname_len(d); }

int rts_mac_statsmput(int op, uint32_t seq, int kind, const ifd* d, uint16_t value, const void* counters, mbuf* m) {
    rts_macstatsmsg b = {};
    rts_fill_head(&b, RTS_MSG_MACSTATS, op, seq);
    b.value16 = value;
    b.index = d != nullptr ? d->ifd_index : 0;
    b.kind = static_cast<uint8_t>(kind);
    if (counters != nullptr) {
        SplGuard g(splimp);
        memcpy(b.counters, counters, sizeof b.counters);
    }
    rts_wcursor w;
    rts_wbegin(&w, m);
    rts_wput(&w, nullptr, sizeof b);
    b.namelen = put_name(&w, d);
    return finish(m, &b, sizeof b, w.total);
}

}  // namespace rk
