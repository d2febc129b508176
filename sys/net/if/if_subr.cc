// Small services of the interface hierarchy: names, device walks, promiscuous mode,
// the interface list for SIOCGIFCONF, family filters and address reports.
#include "kern/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/if/if.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh.h"
#include "net/net_notify.h"

namespace rk {

// ---------------------------------------------------------------- names

int if_fullname(const char* text, u_int len, char* name, u_int* unit) {
    u_int n = 0;
    while (n < len && text[n] != '.' && text[n] != '\0') n++;
    if (n == 0 || n > IFD_NAMELEN) return EINVAL;
    memcpy(name, text, n);
    if (n < IFD_NAMELEN) name[n] = '\0';
    *unit = 0;
    if (n < len && text[n] == '.') {
        u_int v = 0, digits = 0;
        for (u_int i = n + 1; i < len && text[i] != '\0'; i++, digits++) {
            if (text[i] < '0' || text[i] > '9') return EINVAL;
            v = v * 10 + static_cast<u_int>(text[i] - '0');
            if (v > 0xfffe) return EINVAL;
        }
        if (digits == 0) return EINVAL;
        *unit = v;
    }
    return 0;
}

ifl* ifunit(const char* text, u_int len) {
    char name[IFD_NAMELEN];
    u_int unit;
    if (if_fullname(text, len, name, &unit) != 0) return nullptr;
    u_int n = 0;
    while (n < IFD_NAMELEN && name[n] != '\0') n++;
    ifd* d = ifd_find(name, n);
    return d != nullptr ? ifl_find(d, unit) : nullptr;
}

// ---------------------------------------------------------------- device walks

static ifd* child_ifd(patricia_node* n) {
    return PATRICIA_RECORD(n, ifd, ifd_child_node);
}

ifd* ifd_findnext(ifd* d) {
    if (d == nullptr) {
        for (patricia_node* n = patricia_find_next(&ifd_root, nullptr); n != nullptr;
             n = patricia_find_next(&ifd_root, n))
            if (PATRICIA_RECORD(n, ifd, ifd_node)->ifd_parent == nullptr) return PATRICIA_RECORD(n, ifd, ifd_node);
        return nullptr;
    }
    if (d->ifd_children.top != nullptr) {
        ifd* nifd = child_ifd(patricia_find_next(&d->ifd_children, nullptr));
        RK_ASSERT(nifd != NULL);
        return nifd;
    }
    for (;;) {
        ifd* p = d->ifd_parent;
        if (p == nullptr) {
            for (patricia_node* n = patricia_find_next(&ifd_root, &d->ifd_node); n != nullptr;
                 n = patricia_find_next(&ifd_root, n))
                if (PATRICIA_RECORD(n, ifd, ifd_node)->ifd_parent == nullptr) return PATRICIA_RECORD(n, ifd, ifd_node);
            return nullptr;
        }
        if (ifd* s = child_ifd(patricia_find_next(&p->ifd_children, &d->ifd_child_node))) return s;
        d = p;
    }
}

ifd* ifd_getnext(const char* name, u_int len) {
    if (len == 0) return ifd_findnext(nullptr);
    if (len == IFD_NAMELEN && name[IFD_NAMELEN - 1] == '\0') len = static_cast<u_int>(strlen(name));
    ifd* d = ifd_find(name, len);
    return d != nullptr ? ifd_findnext(d) : nullptr;
}

int ifd_walk(int (*fn)(ifd*, void*), void* arg) {
    int rv = 0;
    for (ifd* d = ifd_findnext(nullptr); d != nullptr;) {
        ifd* next = ifd_findnext(d);
        rv = fn(d, arg);
        d = next;
    }
    return rv;
}

int ifd_ifh_walk(ifd* top, int (*fn)(ifd*, void*), void* arg) {
    int rv = 0;
    for (ifd* d = ifd_findnext(top); d != nullptr && d->ifd_level > top->ifd_level;) {
        ifd* next = ifd_findnext(d);
        rv = fn(d, arg);
        d = next;
    }
    return rv;
}

// ---------------------------------------------------------------- promiscuous mode

int ifpromisc(ifd* d, int on) {
    if (on) {
        if (d->ifd_state & (IFDS_LINKDOWN | IFDS_ADMINDOWN)) return ENETDOWN;
        if (d->ifd_promisc++ != 0) return 0;
        if (d->ifd_procs_.ifdconfig != nullptr) {
            if_dev_msg msg = {};
            msg.dm_index = d->ifd_index;
            msg.dm_state = static_cast<uint16_t>(d->ifd_state | IFDS_PROMISC);
            (void)d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, &msg);
        }
        log(LOG_INFO, "%s: promiscuous mode enabled\n", d->ifd_name);
        return 0;
    }
    if (d->ifd_promisc == 0 || --d->ifd_promisc != 0) return 0;
    if (d->ifd_procs_.ifdconfig != nullptr) {
        if_dev_msg msg = {};
        msg.dm_index = d->ifd_index;
        msg.dm_state = static_cast<uint16_t>(d->ifd_state & ~IFDS_PROMISC);
        (void)d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, &msg);
    }
    log(LOG_INFO, "%s: promiscuous mode disabled\n", d->ifd_name);
    return 0;
}

// ---------------------------------------------------------------- SIOCGIFCONF

namespace {

struct ifconf_out {
    u_long cmd;
    char* buf;
    int space;
    int used;
    int err;
    bool full;
};

constexpr int IFNAMSIZ = 16;
constexpr int IFREQ_SIZE = 32;

// One entry {name, address}; the whole entry must fit in what is left of the buffer.
void ifconf_emit(ifconf_out* o, const ifd* d, const uint8_t* addr) {
    if (o->full || o->err != 0) return;
    int alen = addr != nullptr ? addr[0] : 0;
    int asize = IFREQ_SIZE - IFNAMSIZ;
    if (o->cmd == SIOCGIFCONF && alen > asize) asize = alen;
    int left = o->space - o->used;
    if (left <= IFREQ_SIZE || IFNAMSIZ + asize > left) {
        o->full = true;
        return;
    }
    uint8_t entry[IFNAMSIZ + 256] = {};
    strncpy(reinterpret_cast<char*>(entry), d->ifd_name, IFNAMSIZ);
    if (addr != nullptr) {
        memcpy(entry + IFNAMSIZ, addr, min(alen, asize));
        if (o->cmd == OSIOCGIFCONF) {
            // The old layout has a 16-bit family where the length is.
            entry[IFNAMSIZ] = addr[1];
            entry[IFNAMSIZ + 1] = 0;
        }
    }
    o->err = copyout(entry, o->buf + o->used, static_cast<size_t>(IFNAMSIZ + asize));
    if (o->err == 0) o->used += IFNAMSIZ + asize;
}

}  // namespace

int ifconf(u_long cmd, void* data) {
    auto* ifc = static_cast<if_conf*>(data);
    if (ift_lookup(&ifdevtable, 0) == nullptr) return ENOENT;
    ifconf_out o = {cmd, ifc->ifc_buf, ifc->ifc_len, 0, 0, false};
    // Every live device in index order: a gap left by a deleted device hides nothing.
    for (u_int idx = 0; !o.full && o.err == 0 && (idx = ift_getnext_index(&ifdevtable, idx)) != 0;) {
        auto* d = static_cast<ifd*>(ift_lookup(&ifdevtable, idx));
        bool any = false;
        if (d->ifd_lladdr != nullptr) {
            ifconf_emit(&o, d, d->ifd_lladdr);
            any = true;
        }
        const ifl* l = reinterpret_cast<const ifl*>(d->ifd_units.top);
        const iff* f = l != nullptr ? l->ifl_families.first() : nullptr;
        const ifa* a = f != nullptr ? f->iff_addrs.first() : nullptr;
        for (; a != nullptr; a = iff_addr_list::next(a)) {
            const rnh* nh = a->ifa_dest;
            ifconf_emit(&o, d, nh != nullptr ? nh->rnh_gateway : nullptr);
            any = true;
        }
        if (!any) ifconf_emit(&o, d, nullptr);
    }
    ifc->ifc_len = o.used;
    return o.err;
}

// ---------------------------------------------------------------- families and addresses

bool iff_copy_filter(iff* f, const iff_filter_info* fi) {
    if (fi == nullptr) return false;
    bool changed = false;
    auto set8 = [&](uint8_t* dst, uint8_t v) {
        changed |= *dst != v;
        *dst = v;
    };
    auto set16 = [&](int slot, uint16_t v) {
        uint16_t cur;
        memcpy(&cur, f->iff_filter + 2 + 2 * slot, 2);
        changed |= cur != v;
        memcpy(f->iff_filter + 2 + 2 * slot, &v, 2);
    };
    if (fi->fi_flags & IFFI_CLASS) set8(&f->iff_filter[1], fi->fi_class);
    if (fi->fi_flags & IFFI_INDEX0) set16(0, fi->fi_index[0]);
    if (fi->fi_flags & IFFI_INDEX1) set16(1, fi->fi_index[1]);
    if (fi->fi_flags & IFFI_INDEX2) set16(2, fi->fi_index[2]);
    if (fi->fi_flags & IFFI_INDEX3) set16(3, fi->fi_index[3]);
    if (fi->fi_flags & IFFI_INDEX4) set16(4, fi->fi_index[4]);
    if (fi->fi_flags & IFFI_INDEX5) set16(5, fi->fi_index[5]);
    return changed;
}

void ifl_kern_change(ifl* l, uint32_t mask) {
    getmicrouptime(&l->ifl_changed);
    if (mask == 0) return;
    if (rts_ifllisteners) rts_ifl_kern_report(RTM_OP_CHANGE, l, mask);
    net_replicate(&net_replication_ops::ifl_change, l, mask);
}

void iff_kern_change(iff* f) {
    if (rts_ifflisteners) rts_iff_kern_report(RTM_OP_CHANGE, f);
    net_replicate(&net_replication_ops::iff_change, f);
}

void ifa_attached(ifa* a) {
    a->ifa_generation = ++ifa_generation;
    if (rts_ifalisteners) rts_ifareport(RTM_OP_ADD, a);
    net_replicate(&net_replication_ops::ifa_attach, a);
}

void ifa_detaching(ifa* a) {
    if (rts_ifalisteners) rts_ifareport(RTM_OP_DELETE, a);
    net_replicate(&net_replication_ops::ifa_detach, a);
}

void ifal_change(ifa* a) {
    if (rts_ifallisteners) rts_ifalreport(RTM_OP_CHANGE, a);
}

// Every unit of ".local." backs a table, not only unit 0: their addresses are never replicated.
void ifa_changed(ifa* a) {
    const ifl* l = a->ifa_iff != nullptr ? a->ifa_iff->iff_ifl : nullptr;
    if (l != nullptr && (l->ifl_index == 0 || l->ifl_dev == &ifd_local)) {
        ifal_change(a);
        return;
    }
    if (rts_ifalisteners) rts_ifareport(RTM_OP_CHANGE, a);
    net_replicate(&net_replication_ops::ifa_change, a, 2);
}

// ---------------------------------------------------------------- more walks and reports

ifl* ifl_findnext(ifd* d, ifl* l) {
    patricia_node* n = patricia_find_next(&d->ifd_units, l != nullptr ? &l->ifl_node : nullptr);
    return PATRICIA_RECORD(n, ifl, ifl_node);
}

int ifl_walk(ifd* d, int (*fn)(ifl*, void*), void* arg) {
    int rv = 0;
    for (ifl* l = ifl_findnext(d, nullptr); l != nullptr;) {
        ifl* next = ifl_findnext(d, l);
        rv = fn(l, arg);
        l = next;
    }
    return rv;
}

ifd* ifd_match(const char* prefix, u_int len) {
    patricia_node* n = patricia_subtree_match(&ifd_root, len * 8, prefix);
    return PATRICIA_RECORD(n, ifd, ifd_node);
}

ifd* ifd_match_next(ifd* d, u_int len) {
    patricia_node* n = patricia_subtree_next(&ifd_root, &d->ifd_node, len * 8);
    return PATRICIA_RECORD(n, ifd, ifd_node);
}

void ifdalarm_change(ifd* d, uint32_t word, uint32_t mask, uint32_t extra) {
    if ((d->ifd_state & IFDS_ADMINDOWN) && !(d->ifd_state & IFDS_ALARM_DOWN)) return;
    if (rts_ifdalmlisteners) rts_ifdalmreport(RTM_OP_CHANGE, d, word, mask, extra);
    const ifd_alarm alarm = {extra, word, mask};
    net_replicate(&net_replication_ops::ifd_change, d, IFS_IFD_ALARM, &alarm);
}

void ifal_attached(ifa* a) {
    a->ifa_generation = ++ifa_generation;
    if (rts_ifallisteners) rts_ifalreport(RTM_OP_ADD, a);
}

void ifal_detaching(ifa* a) {
    if (rts_ifallisteners) rts_ifalreport(RTM_OP_DELETE, a);
}

// ---------------------------------------------------------------- TLVs

namespace {
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
}  // namespace

int if_info_obj_index(if_info* info, u_int count, const if_obj_entry* entries, u_int offset) {
    u_int need = 4 + static_cast<u_int>(sizeof(if_obj_entry)) * count;
    if (info == nullptr) return static_cast<int>(need);
    if (info->ifi_kind > IFINFO_TLVS && info->ifi_kind < 255) {
        log(LOG_ERR, "%s Unknown ifi type %d\n", "if_info_obj_index", info->ifi_kind);
        return 0;
    }
    uint16_t head[2] = {static_cast<uint16_t>(IFI_TLV_OBJINDEX), static_cast<uint16_t>(need)};
    memcpy(info->ifi_tlvs + offset, head, 4);
    memcpy(info->ifi_tlvs + offset + 4, entries, sizeof(if_obj_entry) * count);
    info->ifi_kind = IFINFO_TLVS;
    info->ifi_len = static_cast<uint16_t>(offset + need);
    return static_cast<int>(need);
}

int if_process_ccc_info(const ifl* l, const if_info* info, u_int opcode, uint16_t* value) {
    const char* dname = l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "";
    if (info->ifi_kind != IFINFO_TLVS) return EINVAL;
    const uint8_t* p = info->ifi_tlvs;
    u_int left = info->ifi_len;
    while (left >= 4) {
        u_int type = get16(p), len = get16(p + 2);
        if (len < 4) {
            log(LOG_WARNING, "if_pfe: Short length TLV (%s.%u)\n", dname, l->ifl_unit);
            return 0;
        }
        if (len > left) {
            log(LOG_WARNING, "if_pfe: Giant length TLV (%s.%u): tlv_len %u length %u\n", dname, l->ifl_unit, len,
                left);
            return 0;
        }
        if (type == IFI_TLV_CCC) {
            for (u_int off = 4; off + 4 <= len; off += 4) {
                if (p[off] != opcode) continue;
                *value = get16(p + off + 2);
                return 1;
            }
        }
        u_int padded = (len + 3) & ~3u;
        if (padded >= left) break;
        p += padded;
        left -= padded;
    }
    return 0;
}

}  // namespace rk
