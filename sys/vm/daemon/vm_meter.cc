// Per-second VM accounting: the load averages (every 5 seconds the number of runnable
// processes and short-term kernel sleepers, folded into decaying 1, 5 and 15 minute
// averages), the swapper's nudge and the high page-out rate warning; and the vm.loadavg and
// vm.vmmeter reports.
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {

// exp(-5/60), exp(-5/300), exp(-5/900) in 11-bit fixed point.
static constexpr uint32_t cexp[3] = {1884, 2014, 2036};
static constexpr int LOADAV_SECONDS = 5;
static constexpr uint32_t MAXSLP = 20;  // seconds asleep after which a process counts as idle

static_assert(sizeof(loadavg) == 16, "vm.loadavg is read by user space");
SYSCTL_STRUCT(_vm, 2, loadavg, CTLFLAG_RD, &averunnable, loadavg);

static u_int pageout_error_threshold = 250;  // swap pages a second
static u_int pageout_message_interval = 600;  // seconds between warnings
SYSCTL_UINT(_vm, OID_AUTO, pageout_error_threshold, CTLFLAG_RW, &pageout_error_threshold, 0);
SYSCTL_UINT(_vm, OID_AUTO, pageout_message_interval, CTLFLAG_RW, &pageout_message_interval, 0);
static pageout_rate pageout_stats;

static bool counts_as_running(const proc* p) {
    switch (p->p_stat) {
    case PSTATE_SLEEP: return p->p_priority <= PZERO && p->p_slptime == 0;
    case PSTATE_RUN:
    case PSTATE_NEW: return true;
    default: return false;
    }
}

static void loadav(loadavg* avg) {
    uint32_t nrun = 0;
    for (proc* p : allproc)
        if (counts_as_running(p)) nrun++;
    for (int i = 0; i < 3; i++)
        avg->ldavg[i] = (cexp[i] * avg->ldavg[i] + nrun * FSCALE * (FSCALE - cexp[i])) >> FSHIFT;
}

// Once a second from schedcpu.
void vmmeter() {
    if (time_second % LOADAV_SECONDS == 0) loadav(&averunnable);
    if (proc0.p_slptime > MAXSLP / 2) wakeup(&proc0);
    timeval up;
    getmicrouptime(&up);
    uint32_t mean;
    if (pageout_rate_tick(&pageout_stats, cnt.v_swappgsout, up.tv_sec, pageout_error_threshold,
                          pageout_message_interval, &mean))
        log(LOG_ERR, "High pageout rate!! %d pages/sec.\n", static_cast<int>(mean));
}

// vm.vmmeter: processes by state and the pages of objects, in use and active.
struct vmtotal {
    int16_t t_rq, t_dw, t_pw, t_sl, t_sw;
    int16_t t_pad;
    uint32_t t_vm, t_avm, t_rm, t_arm, t_vmshr, t_avmshr, t_rmshr, t_armshr, t_free;
};
static_assert(sizeof(vmtotal) == 48, "vm.vmmeter is read by user space");

// Counts p's state; true when its map's objects are to be marked active.
static bool count_process(const proc* p, vmtotal* t) {
    bool resident = p->p_flag & P_RESIDENT;
    switch (p->p_stat) {
    case PSTATE_NEW:
    case PSTATE_RUN:
        (resident ? t->t_rq : t->t_sw)++;
        return p->p_stat == PSTATE_RUN;
    case PSTATE_SLEEP:
    case PSTATE_STOP:
        if (resident && p->p_priority <= PZERO) t->t_dw++;
        else if (resident && p->p_slptime < MAXSLP) t->t_sl++;
        else if (!resident && p->p_slptime < MAXSLP) t->t_sw++;
        return p->p_slptime < MAXSLP;
    default: return false;
    }
}

static bool mark_active(vmspace* vm) {
    bool paging = false;
    vm_map* map = &vm->vm_map;
    for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (vm_map_entry_is_submap(e) || e->object.vm_object == nullptr) continue;
        e->object.vm_object->flags |= OBJ_ACTIVE;
        paging |= e->object.vm_object->paging_in_progress != 0;
    }
    return paging;
}

static void count_object(const vm_object* o, vmtotal* t) {
    if (o->type == OBJT_DEVICE) return;
    bool active = o->flags & OBJ_ACTIVE;
    auto size = o->size, resident = static_cast<uint32_t>(o->resident_page_count);
    t->t_vm += size;
    t->t_rm += resident;
    if (active) {
        t->t_avm += size;
        t->t_arm += resident;
    }
    if (o->shadow_count > 1) {
        t->t_vmshr += size;
        t->t_rmshr += resident;
        if (active) {
            t->t_avmshr += size;
            t->t_armshr += resident;
        }
    }
}

// Walks the process and object lists without sleeping, so neither changes under it.
static int vmtotal_sysctl(SYSCTL_HANDLER_ARGS) {
    vmtotal total{};
    for (vm_object* o : vm_object_list) o->flags &= ~OBJ_ACTIVE;
    for (proc* p : allproc) {
        if (p->p_flag & P_KERNPROC) continue;
        if (count_process(p, &total) && p->p_vmspace != nullptr && mark_active(p->p_vmspace)) total.t_pw++;
    }
    for (vm_object* o : vm_object_list) count_object(o, &total);
    total.t_free = cnt.v_free_count + cnt.v_cache_count;
    return sysctl_handle_opaque(oidp, &total, sizeof total, req);
}
SYSCTL_PROC(_vm, 1, vmmeter, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, vmtotal_sysctl, "S,vmtotal");

}  // namespace rk
