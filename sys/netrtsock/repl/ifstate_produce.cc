// Producer operations of the replication queue: the attach, change and detach of every
// replicated type end here, plainly or for some client types only. All at splnet.
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/repl/rtsock_sysconf.h"

namespace rk {

static const rts_ifstate_methods* registered(int type, const char* fn, const char* text) {
    const rts_ifstate_methods* m = rts_ifs_methods(type);
    if (m == nullptr) panic(text, fn, type);
    return m;
}

static ifs_substruct_list* substructs(ifstate* e) {
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    if (m == nullptr || m->get_handle == nullptr) return nullptr;
    return static_cast<ifs_substruct_list*>(m->get_handle(e, 1));
}

static void link_object(ifstate* e, int type, ifstate** obj, ifstate_handle** hp, int priv) {
    *obj = e;
    e->rts_ifs_ptr = obj;
    e->ifs_h.ifs_type = static_cast<uint8_t>(type);
    e->ifs_h.ifs_flags = priv ? IFS_HF_PRIVATE : 0;
    if (hp != nullptr) *hp = &e->ifs_h;
    if (ifs_substruct_list* l = substructs(e)) l->init();
}

void rts_ifstate_new(ifstate* e, int type, ifstate** obj, ifstate_handle** hp, int priv, int where) {
    registered(type, "rts_ifstate_new", "%s: ifstate_add called for %d without any methods!\n");
    if (*obj != nullptr) panic("%s: parent structure %p is already in ifstate chain!\n", "rts_ifstate_new", obj);
    SplGuard g(splnet);
    link_object(e, type, obj, hp, priv);
    if (where == IFS_AT_TAIL || where == IFS_AT_HEAD) rts_ifstate_enqueue(e, IFS_OPI_ADD, where, nullptr);
    rts_ifstate_log_producer(&e->ifs_h, "Add");
}

static void mark_flags(ifstate* e, uint32_t flags, uint32_t clients, bool cumulative) {
    int nflags = rts_ifstate_registry[ifs_type(e)].nflags;
    if (flags == 0 || nflags == 0) return;
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    auto* f = m->get_handle != nullptr ? static_cast<ifsf*>(m->get_handle(e, 0)) : nullptr;
    if (f == nullptr) panic("Assertion %s failed!", "ifsf");
    if (cumulative) f->ifsf_all |= flags;
    for (int i = 0; i < nflags; i++)
        if (flags & (1u << i)) f->ifsf_clients[i] |= clients;
}

void rts_ifstate_chg(ifstate* e, ifstate_handle** hp, uint32_t flags) {
    if (e == nullptr) panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_chg");
    if (ifs_obj(e) == nullptr) panic("%s: null rts_ifs_next: possible change called after del\n", "rts_ifstate_chg");
    SplGuard g(splnet);
    if (hp != nullptr) *hp = &e->ifs_h;
    mark_flags(e, flags, rts_ifstate_registry[ifs_type(e)].clients, true);
    rts_ifstate_dequeue(e);
    rts_ifstate_enqueue(e, IFS_OPI_CHG, IFS_AT_TAIL, nullptr);
    rts_ifstate_log_producer(&e->ifs_h, "Chg");
}

// The delete: the object lets go of its entry, which stays queued for the clients.
static void delete_entry(ifstate* e, int ctset, bool gone, bool selective, void* gone_data) {
    SplGuard g(splnet);
    rts_ifstate_dequeue(e);
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    if (m != nullptr && m->get_suppress != nullptr)
        if (ifstate* parent = m->get_suppress(&e->ifs_h)) parent->ifs_child_refs++;
    // Dequeued first: the queue counts the entry among the live or the dead by this.
    if (gone && !(e->ifs_h.ifs_flags & IFS_HF_GONE)) {
        if (ifstate** obj = ifs_obj(e)) *obj = nullptr;
        e->ifs_gone = gone_data;
        e->ifs_h.ifs_flags |= IFS_HF_GONE;
    }
    rts_ifstate_selective_enqueue(e, IFS_OPI_DEL, ctset, ifs_type(e), IFS_AT_TAIL, nullptr);
    if (selective) rts_ifstate_log_producer(&e->ifs_h, "Sel Del %x", ctset);
    else rts_ifstate_log_producer(&e->ifs_h, "Del");
    rts_ifstate_try_release(e);
    rts_ifstate_check_backlog();
}

void rts_ifstate_del(ifstate* e) {
    if (e == nullptr) panic("%s: null ifstate: possible delete called before add\n", "rts_ifstate_del");
    delete_entry(e, IFS_CTSET_ALL, true, false, nullptr);
}

void rts_ifstate_selective_add(ifstate* e, int type, ifstate** obj, ifstate_handle** hp, int ctset, int isnew,
                               int priv) {
    registered(type, "rts_ifstate_selective_add", "%s: add called for %d without any methods!\n");
    SplGuard g(splnet);
    if (isnew) {
        if (obj == nullptr || *obj != nullptr)
            panic("%s: parent structure %p null or in ifstate chain!\n", "rts_ifstate_selective_add", obj);
        link_object(e, type, obj, hp, priv);
    } else {
        if (ifs_obj(e) == nullptr)
            panic("%s: expected ifstate %p to have a parent, found none!\n", "rts_ifstate_selective_add", e);
        rts_ifstate_dequeue(e);
    }
    rts_ifstate_selective_enqueue(e, IFS_OPI_ADD, ctset, ifs_type(e), IFS_AT_TAIL, nullptr);
    if (ifs_obj(e) == nullptr) panic("%s: null ifstate->rts_ifs_ptr\n", "rts_ifstate_selective_add");
    rts_ifstate_log_producer(&e->ifs_h, "Sel Add %x", ctset);
}

static void check_live(const ifstate* e, const char* fn) {
    if (e == nullptr) panic("%s: null ifstate\n", fn);
    if (ifs_obj(e) == nullptr) panic("%s: null ifstate->rts_ifs_ptr\n", fn);
}

void rts_ifstate_selective_chg(ifstate* e, ifstate_handle** hp, int ctset, uint32_t flags, int interest) {
    check_live(e, "rts_ifstate_selective_chg");
    SplGuard g(splnet);
    if (hp != nullptr) *hp = &e->ifs_h;
    mark_flags(e, flags, rts_ifstate_interest_mask(interest, ctset), false);
    rts_ifstate_dequeue(e);
    rts_ifstate_selective_enqueue(e, IFS_OPI_CHG, ctset, interest, IFS_AT_TAIL, nullptr);
    rts_ifstate_log_producer(&e->ifs_h, "Sel Chg %x", ctset);
}

void rts_ifstate_selective_del(ifstate* e, int ctset, int gone, void* gone_data) {
    check_live(e, "rts_ifstate_selective_del");
    RK_ASSERT(gone || gone_data == nullptr);
    delete_entry(e, ctset, gone != 0, true, gone_data);
}

void rts_ifstate_selective_clear_ops(ifstate* e, int ctset) {
    SplGuard g(splnet);
    for (rts_ifs_client* c = rts_ifs_client_head; c != nullptr; c = c->next)
        if (ctset == IFS_CTSET_ALL || (ctset & (1 << c->type))) rts_ifstate_clear_ops(e, c);
    rts_ifstate_log_producer(&e->ifs_h, "Sel Clear_ops %x", ctset);
}

ifstate** rts_ifstate_replace_parent(ifstate* e, ifstate** newobj) {
    if (e == nullptr) panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_replace_parent");
    if (*newobj != nullptr)
        panic("%s: new parent structure %p is already in ifstate chain!\n", "rts_ifstate_replace_parent", newobj);
    // A gone object's entry holds what its delete needs in the link's word.
    if (ifs_gone_data(e) != nullptr)
        panic("%s: ifstate %p belongs to a deleted object\n", "rts_ifstate_replace_parent", e);
    SplGuard g(splnet);
    ifstate** old = ifs_obj(e);
    if (old != nullptr) *old = nullptr;
    *newobj = e;
    e->rts_ifs_ptr = newobj;
    e->ifs_h.ifs_flags &= static_cast<uint8_t>(~IFS_HF_GONE);
    return old;
}


void rts_ifstate_flags_set_interesting(ifsf* f, int nflags, uint32_t flags, uint32_t clients) {
    f->ifsf_all |= flags;
    for (int i = 0; i < nflags; i++)
        if (flags & (1u << i)) f->ifsf_clients[i] |= clients;
}

// ---------------------------------------------------------------- substructures

void rts_ifstate_substruct_request(ifstate* e, ifs_substruct* s, int op) {
    ifs_substruct_list* l = substructs(e);
    if (l == nullptr) panic("Assertion %s failed!", "RTS_IFS_GET_HANDLE(ifstype) != NULL");
    SplGuard g(splnet);
    uint32_t interested = rts_ifstate_registry[ifs_type(e)].clients;
    if (op == 1) {
        if (ifs_substruct_list::linked(s)) panic("Assertion %s failed!", "node->list.tqe_prev == NULL");
        s->clients[IFS_OPI_ADD] = interested;
        s->live = 1;
        l->insert_tail(s);
    } else if (op == 2) {
        s->clients[IFS_OPI_CHG] = interested;
        if (!ifs_substruct_list::linked(s)) l->insert_tail(s);
    } else {
        s->clients[IFS_OPI_DEL] = interested;
        if (ifs_substruct_list::linked(s)) {
            s->clients[IFS_OPI_DEL] &= ~s->clients[IFS_OPI_ADD];
            s->clients[IFS_OPI_ADD] = s->clients[IFS_OPI_CHG] = 0;
        } else {
            l->insert_tail(s);
        }
        s->live = 0;
    }
}

void rts_ifstate_substruct_set_interesting_of(ifstate* e, rts_ifs_client* c) {
    ifs_substruct_list* l = substructs(e);
    if (l == nullptr) return;
    for (ifs_substruct* s : *l)
        if (s->live) s->clients[IFS_OPI_ADD] |= 1u << c->number;
}

void rts_ifstate_substruct_release(ifs_substruct_list* l, int gone) {
    for (ifs_substruct* s = l->first(), *next; s != nullptr; s = next) {
        next = ifs_substruct_list::next(s);
        if (s->callback != nullptr) s->callback(s, s->live ? 1 : 3, gone);
        if (!s->live || s->free_at_release || gone) {
            l->remove(s);
            free(s, M_IFSTATE);
        }
    }
}

void rts_ifstate_substruct_release_of(ifstate* e) {
    ifs_substruct_list* l = substructs(e);
    if (l != nullptr && !l->empty()) rts_ifstate_substruct_release(l, ifs_obj(e) == nullptr);
}

}  // namespace rk
