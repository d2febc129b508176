// Dynamic sysctl entries and the context lists that remember which owner created them.
// Same rule as static registration: no lock, callers are start-up and module load/unload.
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

int sysctl_ctx_init(sysctl_ctx_list* ctx) {
    if (ctx == nullptr) return EINVAL;
    ctx->first = nullptr;
    return 0;
}

sysctl_ctx_entry* sysctl_ctx_entry_add(sysctl_ctx_list* ctx, sysctl_oid* oid) {
    if (ctx == nullptr || oid == nullptr) return nullptr;
    auto* e = static_cast<sysctl_ctx_entry*>(malloc(sizeof(sysctl_ctx_entry), M_SYSCTLOID, M_WAITOK));
    e->entry = oid;
    e->next = ctx->first;
    if (e->next != nullptr) e->next->prev = &e->next;
    e->prev = &ctx->first;
    ctx->first = e;
    return e;
}

sysctl_ctx_entry* sysctl_ctx_entry_find(sysctl_ctx_list* ctx, sysctl_oid* oid) {
    if (ctx == nullptr || oid == nullptr) return nullptr;
    for (sysctl_ctx_entry* e = ctx->first; e != nullptr; e = e->next)
        if (e->entry == oid) return e;
    return nullptr;
}

static void ctx_unlink(sysctl_ctx_entry* e) {
    if (e->next != nullptr) e->next->prev = e->prev;
    *e->prev = e->next;
}

int sysctl_ctx_entry_del(sysctl_ctx_list* ctx, sysctl_oid* oid) {
    if (ctx == nullptr || oid == nullptr) return EINVAL;
    sysctl_ctx_entry* e = sysctl_ctx_entry_find(ctx, oid);
    if (e == nullptr) return ENOENT;
    ctx_unlink(e);
    free(e, M_SYSCTLOID);
    return 0;
}

static sysctl_ctx_entry* ctx_prev(sysctl_ctx_list* ctx, sysctl_ctx_entry* e) {
    sysctl_ctx_entry* p = ctx->first;
    if (p == e) return nullptr;
    while (p->next != e) p = p->next;
    return p;
}

// Entries were added at the head, so the list runs from the newest to the oldest: a trial
// removal without deleting goes newest first, children before their parents.
int sysctl_ctx_free(sysctl_ctx_list* ctx) {
    if (ctx == nullptr) return EINVAL;
    int error = 0;
    sysctl_ctx_entry* last = nullptr;
    for (sysctl_ctx_entry* e = ctx->first; e != nullptr; e = e->next) {
        error = sysctl_remove_oid(e->entry, false, false);
        if (error != 0) break;
        last = e;
    }
    // Put back what the trial took out, the oldest first; a node registered again regains
    // the reference the trial dropped.
    for (sysctl_ctx_entry* e = last; e != nullptr; e = ctx_prev(ctx, e)) sysctl_register_oid(e->entry);
    if (error != 0) return EBUSY;
    while (sysctl_ctx_entry* e = ctx->first) {
        if (sysctl_remove_oid(e->entry, true, false) != 0)
            panic("sysctl_remove_oid: corrupt tree, entry: %s", e->entry->oid_name);
        ctx_unlink(e);
        free(e, M_SYSCTLOID);
    }
    return 0;
}

sysctl_oid* sysctl_add_oid(sysctl_ctx_list* ctx, sysctl_oid_list* parent, int number, const char* name,
                           uint32_t kind, void* arg1, intptr_t arg2, sysctl_handler_t* handler,
                           const char* fmt) {
    if (parent == nullptr) return nullptr;
    if (sysctl_oid* p = sysctl_find_child(parent, name)) {
        if (!sysctl_is_node(p)) {
            printf("can't re-use a leaf (%s)!\n", p->oid_name);
            return nullptr;
        }
        p->oid_refcnt++;
        if (ctx != nullptr) (void)sysctl_ctx_entry_add(ctx, p);
        return p;
    }
    auto* oid = static_cast<sysctl_oid*>(malloc(sizeof(sysctl_oid), M_SYSCTLOID, M_WAITOK | M_ZERO));
    size_t len = strlen(name) + 1;
    auto* copy = static_cast<char*>(malloc(len, M_SYSCTLOID, M_WAITOK));
    bcopy(name, copy, len);
    oid->oid_parent = parent;
    oid->oid_number = number;
    oid->oid_name = copy;
    oid->oid_refcnt = 1;
    oid->oid_kind = kind | CTLFLAG_DYN;
    if (sysctl_is_node(oid)) {
        auto* children = static_cast<sysctl_oid_list*>(malloc(sizeof(sysctl_oid_list), M_SYSCTLOID, M_WAITOK));
        children->first = nullptr;
        oid->oid_arg1 = children;
    } else {
        oid->oid_arg1 = arg1;
        oid->oid_arg2 = arg2;
    }
    oid->oid_handler = handler;
    oid->oid_fmt = fmt;
    if (ctx != nullptr) (void)sysctl_ctx_entry_add(ctx, oid);
    sysctl_register_oid(oid);
    return oid;
}

// A node with one reference first removes its children (only with recurse).
static int sysctl_remove_children(sysctl_oid* oid, bool del, bool recurse) {
    auto* children = SYSCTL_CHILDREN(oid);
    if (children->first != nullptr && !recurse) return ENOTEMPTY;
    int first_error = 0;
    for (sysctl_oid* p = children->first; p != nullptr;) {
        sysctl_oid* next = p->oid_next;
        int error = sysctl_remove_oid(p, del, recurse);
        if (error != 0 && first_error == 0) first_error = error;
        p = next;
    }
    if (first_error != 0) return first_error;
    if (del) free(children, M_SYSCTLOID);
    return 0;
}

int sysctl_remove_oid(sysctl_oid* oid, bool del, bool recurse) {
    if (oid == nullptr) return EINVAL;
    if ((oid->oid_kind & CTLFLAG_DYN) == 0) {
        printf("can't remove non-dynamic nodes!\n");
        return EINVAL;
    }
    if (sysctl_is_node(oid) && oid->oid_refcnt == 1) {
        int error = sysctl_remove_children(oid, del, recurse);
        if (error != 0) return error;
    }
    if (oid->oid_refcnt > 1) {
        oid->oid_refcnt--;
        return 0;
    }
    if (oid->oid_refcnt == 0) {
        printf("Warning: bad oid_refcnt=%u (%s)!\n", static_cast<u_int>(oid->oid_refcnt), oid->oid_name);
        return EINVAL;
    }
    sysctl_unregister_oid(oid);
    if (del) {
        free(const_cast<char*>(oid->oid_name), M_SYSCTLOID);
        free(oid, M_SYSCTLOID);
    }
    return 0;
}

}  // namespace rk
