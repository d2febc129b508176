// Stand-in for the file systems' advisory locks (VOP_ADVLOCK), waiting for the file-system
// issue: each owner holds at most one lock per vnode, over the whole file whatever range it
// names, and a conflicting request fails at once (EAGAIN) instead of sleeping.
#include "kern/errno.h"
#include "kern/fd/fcntl.h"
#include "vfs/vnode.h"

namespace rk {

struct advlock_standin {
    vnode* vp;
    void* id;
    int16_t type;
};
static advlock_standin held[64];

static advlock_standin* advlock_conflict(vnode* vp, void* id, int16_t type) {
    for (advlock_standin& l : held)
        if (l.vp == vp && l.id != id && (l.type == F_WRLCK || type == F_WRLCK)) return &l;
    return nullptr;
}

static advlock_standin* advlock_slot(vnode* vp, void* id) {
    advlock_standin* free_slot = nullptr;
    for (advlock_standin& l : held) {
        if (l.vp == vp && l.id == id) return &l;
        if (l.vp == nullptr && free_slot == nullptr) free_slot = &l;
    }
    return free_slot;
}

int VOP_ADVLOCK(vnode* vp, void* id, int op, flock* fl, int) {
    switch (op) {
    case F_UNLCK_OP:
        for (advlock_standin& l : held)
            if (l.vp == vp && l.id == id) l = {};
        return 0;
    case F_GETLK_OP:
        if (advlock_standin* l = advlock_conflict(vp, id, fl->l_type); l != nullptr) {
            fl->l_type = l->type;
            fl->l_start = 0;
            fl->l_len = 0;
        } else {
            fl->l_type = F_UNLCK;
        }
        return 0;
    case F_SETLK_OP: {
        if (advlock_conflict(vp, id, fl->l_type) != nullptr) return EAGAIN;
        advlock_standin* l = advlock_slot(vp, id);
        if (l == nullptr) return ENOLCK;
        *l = {vp, id, fl->l_type};
        return 0;
    }
    default:
        return EINVAL;
    }
}

}  // namespace rk
