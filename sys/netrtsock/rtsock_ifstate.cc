// State-replication entries (stand-in until the replication engine lands: entries are made,
// marked and released, but no client reads them).
#include "netrtsock/rtsock_ifstate.h"

#include "kern/malloc.h"
#include "kern/systm.h"
#include "net/if.h"
#include "net/if_vc.h"
#include "net/rnh.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/rtsock.h"

namespace rk {

int rts_ifstate_hold_deletes;
rts_ifstate_trace_fn rts_ifstate_trace;
static ifstate* deleted_entries;

static void trace(const char* what, int kind, const void* obj) {
    if (rts_ifstate_trace != nullptr) rts_ifstate_trace(what, kind, obj);
}

static ifstate* entry_new(int kind, void* obj, u_int index, bool priv,
                          void (*release)(ifstate*)) {
    auto* e = static_cast<ifstate*>(malloc(sizeof(ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (e == nullptr) panic("rts_ifstate: no memory for a replication entry");
    e->ifs_kind = static_cast<uint8_t>(kind);
    e->ifs_obj = obj;
    e->ifs_index = static_cast<uint16_t>(index);
    e->ifs_private = priv;
    e->ifs_release = release;
    trace("attach", kind, obj);
    return e;
}

static void entry_change(ifstate* e, uint32_t flags) {
    e->ifs_flags |= flags;
    trace("change", e->ifs_kind, e->ifs_obj);
}

static void entry_release(ifstate* e) {
    if (e->ifs_release != nullptr) e->ifs_release(e);
    free(e, M_IFSTATE);
}

static void entry_delete(ifstate* e) {
    trace("detach", e->ifs_kind, e->ifs_obj);
    e->ifs_obj = nullptr;
    e->ifs_deleted = 1;
    if (!rts_ifstate_hold_deletes) {
        entry_release(e);
        return;
    }
    e->ifs_next = deleted_entries;
    deleted_entries = e;
}

void rts_ifstate_flush() {
    while (deleted_entries != nullptr) {
        ifstate* e = deleted_entries;
        deleted_entries = e->ifs_next;
        entry_release(e);
    }
}

static void rnh_release(ifstate* e) { ift_remove(&rnhtable, e->ifs_index); }
static void ifd_release(ifstate* e) { ift_remove(&ifdevtable, e->ifs_index); }
static void ifl_release(ifstate* e) { ift_remove(&iftable[0], e->ifs_index); }

void rts_rnh_ifstate_attach(rnh* nh) {
    nh->rnh_ifstate = entry_new(IFS_KIND_RNH, nh, nh->rnh_index, rnh_is_private(nh), rnh_release);
}
void rts_rnh_ifstate_change(rnh* nh) {
    RK_ASSERT(nh->rnh_ifstate);
    entry_change(nh->rnh_ifstate, 0);
}
void rts_rnh_ifstate_detach(rnh* nh) {
    RK_ASSERT(nh->rnh_ifstate);
    entry_delete(nh->rnh_ifstate);
    nh->rnh_ifstate = nullptr;
}

void rts_rt_ifstate_attach(rt* r, int af, void*) {
    r->rt_ifstate = entry_new(IFS_KIND_RT, r, 0, rt_is_private(r), nullptr);
    if (current_rtcb != nullptr) r->rt_flags |= RTF_REPLICATED;
    r->rt_ifstate->ifs_mode = current_rtcb != nullptr ? 3 : 1;
    (void)af;
}
void rts_rt_ifstate_change(rt* r, rt* old, int) {
    if (old != nullptr && old != r && old->rt_ifstate != nullptr) {
        r->rt_ifstate = old->rt_ifstate;
        old->rt_ifstate = nullptr;
        r->rt_ifstate->ifs_obj = r;
        r->rt_flags = static_cast<uint16_t>((r->rt_flags & ~RTF_REPLICATED) |
                                            (old->rt_flags & RTF_REPLICATED));
    }
    if (r->rt_ifstate == nullptr) return;
    entry_change(r->rt_ifstate, 0);
}
void rts_rt_ifstate_detach(rt* r, int) {
    if (r->rt_ifstate == nullptr) return;
    entry_delete(r->rt_ifstate);
    r->rt_ifstate = nullptr;
}

void rts_rtb_ifstate_attach(rtb* t) {
    t->rtb_ifstate = entry_new(IFS_KIND_RTB, t, t->rtb_id, false, nullptr);
}
void rts_rtb_ifstate_change(rtb* t) {
    if (t->rtb_ifstate != nullptr) entry_change(t->rtb_ifstate, 0);
}
void rts_rtb_ifstate_detach(rtb* t) {
    entry_delete(t->rtb_ifstate);
    t->rtb_ifstate = nullptr;
}

void rts_ifd_ifstate_attach(ifd* d) {
    d->ifd_ifstate.ifs_entry = entry_new(IFS_KIND_IFD, d, d->ifd_index,
                                         d->ifd_ifstate.ifs_flags & IFS_PRIVATE, ifd_release);
}
void rts_ifd_ifstate_change(ifd* d, uint32_t kind, uint32_t extra, uint32_t mask) {
    ifstate* e = d->ifd_ifstate.ifs_entry;
    if (e == nullptr) return;
    if (kind == IFS_IFD_ALARM) {
        e->ifs_alarm_word = extra;
        e->ifs_alarm_mask = mask;
    }
    entry_change(e, kind);
}
void rts_ifd_ifstate_detach(ifd* d) {
    if (d->ifd_ifstate.ifs_entry == nullptr) return;
    entry_delete(d->ifd_ifstate.ifs_entry);
    d->ifd_ifstate.ifs_entry = nullptr;
}
void rts_ifl_ifstate_attach(ifd*, ifl* l) {
    l->ifl_ifstate.ifs_entry = entry_new(IFS_KIND_IFL, l, l->ifl_index,
                                         l->ifl_ifstate.ifs_flags & IFS_PRIVATE, ifl_release);
}
void rts_ifl_ifstate_change(ifl* l, uint32_t kind) {
    if (l->ifl_ifstate.ifs_entry != nullptr) entry_change(l->ifl_ifstate.ifs_entry, kind);
}
void rts_ifl_ifstate_detach(ifl* l) {
    if (l->ifl_ifstate.ifs_entry == nullptr) return;
    entry_delete(l->ifl_ifstate.ifs_entry);
    l->ifl_ifstate.ifs_entry = nullptr;
}
void rts_iff_ifstate_attach(ifl*, iff* f) {
    f->iff_ifstate.ifs_entry = entry_new(IFS_KIND_IFF, f, 0, false, nullptr);
}
void rts_iff_ifstate_change(iff* f) {
    if (f->iff_ifstate.ifs_entry != nullptr) entry_change(f->iff_ifstate.ifs_entry, 0);
}
void rts_iff_ifstate_detach(iff* f) {
    if (f->iff_ifstate.ifs_entry == nullptr) return;
    entry_delete(f->iff_ifstate.ifs_entry);
    f->iff_ifstate.ifs_entry = nullptr;
}
void rts_ifa_ifstate_attach(ifa* a) {
    a->ifa_ifstate.ifs_entry = entry_new(IFS_KIND_IFA, a, 0, false, nullptr);
}
void rts_ifa_ifstate_change(ifa* a, uint32_t flags) {
    if (a->ifa_ifstate.ifs_entry == nullptr) {
        if (a->ifa_iff != nullptr && a->ifa_iff->iff_ifl != nullptr &&
            a->ifa_iff->iff_ifl->ifl_dev != nullptr &&
            a->ifa_iff->iff_ifl->ifl_dev->ifd_ifstate.ifs_entry == nullptr)
            return;
        panic("rts_ifa_ifstate_change: ifa_ifstate is NULL (ifa = %p, ifl_index = %d)\n",
              static_cast<void*>(a),
              a->ifa_iff != nullptr && a->ifa_iff->iff_ifl != nullptr
                  ? a->ifa_iff->iff_ifl->ifl_index : 0);
    }
    entry_change(a->ifa_ifstate.ifs_entry, flags);
}
void rts_ifa_ifstate_detach(ifa* a) {
    if (a->ifa_ifstate.ifs_entry == nullptr) return;
    entry_delete(a->ifa_ifstate.ifs_entry);
    a->ifa_ifstate.ifs_entry = nullptr;
}

void rts_ifvc_ifstate_change(ifvc* vc) {
    if (vc->ifvc_ifstate.ifs_entry == nullptr) {
        trace("change", IFS_KIND_IFVC, vc);
        return;
    }
    entry_change(vc->ifvc_ifstate.ifs_entry, 0);
}
void rts_ifvc_ifstate_detach(ifvc* vc) {
    if (vc->ifvc_ifstate.ifs_entry == nullptr) {
        trace("detach", IFS_KIND_IFVC, vc);
        return;
    }
    entry_delete(vc->ifvc_ifstate.ifs_entry);
    vc->ifvc_ifstate.ifs_entry = nullptr;
}

void rts_ifstate_selective_add(ifstate* e, int kind, void*, void*, int mode, int, int) {
    if (kind != IFS_KIND_RNH && kind != IFS_KIND_RT && kind != IFS_KIND_RTB &&
        kind > IFS_KIND_IFA)
        panic("%s: add called for %d without any methods!\n", "rts_ifstate_selective_add", kind);
    e->ifs_mode = static_cast<uint8_t>(mode);
    trace("change", kind, e->ifs_obj);
}

}  // namespace rk
