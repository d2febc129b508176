// The VM daemon (resident-set limits and swapping processes out), the uncache daemon (cache
// pages back to the free queues for interrupt-level allocations) and the swapper, process
// 0's endless loop that brings swapped-out processes back in.
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/md_proc.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

proc* vmproc;
proc* vmuncacheproc;
int vm_uncache_needed;
int vm_uncache_interval = 1;
u_int vm_uncache_freepg;

SYSCTL_INT(_vm, OID_AUTO, vmuncache_interval, CTLFLAG_RW, &vm_uncache_interval, 0);
SYSCTL_UINT(_vm, OID_AUTO, vmuncache_freepg, CTLFLAG_RD, &vm_uncache_freepg, 0);

constexpr int kVmDaemonPri = 40;
constexpr int ACT_MAX = 64, ACT_ADVANCE = 3;

// ---------------------------------------------------------------- resident-set limits

static void vm_pageout_object_deactivate_pages(vm_map* map, vm_object* object, vm_pindex_t desired,
                                               bool map_remove_only) {
    pmap_t pmap = map->pmap;
    for (; object != nullptr; object = object->backing_object) {
        if (object->type == OBJT_DEVICE || object->type == OBJT_PHYS) return;
        if (object->paging_in_progress) return;
        bool remove_mode = map_remove_only || object->shadow_count > 1;
        vm_page* next;
        for (vm_page* p = object->memq.first(); p != nullptr; p = next) {
            next = vm_object_pagelist::next(p);
            if (static_cast<vm_pindex_t>(pmap->pm_stats.resident_count) <= desired) return;
            if (p->wire_count || p->hold_count || p->busy || (p->flags & (PG_BUSY | PG_UNMANAGED))) continue;
            if (!pmap_page_exists(pmap, p)) continue;
            cnt.v_pdpages++;
            int actcount = pmap_ts_referenced(p);
            if (actcount) p->flags |= PG_REFERENCED;
            else if (p->flags & PG_REFERENCED) actcount = 1;
            if (p->queue != PQ_ACTIVE && (p->flags & PG_REFERENCED)) {
                vm_page_activate(p);
                p->act_count = static_cast<uint8_t>(p->act_count + actcount);
                p->flags &= ~PG_REFERENCED;
            } else if (p->queue == PQ_ACTIVE) {
                if ((p->flags & PG_REFERENCED) == 0) {
                    p->act_count = static_cast<uint8_t>(p->act_count > 0 ? p->act_count - 1 : 0);
                    if (!remove_mode && (vm_pageout_algorithm != 0 || p->act_count == 0)) {
                        vm_page_protect_none(p);
                        vm_page_deactivate(p);
                    } else {
                        SplGuard g(splvm);
                        vm_page_queues[PQ_ACTIVE].pl.remove(p);
                        vm_page_queues[PQ_ACTIVE].pl.insert_tail(p);
                    }
                } else {
                    vm_page_activate(p);
                    p->flags &= ~PG_REFERENCED;
                    if (p->act_count < ACT_MAX - ACT_ADVANCE) p->act_count = static_cast<uint8_t>(p->act_count + ACT_ADVANCE);
                    SplGuard g(splvm);
                    vm_page_queues[PQ_ACTIVE].pl.remove(p);
                    vm_page_queues[PQ_ACTIVE].pl.insert_tail(p);
                }
            } else if (p->queue == PQ_INACTIVE) {
                vm_page_protect_none(p);
            }
        }
    }
}

static bool map_try_lock(vm_map* map) {
    if (lockmgr(&map->lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, curproc) != 0) return false;
    map->timestamp++;
    return true;
}

void vm_pageout_map_deactivate_pages(vm_map* map, vm_pindex_t desired) {
    if (!map_try_lock(map)) return;
    vm_object* bigobj = nullptr;
    int bigres = 0;
    for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (e->eflags & (MAP_ENTRY_IS_SUB_MAP)) continue;
        vm_object* obj = e->object.vm_object;
        if (obj != nullptr && obj->shadow_count <= 1 && obj->resident_page_count > bigres) {
            bigobj = obj;
            bigres = obj->resident_page_count;
        }
    }
    if (bigobj != nullptr) vm_pageout_object_deactivate_pages(map, bigobj, desired, false);
    for (vm_map_entry* e = map->header.next;
         e != &map->header && static_cast<vm_pindex_t>(map->pmap->pm_stats.resident_count) > desired; e = e->next) {
        if (e->eflags & MAP_ENTRY_IS_SUB_MAP) continue;
        if (vm_object* obj = e->object.vm_object; obj != nullptr)
            vm_pageout_object_deactivate_pages(map, obj, desired, false);
    }
    if (desired == 0) pmap_remove(map->pmap, 0, VM_MAXUSER_ADDRESS);
    vm_map_unlock(map);
}

// ---------------------------------------------------------------- the swapper

static void swapout(proc* p) {
    log(LOG_INFO, "swapping out %s[%d]\n", p->p_comm, p->p_pid);
    if (p->p_stats != nullptr) p->p_stats->p_ru.ru_nswap++;
    p->p_vmspace->vm_swrss = p->p_vmspace->vm_pmap.pm_stats.resident_count;
    {
        SplGuard g(splhigh);
        p->p_flag &= ~P_RESIDENT;
        p->p_flag |= P_SWAPPING;
        if (on_runqueue(p)) remrunqueue(p);
    }
    (void)spl0();
    pmap_swapout_proc(p);
    p->p_flag &= ~P_SWAPPING;
    wakeup(&p->p_addr);
    p->p_swtime = 0;
}

bool swapout_candidate(const proc* p, int action) {
    if (p->p_lock != 0 || (p->p_flag & P_RESIDENT) == 0) return false;
    if (p->p_flag & (P_TRACED | P_KERNPROC | P_EXITING | P_SWAPPING)) return false;
    if (p->p_stat != PSTATE_SLEEP && p->p_stat != PSTATE_STOP) return false;
    if (p->p_rtprio_type == RTP_PRIO_REALTIME || p->p_rtprio_type == RTP_PRIO_FIFO) return false;
    if ((p->p_priority & 0x7f) < PSOCK) return false;
    if (p->p_slptime < static_cast<uint32_t>(swap_idle_threshold1)) return false;
    if ((action & VM_SWAP_NORMAL) == 0 && p->p_slptime < static_cast<uint32_t>(swap_idle_threshold2)) return false;
    return true;
}

static void swapout_procs(int action) {
    // Without free swap a u-area has nowhere to go: swapping a process out frees nothing and
    // its pages would wait for a write that cannot be made.
    if (vm_swap_size <= 0) return;
    bool didswap = false;
retry:
    for (proc* p : allproc) {
        if (!swapout_candidate(p, action)) continue;
        vmspace* vm = p->p_vmspace;
        ++vm->vm_refcnt;
        if (!map_try_lock(&vm->vm_map)) {
            vmspace_free(vm);
            continue;
        }
        vm_map_unlock(&vm->vm_map);
        swapout(p);
        vmspace_free(vm);
        didswap = true;
        goto retry;
    }
    if (didswap) wakeup(&proc0);
}

// A process whose u-area did not come back from swap runs this first: it can only end.
void swapin_lost_exit(void* arg) { exit1(static_cast<proc*>(arg), w_exitcode(0, SIGKILL)); }

// One swap-in at a time: a second caller (the swapper and a debugger) waits for the first,
// or both would read the u-area and queue the process twice.
void faultin(proc* p) {
    ++p->p_lock;
    while (p->p_flag & P_SWAPPING) (void)tsleep(&p->p_addr, PVM, "swapin", 0);
    if (p->p_flag & P_RESIDENT) {
        --p->p_lock;
        return;
    }
    p->p_flag |= P_SWAPPING;
    bool lost = !pmap_swapin_proc(p);
    if (lost) {
        cpu_restart_in(p, swapin_lost_exit, p);
        killproc(p, "u-area lost on swap");
    }
    SplGuard g(splhigh);
    if (p->p_stat == PSTATE_RUN) setrunqueue(p);
    p->p_flag = (p->p_flag | P_RESIDENT) & ~P_SWAPPING;
    wakeup(&p->p_addr);
    // Sleeping or stopped, it would keep waiting on a stack it no longer has.
    if (lost && p->p_stat != PSTATE_RUN) setrunnable(p);
    --p->p_lock;
}

// The process the swapper brings in first, or null.
proc* swapin_choice() {
    proc* pp = nullptr;
    int ppri = INT32_MIN;
    for (proc* p : allproc) {
        if (p->p_stat != PSTATE_RUN || (p->p_flag & (P_RESIDENT | P_SWAPPING))) continue;
        int pri = static_cast<int>(p->p_swtime + p->p_slptime);
        if ((p->p_flag & P_SWAPINWANTED) == 0) pri -= p->p_nice * 8;
        if (pri > ppri) {
            pp = p;
            ppri = pri;
        }
    }
    return pp;
}

static void scheduler(void*) {
    printf("scheduler: start-up complete; process 0 swaps processes in\n");
    for (;;) {
        while (vm_page_count_min()) vm_wait();
        proc* p = swapin_choice();
        if (p == nullptr) {
            tsleep(&proc0, PVM, "sched", 0);
            continue;
        }
        p->p_flag &= ~P_SWAPINWANTED;
        faultin(p);
        p->p_swtime = 0;
    }
}
SYSINIT(scheduler, STARTUP_SCHEDULER, STARTUP_ORDER_FIRST, scheduler, nullptr);

// ---------------------------------------------------------------- the VM daemon

static void vm_daemon(void*) {
    for (;;) {
        tsleep(&vm_daemon_needed, kVmDaemonPri, "psleep", 0);
        if (vm_pageout_req_swapout) {
            swapout_procs(vm_pageout_req_swapout);
            vm_pageout_req_swapout = 0;
        }
        for (proc* p : allproc) {
            if (p->p_flag & (P_KERNPROC | P_EXITING)) continue;
            if (p->p_stat != PSTATE_RUN && p->p_stat != PSTATE_SLEEP) continue;
            if (p->p_vmspace == nullptr) continue;
            const rlimit& rl = p->p_limit->pl_rlimit[RLIMIT_RSS];
            int64_t bytes = rl.rlim_cur < rl.rlim_max ? rl.rlim_cur : rl.rlim_max;
            int64_t limit = bytes < 0 ? INT64_MAX : bytes >> PAGE_SHIFT;
            if ((p->p_flag & P_RESIDENT) == 0) limit = 0;
            int64_t size = p->p_vmspace->vm_pmap.pm_stats.resident_count;
            if (size >= limit) {
                vm_pindex_t desired = limit > 0x7fffffff ? 0x7fffffff : static_cast<vm_pindex_t>(limit);
                vm_pageout_map_deactivate_pages(&p->p_vmspace->vm_map, desired);
            }
        }
    }
}
static const kproc_desc vm_kp = {"vmdaemon", vm_daemon, &vmproc};
SYSINIT(vmdaemon, STARTUP_VMDAEMON, STARTUP_ORDER_FIRST, kproc_start, &vm_kp);

// ---------------------------------------------------------------- the uncache daemon

void vmuncachedaemon_wakeup() {
    if (vmuncacheproc == nullptr || vm_uncache_needed || curproc == vmuncacheproc) return;
    vm_uncache_needed = 1;
    wakeup(&vm_uncache_needed);
}

int vm_uncache_ticks(int interval) {
    if (interval <= 0) interval = 1;
    if (interval > hz) interval = hz;
    return hz / interval;
}

static void vm_uncache(void*) {
    static int rover;
    for (;;) {
        {
            SplGuard g(splvm);
            while (cnt.v_free_count < cnt.v_free_reserved) {
                vm_page* m = vm_page_queues[PQ_CACHE + rover].pl.first();
                if (m == nullptr) m = _vm_page_list_find(PQ_CACHE, rover);
                if (m == nullptr) break;
                if (m->busy || (m->flags & (PG_BUSY | PG_UNMANAGED)) || m->hold_count || m->wire_count) {
                    vm_page_deactivate(m);
                    continue;
                }
                rover = (rover + 5) & PQ_L2_MASK;
                vm_pageout_page_free(m);
                cnt.v_dfree++;
                vm_uncache_freepg++;
            }
            vm_uncache_needed = 0;
        }
        if (vm_uncache_interval <= 0) vm_uncache_interval = 1;
        if (vm_uncache_interval > hz) vm_uncache_interval = hz;
        tsleep(&vm_uncache_needed, PVM, "psleep", vm_uncache_ticks(vm_uncache_interval));
    }
}
static const kproc_desc uncache_kp = {"vmuncachedaemon", vm_uncache, &vmuncacheproc};
SYSINIT(vmuncachedaemon, STARTUP_DAEMONS, STARTUP_ORDER_LAST, kproc_start, &uncache_kp);

}  // namespace rk
