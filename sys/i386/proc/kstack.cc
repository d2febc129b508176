// Kernel-stack painting, the overflow canary and the high-water mark (kstack.h).
#include "i386/proc/kstack.h"
#include "ddb/db_sym.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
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

kstack_path kstack_deepest_path;
bool kstack_show_paths;

void kstack_probe_at(uintptr_t fp) {
    proc* p = curproc;
    if (p == nullptr || p->p_addr == nullptr) return;
    auto base = reinterpret_cast<uintptr_t>(p->p_addr);
    if (fp >= base + UAREA_FRAME || fp < base) return;  // not on this process's stack (a host test)
    auto used = static_cast<uint32_t>(base + UAREA_FRAME - fp);
    kstack_path& r = kstack_deepest_path;
    if (used <= r.used) return;
    r.used = used;
    r.pid = p->p_pid;
    strlcpy(r.comm, p->p_comm, sizeof r.comm);
    r.npcs = 0;
    r.nesting = intr_nesting_level;
    r.shown = false;
    // The frame-pointer chain, each frame above the last and below the user frame.
    for (uintptr_t f = fp; r.npcs < KSTACK_PATH_FRAMES && f >= fp && f + 8 <= base + UAREA_FRAME;) {
        auto* w = reinterpret_cast<const uint32_t*>(f);
        r.depth[r.npcs] = static_cast<uint16_t>(base + UAREA_FRAME - f);
        r.pcs[r.npcs++] = w[1];
        if (w[0] <= f) break;
        f = w[0];
    }
}

void kstack_print_path(const kstack_path& path) {
    printf("kstack: deepest path %u of %u bytes, pid %d (%s), %u interrupt levels:\n", path.used, KSTACK_SIZE,
           path.pid, path.comm, path.nesting);
    for (int i = 0; i < path.npcs; i++) {
        printf("    %5u ", path.depth[i]);
        db_printsym(static_cast<db_expr_t>(path.pcs[i]), DB_SYM_PROC);
        printf("\n");
    }
}

void kstack_check(proc* p) {
    if (p->p_addr != nullptr && !kstack_canary_intact(p->p_addr)) {
        if (kstack_deepest_path.pid == p->p_pid) kstack_print_path(kstack_deepest_path);
        panic("kernel stack overflow: pid %d (%s) went below its %u bytes into the u-area's statistics", p->p_pid,
              p->p_comm, KSTACK_SIZE);
    }
}

void kstack_exit(proc* p) {
    kstack_check(p);
    note(&kstack_deepest, kstack_used(p->p_addr), p);
    kstack_path& deep = kstack_deepest_path;
    if (kstack_show_paths && !deep.shown && deep.used > KSTACK_SHOW_OVER) {
        deep.shown = true;
        kstack_print_path(deep);
    }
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
