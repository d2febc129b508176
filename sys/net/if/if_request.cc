// Interface requests: the routing daemon's add, change, delete, get and get-next of devices,
// units, families and addresses. A handler finds the object, applies the backup engine's
// permission filter (a refused object looks absent), and hands the work to the driver's or
// family's procedure slots. Requests run one at a time at process level.
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if_request.h"
#include "net/route/route_table.h"
#include "net/net_notify.h"
#include "net/net_request.h"

namespace rk {

void cos_ifd_clean(u_int index);
void cos_ifl_clean(u_int index);

namespace {

constexpr uint32_t IFD_CHANGE_KIND_DRVINFO = 1;

bool op_ok(bool priv, int op) { return net_request_op_ok(net_current_request(), priv ? 1 : 0, op) != 0; }

bool names_dev(const if_ident& id) { return id.dev_index != 0 || (id.namelen != 0 && id.name != nullptr); }

u_int dev_namelen(const ifd* d) {
    u_int n = 0;
    while (n < IFD_NAMELEN && d->ifd_name[n] != '\0') n++;
    return n;
}

// The next visible device after the one named: by name when a name is given, else by index.
ifd* next_dev(const if_ident& id) {
    if (id.dev_index == 0 && id.namelen != 0 && id.name != nullptr) return ifd_rtcb_getnext_ifd(0, id.name, id.namelen);
    return ifd_rtcb_getnext_ifd(id.dev_index, nullptr, 0);
}

bool dev_has_children(ifd* d) { return patricia_find_next(&d->ifd_children, nullptr) != nullptr; }

// Runs a driver or family procedure with the request's object-index array visible to it.
template <typename Fn>
int with_addi(rtcb_obj_index* addi, Fn fn) {
    net_request* cb = net_current_request();
    if (cb != nullptr) cb->rtcb_addi = addi;
    int err = fn();
    if (cb != nullptr) cb->rtcb_addi = nullptr;
    return err;
}

int parse_info(const if_info* info, rtcb_obj_index* addi, u_int slots, const char* who, const char* fmt) {
    memset(addi, 0, sizeof(rtcb_obj_index) * slots);
    if (info == nullptr) return 0;
    int err = if_process_obj_index(info, if_fill_obj_array, addi, slots);
    if (err != 0) log(LOG_ERR, fmt, who, err);
    return err;
}

// Takes an object's SNMP node out under its old key before a change can re-key it.
void snmp_unkey_ifd(ifd* d, uint16_t next) {
    if (next != 0 && next != d->ifd_snmp) ifd_snmp_delete(d);
}
void snmp_unkey_ifl(ifl* l, uint16_t next) {
    if (next != 0 && next != l->ifl_snmp) ifl_snmp_delete(l);
}

}  // namespace

// Stand-ins until the routing socket's class-of-service bindings land; weak, so the real
// ones replace them.
ifd* ifd_by_ident(const if_ident& id) {
    if (id.dev_index == 0 && id.namelen != 0 && id.name != nullptr) return ifd_find(id.name, id.namelen);
    return static_cast<ifd*>(ift_lookup(&ifdevtable, id.dev_index));
}

__attribute__((weak)) void cos_ifd_clean(u_int) {}
__attribute__((weak)) void cos_ifl_clean(u_int) {}

int ifd_snmp_update(ifd* d) { return ifd_snmp_enter(d); }
int ifl_snmp_update(ifl* l) { return ifl_snmp_enter(l); }

int ifd_request(int op, const if_ident& id, const if_dev_msg* msg, ifd** out) {
    *out = nullptr;
    if (op == RTM_OP_GETNEXT) {
        *out = next_dev(id);
        return *out != nullptr ? 0 : ENOENT;
    }
    if (op == RTM_OP_ADD) {
        if (id.namelen == 0 || id.name == nullptr) return EINVAL;
        if (msg != nullptr && msg->dm_parent != 0 && ift_lookup(&ifdevtable, msg->dm_parent) == nullptr)
            return EINVAL;
        if (!op_ok(false, RTM_OP_ADD)) return ENOENT;
        if (ifd_find(id.name, id.namelen) != nullptr) return EEXIST;
        ifd_add_handler* h = ifd_add_find(id.namelen, id.name);
        if (h == nullptr) return EINVAL;
        int err = h->ah_fn(nullptr, RTM_OP_ADD, id.namelen, id.name, msg, out);
        if (err != 0) return err;
        return *out != nullptr ? ifd_snmp_update(*out) : 0;
    }
    ifd* d;
    if (id.dev_index == 0 && id.namelen != 0 && id.name != nullptr) d = ifd_find(id.name, id.namelen);
    else if (op == RTM_OP_GET && id.dev_index == 0 && msg != nullptr && msg->dm_snmp != 0) d = ifd_snmp_find(msg->dm_snmp);
    else d = static_cast<ifd*>(ift_lookup(&ifdevtable, id.dev_index));
    if (d != nullptr && !op_ok(ifd_is_private(d), op)) d = nullptr;
    switch (op) {
    case RTM_OP_CHANGE: {
        if (d == nullptr) return ENOENT;
        if (d->ifd_procs_.ifdconfig == nullptr) return EOPNOTSUPP;
        if (msg != nullptr) snmp_unkey_ifd(d, msg->dm_snmp);
        int err = d->ifd_procs_.ifdconfig(d, RTM_OP_CHANGE, msg);
        if (err != 0) {
            (void)ifd_snmp_update(d);
            return err;
        }
        if (msg != nullptr && msg->dm_drvinfo != nullptr) net_replicate(&net_replication_ops::ifd_change, d, IFD_CHANGE_KIND_DRVINFO, static_cast<const ifd_alarm*>(nullptr));
        *out = d;
        return ifd_snmp_update(d);
    }
    case RTM_OP_DELETE: {
        if (d == nullptr) return ENOENT;
        if (d->ifd_index == 0) return EINVAL;
        // A refused delete keeps the counter baseline: the device stays as it was.
        if (ifl_findnext(d, nullptr) != nullptr || dev_has_children(d)) return EBUSY;
        if (d->ifd_procs_.ifdconfig == nullptr) return EOPNOTSUPP;
        if (d->ifd_baseline != nullptr) {
            free(d->ifd_baseline, M_IFSTAT);
            d->ifd_baseline = nullptr;
        }
        cos_ifd_clean(d->ifd_index);
        ifd_snmp_delete(d);
        return d->ifd_procs_.ifdconfig(d, RTM_OP_DELETE, msg);
    }
    case RTM_OP_GET:
        *out = d;
        return d != nullptr ? 0 : ENOENT;
    default:
        return EINVAL;
    }
}

int ifl_request(int op, const if_ident& id, const if_unit_msg* msg, ifl** out) {
    *out = nullptr;
    u_int unitno = msg != nullptr ? msg->um_unit : id.unit;
    if (op == RTM_OP_GETNEXT) {
        if (id.unit_index != 0 || !names_dev(id)) {
            *out = ifl_rtcb_getnext_ifl(id.unit_index, nullptr, 0, 0);
        } else {
            ifd* d = ifd_by_ident(id);
            if (d == nullptr) return ENOENT;
            *out = ifl_rtcb_getnext_ifl(0, d->ifd_name, dev_namelen(d), unitno);
        }
        return *out != nullptr ? 0 : ENOENT;
    }
    if (op == RTM_OP_ADD && !names_dev(id)) return EINVAL;
    if (op == IF_OP_UNIT) {
        ifd* d = ifd_by_ident(id);
        if (d == nullptr) return ENOENT;
        if (d->ifd_procs_.iflconfig == nullptr) return EOPNOTSUPP;
        if (!op_ok(ifd_is_private(d), op)) return ENOENT;
        return d->ifd_procs_.iflconfig(d, nullptr, IF_OP_UNIT, msg, out);
    }
    ifl* l = nullptr;
    ifd* d = nullptr;
    bool by_snmp = false;
    if (op != RTM_OP_ADD && (id.unit_index != 0 || !names_dev(id))) {
        if (op == RTM_OP_GET && id.unit_index == 0 && msg != nullptr && msg->um_snmp != 0) {
            l = ifl_snmp_find(msg->um_snmp);
            by_snmp = true;
        } else {
            l = ifl_lookup(id.unit_index);
        }
    }
    if (l == nullptr && id.unit_index == 0 && !by_snmp) {
        d = ifd_by_ident(id);
        if (d != nullptr) l = ifl_find(d, unitno);
    }
    if (l != nullptr) d = l->ifl_dev;
    if (op == RTM_OP_ADD) {
        if (d != nullptr && !op_ok(ifd_is_private(d), op)) return ENOENT;
    } else if (l != nullptr && !op_ok(ifl_is_private(l), op)) {
        l = nullptr;
    }
    rtcb_obj_index addi[IFL_ADDI_SLOTS];
    if (op == RTM_OP_ADD || op == RTM_OP_CHANGE) {
        int err = parse_info(msg != nullptr ? msg->um_info : nullptr, addi, IFL_ADDI_SLOTS, "ifl_request",
                             "%s: Error %d parsing info!\n");
        if (err != 0) return err;
    }
    switch (op) {
    case RTM_OP_ADD: {
        if (l != nullptr) return EEXIST;
        if (d == nullptr) return ENOENT;
        if (d->ifd_procs_.iflconfig == nullptr) return EOPNOTSUPP;
        ifl* made = nullptr;
        int err = with_addi(addi, [&] { return d->ifd_procs_.iflconfig(d, nullptr, RTM_OP_ADD, msg, &made); });
        if (err != 0) return err;
        if (d->ifd_procs_.iflnotify != nullptr) err = d->ifd_procs_.iflnotify(made, RTM_OP_ADD, msg);
        *out = made;
        return err != 0 ? err : ifl_snmp_update(made);
    }
    case RTM_OP_CHANGE: {
        if (l == nullptr) return ENOENT;
        if (d->ifd_procs_.iflconfig == nullptr) return EOPNOTSUPP;
        if (msg != nullptr) snmp_unkey_ifl(l, msg->um_snmp);
        ifl* same = l;
        int err = with_addi(addi, [&] { return d->ifd_procs_.iflconfig(d, l, RTM_OP_CHANGE, msg, &same); });
        if (err == 0 && d->ifd_procs_.iflnotify != nullptr) err = d->ifd_procs_.iflnotify(l, RTM_OP_CHANGE, msg);
        int snmp = ifl_snmp_update(l);
        *out = l;
        return err != 0 ? err : snmp;
    }
    case RTM_OP_DELETE: {
        if (l == nullptr) return ENOENT;
        if (l->ifl_index == 0) return EINVAL;
        if (!l->ifl_families.empty()) return EBUSY;
        if (d->ifd_procs_.iflconfig == nullptr) return EOPNOTSUPP;
        ifl_free_baselines(l);
        cos_ifl_clean(l->ifl_index);
        ifl_snmp_delete(l);
        if (d->ifd_procs_.iflnotify != nullptr) {
            int err = d->ifd_procs_.iflnotify(l, RTM_OP_DELETE, msg);
            if (err != 0) return err;
        }
        return d->ifd_procs_.iflconfig(d, l, RTM_OP_DELETE, msg, out);
    }
    case RTM_OP_GET:
        *out = l;
        return l != nullptr ? 0 : ENOENT;
    default:
        return EINVAL;
    }
}

namespace {

// The unit a family or address request names: by unit index, else by device and number.
ifl* unit_of(const if_ident& id, int af, iff** fam) {
    *fam = nullptr;
    if (id.unit_index != 0) {
        if (af > 0) *fam = iff_lookup(af, id.unit_index);
        return *fam != nullptr ? (*fam)->iff_ifl : ifl_lookup(id.unit_index);
    }
    ifd* d = ifd_by_ident(id);
    ifl* l = d != nullptr ? ifl_find(d, id.unit) : nullptr;
    if (l != nullptr && af > 0) *fam = iff_find(l, af);
    return l;
}

int family_add(ifl* l, const if_fam_msg* msg, const iff_filter_info* fi, rtcb_obj_index* addi, iff** out) {
    ifd* d = l->ifl_dev;
    if (d->ifd_procs_.iffconfig == nullptr) return EOPNOTSUPP;
    rtb* table = nullptr;
    if (msg->fm_rtbid != 0) {
        table = rt_table_lookup(msg->fm_af, msg->fm_rtbid);
        if (table == nullptr) return ENOENT;
    }
    int err = with_addi(addi, [&] { return d->ifd_procs_.iffconfig(l, nullptr, RTM_OP_ADD, msg, out, fi); });
    if (err == 0 && table != nullptr) table->rtb_refs++;
    return err;
}

int family_delete(ifl* l, iff* f, const if_fam_msg* msg, const iff_filter_info* fi) {
    if (!f->iff_addrs.empty()) return EBUSY;
    ifd* d = l->ifl_dev;
    if (d->ifd_procs_.iffconfig == nullptr) return EOPNOTSUPP;
    rtb* table = nullptr;
    if (f->iff_rtbid != 0 && f->iff_rtbid != 0xffff) {
        table = rt_table_lookup(f->iff_af, f->iff_rtbid);
        if (table == nullptr) log(LOG_ERR, "%s: rtb is NULL\n", "iff_request");
    }
    iff* unused = nullptr;
    int err = d->ifd_procs_.iffconfig(l, f, RTM_OP_DELETE, msg, &unused, fi);
    if (err != 0 || table == nullptr) return err;
    if (table->rtb_refs > 0) table->rtb_refs--;
    if (table->rtb_refs == 0 && (table->rtb_flags & RTBF_DELETED)) (void)rt_table_unref(table);
    return 0;
}

}  // namespace

int iff_request(int op, const if_ident& id, int af, const iff_filter_info* fi, const if_fam_msg* msg, iff** out) {
    *out = nullptr;
    if (af < 0 || af >= int(IFT_NFAMILIES)) return EINVAL;
    iff* f = nullptr;
    ifl* l = unit_of(id, af, &f);
    if (l != nullptr && !op_ok(ifl_is_private(l), op)) {
        l = nullptr;
        f = nullptr;
    }
    rtcb_obj_index addi[IFF_ADDI_SLOTS];
    if ((op == RTM_OP_ADD || op == RTM_OP_CHANGE) && l != nullptr && (op == RTM_OP_CHANGE ? f != nullptr : f == nullptr)) {
        int err = parse_info(msg != nullptr ? msg->fm_info : nullptr, addi, IFF_ADDI_SLOTS, "iff_request",
                             "%s Error %d parsing info!\n");
        if (err != 0) return err;
    }
    switch (op) {
    case RTM_OP_ADD:
        if (f != nullptr) return EEXIST;
        if (l == nullptr) return ENOENT;
        if (msg == nullptr) return EINVAL;
        return family_add(l, msg, fi, addi, out);
    case RTM_OP_CHANGE: {
        if (f == nullptr) return ENOENT;
        ifd* d = l->ifl_dev;
        if (d->ifd_procs_.iffconfig == nullptr) return EOPNOTSUPP;
        bool rpf_before = (f->iff_flags & IFFF_RPF) != 0;
        iff* same = f;
        int err = with_addi(addi, [&] { return d->ifd_procs_.iffconfig(l, f, RTM_OP_CHANGE, msg, &same, fi); });
        if (err != 0) return err;
        bool rpf_after = (f->iff_flags & IFFF_RPF) != 0;
        if (rpf_after && !rpf_before) iff_rpfcheck(RTM_OP_CHANGE, f);
        if (!rpf_after && rpf_before) iff_rpfcheck(RTM_OP_DELETE, f);
        *out = f;
        return 0;
    }
    case RTM_OP_DELETE:
        if (f == nullptr) return ENOENT;
        return family_delete(l, f, msg, fi);
    case RTM_OP_GET:
        *out = f;
        return f != nullptr ? 0 : ENOENT;
    case RTM_OP_GETNEXT:
        if (l == nullptr) return ENOENT;
        *out = f != nullptr ? ifl_family_list::next(f) : iff_getnext(l, af);
        return *out != nullptr ? 0 : ENOENT;
    default:
        return EINVAL;
    }
}

int ifa_request(int op, const if_ident& id, int af, void* fields, const if_info* info, ifa** out) {
    *out = nullptr;
    if (af < 1 || af >= int(IFT_NFAMILIES)) return EINVAL;
    iff* f = nullptr;
    ifl* l = unit_of(id, af, &f);
    if (f == nullptr) return EAFNOSUPPORT;
    if (f->iff_procs_ == nullptr || f->iff_procs_->ifarequest == nullptr)
        return op == RTM_OP_GET || op == RTM_OP_GETNEXT ? ENOENT : EOPNOTSUPP;
    if (!op_ok(ifl_is_private(l), op)) return ENOENT;
    rtcb_obj_index addi[IFA_ADDI_SLOTS];
    if (op == RTM_OP_ADD) {
        int err = parse_info(info, addi, IFA_ADDI_SLOTS, "ifa_request", "%s: Error %d parsing info!\n");
        if (err != 0) return err;
    }
    // The family's procedure hands back the address through the fields it is given.
    int err = with_addi(op == RTM_OP_ADD ? addi : nullptr, [&] { return f->iff_procs_->ifarequest(f, op, fields); });
    if (err != 0) return err;
    ifa* a = nullptr;
    memcpy(&a, fields, sizeof a);
    if ((op == RTM_OP_ADD || op == RTM_OP_CHANGE) && a != nullptr) {
        a->ifa_rtbid = f->iff_rtbid;
        if (f->iff_flags & IFFF_RPF) iff_rpfcheck(RTM_OP_CHANGE, f);
    }
    *out = a;
    return 0;
}

}  // namespace rk

namespace rk {

int ifvp_request(int op, const if_ident& id, void* arg, void* req, void** out) {
    *out = nullptr;
    if (op == RTM_OP_ADD && id.dev_index == 0 && (id.namelen == 0 || id.name == nullptr)) return EINVAL;
    ifd* d = ifd_by_ident(id);
    if (d == nullptr) {
        log(LOG_DEBUG, "ifvp_request: ifd is NULL \n");
        return ENOENT;
    }
    // Only drivers with virtual paths give the device a path procedure.
    if (d->ifd_procs_.ifvpconfig == nullptr) {
        log(LOG_ERR, "%s: error, performing incompatible operation, ifd: %s \n", "ifvp_request", d->ifd_name);
        return EINVAL;
    }
    int err = d->ifd_procs_.ifvpconfig(d, op, arg, req, out);
    if (err != 0) return err;
    if (*out == nullptr && op != RTM_OP_DELETE) {
        log(LOG_DEBUG, "ifvp_request: ifvp is NULL \n");
        return ENOENT;
    }
    return 0;
}

}  // namespace rk
