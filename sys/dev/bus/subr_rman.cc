// The resource manager: reservation by first fit over the manager's address-ordered list,
// sharing lists for shareable and time-shared pieces, merging on release. A free record keeps
// no flags and no owner, so nothing of a former holder leaks into the next reservation; it
// merges only with neighbours it touches.
#include "dev/bus/rman.h"

#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

rman_list_head rman_head;

namespace {

uint32_t rsize(const resource* r) { return r->r_end - r->r_start + 1; }

resource* new_record(rman* rm, uint32_t start, uint32_t end, uint32_t flags, device* dev) {
    auto* r = static_cast<resource*>(malloc(sizeof(resource), M_RMAN, M_NOWAIT | M_ZERO));
    if (r == nullptr) return nullptr;
    r->r_start = start;
    r->r_end = end;
    r->r_flags = flags;
    r->r_dev = dev;
    r->r_rm = rm;
    return r;
}

// The first record whose end is at or above start.
resource* first_reaching(const rman* rm, uint32_t start) {
    for (resource* r : rm->rm_list)
        if (r->r_end >= start) return r;
    return nullptr;
}

// Cuts [lo, lo + count - 1] out of the free record r; the remainders stay free.
resource* carve(rman* rm, resource* r, uint32_t lo, uint32_t count, uint32_t flags, device* dev) {
    if (rsize(r) == count) {
        r->r_flags |= RF_ALLOCATED | flags;
        r->r_dev = dev;
        return r;
    }
    uint32_t hi = lo + count - 1;
    resource* rv = new_record(rm, lo, hi, RF_ALLOCATED | flags, dev);
    if (rv == nullptr) return nullptr;
    if (r->r_start < lo && r->r_end > hi) {
        resource* rr = new_record(rm, hi + 1, r->r_end, r->r_flags, nullptr);
        if (rr == nullptr) {
            free(rv, M_RMAN);
            return nullptr;
        }
        r->r_end = lo - 1;
        rm->rm_list.insert_after(r, rv);
        rm->rm_list.insert_after(rv, rr);
    } else if (r->r_start == lo) {
        r->r_start = hi + 1;
        rm->rm_list.insert_before(r, rv);
    } else {
        r->r_end = lo - 1;
        rm->rm_list.insert_after(r, rv);
    }
    return rv;
}

resource* reserve_exclusive(rman* rm, resource* s, uint32_t start, uint32_t end, uint32_t count,
                            uint32_t flags, device* dev, bool* found) {
    // The piece may reach past end when count asks for more, but never one element past
    // start + count - 1: a request for line 5 alone must not be handed line 6.
    uint32_t want_end = start + count - 1 > end ? start + count - 1 : end;
    for (resource* r = s; r != nullptr && r->r_start <= end; r = resource_list_head::next(r)) {
        if (r->r_flags & RF_ALLOCATED) continue;
        uint32_t lo = r->r_start > start ? r->r_start : start;
        uint32_t hi = r->r_end < want_end ? r->r_end : want_end;
        if (hi < lo || hi - lo + 1 < count) continue;
        *found = true;
        return carve(rm, r, lo, count, flags, dev);
    }
    return nullptr;
}

resource* reserve_shared(rman* rm, resource* s, uint32_t start, uint32_t end, uint32_t count,
                         uint32_t flags, device* dev) {
    for (resource* r = s; r != nullptr && r->r_start <= end; r = resource_list_head::next(r)) {
        if ((r->r_flags & flags) != flags) continue;
        if (r->r_start < start || r->r_end > end || rsize(r) != count) continue;
        resource* rv = new_record(rm, r->r_start, r->r_end,
                                  r->r_flags & (RF_ALLOCATED | RF_SHAREABLE | RF_TIMESHARE), dev);
        if (rv == nullptr) return nullptr;
        if (r->r_sharehead == nullptr) {
            auto* head = static_cast<resource_share_list*>(
                malloc(sizeof(resource_share_list), M_RMAN, M_NOWAIT | M_ZERO));
            if (head == nullptr) {
                free(rv, M_RMAN);
                return nullptr;
            }
            head->init();
            head->insert_head(r);
            r->r_sharehead = head;
            r->r_flags |= RF_FIRSTSHARE;
        }
        rv->r_sharehead = r->r_sharehead;
        rv->r_sharehead->insert_head(rv);
        return rv;
    }
    return nullptr;
}

int int_rman_activate_resource(resource* r, resource** whohas) {
    if (!(r->r_flags & RF_TIMESHARE) || (r->r_flags & RF_ACTIVE) || r->r_sharehead == nullptr) {
        r->r_flags |= RF_ACTIVE;
        return 0;
    }
    for (resource* s : *r->r_sharehead) {
        if (s->r_flags & RF_ACTIVE) {
            *whohas = s;
            return EBUSY;
        }
    }
    r->r_flags |= RF_ACTIVE;
    return 0;
}

// Takes r off its sharing list; the next member stands in for it in the manager's list.
void release_shared(resource* r) {
    rman* rm = r->r_rm;
    resource_share_list* head = r->r_sharehead;
    resource_share_list::remove(r);
    r->r_sharehead = nullptr;
    resource* s = head->first();
    if (r->r_flags & RF_FIRSTSHARE) {
        rm->rm_list.insert_after(r, s);
        rm->rm_list.remove(r);
        s->r_flags |= RF_FIRSTSHARE;
    }
    if (resource_share_list::next(s) == nullptr) {
        resource_share_list::remove(s);
        free(head, M_RMAN);
        s->r_sharehead = nullptr;
        s->r_flags &= ~RF_FIRSTSHARE;
    }
    free(r, M_RMAN);
}

void release_merge(resource* r) {
    rman* rm = r->r_rm;
    resource* prev = rm->rm_list.prev(r);
    resource* next = resource_list_head::next(r);
    // Only a neighbour that touches r may absorb it: regions need not be contiguous, and a
    // record spanning a gap would hand out addresses nobody manages.
    bool prev_free =
        prev != nullptr && !(prev->r_flags & RF_ALLOCATED) && prev->r_end + 1 == r->r_start;
    bool next_free =
        next != nullptr && !(next->r_flags & RF_ALLOCATED) && r->r_end + 1 == next->r_start;
    if (prev_free && next_free) {
        prev->r_end = next->r_end;
        rm->rm_list.remove(r);
        rm->rm_list.remove(next);
        free(next, M_RMAN);
    } else if (prev_free) {
        prev->r_end = r->r_end;
        rm->rm_list.remove(r);
    } else if (next_free) {
        next->r_start = r->r_start;
        rm->rm_list.remove(r);
    } else {
        r->r_flags = 0;
        r->r_dev = nullptr;
        return;
    }
    free(r, M_RMAN);
}

}  // namespace

int rman_init(rman* rm) {
    if (rm->rm_type == RMAN_UNINIT) panic("rman_init");
    if (rm->rm_type == RMAN_GAUGE) panic("implement RMAN_GAUGE");
    rm->rm_list.init();
    rm->rm_slock = static_cast<uint32_t*>(malloc(sizeof(uint32_t), M_RMAN, M_NOWAIT | M_ZERO));
    if (rm->rm_slock == nullptr) return ENOMEM;
    rman_head.insert_tail(rm);
    return 0;
}

int rman_manage_region(rman* rm, uint32_t start, uint32_t end) {
    if (end < start) return EINVAL;
    resource* r = new_record(rm, start, end, 0, nullptr);
    if (r == nullptr) return ENOMEM;
    if (resource* s = first_reaching(rm, start)) rm->rm_list.insert_before(s, r);
    else rm->rm_list.insert_tail(r);
    return 0;
}

int rman_fini(rman* rm) {
    for (resource* r : rm->rm_list)
        if (r->r_flags & RF_ALLOCATED) return EBUSY;
    while (resource* r = rm->rm_list.first()) {
        rm->rm_list.remove(r);
        free(r, M_RMAN);
    }
    rman_head.remove(rm);
    free(rm->rm_slock, M_RMAN);
    rm->rm_slock = nullptr;
    return 0;
}

resource* rman_reserve_resource(rman* rm, uint32_t start, uint32_t end, uint32_t count,
                                uint32_t flags, device* dev) {
    bool want_active = flags & RF_ACTIVE;
    flags &= ~RF_ACTIVE;
    if (count == 0 || end < start) return nullptr;
    resource* s = first_reaching(rm, start);
    if (s == nullptr) return nullptr;
    bool found = false;
    resource* rv = reserve_exclusive(rm, s, start, end, count, flags, dev, &found);
    if (!found && (flags & (RF_SHAREABLE | RF_TIMESHARE)))
        rv = reserve_shared(rm, s, start, end, count, flags, dev);
    if (rv != nullptr && want_active && rman_activate_resource(rv) != 0) {
        rman_release_resource(rv);
        return nullptr;
    }
    return rv;
}

int rman_activate_resource(resource* r) {
    resource* whohas = nullptr;
    return int_rman_activate_resource(r, &whohas);
}

int rman_await_resource(resource* r, int pri, int timo) {
    for (;;) {
        resource* whohas = nullptr;
        int rv = int_rman_activate_resource(r, &whohas);
        if (rv != EBUSY) return rv;
        if (r->r_sharehead == nullptr) panic("rman_await_resource");
        // Marking and sleeping at splhigh: a release cannot slip in between and miss us.
        SplGuard g(splhigh);
        whohas->r_flags |= RF_WANTED;
        rv = tsleep(r->r_sharehead, pri, "rmwait", timo);
        if (rv != 0) return rv;
    }
}

int rman_deactivate_resource(resource* r) {
    r->r_flags &= ~RF_ACTIVE;
    if (r->r_flags & RF_WANTED) {
        r->r_flags &= ~RF_WANTED;
        if (r->r_sharehead != nullptr) wakeup(r->r_sharehead);
    }
    return 0;
}

int rman_release_resource(resource* r) {
    if (r->r_flags & RF_ACTIVE) (void)rman_deactivate_resource(r);
    if (r->r_sharehead != nullptr) release_shared(r);
    else release_merge(r);
    return 0;
}

}  // namespace rk
