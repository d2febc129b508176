// Interface hierarchy: the trees that link devices, units and families, and their attach,
// detach and change operations with the reports each makes.
#include "net/if/if.h"

#include "kern/af.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "net/nexthop/rnh.h"
#include "net/route/route_table.h"
#include "net/net_notify.h"

namespace rk {

patricia_root ifd_root;
ifd ifd_local;
u_int ifd_count, ifl_count;
uint32_t ifd_generation, ifl_generation, iff_generation, ifa_generation;

constexpr uint32_t IFD_REPORT_MASK = 0x618e;
constexpr uint32_t IFL_REPORT_MASK = 0x7b;

// ---------------------------------------------------------------- trees

void ifd_add(ifd* d) {
    d->ifd_namep = d->ifd_name;
    u_int len = static_cast<u_int>(strlen(d->ifd_name));
    patricia_node_init_length(&d->ifd_node, len < IFD_NAMELEN ? len + 1 : IFD_NAMELEN);
    if (!patricia_add(&ifd_root, &d->ifd_node)) panic("ifd_add already added");
    patricia_root_init(&d->ifd_units, false, 2, 0);
    patricia_root_init(&d->ifd_children, true, IFD_NAMELEN, 0);
    if (d->ifd_parent != nullptr) {
        d->ifd_child_namep = d->ifd_name;
        patricia_node_init_length(&d->ifd_child_node, len < IFD_NAMELEN ? len + 1 : IFD_NAMELEN);
        if (!patricia_add(&d->ifd_parent->ifd_children, &d->ifd_child_node))
            panic("%s: ifd already added", "ifd_add");
    }
}

void ifd_remove(ifd* d) {
    if (!patricia_delete(&ifd_root, &d->ifd_node)) panic("ifd_remove not in tree");
    if (d->ifd_parent != nullptr && !patricia_delete(&d->ifd_parent->ifd_children, &d->ifd_child_node))
        panic("%s: ifd not in controller uptree", "ifd_remove");
}

ifd* ifd_find(const char* name, u_int len) {
    if (len == 0 || len > IFD_NAMELEN) return nullptr;
    char key[IFD_NAMELEN] = {};
    memcpy(key, name, len);
    u_int klen = len;
    if (len < IFD_NAMELEN && key[len - 1] != '\0') klen = len + 1;
    patricia_node* n = patricia_get(&ifd_root, klen, key);
    return PATRICIA_RECORD(n, ifd, ifd_node);
}

static ifl* node_ifl(patricia_node* n) { return PATRICIA_RECORD(n, ifl, ifl_node); }

void ifl_add(ifd* d, ifl* l) {
    l->ifl_key[0] = static_cast<uint8_t>(l->ifl_unit >> 8);
    l->ifl_key[1] = static_cast<uint8_t>(l->ifl_unit);
    l->ifl_dev = d;
    patricia_node_init_length(&l->ifl_node, 2);
    if (!patricia_add(&d->ifd_units, &l->ifl_node)) panic("ifl_add already added");
}

void ifl_remove(ifl* l) {
    if (l->ifl_dev == nullptr || !patricia_delete(&l->ifl_dev->ifd_units, &l->ifl_node))
        panic("ifl_remove already removed");
}

ifl* ifl_find(ifd* d, u_int unit) {
    uint8_t key[2] = {static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit)};
    patricia_node* n = patricia_get(&d->ifd_units, 2, key);
    return n != nullptr ? node_ifl(n) : nullptr;
}

ifl* ifl_getnext(ifd* d, u_int unit) {
    uint8_t key[2] = {static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit)};
    patricia_node* n = patricia_getnext(&d->ifd_units, 2, key, false);
    return n != nullptr ? node_ifl(n) : nullptr;
}

void iff_add(ifl* l, iff* f) {
    iff* prev = nullptr;  // the last family with a smaller number
    for (iff* x : l->ifl_families) {
        if (x->iff_af == f->iff_af) panic("iff_add already added af");
        if (x->iff_af > f->iff_af) break;
        prev = x;
    }
    f->iff_ifl = l;
    SplGuard g(splimp);
    if (prev != nullptr) ifl_family_list::insert_after(prev, f);
    else l->ifl_families.insert_head(f);
}

void iff_remove(iff* f) {
    ifl* l = f->iff_ifl;
    iff* x = l != nullptr ? l->ifl_families.first() : nullptr;
    while (x != nullptr && x != f) x = ifl_family_list::next(x);
    if (x == nullptr) panic("iff_remove not present");
    SplGuard g(splimp);
    ifl_family_list::remove(f);
}

iff* iff_find(const ifl* l, int af) {
    for (iff* f : l->ifl_families)
        if (f->iff_af == af) return f;
    return nullptr;
}

iff* iff_getnext(const ifl* l, int af) {
    for (iff* f : l->ifl_families)
        if (f->iff_af > af) return f;
    return nullptr;
}

iff* iff_find_by_index(int af, u_int ifl_index) { return iff_lookup(af, ifl_index); }

// ---------------------------------------------------------------- attach, detach, change

bool ifd_check_if_private(const ifd* d) {
    return d->ifd_attr[IFDA_PFE_SLOT] == IFD_PFE_SLOT_RE && !ifd_kind_never_private(ifd_kind(d)) &&
           strcmp(d->ifd_name, "lo0") != 0;
}

bool ifl_check_if_private(const ifl*, const ifd* d) {
    if (d->ifd_index == 0 || ifd_kind(d) == IFD_KIND_ALWAYS_PUBLIC) return false;
    return d->ifd_ifstate.ifs_flags & IFS_PRIVATE;
}

int ifd_attach(ifd* d) {
    if (ifd_check_if_private(d)) d->ifd_ifstate.ifs_flags |= IFS_PRIVATE;
    int err;
    if (d->ifd_index != 0) {
        if (ift_lookup(&ifdevtable, d->ifd_index) != nullptr) return EEXIST;
        err = ift_insert(&ifdevtable, d, d->ifd_index);
    } else {
        uint16_t idx = 0;
        err = ift_alloc(&ifdevtable, d, nullptr, &idx, d->ifd_ifstate.ifs_flags & IFS_PRIVATE);
        if (err == 0) d->ifd_index = idx;
    }
    if (err != 0) return err;
    ifd_add(d);
    ifd_count++;
    d->ifd_generation = ++ifd_generation;
    if (rts_ifdlisteners) rts_ifdreport(RTM_OP_ADD, d, IFD_REPORT_MASK);
    net_replicate(&net_replication_ops::ifd_attach, d);
    return 0;
}

void ifd_detach(ifd* d) {
    if (d->ifd_units.top != nullptr) panic("ifd_detach still configured");
    if (d->ifd_children.top != nullptr) panic("ifd_detach controller downtree still configured");
    if (rts_ifdlisteners) rts_ifdreport(RTM_OP_DELETE, d, IFD_REPORT_MASK);
    net_replicate(&net_replication_ops::ifd_detach, d);
    ift_invalidate(&ifdevtable, d->ifd_index);
    d->ifd_index = 0;
    ifd_remove(d);
    ifd_count--;
}

void ifd_change(ifd* d, uint32_t mask) {
    getmicrouptime(&d->ifd_changed);
    if (mask == 0) return;
    if (rts_ifdlisteners) rts_ifdreport(RTM_OP_CHANGE, d, mask);
    net_replicate(&net_replication_ops::ifd_change, d, mask, static_cast<const ifd_alarm*>(nullptr));
}

int ifl_attach(ifd* d, ifl* l) {
    if (ifl_check_if_private(l, d)) l->ifl_ifstate.ifs_flags |= IFS_PRIVATE;
    int err;
    if (l->ifl_index != 0) {
        if (ift_lookup(&iftable[0], l->ifl_index) != nullptr) return EEXIST;
        err = ift_insert(&iftable[0], l, l->ifl_index);
    } else {
        uint16_t idx = 0;
        err = ift_alloc(&iftable[0], l, &iftable_refs, &idx, l->ifl_ifstate.ifs_flags & IFS_PRIVATE);
        if (err == 0) l->ifl_index = idx;
    }
    if (err != 0) return err;
    ifl_add(d, l);
    ifl_count++;
    l->ifl_generation = ++ifl_generation;
    if (rts_ifllisteners) rts_iflreport(RTM_OP_ADD, l, IFL_REPORT_MASK);
    net_replicate(&net_replication_ops::ifl_attach, d, l);
    return 0;
}

void ifl_detach(ifl* l) {
    if (!l->ifl_families.empty()) panic("%s() still configured", "ifl_detach");
    if (l->ifl_dev == nullptr) panic("%s(): no ifd", "ifl_detach");
    // Its bindings to route tables go first: they held the tables for an index now gone.
    rt_table_if_unbind(l->ifl_index);
    if (rts_ifllisteners) rts_iflreport(RTM_OP_DELETE, l, IFL_REPORT_MASK);
    net_replicate(&net_replication_ops::ifl_detach, l);
    ift_invalidate(&iftable[0], l->ifl_index);
    l->ifl_index = 0;
    ifl_remove(l);
    ifl_count--;
}

void ifl_change(ifl* l, uint32_t mask) {
    getmicrouptime(&l->ifl_changed);
    if (mask == 0) return;
    if (mask & IFL_CHG_LATCHED) l->ifl_flags |= IFLF_CHG_LATCHED;
    if (rts_ifllisteners) rts_iflreport(RTM_OP_CHANGE, l, mask);
    net_replicate(&net_replication_ops::ifl_change, l, mask);
}

bool iff_ignore(int af) { return af_no_primary(af); }

int (*iff_mcast_check)(ifl* l, iff* f);

int iff_attach(ifl* l, iff* f) {
    if (iff_mcast_check != nullptr) {
        if (int err = iff_mcast_check(l, f)) return err;
    }
    int err = ift_insert(&iftable[f->iff_af], f, l->ifl_index);
    if (err != 0) return err;
    iff_add(l, f);
    f->iff_generation = ++iff_generation;
    if (!iff_ignore(f->iff_af)) iff_primarycheck(f, RTM_OP_ADD);
    if (rts_ifflisteners) rts_iffreport(RTM_OP_ADD, f);
    net_replicate(&net_replication_ops::iff_attach, l, f);
    return 0;
}

void iff_detach(iff* f) {
    if (!f->iff_addrs.empty()) panic("iff_detach still configured");
    if (rts_ifflisteners) rts_iffreport(RTM_OP_DELETE, f);
    if (!iff_ignore(f->iff_af)) iff_primarycheck(f, RTM_OP_DELETE);
    net_replicate(&net_replication_ops::iff_detach, f);
    ift_remove(&iftable[f->iff_af], f->iff_ifl->ifl_index);
    iff_remove(f);
}

void iff_change(iff* f) {
    if (!iff_ignore(f->iff_af)) iff_primarycheck(f, RTM_OP_CHANGE);
    if (rts_ifflisteners) rts_iffreport(RTM_OP_CHANGE, f);
    net_replicate(&net_replication_ops::iff_change, f);
}

int iffl_attach(iff* f, u_int unit) {
    ifl* l = ifl_find(&ifd_local, unit);
    if (l == nullptr) return ENOENT;
    int err = ift_insert(&iftable[f->iff_af], f, l->ifl_index);
    if (err != 0) return err;
    iff_add(l, f);
    f->iff_generation = ++iff_generation;
    if (rts_iffllisteners) rts_ifflreport(RTM_OP_ADD, f);
    return 0;
}

int iffl_detach(iff* f) {
    if (!f->iff_addrs.empty()) panic("%s(): addresses still configured on family", "iffl_detach");
    if (f->iff_ifl == nullptr) return ENOENT;
    if (rts_iffllisteners) rts_ifflreport(RTM_OP_DELETE, f);
    ift_remove(&iftable[f->iff_af], f->iff_ifl->ifl_index);
    iff_remove(f);
    return 0;
}

}  // namespace rk
