// The chassis nodes' per-process slots and bus locks.
#include "chassis/crv_slots.h"

#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int LOCK_PRI = 15, LOCK_TIMO = 100;

bool gone(pid_t pid) { return pid != 0 && pfind(pid) == nullptr; }

}  // namespace

uint32_t crv_ioc_word(u_long cmd, const void* data) {
    size_t len = (cmd >> 16) & 0x1fff;
    uint32_t v = 0;
    memcpy(&v, data, len < sizeof v ? len : sizeof v);
    return v;
}

int crv_slots_open(crv_slots* s, pid_t pid) {
    while (s->dying)
        if (int e = tsleep(&s->dying, LOCK_PRI | PCATCH, "slotgo", 0); e != 0) return e;
    if (s->slots == nullptr) {
        size_t len = sizeof(crv_slot) * static_cast<size_t>(s->nslots) + s->data_len;
        auto* area = static_cast<uint8_t*>(malloc(len, M_DEVBUF, M_NOWAIT | M_ZERO));
        if (area == nullptr) return ENOMEM;
        s->slots = reinterpret_cast<crv_slot*>(area);
        s->data = area + sizeof(crv_slot) * static_cast<size_t>(s->nslots);
    }
    SplGuard g(splhigh);
    for (int i = 0; i < s->nslots; i++) {
        crv_slot& slot = s->slots[i];
        if (slot.pid == 0 || gone(slot.pid)) {
            slot = {};
            slot.pid = pid;
            return 0;
        }
    }
    return EAGAIN;
}

namespace {

void free_area(crv_slots* s) {
    if (s->slots != nullptr) free(s->slots, M_DEVBUF);
    s->slots = nullptr;
    s->data = nullptr;
    if (s->dying) {
        s->dying = false;
        wakeup(&s->dying);
    }
}

}  // namespace

void crv_slots_close(crv_slots* s) {
    SplGuard g(splhigh);
    if (s->busy == 0) {
        free_area(s);
        return;
    }
    for (int i = 0; i < s->nslots; i++) s->slots[i].flags |= CRV_SLOT_REVOKED;
    s->dying = true;
}

bool crv_slots_revoked(const crv_slot* slot) { return (slot->flags & CRV_SLOT_REVOKED) != 0; }

crv_slot_use::crv_slot_use(crv_slots* s, pid_t pid) : s_(s), slot_(nullptr) {
    SplGuard g(splhigh);
    if (s->dying) return;
    slot_ = crv_slots_find(s, pid);
    if (slot_ != nullptr) s->busy++;
}

crv_slot_use::~crv_slot_use() {
    if (slot_ == nullptr) return;
    SplGuard g(splhigh);
    if (--s_->busy == 0 && s_->dying) free_area(s_);
}

crv_slot* crv_slots_find(crv_slots* s, pid_t pid) {
    if (s->slots == nullptr || pid == 0) return nullptr;
    for (int i = 0; i < s->nslots; i++)
        if (s->slots[i].pid == pid) return &s->slots[i];
    return nullptr;
}

int crv_slots_live(crv_slots* s) {
    SplGuard g(splhigh);
    int n = 0;
    for (int i = 0; s->slots != nullptr && i < s->nslots; i++)
        if (s->slots[i].pid != 0 && !gone(s->slots[i].pid)) n++;
    return n;
}

int crv_buslock_take(crv_buslock* l, crv_slot* who, uint8_t hold_bit) {
    SplGuard g(splhigh);
    for (;;) {
        if (crv_slots_revoked(who)) return ENXIO;
        if (l->holder == nullptr || l->holder == who) break;
        if (who->flags & CRV_SLOT_NOWAIT) return EAGAIN;
        int e = tsleep(l, LOCK_PRI | PCATCH, l->wmesg, LOCK_TIMO);
        if (e != 0 && e != EWOULDBLOCK) return e;
    }
    l->holder = who;
    who->flags |= hold_bit;
    return 0;
}

int crv_buslock_release(crv_buslock* l, crv_slot* who, uint8_t hold_bit) {
    SplGuard g(splhigh);
    if (!(who->flags & hold_bit) || l->holder != who) return EACCES;
    who->flags &= static_cast<uint8_t>(~hold_bit);
    l->holder = nullptr;
    wakeup_one(l);
    return 0;
}

int crv_pidsema_take(pid_t* sema, crv_slot* who, uint8_t flag_bit, bool wait, const char* wmesg) {
    SplGuard g(splhigh);
    for (;;) {
        if (crv_slots_revoked(who)) return ENXIO;
        if (*sema == who->pid) break;
        if (*sema == 0 || gone(*sema)) {
            *sema = who->pid;
            break;
        }
        if (!wait) return EAGAIN;
        // Timed: a holder that exits wakes nobody.
        if (int e = tsleep(sema, LOCK_PRI | PCATCH, wmesg, LOCK_TIMO); e != 0 && e != EWOULDBLOCK) return e;
    }
    who->flags |= flag_bit;
    return 0;
}

int crv_pidsema_release(pid_t* sema, crv_slot* who, uint8_t flag_bit) {
    SplGuard g(splhigh);
    if (!(who->flags & flag_bit) || *sema != who->pid) return EACCES;
    who->flags &= static_cast<uint8_t>(~flag_bit);
    *sema = 0;
    wakeup_one(sema);
    return 0;
}

}  // namespace rk
