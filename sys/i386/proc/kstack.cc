// Kernel-stack painting, the overflow canary and the high-water mark (kstack.h).
#include "i386/proc/kstack.h"
#include "kern/proc/proc.h"
#include "kern/proc/proclist.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

kstack_record kstack_deepest;

namespace {

const uint32_t* stack_words(const user* up) {
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(up) + KSTACK_BOTTOM);
}

void note(kstack_record* r, uint32_t used, const proc* p) {
    if (used <= r->used) return;
    r->used = used;
    r->pid = p->p_pid;
    strlcpy(r->comm, p->p_comm, sizeof r->comm);
}

}  // namespace

void kstack_paint(user* up, uint32_t top) {
    auto* w = const_cast<uint32_t*>(stack_words(up));
    for (uint32_t off = KSTACK_BOTTOM; off + 4 <= top; off += 4) *w++ = KSTACK_PAINT;
}

bool kstack_canary_intact(const user* up) {
    const uint32_t* w = stack_words(up);
    for (uint32_t i = 0; i < KSTACK_CANARY / 4; i++)
        if (w[i] != KSTACK_PAINT) return false;
    return true;
}

uint32_t kstack_used(const user* up) {
    const uint32_t* w = stack_words(up);
    uint32_t i = 0;
    while (i < KSTACK_SIZE / 4 && w[i] == KSTACK_PAINT) i++;
    return KSTACK_SIZE - 4 * i;
}

void kstack_check(proc* p) {
    if (p->p_addr != nullptr && !kstack_canary_intact(p->p_addr))
        panic("kernel stack overflow: pid %d (%s) went below its %u bytes into the u-area's statistics", p->p_pid,
              p->p_comm, KSTACK_SIZE);
}

void kstack_exit(proc* p) {
    kstack_check(p);
    note(&kstack_deepest, kstack_used(p->p_addr), p);
}

kstack_record kstack_deepest_now(bool with_proc0) {
    kstack_record r = kstack_deepest;
    for (proc* p : allproc)
        if (p->p_addr != nullptr && (p->p_flag & P_RESIDENT) && p->p_stat != PSTATE_ZOMBIE &&
            (with_proc0 || p != &proc0))
            note(&r, kstack_used(p->p_addr), p);
    return r;
}

namespace {

int sysctl_kstack_max(SYSCTL_HANDLER_ARGS) {
    int used = static_cast<int>(kstack_deepest_now(true).used);
    return sysctl_handle_int(oidp, &used, 0, req);
}

}  // namespace

SYSCTL_PROC(_debug, OID_AUTO, kstack_max, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_kstack_max, "I");
SYSCTL_INT(_debug, OID_AUTO, kstack_size, CTLFLAG_RD, nullptr, KSTACK_SIZE);

}  // namespace rk
