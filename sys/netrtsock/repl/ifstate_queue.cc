// The replication queue: sequence numbers, the type registry, placement of entries, the
// enqueue that marks interested clients, and the release of entries nobody needs any more.
// Everything here runs at splnet except the sequence counter (splhigh).
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk {

ifstate_queue rts_ifstate_queue;
uint64_t rts_ifstate_seqnum = 1;
rts_ifstate_reg rts_ifstate_registry[IFS_NTYPES];
uint32_t rts_ifs_stats[IFS_NSTATS];

void rts_ifstate_init(void*) {
    SplGuard g(splnet);
    rts_ifstate_queue.init();
    rts_ifs_client_head = nullptr;
    rts_clients_reserved = 0;
    for (auto& s : rts_ifs_stats) s = 0;
    rts_network_register();
}

SYSINIT(rts_ifstate, STARTUP_IFSTATE, STARTUP_ORDER_FIRST, rts_ifstate_init, nullptr);

int rts_ifstate_register(int type, const rts_ifstate_methods* m, int nflags) {
    if (type < 0 || type >= IFS_NTYPES || m == nullptr || nflags < 0 || nflags > 32) return EINVAL;
    SplGuard g(splnet);
    rts_ifstate_reg& r = rts_ifstate_registry[type];
    if (r.methods != nullptr) return EBUSY;
    r.methods = m;
    r.nflags = static_cast<uint8_t>(nflags);
    r.clients = 0;
    return 0;
}

const rts_ifstate_methods* rts_ifs_methods(int type) {
    return type >= 0 && type < IFS_NTYPES ? rts_ifstate_registry[type].methods : nullptr;
}

uint64_t rts_alloc_seqnum() {
    SplGuard g(splhigh);
    return rts_ifstate_seqnum++;
}

int rts_ifstate_is_private(const ifstate_handle* h) {
    return h == nullptr || (h->ifs_flags & IFS_HF_PRIVATE) != 0;
}

static void update_stats(const ifstate* e, int add) {
    int t = ifs_type(e);
    uint32_t d = add ? 1u : ~0u;  // +1 or -1
    if (ifs_obj(e) != nullptr) {
        rts_ifs_stats[IFS_ST_LIVE] += d;
        rts_ifs_stats[IFS_ST_LIVE_T + t] += d;
    } else {
        rts_ifs_stats[IFS_ST_DEAD] += d;
        rts_ifs_stats[IFS_ST_DEAD_T + t] += d;
    }
}

static void place(ifstate* e, int where, ifstate* after) {
    if (where == IFS_AT_HEAD) {
        if (ifs_type(e) != IFS_KIND_COMMIT)
            panic("rts_ifstate_enqueue_at_head: unsupported ifstate type %d\n", ifs_type(e));
        rts_ifstate_queue.insert_head(e);
    } else if (where == IFS_BEHIND) {
        if (ifs_type(e) != IFS_KIND_COMMIT && ifs_type(e) != IFS_KIND_PROPOSAL)
            panic("rts_ifstate_enqueue_after: unsupported ifstate type %d\n", ifs_type(e));
        rts_ifstate_queue.insert_after(after, e);
    } else {
        rts_ifstate_queue.insert_tail(e);
    }
}

static void delink(ifstate* e) {
    rts_ifstate_queue.remove(e);
    update_stats(e, 0);
}

// A client that was idle is put on `e` and woken.
void rts_ifstate_position_client(rts_ifs_client* c, ifstate* e);

static void check_deleted(const ifstate* e, const rts_ifs_client* c) {
    uint32_t bit = 1u << c->number;
    if (ifs_obj(e) == nullptr && !(e->ifs_clients[IFS_OPI_DEL] & bit) &&
        ((e->ifs_clients[IFS_OPI_ADD] | e->ifs_clients[IFS_OPI_CHG]) & bit) && c->last_seq < e->ifs_h.ifs_seq)
        panic("ADD or CHANGE bits set for a deleted ifstate!\n");
}

void rts_ifstate_selective_enqueue(ifstate* e, int opi, int ctset, int interest, int where, ifstate* after) {
    SplGuard g(splnet);
    e->ifs_h.ifs_seq = rts_alloc_seqnum();
    place(e, where, after);
    update_stats(e, 1);
    e->ifs_client_refs++;
    for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next) {
        uint32_t bit = 1u << c->number;
        if (c->interests & (1u << interest)) {
            if (ctset == IFS_CTSET_ALL || (ctset & (1 << c->type))) e->ifs_clients[opi] |= bit;
            if (c->position == nullptr) rts_ifstate_position_client(c, e);
        } else if (interest != ifs_type(e) && c->position == nullptr && rts_ifstate_ops(e, c) != 0) {
            rts_ifstate_position_client(c, e);
        }
        check_deleted(e, c);
    }
    e->ifs_client_refs--;
}

void rts_ifstate_enqueue(ifstate* e, int opi, int where, ifstate* after) {
    rts_ifstate_selective_enqueue(e, opi, IFS_CTSET_ALL, ifs_type(e), where, after);
}

void rts_ifstate_nudge_client(rts_ifs_client* c);

void rts_ifstate_dequeue(ifstate* e) {
    SplGuard g(splnet);
    if (!ifstate_queue::linked(e)) return;
    for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next)
        if (c->position == e) rts_ifstate_nudge_client(c);
    delink(e);
}

static bool any_client_bit(const ifstate* e) {
    return ((e->ifs_clients[0] & ~IFS_IN_WALK) | e->ifs_clients[1] | e->ifs_clients[2]) != 0;
}

void rts_ifstate_substruct_release_of(ifstate* e);

ifstate* rts_ifstate_try_release(ifstate* e) {
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    if (e->ifs_client_refs == 0 && !any_client_bit(e) && m != nullptr && m->get_handle != nullptr)
        rts_ifstate_substruct_release_of(e);
    if (ifs_obj(e) != nullptr || e->ifs_client_refs != 0 || e->ifs_child_refs != 0 ||
        e->ifs_clients[IFS_OPI_DEL] != 0)
        return e;
    {
        SplGuard g(splnet);
        if (ifstate_queue::linked(e)) delink(e);
    }
    ifstate* parent = m != nullptr && m->get_suppress != nullptr ? m->get_suppress(&e->ifs_h) : nullptr;
    if (m != nullptr && m->ifstate_free != nullptr) m->ifstate_free(e);
    else free(e, M_IFSTATE);
    if (parent != nullptr) rts_ifstate_decrement_child_refcount(parent);
    return nullptr;
}

void rts_ifstate_decrement_client_refcount(ifstate* e) {
    if (e->ifs_client_refs == 0) panic("ifstate client refcount is zero");
    e->ifs_client_refs--;
    rts_ifstate_try_release(e);
}

void rts_ifstate_decrement_child_refcount(ifstate* e) {
    if (e->ifs_child_refs == 0) panic("ifstate child refcount is zero");
    e->ifs_child_refs--;
    rts_ifstate_try_release(e);
}

}  // namespace rk
