// Resource limits: the shared limit record, its copy on write, the limit calls and the CPU
// limit the switch path applies. Process context, except limit_cpu_check (splstatclock).
#include "kern/cred/ucred.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/vm.h"

namespace rk {

constexpr int64_t USEC_PER_SEC = 1000000;
constexpr int64_t CPU_LIMIT_MAX_SEC = RLIM_INFINITY / USEC_PER_SEC;  // beyond: no CPU limit
constexpr int64_t CPU_LIMIT_GRACE = 5;  // seconds added to the soft limit after SIGXCPU

static int64_t cpu_limit_usec(int64_t sec) { return sec > CPU_LIMIT_MAX_SEC ? RLIM_INFINITY : sec * USEC_PER_SEC; }

proc_limits* limcopy(const proc_limits* lim) {
    auto* copy = static_cast<proc_limits*>(malloc(sizeof(proc_limits), M_SUBPROC, M_WAITOK));
    *copy = *lim;
    copy->p_lflags = 0;
    copy->p_refcnt = 1;
    return copy;
}

void limfree(proc_limits* lim) {
    RK_ASSERT(lim->p_refcnt > 0, "limfree: free limits %p", static_cast<void*>(lim));
    if (--lim->p_refcnt == 0) free(lim, M_SUBPROC);
}

static int64_t clamp_max(int64_t v, int64_t max) { return v > max ? max : v; }

static void clamp_both(rlimit* lim, int64_t max) {
    lim->rlim_cur = clamp_max(lim->rlim_cur, max);
    lim->rlim_max = clamp_max(lim->rlim_max, max);
}

// Opens or closes the stack pages between the old and the new soft limit below the top of
// the user stack. An old limit beyond the ceiling counts as the ceiling: no region reaches
// below it.
static void stack_limit_protect(proc* p, int64_t old_cur, int64_t new_cur) {
    if (p->p_vmspace == nullptr) return;
    old_cur = clamp_max(old_cur, MAXSSIZ);
    if (old_cur == new_cur) return;
    bool grow = new_cur > old_cur;
    int64_t low = grow ? new_cur : old_cur;
    uint32_t size = static_cast<uint32_t>(grow ? new_cur - old_cur : old_cur - new_cur);
    uint32_t addr = trunc_page(USRSTACK - static_cast<uint32_t>(low));
    size = round_page(size);
    (void)vm_map_protect(&p->p_vmspace->vm_map, addr, addr + size, grow ? VM_PROT_ALL : VM_PROT_NONE, false);
}

// Resource-specific effects and ceilings; lim is the new value, cur the stored one.
static void apply_limit(proc* p, u_int which, rlimit* lim, const rlimit* cur) {
    switch (which) {
    case RLIMIT_CPU:
        p->p_limit->p_cpulimit = cpu_limit_usec(lim->rlim_cur);
        break;
    case RLIMIT_DATA:
        clamp_both(lim, MAXDSIZ);
        break;
    case RLIMIT_STACK:
        clamp_both(lim, MAXSSIZ);
        if (lim->rlim_cur != cur->rlim_cur) stack_limit_protect(p, cur->rlim_cur, lim->rlim_cur);
        break;
    case RLIMIT_NOFILE:
        clamp_both(lim, maxfilesperproc);
        break;
    case RLIMIT_NPROC:
        clamp_both(lim, maxprocperuid);
        break;
    default:
        break;
    }
}

int dosetrlimit(proc* p, u_int which, rlimit* limp) {
    if (which >= RLIM_NLIMITS) return EINVAL;
    if (limp->rlim_cur < 0) limp->rlim_cur = RLIM_INFINITY;
    if (limp->rlim_max < 0) limp->rlim_max = RLIM_INFINITY;
    const rlimit* alimp = &p->p_limit->pl_rlimit[which];
    if (limp->rlim_cur > alimp->rlim_max || limp->rlim_max > alimp->rlim_max)
        if (int error = suser_xxx(nullptr, p, PRISON_ROOT)) return error;
    if (limp->rlim_cur > limp->rlim_max) limp->rlim_cur = limp->rlim_max;
    if (p->p_limit->p_refcnt > 1 && (p->p_limit->p_lflags & PL_SHAREMOD) == 0) {
        proc_limits* shared = p->p_limit;
        p->p_limit = limcopy(shared);
        shared->p_refcnt--;
    }
    apply_limit(p, which, limp, &p->p_limit->pl_rlimit[which]);
    p->p_limit->pl_rlimit[which] = *limp;
    return 0;
}

// Selectors are unsigned to us: a negative one is out of range, never an index.
int getrlimit(proc* p, getrlimit_args* a) {
    if (a->which >= RLIM_NLIMITS) return EINVAL;
    return copyout(&p->p_limit->pl_rlimit[a->which], a->rlp, sizeof(rlimit));
}

int setrlimit(proc* p, setrlimit_args* a) {
    rlimit lim;
    if (int error = copyin(a->rlp, &lim, sizeof lim)) return error;
    return dosetrlimit(p, a->which, &lim);
}

// The old record holds the low words; an unlimited value reads as the largest 32-bit one.
static int32_t old_limit(int64_t v) {
    auto low = static_cast<int32_t>(v);
    return low == -1 ? 0x7fffffff : low;
}

int ogetrlimit(proc* p, ogetrlimit_args* a) {
    if (a->which >= RLIM_NLIMITS) return EINVAL;
    const rlimit& rl = p->p_limit->pl_rlimit[a->which];
    orlimit olim = {old_limit(rl.rlim_cur), old_limit(rl.rlim_max)};
    return copyout(&olim, a->rlp, sizeof olim);
}

int osetrlimit(proc* p, osetrlimit_args* a) {
    orlimit olim;
    if (int error = copyin(a->rlp, &olim, sizeof olim)) return error;
    rlimit lim = {olim.rlim_cur, olim.rlim_max};
    return dosetrlimit(p, a->which, &lim);
}

void limit_cpu_check(proc* p) {
    proc_limits* lim = p->p_limit;
    if (lim == nullptr || lim->p_cpulimit == RLIM_INFINITY) return;
    auto runtime = static_cast<int64_t>(p->p_runtime);
    if (runtime <= lim->p_cpulimit) return;
    rlimit* rl = &lim->pl_rlimit[RLIMIT_CPU];
    if (runtime / USEC_PER_SEC >= rl->rlim_max) {
        killproc(p, "exceeded maximum CPU limit");
        return;
    }
    psignal(p, SIGXCPU);
    if (rl->rlim_cur < rl->rlim_max) {
        rl->rlim_cur += CPU_LIMIT_GRACE;
        lim->p_cpulimit = cpu_limit_usec(rl->rlim_cur);
    }
}

}  // namespace rk
