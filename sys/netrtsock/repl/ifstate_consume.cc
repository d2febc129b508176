// Consumer side of the replication queue: which entry a client gets next (interests,
// parents first, suppressed child deletes, backup-engine permission) and how it moves on.
// Results of rts_ifstate_get_next hold only while the caller stays at splnet.
#include "kern/support/container_of.h"
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "net/net_notify.h"

namespace rk {

uint32_t rts_ifstate_ops(const ifstate* e, const rts_ifs_client* c) {
    uint32_t bit = 1u << c->number;
    uint32_t ops = ((e->ifs_clients[IFS_OPI_ADD] & bit) ? IFS_OPS_ADD : 0) |
                   ((e->ifs_clients[IFS_OPI_CHG] & bit) ? IFS_OPS_CHG : 0) |
                   ((e->ifs_clients[IFS_OPI_DEL] & bit) ? IFS_OPS_DEL : 0);
    // Added and deleted before the client looked: it never knew the object.
    if ((ops & IFS_OPS_ADD) && (ops & IFS_OPS_DEL)) return 0;
    return ops;
}

int rts_ifsops_to_op(const ifstate* e, const rts_ifs_client* c) {
    uint32_t bit = 1u << c->number;
    if (e->ifs_clients[IFS_OPI_DEL] & bit) return 3;
    if (e->ifs_clients[IFS_OPI_ADD] & bit) return 1;
    if (e->ifs_clients[IFS_OPI_CHG] & bit) return 2;
    return 0;
}

void rts_ifstate_clear_ops(ifstate* e, rts_ifs_client* c) {
    uint32_t bit = 1u << c->number;
    for (auto& m : e->ifs_clients) m &= ~bit;
    int t = ifs_type(e);
    int nflags = rts_ifstate_registry[t].nflags;
    if (nflags == 0) return;
    const rts_ifstate_methods* m = rts_ifs_methods(t);
    if (m == nullptr || m->get_handle == nullptr) panic("Assertion %s failed!", "RTS_IFS_GET_HANDLE(ifstype)");
    auto* f = static_cast<ifsf*>(m->get_handle(e, 0));
    if (f == nullptr) panic("Assertion %s failed!", "ifsf");
    for (int i = 0; i < nflags; i++) f->ifsf_clients[i] &= ~bit;
}

void rts_ifstate_nudge_client(rts_ifs_client* c) {
    ifstate* old = c->position;
    ifstate* next = ifstate_queue::next(old);
    if (next != nullptr) next->ifs_client_refs++;
    c->last_seq = old->ifs_h.ifs_seq;
    c->position = next;
    rts_ifstate_decrement_client_refcount(old);
}

void rts_ifstate_advance_client(rts_ifs_client* c) {
    SplGuard g(splnet);
    rts_ifstate_clear_ops(c->position, c);
    rts_ifstate_nudge_client(c);
}

void rts_ifstate_dispose(ifstate* e, rts_ifs_client* c) {
    SplGuard g(splnet);
    if (e == c->position) {
        rts_ifstate_advance_client(c);
        return;
    }
    rts_ifstate_clear_ops(e, c);
    rts_ifstate_try_release(e);
}

ifstate* rts_ifstate_chk_if_interesting(rts_ifs_client* c, ifstate* e, int adds_only) {
    if (e == nullptr) return nullptr;
    if (e->ifs_clients[IFS_OPI_ADD] & IFS_IN_WALK)
        panic("%s:ifstate=0x%p already in dependency chain!\n", "rts_ifstate_chk_if_interesting", e);
    uint32_t ops = rts_ifstate_ops(e, c);
    if (!(c->interests & (1u << ifs_type(e))) || ops == 0) return nullptr;
    if (adds_only && !(ops & IFS_OPS_ADD)) return nullptr;
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    if (m == nullptr) return e;
    if (ops & IFS_OPS_DEL) {
        ifstate* parent = c->suppress_del && m->get_suppress != nullptr ? m->get_suppress(&e->ifs_h) : nullptr;
        if (parent != nullptr && (rts_ifstate_ops(parent, c) & IFS_OPS_DEL)) return nullptr;
        return e;
    }
    if (m->get_parent == nullptr) return e;
    e->ifs_clients[IFS_OPI_ADD] |= IFS_IN_WALK;
    ifstate* first = m->get_parent(c, ifs_obj(e));
    e->ifs_clients[IFS_OPI_ADD] &= ~IFS_IN_WALK;
    return first != nullptr ? first : e;
}

int rts_ifstate_op_ok(rts_ifs_client* c, ifstate* e) {
    if (c->type != 0) return 1;
    // A routing socket keeps its client in its control block.
    rtcb* cb = container_of(c->owner, &rtcb::rtcb_client);
    return rts_rtcb_op_ok(cb, e->ifs_h.ifs_flags & IFS_HF_PRIVATE, RTM_OP_GET);
}

ifstate* rts_ifstate_get_next(rts_ifs_client* c) {
    for (;;) {
        SplGuard g(splnet);
        if (c->position == nullptr) return nullptr;
        ifstate* e = rts_ifstate_chk_if_interesting(c, c->position, 0);
        if (e == nullptr) {
            rts_ifstate_advance_client(c);
            continue;
        }
        if (!rts_ifstate_op_ok(c, e)) {
            rts_ifstate_dispose(e, c);
            continue;
        }
        return e;
    }
}

int rts_ifstate_asyncmsg(void* owner, ifstate* e, rts_ifs_client* c) {
    int op = rts_ifsops_to_op(e, c);
    if (op == 0) return 0;
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    if (m == nullptr || m->asyncmsg == nullptr) return EINVAL;
    return m->asyncmsg(op, &e->ifs_h, owner, ifs_obj(e));
}

uint32_t rts_ifstate_flags_get(rts_ifs_client* c, ifstate* e) {
    int t = ifs_type(e);
    int nflags = rts_ifstate_registry[t].nflags;
    const rts_ifstate_methods* m = rts_ifs_methods(t);
    if (nflags == 0 || m == nullptr || m->get_handle == nullptr) return 0;
    auto* f = static_cast<ifsf*>(m->get_handle(e, 0));
    uint32_t seen = 0;
    for (int i = 0; i < nflags; i++)
        if (f->ifsf_clients[i] & (1u << c->number)) seen |= 1u << i;
    return seen;
}

int rts_ifstate_info(ifstate* e, void* buf) {
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    if (m == nullptr || m->ifstate_info == nullptr) return 0;
    return m->ifstate_info(ifs_obj(e), &e->ifs_h, buf);
}

int rts_ifstate_ops_overall(const ifstate* e, int opi, int number) {
    return (e->ifs_clients[opi] & ~IFS_IN_WALK & ~(1u << number)) != 0;
}

int rts_ifstate_ops_per_client(const ifstate* e, int opi, int number) {
    return (e->ifs_clients[opi] & (1u << number)) != 0;
}

uint32_t rts_ifstate_sender_pid() {
    const rtcb* cb = rts_current_request();
    return cb != nullptr ? cb->rtcb_pid : 0;
}
uint8_t rts_ifstate_sender_rtsid() {
    const rtcb* cb = rts_current_request();
    return cb != nullptr ? cb->rtcb_rtsid : 1;
}

void rts_ifstate_stamp(ifstate_handle* h) {
    h->ifs_sender_pid = rts_ifstate_sender_pid();
    h->ifs_sender_rtsid = rts_ifstate_sender_rtsid();
}

}  // namespace rk
