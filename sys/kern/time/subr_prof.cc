// Kernel and process profiling on the statistics clock. A process's buffer lives in its own
// memory, which an interrupt may not touch: the interrupt only notes the tick and the return
// to user mode adds it.
#include "kern/time/gmon.h"

#include "machine/globaldata.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/resource/resourcevar.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysargs.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/clock.h"

namespace rk {

gmonparam _gmonparam = {GMON_PROF_NOMEM, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};
int profile_on_boot;

namespace {

void* prof_block;  // tos, histogram and froms in one allocation

}  // namespace

int kminit() {
    gmonparam* p = &_gmonparam;
    uint32_t lo, hi;
    kern_text_range(&lo, &hi);
    p->lowpc = lo;
    p->highpc = (hi + HISTFRACTION * 2 - 1) & ~(HISTFRACTION * 2 - 1);
    p->textsize = p->highpc - p->lowpc;
    printf("Profiling kernel, textsize=%lu [%x..%x]\n", static_cast<unsigned long>(p->textsize), p->lowpc,
           p->highpc);
    p->kcountsize = p->textsize / HISTFRACTION;
    p->hashfraction = HASHFRACTION;
    p->fromssize = p->textsize / HASHFRACTION;
    uint32_t limit = p->textsize * ARCDENSITY / 100;
    p->tolimit = limit < MINARCS ? MINARCS : limit > MAXARCS ? MAXARCS : limit;
    p->tossize = p->tolimit * GPROF_TOSTRUCT_SIZE;
    auto* cp = static_cast<char*>(malloc(p->kcountsize + p->fromssize + p->tossize, M_GPROF, M_NOWAIT | M_ZERO));
    if (cp == nullptr) {
        printf("No memory for profiling.\n");
        return ENOMEM;
    }
    prof_block = cp;
    p->tos = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cp));
    cp += p->tossize;
    p->kcount = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cp));
    cp += p->kcountsize;
    p->froms = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cp));
    return 0;
}

void kmfree() {
    // The clock's tick reads the counters: they are gone from its view before their memory
    // is, since a tick can come in the middle of the free.
    void* block = prof_block;
    prof_block = nullptr;
    _gmonparam.kcount = _gmonparam.froms = _gmonparam.tos = 0;
    // Items 1-3 are read and written through these sizes: none is left over a freed array.
    _gmonparam.kcountsize = _gmonparam.fromssize = _gmonparam.tossize = 0;
    if (block != nullptr) free(block, M_GPROF);
}

void kmstartup(void*) {
    if (profile_on_boot == 0 || kminit() != 0) return;
    _gmonparam.profrate = profhz;
    startprofclock(&proc0);
    _gmonparam.state = GMON_PROF_ON;
}
SYSINIT(kmem, STARTUP_PROFILE, STARTUP_ORDER_FIRST, kmstartup, nullptr);

void kprof_tick(uint32_t pc) {
    const gmonparam& g = _gmonparam;
    if (g.state != GMON_PROF_ON || g.kcount == 0) return;
    uint32_t i = pc - g.lowpc;
    if (pc < g.lowpc || i >= g.textsize) return;
    reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(g.kcount))[i / (HISTFRACTION * 2)]++;
}

namespace {

// Moves to a new state as kern.prof item 0 is written.
int prof_set_state(int state) {
    gmonparam* gp = &_gmonparam;
    if (state == gp->state) return 0;
    switch (state) {
    case GMON_PROF_NOMEM:
        stopprofclock(&proc0);
        kmfree();
        gp->state = GMON_PROF_NOMEM;
        return 0;
    case GMON_PROF_OFF:
    case GMON_PROF_ON:
        if (gp->state == GMON_PROF_NOMEM) {
            if (int error = kminit(); error != 0) return error;
        }
        gp->state = GMON_PROF_OFF;
        if (state == GMON_PROF_OFF) {
            stopprofclock(&proc0);
            return 0;
        }
        gp->profrate = profhz;
        startprofclock(&proc0);
        gp->state = GMON_PROF_ON;
        return 0;
    default: return EINVAL;
    }
}

int sysctl_kern_prof(SYSCTL_HANDLER_ARGS) {
    auto* name = static_cast<int*>(arg1);
    auto namelen = static_cast<u_int>(arg2);
    gmonparam* gp = &_gmonparam;
    if (namelen != 1) return ENOTDIR;
    auto arr = [](uint32_t addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr)); };
    switch (name[0]) {
    case GPROF_STATE: {
        int state = gp->state;
        int error = sysctl_handle_int(oidp, &state, 0, req);
        if (error != 0 || req->newptr == nullptr) return error;
        return prof_set_state(state);
    }
    case GPROF_COUNT: return sysctl_handle_opaque(oidp, arr(gp->kcount), static_cast<intptr_t>(gp->kcountsize), req);
    case GPROF_FROMS: return sysctl_handle_opaque(oidp, arr(gp->froms), static_cast<intptr_t>(gp->fromssize), req);
    case GPROF_TOS: return sysctl_handle_opaque(oidp, arr(gp->tos), static_cast<intptr_t>(gp->tossize), req);
    case GPROF_GMONPARAM:
        // The record holds kernel addresses the arrays are read through: nobody writes it.
        if (req->newptr != nullptr) return EPERM;
        return sysctl_handle_opaque(oidp, gp, sizeof *gp, req);
    default: return EOPNOTSUPP;
    }
}

}  // namespace

SYSCTL_NODE(_kern, KERN_PROF, prof, CTLFLAG_RW, sysctl_kern_prof);

int profil(proc* p, profil_args* uap) {
    if (uap->scale > 0x10000) return EINVAL;
    if (uap->scale == 0) {
        stopprofclock(p);
        return 0;
    }
    uprof* upp = &p->p_stats->p_prof;
    {
        SplGuard g(splstatclock);
        upp->pr_base = uap->samples;
        upp->pr_size = uap->size;
        upp->pr_off = uap->offset;
        upp->pr_scale = uap->scale;
    }
    startprofclock(p);
    return 0;
}

int64_t prof_bucket(const proc* p, uint32_t pc) {
    const uprof& up = p->p_stats->p_prof;
    if (pc < up.pr_off) return -1;
    uint64_t i = ((static_cast<uint64_t>(pc - up.pr_off) * up.pr_scale) >> 16) & ~uint64_t{1};
    if (i >= up.pr_size) return -1;
    return static_cast<int64_t>(i);
}

void addupc_intr(proc* p, uint32_t pc, u_int nticks) {
    if (nticks == 0 || p->p_stats == nullptr) return;
    int64_t i = prof_bucket(p, pc);
    if (i < 0) return;
    uprof* up = &p->p_stats->p_prof;
    void* addr = reinterpret_cast<void*>(static_cast<uintptr_t>(up->pr_base + static_cast<uint32_t>(i)));
    int v = fuswintr(addr);
    if (v == -1 || suswintr(addr, v + static_cast<int>(nticks)) == -1) {
        up->pr_addr = pc;
        up->pr_ticks = nticks;
        p->p_flag |= P_OWEUPC;
        __atomic_fetch_or(&astpending, AST_PENDING, __ATOMIC_RELAXED);
    }
}

void addupc_task(proc* p, uint32_t pc, u_int nticks) {
    if ((p->p_flag & P_PROFILING) == 0 || nticks == 0) return;
    int64_t i = prof_bucket(p, pc);
    if (i < 0) return;
    void* addr = reinterpret_cast<void*>(static_cast<uintptr_t>(p->p_stats->p_prof.pr_base + static_cast<uint32_t>(i)));
    uint16_t v;
    if (copyin(addr, &v, sizeof v) == 0) {
        v = static_cast<uint16_t>(v + nticks);
        if (copyout(&v, addr, sizeof v) == 0) return;
    }
    stopprofclock(p);
}

}  // namespace rk
