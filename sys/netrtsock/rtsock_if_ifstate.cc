// Replication of interface objects with the types that exist so far: devices, units,
// families, addresses and circuits get entries whose release gives a device or unit index
// back. Every kind shares one attach, change and detach path. Called at splnet or above.
#include "kern/support/container_of.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/if/if_vc.h"
#include "netrtsock/rtsock_ifstate.h"

namespace rk {

constexpr int IFD_NFLAGS = 6;

struct if_ifs {
    ifstate head;
    ift* table;      // index table the object's index goes back to, or null
    uint16_t index;
    ifsf flags;      // devices only: room for IFD_NFLAGS client masks
    uint32_t more_flags[IFD_NFLAGS - 1];
    uint32_t alarm_word;  // devices only: the last alarm change
    uint32_t alarm_mask;
};

static void trace(const char* what, int kind, const void* obj) {
    if (rts_ifstate_trace != nullptr) rts_ifstate_trace(what, kind, obj);
}

static if_ifstate* link_of(ifstate** f) { return container_of(f, &if_ifstate::ifs_entry); }
template <typename T>
static T* object_of(ifstate** f, if_ifstate T::*member) {
    return container_of(link_of(f), member);
}

static void if_ifs_free(ifstate* e) {
    auto* s = reinterpret_cast<if_ifs*>(e);
    if (s->table != nullptr) ift_remove(s->table, s->index);
    free(e, M_IFSTATE);
}

static void* if_get_handle(ifstate* e, int which) {
    return which == 0 ? &reinterpret_cast<if_ifs*>(e)->flags : nullptr;
}

static ifstate* parent_first(rts_ifs_client* c, const if_ifstate* parent) {
    return parent != nullptr ? rts_ifstate_chk_if_interesting(c, parent->ifs_entry, 1) : nullptr;
}

static ifstate* ifl_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    ifl* l = object_of(obj, &ifl::ifl_ifstate);
    return parent_first(c, l->ifl_dev != nullptr ? &l->ifl_dev->ifd_ifstate : nullptr);
}
static ifstate* iff_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    iff* f = object_of(obj, &iff::iff_ifstate);
    return parent_first(c, f->iff_ifl != nullptr ? &f->iff_ifl->ifl_ifstate : nullptr);
}
static ifstate* ifa_depend(rts_ifs_client* c, ifstate** obj) {
    if (obj == nullptr) return nullptr;
    ifa* a = object_of(obj, &ifa::ifa_ifstate);
    return parent_first(c, a->ifa_iff != nullptr ? &a->ifa_iff->iff_ifstate : nullptr);
}

static const rts_ifstate_methods rts_ifd_methods = {.ifstate_free = if_ifs_free, .get_handle = if_get_handle};
static const rts_ifstate_methods rts_ifl_methods = {.get_parent = ifl_depend, .ifstate_free = if_ifs_free};
static const rts_ifstate_methods rts_iff_methods = {.get_parent = iff_depend, .ifstate_free = if_ifs_free};
static const rts_ifstate_methods rts_ifa_methods = {.get_parent = ifa_depend, .ifstate_free = if_ifs_free};
static const rts_ifstate_methods rts_ifvc_methods = {.ifstate_free = if_ifs_free};

void rts_if_ifstate_init(void*) {
    if (rts_ifstate_register(IFS_KIND_IFD, &rts_ifd_methods, IFD_NFLAGS) != 0 ||
        rts_ifstate_register(IFS_KIND_IFL, &rts_ifl_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_IFF, &rts_iff_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_IFA, &rts_ifa_methods, 0) != 0 ||
        rts_ifstate_register(IFS_KIND_IFVC, &rts_ifvc_methods, 0) != 0)
        panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_if_ifstate", __LINE__);
}
SYSINIT(rts_if_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_MIDDLE, rts_if_ifstate_init, nullptr);

// The one path of every interface kind.
static void if_attach(int kind, const void* obj, if_ifstate* link, ift* table, u_int index) {
    trace("attach", kind, obj);
    auto* e = static_cast<if_ifs*>(malloc(sizeof(if_ifs), M_IFSTATE, M_WAITOK | M_ZERO));
    e->table = table;
    e->index = static_cast<uint16_t>(index);
    ifstate_handle* h;
    rts_ifstate_new(&e->head, kind, &link->ifs_entry, &h, link->ifs_flags & IFS_PRIVATE, IFS_AT_TAIL);
    rts_ifstate_stamp(h);
}

// Circuits are entered by their drivers: one without entry is still traced.
static void if_change(int kind, const void* obj, if_ifstate* link, uint32_t flags) {
    if (link->ifs_entry == nullptr && kind != IFS_KIND_IFVC) return;
    trace("change", kind, obj);
    if (link->ifs_entry == nullptr) return;
    rts_ifstate_stamp(&link->ifs_entry->ifs_h);
    rts_ifstate_chg(link->ifs_entry, nullptr, flags);
}

static void if_detach(int kind, const void* obj, if_ifstate* link) {
    if (link->ifs_entry == nullptr && kind != IFS_KIND_IFVC) return;
    trace("detach", kind, obj);
    if (link->ifs_entry == nullptr) return;
    rts_ifstate_stamp(&link->ifs_entry->ifs_h);
    rts_ifstate_del(link->ifs_entry);
}

void rts_ifd_ifstate_attach(ifd* d) { if_attach(IFS_KIND_IFD, d, &d->ifd_ifstate, &ifdevtable, d->ifd_index); }
void rts_ifd_ifstate_change(ifd* d, uint32_t kind, uint32_t extra, uint32_t mask) {
    if (kind == IFS_IFD_ALARM && d->ifd_ifstate.ifs_entry != nullptr) {
        auto* e = reinterpret_cast<if_ifs*>(d->ifd_ifstate.ifs_entry);
        e->alarm_word = extra;
        e->alarm_mask = mask;
    }
    if_change(IFS_KIND_IFD, d, &d->ifd_ifstate, kind);
}
bool rts_ifd_ifstate_alarm(const ifd* d, uint32_t* word, uint32_t* mask) {
    const auto* e = reinterpret_cast<const if_ifs*>(d->ifd_ifstate.ifs_entry);
    if (e == nullptr) return false;
    *word = e->alarm_word;
    *mask = e->alarm_mask;
    return true;
}
void rts_ifd_ifstate_detach(ifd* d) { if_detach(IFS_KIND_IFD, d, &d->ifd_ifstate); }

void rts_ifl_ifstate_attach(ifd*, ifl* l) { if_attach(IFS_KIND_IFL, l, &l->ifl_ifstate, &iftable[0], l->ifl_index); }
void rts_ifl_ifstate_change(ifl* l, uint32_t) { if_change(IFS_KIND_IFL, l, &l->ifl_ifstate, 0); }
void rts_ifl_ifstate_detach(ifl* l) { if_detach(IFS_KIND_IFL, l, &l->ifl_ifstate); }

void rts_iff_ifstate_attach(ifl*, iff* f) { if_attach(IFS_KIND_IFF, f, &f->iff_ifstate, nullptr, 0); }
void rts_iff_ifstate_change(iff* f) { if_change(IFS_KIND_IFF, f, &f->iff_ifstate, 0); }
void rts_iff_ifstate_detach(iff* f) { if_detach(IFS_KIND_IFF, f, &f->iff_ifstate); }

void rts_ifa_ifstate_attach(ifa* a) { if_attach(IFS_KIND_IFA, a, &a->ifa_ifstate, nullptr, 0); }
void rts_ifa_ifstate_change(ifa* a, uint32_t) {
    if (a->ifa_ifstate.ifs_entry == nullptr) {
        // An address of a device that is not replicated (yet) has nothing to requeue.
        const iff* f = a->ifa_iff;
        if (f != nullptr && f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != nullptr &&
            f->iff_ifl->ifl_dev->ifd_ifstate.ifs_entry == nullptr)
            return;
        panic("rts_ifa_ifstate_change: ifa_ifstate is NULL (ifa = %p, ifl_index = %d)\n", static_cast<void*>(a),
              f != nullptr && f->iff_ifl != nullptr ? f->iff_ifl->ifl_index : 0);
    }
    if_change(IFS_KIND_IFA, a, &a->ifa_ifstate, 0);
}
void rts_ifa_ifstate_detach(ifa* a) { if_detach(IFS_KIND_IFA, a, &a->ifa_ifstate); }

void rts_ifvc_ifstate_change(ifvc* vc) { if_change(IFS_KIND_IFVC, vc, &vc->ifvc_ifstate, 0); }
void rts_ifvc_ifstate_detach(ifvc* vc) { if_detach(IFS_KIND_IFVC, vc, &vc->ifvc_ifstate); }

}  // namespace rk
