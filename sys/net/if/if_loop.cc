// The loopback device lo0 and its unit and family procedures. lo0 has no output: its
// families only hold the local addresses of route tables.
#include "net/if/if_loop.h"

#include "kern/af.h"
#include "kern/errno.h"
#include "kern/linker/module.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_request.h"
#include "net/net_request.h"
#include "net/route/route_table.h"

namespace rk {

ifd lodev;
const iff_procs* loop_inet_procs;

namespace {

uint16_t state_mask() { return net_replicating_backup() ? LOOP_STATE_MASK_BACKUP : LOOP_STATE_MASK; }
uint16_t unit_flags_mask() { return net_replicating_backup() ? LOOP_IFL_MASK_BACKUP : LOOP_IFL_MASK; }

uint32_t attr32(const ifd* d, u_int off) {
    uint32_t v;
    memcpy(&v, d->ifd_attr + off, sizeof v);
    return v;
}

// The daemon's link parameters, or the device's when it gives none.
void set_linkp(ifl* l, const ifd* d, const if_unit_msg* m) {
    bool given = m->um_linkp1 != 0 || m->um_linkp2 != 0;
    l->ifl_linkp1 = given ? m->um_linkp1 : attr32(d, IFDA_LINKP1);
    l->ifl_linkp2 = given ? m->um_linkp2 : attr32(d, IFDA_LINKP2);
}

int unit_add(ifd* d, const if_unit_msg* m, ifl** out) {
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    if (l == nullptr) return ENOMEM;
    l->ifl_dev = d;
    l->ifl_unit = m->um_unit;
    l->ifl_flags = m->um_flags & unit_flags_mask();
    l->ifl_snmp = m->um_snmp;
    l->ifl_index = m->um_index;
    l->ifl_byte = m->um_byte;
    memcpy(l->ifl_link, d->ifd_attr + IFDA_MTU, 4);
    set_linkp(l, d, m);
    if (int err = ifl_attach(d, l)) {
        free(l, M_IFLOGICAL);
        return err;
    }
    if (out != nullptr) *out = l;
    return 0;
}

void unit_change(ifd* d, ifl* l, const if_unit_msg* m) {
    uint32_t mask = 0;
    uint16_t flags = m->um_flags & unit_flags_mask();
    if ((l->ifl_flags & unit_flags_mask()) != flags) {
        l->ifl_flags = static_cast<uint16_t>((l->ifl_flags & ~unit_flags_mask()) | flags);
        mask |= IFL_CHG_FLAGS;
    }
    if (m->um_snmp != 0 && m->um_snmp != l->ifl_snmp) {
        l->ifl_snmp = m->um_snmp;
        mask |= IFL_CHG_SNMP;
    }
    uint32_t p1 = l->ifl_linkp1, p2 = l->ifl_linkp2;
    set_linkp(l, d, m);
    if (p1 != l->ifl_linkp1 || p2 != l->ifl_linkp2) mask |= IFL_CHG_LINKP;
    ifl_change(l, mask);
}

int family_add(ifl* l, const if_fam_msg* m, const iff_filter_info* fi, iff** out) {
    if (loop_inet_procs == nullptr) return EPROTONOSUPPORT;
    rtb* t = rt_table_lookup(AF_INET, m->fm_rtbid);
    if (t == nullptr) return ENOENT;
    auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
    if (f == nullptr) return ENOMEM;
    f->iff_procs_ = loop_inet_procs;
    f->iff_flags = m->fm_flags;
    f->iff_mtu = LOOP_MTU;
    f->iff_af = AF_INET;
    f->iff_rtbid = m->fm_rtbid;
    (void)iff_copy_filter(f, fi);
    if (int err = iff_attach(l, f)) {
        free(f, M_IFFAMILY);
        return err;
    }
    t->rtb_loop_iff = f;
    if (out != nullptr) *out = f;
    return 0;
}

int family_delete(iff* f) {
    rtb* t = rt_table_lookup(AF_INET, f->iff_rtbid);
    if (t == nullptr) return ENOENT;
    if (t->rtb_loop_iff == f) t->rtb_loop_iff = nullptr;
    iff_detach(f);
    free(f, M_IFFAMILY);
    return 0;
}

}  // namespace

int loop_ifdconfig(ifd* d, int, const void* msg) {
    const auto* m = static_cast<const if_dev_msg*>(msg);
    uint32_t mask = 0;
    if (m != nullptr) {
        if (m->dm_drvinfo != nullptr) return EINVAL;
        uint16_t keep = static_cast<uint16_t>(d->ifd_state & ~state_mask());
        uint16_t state = static_cast<uint16_t>(keep | (m->dm_state & state_mask()));
        if (state != d->ifd_state) {
            d->ifd_state = state;
            mask |= IFD_CHG_FLAGS;
        }
        if (m->dm_snmp != 0 && m->dm_snmp != d->ifd_snmp) {
            d->ifd_snmp = m->dm_snmp;
            mask |= IFD_CHG_SNMP;
        }
    }
    ifd_change(d, mask);
    return 0;
}

int loop_iflconfig(ifd* d, ifl* l, int op, const void* msg, ifl** out) {
    const auto* m = static_cast<const if_unit_msg*>(msg);
    if (m != nullptr && m->um_info != nullptr) return EINVAL;
    switch (op) {
    case RTM_OP_ADD: return m != nullptr ? unit_add(d, m, out) : EINVAL;
    case RTM_OP_CHANGE:
        if (m == nullptr) return EINVAL;
        unit_change(d, l, m);
        return 0;
    case RTM_OP_DELETE:
        ifl_detach(l);
        free(l, M_IFLOGICAL);
        return 0;
    default: return 0;
    }
}

int loop_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter) {
    const auto* m = static_cast<const if_fam_msg*>(msg);
    const auto* fi = static_cast<const iff_filter_info*>(filter);
    int af = f != nullptr ? f->iff_af : m != nullptr ? m->fm_af : 0;
    if (af != AF_INET) return EPROTONOSUPPORT;
    switch (op) {
    case RTM_OP_ADD: return m != nullptr ? family_add(l, m, fi, out) : EINVAL;
    case RTM_OP_CHANGE: {
        bool changed = iff_copy_filter(f, fi);
        if (m != nullptr && m->fm_flags != f->iff_flags) {
            f->iff_flags = m->fm_flags;
            changed = true;
        }
        if (changed) iff_change(f);
        return 0;
    }
    case RTM_OP_DELETE: return family_delete(f);
    default: return EOPNOTSUPP;
    }
}

void loop_attach(void*) {
    ifd* d = &lodev;
    strlcpy(d->ifd_name, "lo0", sizeof d->ifd_name);
    d->ifd_index = LOOP_DEV_INDEX;
    d->ifd_flags = IFDF_ATTACHED | IFDF_RUNNING | IFDF_INTERNAL;
    d->ifd_state = IFDS_ADMINDOWN;  // down until configured
    memset(d->ifd_attr + IFDA_MTU, 0xff, 4);
    d->ifd_attr[IFDA_MEDIA] = IFD_MEDIA_LOOP;
    d->ifd_attr[IFDA_ATTR16] = 1;
    d->ifd_attr[IFDA_PFE_SLOT] = IFD_PFE_SLOT_RE;
    d->ifd_traffic[IF_TRAFFIC_KIND] = IF_TRAFFIC_KIND_SETUP;
    d->ifd_procs_.ifdconfig = loop_ifdconfig;
    d->ifd_procs_.iflconfig = loop_iflconfig;
    d->ifd_procs_.iffconfig = loop_iffconfig;
    if (ifd_attach(d) != 0) panic("loop_attach");
}

int if_loop_modevent(module_t, int event, void* arg) {
    switch (event) {
    case MOD_LOAD:
        reinterpret_cast<void (*)(void*)>(arg)(nullptr);
        return 0;
    case MOD_UNLOAD:
        printf("if_loop module unload - not possible for this module type\n");
        return EINVAL;
    default: return 0;
    }
}

static moduledata loop_mod = {"if_loop", if_loop_modevent, reinterpret_cast<void*>(&loop_attach)};
DECLARE_MODULE(if_loop, loop_mod, STARTUP_PSEUDO, STARTUP_ORDER_LAST);

}  // namespace rk
