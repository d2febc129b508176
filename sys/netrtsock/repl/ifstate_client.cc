// Replication clients: numbers, interests, opening with an optional replay of the live
// state, and closing, which lets go of every entry the client still owed a read.
// Client list, numbers, registry masks and positions change at splnet.
#include "kern/spl.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "netrtsock/repl/rtsock_ifstate.h"

namespace rk {

rts_ifs_client* rts_ifs_client_head;
uint32_t rts_clients_reserved;
static const rts_ifs_client_methods* client_methods[IFS_CLIENT_TYPES];
u_int rts_ifs_backlog_max;
SYSCTL_UINT(_net, OID_AUTO, rts_ifs_backlog_max, CTLFLAG_RW, &rts_ifs_backlog_max, 0);

void rts_ifstate_client_type_register(int type, const rts_ifs_client_methods* m) {
    if (type < 0 || type >= IFS_CLIENT_TYPES || client_methods[type] != nullptr)
        panic("%s : Invalid client type %d\n", "rts_ifstate_client_type_register", type);
    client_methods[type] = m;
}

void rts_ifstate_position_client(rts_ifs_client* c, ifstate* e) {
    c->position = e;
    e->ifs_client_refs++;
    const rts_ifs_client_methods* m = client_methods[c->type];
    if (m != nullptr && m->wakeup != nullptr) m->wakeup(c->owner);
}

static int take_number() {
    for (int n = 0; n < IFS_MAX_CLIENTS; n++)
        if (!(rts_clients_reserved & (1u << n))) {
            rts_clients_reserved |= 1u << n;
            return n;
        }
    return -1;
}

int rts_ifstate_client_open(rts_ifs_client** owner, int type, uint32_t interests, int suppress_del,
                            int resync, const char* name) {
    if (type < 0 || type >= IFS_CLIENT_TYPES)
        panic("%s: Invalid client type %d\n", "rts_ifstate_client_open", type);
    if (client_methods[type] == nullptr)
        panic("%s: Client type has not been registered yet!\n", "rts_ifstate_client_open");
    SplGuard g(splnet);
    int n = take_number();
    if (n < 0) return EAGAIN;
    auto* c = static_cast<rts_ifs_client*>(malloc(sizeof(rts_ifs_client), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (c == nullptr) {
        rts_clients_reserved &= ~(1u << n);
        return ENOMEM;
    }
    c->owner = owner;
    c->number = static_cast<uint32_t>(n);
    c->interests = interests;
    c->suppress_del = suppress_del != 0;
    c->resync = resync != 0;
    c->type = static_cast<uint32_t>(type);
    // Always terminated, unlike the ten raw bytes readers once had to guard against.
    strlcpy(c->name, name != nullptr ? name : "", sizeof c->name);
    *owner = c;
    for (int t = 0; t < IFS_NTYPES; t++)
        if (interests & (1u << t)) rts_ifstate_registry[t].clients |= 1u << n;
    c->next = rts_ifs_client_head;
    c->prevp = &rts_ifs_client_head;
    if (c->next != nullptr) c->next->prevp = &c->next;
    rts_ifs_client_head = c;
    if (c->resync) rts_ifstate_retrospective(c);
    return 0;
}

void rts_ifstate_client_close(rts_ifs_client* c) {
    {
        SplGuard g(splnet);
        for (auto& r : rts_ifstate_registry) r.clients &= ~(1u << c->number);
        while (c->position != nullptr) rts_ifstate_advance_client(c);
        *c->prevp = c->next;
        if (c->next != nullptr) c->next->prevp = c->prevp;
        rts_clients_reserved &= ~(1u << c->number);
    }
    *c->owner = nullptr;
    free(c, M_IFSTATE);
}

void rts_ifstate_set_interesting(rts_ifs_client* c, uint32_t types) {
    if (c == nullptr) return;
    SplGuard g(splnet);
    c->interests |= types;
}

void rts_ifstate_client_suppress_del(rts_ifs_client* c, int on) { c->suppress_del = on != 0; }

// Listener groups and the entry types they stand for.
static const uint32_t group_types[26] = {
    1u << 0, 1u << 1, 1u << 2, 1u << 3, 0, 0, 1u << 6, 1u << 5, 0, 0, 0, 0, 1u << 27, 1u << 4,
    0, 1u << 7, 0x3ffu << 10, 0, 1u << 26, 1u << 20, 1u << 21, 1u << 8, 0, 1u << 24, 0, 0,
};

void rts_ifstate_interests_init(uint32_t groups, uint32_t* mask) {
    for (int g = 0; g < 26; g++)
        if (groups & (1u << g)) *mask |= group_types[g];
}

uint32_t rts_ifstate_interest_mask(int type, int ctset) {
    uint32_t m = 0;
    for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next)
        if ((c->interests & (1u << type)) && (ctset == IFS_CTSET_ALL || (ctset & (1 << c->type))))
            m |= 1u << c->number;
    return m;
}

static void replay_flags(ifstate* e, const rts_ifs_client* c) {
    int t = ifs_type(e);
    int nflags = rts_ifstate_registry[t].nflags;
    if (nflags == 0) return;
    const rts_ifstate_methods* m = rts_ifs_methods(t);
    if (m->get_handle == nullptr) panic("Assertion %s failed!", "RTS_IFS_GET_HANDLE(type)");
    auto* f = static_cast<ifsf*>(m->get_handle(e, 0));
    if (f == nullptr) panic("Assertion %s failed!", "ifsf");
    for (int i = 0; i < nflags; i++)
        if (f->ifsf_all & (1u << i)) f->ifsf_clients[i] |= 1u << c->number;
}

void rts_ifstate_substruct_set_interesting_of(ifstate* e, rts_ifs_client* c);

void rts_ifstate_retrospective(rts_ifs_client* c) {
    SplGuard g(splnet);
    ifstate* first = nullptr;
    for (ifstate* e : rts_ifstate_queue) {
        if (ifs_obj(e) == nullptr || !(c->interests & (1u << ifs_type(e)))) continue;
        e->ifs_clients[IFS_OPI_ADD] |= 1u << c->number;
        const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
        if (m != nullptr && m->get_handle != nullptr) rts_ifstate_substruct_set_interesting_of(e, c);
        if (m != nullptr) replay_flags(e, c);
        if (m != nullptr && m->retrospect != nullptr) m->retrospect(1, ifs_obj(e), &e->ifs_h, c);
        if (first == nullptr) first = e;
    }
    if (first != nullptr && c->position == nullptr) {
        c->position = first;
        first->ifs_client_refs++;
    }
}

// A client that stops reading must not hold deleted objects until the producers, interrupts
// among them, find no memory: past the bound it starts over from the live state, as a client
// opened with resync does, and its owner learns that messages were lost.
void rts_ifstate_client_resync(rts_ifs_client* c) {
    SplGuard g(splnet);
    while (c->position != nullptr) rts_ifstate_advance_client(c);
    c->lost = 1;
    rts_ifstate_retrospective(c);
    const rts_ifs_client_methods* m = client_methods[c->type];
    if (m != nullptr && m->wakeup != nullptr) m->wakeup(c->owner);
}

void rts_ifstate_resync_owing(ifstate* e) {
    SplGuard g(splnet);
    e->ifs_client_refs++;  // held across the walks, which would release it
    for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next)
        if (rts_ifstate_ops(e, c) != 0) rts_ifstate_client_resync(c);
    rts_ifstate_decrement_client_refcount(e);
}

// A route's deleted entry and its identity take some 80 bytes.
u_int rts_ifstate_backlog_bound() {
    if (rts_ifs_backlog_max != 0) return rts_ifs_backlog_max;
    u_int limit = M_IFSTATE->ks_limit > 0 ? static_cast<u_int>(M_IFSTATE->ks_limit) : 16u << 20;
    return limit / 4 / 128;
}

static uint32_t owed_dead(uint32_t* owed) {
    uint32_t dead = 0;
    for (int i = 0; i < IFS_MAX_CLIENTS; i++) owed[i] = 0;
    for (ifstate* e : rts_ifstate_queue) {
        if (ifs_obj(e) != nullptr) continue;
        dead++;
        for (uint32_t bits = (e->ifs_clients[0] & ~IFS_IN_WALK) | e->ifs_clients[1] | e->ifs_clients[2]; bits != 0;
             bits &= bits - 1)
            owed[__builtin_ctz(bits)]++;
    }
    return dead;
}

// Deleted entries held by other means (child deletes, positions) are no client's backlog: a
// scan that finds none to resynchronise waits for the count to grow before the next.
static uint32_t backlog_scan_floor;

void rts_ifstate_check_backlog() {
    SplGuard g(splnet);
    uint32_t bound = rts_ifstate_backlog_bound();
    if (rts_ifs_stats[IFS_ST_DEAD] <= bound) {
        backlog_scan_floor = 0;
        return;
    }
    if (rts_ifs_stats[IFS_ST_DEAD] <= backlog_scan_floor) return;
    uint32_t owed[IFS_MAX_CLIENTS];
    while (owed_dead(owed) > bound) {
        rts_ifs_client* worst = nullptr;
        for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next)
            if (owed[c->number] > bound / 2 && (worst == nullptr || owed[c->number] > owed[worst->number])) worst = c;
        if (worst == nullptr) break;
        rts_ifstate_client_resync(worst);
    }
    uint32_t dead = rts_ifs_stats[IFS_ST_DEAD];
    backlog_scan_floor = dead > bound ? dead + bound / 8 : 0;
}

}  // namespace rk
