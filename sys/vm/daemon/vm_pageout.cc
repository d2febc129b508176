// The page-out daemon: asleep until memory runs short, then one pass frees and caches clean
// inactive pages, writes dirty ones with their neighbours through their pagers, moves
// little-used active pages to the inactive queue and, with swap gone and memory at its
// minimum, kills the largest process, a user's before root's. Between shortages it ages the
// active queue.
#include "kern/cred/ucred.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "vfs/bio/buf.h"
#include "vfs/bio/vfs_syncer.h"
#include "vfs/vnode/vnode.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vnode_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

proc* pageproc;
int vm_pageout_page_count = 16;

static int vm_max_launder = 32;
int vm_pageout_algorithm;
static int vm_pageout_stats_max, vm_pageout_stats_interval, vm_pageout_full_stats_interval;
static int vm_pageout_stats_free_max;
int vm_swap_enabled = 1;
int vm_swap_idle_enabled;
int swap_idle_threshold1 = 2, swap_idle_threshold2 = 10;
int defer_swap_pageouts, disable_swap_pageouts;
int vm_pageout_req_swapout;
int vm_daemon_needed;

SYSCTL_INT(_vm, OID_AUTO, max_launder, CTLFLAG_RW, &vm_max_launder, 0);
SYSCTL_INT(_vm, OID_AUTO, pageout_algorithm, CTLFLAG_RW, &vm_pageout_algorithm, 0);
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_max, CTLFLAG_RW, &vm_pageout_stats_max, 0);
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_interval, CTLFLAG_RW, &vm_pageout_stats_interval, 0);
SYSCTL_INT(_vm, OID_AUTO, pageout_full_stats_interval, CTLFLAG_RW, &vm_pageout_full_stats_interval, 0);
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_free_max, CTLFLAG_RW, &vm_pageout_stats_free_max, 0);
SYSCTL_INT(_vm, OID_AUTO, swap_enabled, CTLFLAG_RW, &vm_swap_enabled, 0);
SYSCTL_INT(_vm, OID_AUTO, swap_idle_enabled, CTLFLAG_RW, &vm_swap_idle_enabled, 0);
SYSCTL_INT(_vm, OID_AUTO, swap_idle_threshold1, CTLFLAG_RW, &swap_idle_threshold1, 0);
SYSCTL_INT(_vm, OID_AUTO, swap_idle_threshold2, CTLFLAG_RW, &swap_idle_threshold2, 0);
SYSCTL_INT(_vm, OID_AUTO, defer_swapspace_pageouts, CTLFLAG_RW, &defer_swap_pageouts, 0);
SYSCTL_INT(_vm, OID_AUTO, disable_swapspace_pageouts, CTLFLAG_RW, &disable_swap_pageouts, 0);
SYSCTL_INT(_vm, OID_AUTO, swap_async_max, CTLFLAG_RW, &swap_async_max, 0);

constexpr int ACT_DECLINE = 1, ACT_ADVANCE = 3, ACT_MAX = 64;
constexpr int kMaxCluster = 16;  // vm_pageout_page_count at most
constexpr int kMaxFlush = 2 * kMaxCluster;
constexpr uint32_t P_NOBUFWAIT = 0x100000;  // the buffer cache must not make this process wait

void pagedaemon_wakeup() {
    if (pageproc == nullptr || vm_pages_needed || curproc == pageproc) return;
    vm_pages_needed++;
    wakeup(&vm_pages_needed);
}

void vm_req_vmdaemon() {
    static int lastrun;
    if (ticks + hz < lastrun || ticks > lastrun + hz) {
        wakeup(&vm_daemon_needed);
        lastrun = ticks;
    }
}

// A page moved to the tail of the queue it is on.
static void requeue_tail(vm_page* m) {
    SplGuard g(splvm);
    vm_pagequeue& q = vm_page_queues[m->queue].pl;
    q.remove(m);
    q.insert_tail(m);
}

void vm_pageout_page_free(vm_page* m) {
    vm_object* object = m->object;
    bool anon = object->type == OBJT_SWAP || object->type == OBJT_DEFAULT;
    if (anon) vm_object_reference(object);
    vm_page_busy(m);
    vm_page_protect_none(m);
    vm_page_free(m);
    if (anon) vm_object_deallocate(object);
}

// A file page whose write-back failed kWriteRetries times in a row is given up by the page-out
// daemon as the buffer cache gives up a block: memory that no write can free must not cost
// anyone's process. Its bytes are dropped (unless a buffer holds the page, the file reads what
// its disk has) and the file counts the loss, which each writer's next fsync hears of. While
// memory lasts, a writer's fsync only counts: its stores stay for the room to come back.
static bool write_back_hopeless(vm_page* m, bool may_give_up) {
    if (m->object->type != OBJT_VNODE) return false;
    if (m->wb_failures < kWriteRetries) m->wb_failures++;
    if (!may_give_up || m->wb_failures < kWriteRetries) return false;
    m->wb_failures = 0;
    vm_page_protect_none(m);
    pmap_clear_modify(m);
    m->dirty = 0;
    if (m->wire_count == 0) m->valid = 0;
    return true;
}

static void write_back_lost(vm_object* object, vm_page* first, int lost) {
    auto* vp = static_cast<vnode*>(object->handle);
    int error = vnode_pager_page_lost(vp);
    printf("vm_pageout: write-back of %d pages from %lu failed %d times (error %d): data lost\n", lost,
           static_cast<u_long>(first->pindex), kWriteRetries, error);
}

int vm_pageout_flush(vm_page** mc, int count, int flags, int* failed) {
    int rtvals[kMaxFlush];
    if (count > kMaxFlush) count = kMaxFlush;
    const bool may_give_up = (flags & VM_PAGEOUT_GIVE_UP) != 0;
    flags &= ~VM_PAGEOUT_GIVE_UP;
    vm_object* object = mc[0]->object;
    for (int i = 0; i < count; i++) {
        vm_page_io_start(mc[i]);
        pmap_page_protect(mc[i], VM_PROT_READ);
    }
    vm_object_pip_add(object, count);
    vm_pager_put_pages(object, mc, count, flags | (object == kernel_object ? VM_PAGER_PUT_SYNC : 0), rtvals);
    int written = 0, lost = 0;
    vm_page* first_lost = nullptr;
    for (int i = 0; i < count; i++) {
        vm_page* m = mc[i];
        bool given_up = false;
        switch (rtvals[i]) {
        case VM_PAGER_OK:
        case VM_PAGER_PEND:
            written++;
            m->wb_failures = 0;
            break;
        case VM_PAGER_BAD:
            pmap_clear_modify(m);
            m->dirty = 0;
            break;
        case VM_PAGER_FAIL:
        case VM_PAGER_ERROR:
            // A file page stays where it is, to be tried again at the next pass until it is
            // written or given up; an anonymous one waits on the active queue for swap.
            given_up = write_back_hopeless(m, may_give_up);
            if (given_up) {
                if (lost++ == 0) first_lost = m;
            } else if (object->type != OBJT_VNODE) {
                vm_page_activate(m);
            }
            if (failed != nullptr) ++*failed;
            break;
        default: break;
        }
        if (rtvals[i] == VM_PAGER_PEND) continue;
        vm_object_pip_wakeup(object);
        vm_page_io_finish(m);
        if (given_up) {
            // An invalid page goes at the next scan; one a buffer holds is clean now.
            if (m->wire_count == 0) vm_page_deactivate(m);
            continue;
        }
        if (vm_page_count_severe() && vm_page_try_to_cache(m)) continue;
        pmap_page_protect(m, VM_PROT_READ);
    }
    if (lost != 0) write_back_lost(object, first_lost, lost);
    return written;
}

// A neighbour that may join a page-out cluster.
static bool clusterable(vm_page* p) {
    if (p == nullptr || queue_kind(p) == PQ_CACHE || (p->flags & (PG_BUSY | PG_UNMANAGED)) || p->busy) return false;
    vm_page_test_dirty(p);
    return (p->dirty & p->valid) != 0 && p->queue == PQ_INACTIVE && p->wire_count == 0 && p->hold_count == 0;
}

int vm_pageout_clean(vm_page* m) {
    if (m->hold_count != 0 || m->busy || (m->flags & (PG_BUSY | PG_UNMANAGED))) return 0;
    vm_object* object = m->object;
    const int maxc = vm_pageout_page_count > kMaxCluster ? kMaxCluster : vm_pageout_page_count;
    vm_page* mc[2 * kMaxCluster];
    int page_base = maxc;
    int pageout_count = 1;
    mc[page_base] = m;
    vm_pindex_t pindex = m->pindex;
    vm_pindex_t ib = pindex == 0 ? 0 : 1;
    vm_pindex_t is = 1;
    for (;;) {
        // Backward, pausing at a cluster boundary to let the forward scan fill first.
        while (ib != 0 && pageout_count < maxc) {
            if (ib > pindex) {
                ib = 0;
                break;
            }
            vm_page* p = vm_page_lookup(object, pindex - ib);
            if (!clusterable(p)) {
                ib = 0;
                break;
            }
            mc[--page_base] = p;
            ++pageout_count;
            ++ib;
            if ((pindex - (ib - 1)) % static_cast<vm_pindex_t>(maxc) == 0) break;
        }
        while (pageout_count < maxc && pindex + is < object->size) {
            vm_page* p = vm_page_lookup(object, pindex + is);
            if (!clusterable(p)) break;
            mc[page_base + pageout_count] = p;
            ++pageout_count;
            ++is;
        }
        if (ib == 0 || pageout_count >= maxc) break;
    }
    return vm_pageout_flush(&mc[page_base], pageout_count, VM_PAGEOUT_GIVE_UP);
}

// A file whose last write-back failed (its file system full, its disk gone): its dirty pages
// come back to the active queue from every write tried and are no progress towards memory.
static bool write_back_failed(const vm_object* object) {
    const auto* vp = static_cast<const vnode*>(object->handle);
    return vp != nullptr && vp->v_wberror != 0;
}

// Writing anonymous pages: allowed unless disabled, or deferred until memory is at minimum.
static bool swap_pageouts_ok() {
    if (disable_swap_pageouts) return false;
    return !defer_swap_pageouts || vm_page_count_min();
}

static bool launder(vm_page* m, vm_page* marker, int* page_shortage, int* maxlaunder, int* vnodes_skipped,
                    int* file_progress, vm_page** next) {
    vm_object* object = m->object;
    if (object->type == OBJT_DEFAULT || object->type == OBJT_SWAP) {
        if (!swap_pageouts_ok()) {
            requeue_tail(m);
            return false;
        }
    }
    if (object->flags & OBJ_DEAD) {
        requeue_tail(m);
        return false;
    }
    vnode* vp = nullptr;
    if (object->type == OBJT_VNODE) {
        vp = static_cast<vnode*>(object->handle);
        // Never a wait for the lock: a fault holds it shared while its page-in may wait for
        // the pages only this daemon frees (a block map read into a new buffer).
        if (vget(vp, LK_EXCLUSIVE | LK_NOOBJ | LK_NOWAIT, curproc) != 0) {
            if (object->flags & OBJ_MIGHTBEDIRTY) ++*vnodes_skipped;
            return false;
        }
        // The page may have moved while the vnode lock was waited for.
        if (m->queue != PQ_INACTIVE || m->object != object || (m->flags & PG_BUSY) || m->busy ||
            m->hold_count) {
            if (m->hold_count && m->queue == PQ_INACTIVE) requeue_tail(m);
            if (object->flags & OBJ_MIGHTBEDIRTY) ++*vnodes_skipped;
            vput(vp);
            return false;
        }
    }
    {
        SplGuard g(splvm);
        vm_page_queues[PQ_INACTIVE].pl.insert_after(m, marker);
    }
    if (vm_pageout_clean(m) != 0) {
        --*page_shortage;
        --*maxlaunder;
        if (vp != nullptr) ++*file_progress;
    } else if (vp != nullptr && ((m->dirty != 0 && m->wb_failures != 0) || m->valid == 0)) {
        ++*file_progress;  // failed, to be tried again or given up within kWriteRetries passes
    }
    {
        SplGuard g(splvm);
        *next = vm_pagequeue::next(marker);
        vm_page_queues[PQ_INACTIVE].pl.remove(marker);
    }
    if (vp != nullptr) vput(vp);
    return true;
}

void vm_pageout_scan(int pass) {
    pmap_collect();
    int addl_page_shortage_init = vm_pageout_deficit;
    vm_pageout_deficit = 0;
    int page_shortage = static_cast<int>(cnt.v_free_target + cnt.v_cache_min) -
                        static_cast<int>(cnt.v_free_count + cnt.v_cache_count) + addl_page_shortage_init;
    int maxlaunder = vm_max_launder <= 1 ? 1 : vm_max_launder;
    if (pass != 0) maxlaunder = 10000;
    vm_page marker{};
    marker.flags = PG_BUSY | PG_FICTITIOUS | PG_MARKER;
    marker.queue = PQ_INACTIVE;
    marker.wire_count = 1;
    int vnodes_skipped = 0, file_progress = 0;
    int addl_page_shortage;
    vm_pagequeue& inactive = vm_page_queues[PQ_INACTIVE].pl;

    intrmask_t s = splvm();
rescan0:
    addl_page_shortage = addl_page_shortage_init;
    int maxscan = static_cast<int>(cnt.v_inactive_count);
    vm_page* next = nullptr;
    for (vm_page* m = inactive.first(); m != nullptr && maxscan-- > 0 && page_shortage > 0; m = next) {
        cnt.v_pdpages++;
        if (m->queue != PQ_INACTIVE) goto rescan0;
        next = vm_pagequeue::next(m);
        if (m->flags & PG_MARKER) continue;
        if (m->hold_count) {
            requeue_tail(m);
            addl_page_shortage++;
            continue;
        }
        if (m->busy || (m->flags & PG_BUSY)) {
            addl_page_shortage++;
            if (m->busy && m->dirty != 0 && m->object->type == OBJT_VNODE) file_progress++;  // being written
            continue;
        }
        if (m->object->ref_count == 0) {
            m->flags &= ~PG_REFERENCED;
            pmap_clear_reference(m);
        } else if ((m->flags & PG_REFERENCED) == 0) {
            if (int actcount = pmap_ts_referenced(m); actcount != 0) {
                vm_page_activate(m);
                m->act_count = static_cast<uint8_t>(m->act_count + actcount + ACT_ADVANCE);
                continue;
            }
        }
        if (m->flags & PG_REFERENCED) {
            m->flags &= ~PG_REFERENCED;
            int actcount = pmap_ts_referenced(m);
            vm_page_activate(m);
            m->act_count = static_cast<uint8_t>(m->act_count + actcount + ACT_ADVANCE + 1);
            continue;
        }
        if (m->dirty != VM_PAGE_BITS_ALL && (m->flags & PG_WRITEABLE)) vm_page_test_dirty(m);
        if (m->dirty != 0) m->dirty = VM_PAGE_BITS_ALL;
        if (m->valid == 0 || m->dirty == 0) {
            if (m->valid == 0) {
                vm_pageout_page_free(m);
                cnt.v_dfree++;
            } else {
                vm_page_cache(m);
            }
            --page_shortage;
        } else if ((m->flags & PG_WINATCFLS) == 0 && pass == 0) {
            m->flags |= PG_WINATCFLS;
            requeue_tail(m);
        } else if (maxlaunder > 0) {
            splx(s);
            (void)launder(m, &marker, &page_shortage, &maxlaunder, &vnodes_skipped, &file_progress, &next);
            s = splvm();
        }
    }

    // Active pages nobody used lately go to the inactive queue.
    page_shortage = static_cast<int>(cnt.v_free_target + cnt.v_cache_min) -
                    static_cast<int>(cnt.v_free_count + cnt.v_cache_count) + static_cast<int>(cnt.v_inactive_target) -
                    static_cast<int>(cnt.v_inactive_count) + addl_page_shortage;
    // Out of swap with memory at its minimum the next step is a kill: file pages clean and unused
    // since the last pass go first, however recently they came in (a reader of a file mapping
    // larger than memory holds thousands that would take seconds to age).
    const bool before_kill = (vm_swap_size < 64 || swap_pager_full) && vm_page_count_min() && pass != 0;
    int pcount = static_cast<int>(cnt.v_active_count);
    vm_pagequeue& active = vm_page_queues[PQ_ACTIVE].pl;
    for (vm_page* m = active.first(); m != nullptr && pcount-- > 0 && page_shortage > 0; m = next) {
        if (m->queue != PQ_ACTIVE) break;
        next = vm_pagequeue::next(m);
        if (m->busy || (m->flags & PG_BUSY) || m->hold_count) {
            requeue_tail(m);
            continue;
        }
        cnt.v_pdpages++;
        int actcount = 0;
        if (m->object->ref_count != 0) {
            if (m->flags & PG_REFERENCED) actcount++;
            actcount += pmap_ts_referenced(m);
            if (actcount != 0) {
                int a = m->act_count + ACT_ADVANCE + actcount;
                m->act_count = static_cast<uint8_t>(a > ACT_MAX ? ACT_MAX : a);
            }
        }
        m->flags &= ~PG_REFERENCED;
        if (actcount != 0 && m->object->ref_count != 0) {
            requeue_tail(m);
            continue;
        }
        if (m->object->type == OBJT_VNODE) {  // dirty file data ageing towards the disk
            vm_page_test_dirty(m);
            if (m->dirty != 0 && !write_back_failed(m->object)) file_progress++;
        }
        m->act_count = static_cast<uint8_t>(m->act_count > ACT_DECLINE ? m->act_count - ACT_DECLINE : 0);
        const bool clean_file = before_kill && m->object->type == OBJT_VNODE && m->dirty == 0;
        if (vm_pageout_algorithm || m->object->ref_count == 0 || m->act_count == 0 || clean_file) {
            page_shortage--;
            if (m->object->ref_count == 0 || clean_file) {
                vm_page_protect_none(m);
                if (m->dirty == 0)
                    vm_page_cache(m);
                else
                    vm_page_deactivate(m);
            } else {
                vm_page_deactivate(m);
            }
        } else {
            requeue_tail(m);
        }
    }
    splx(s);

    if (vm_swap_idle_enabled) {
        static time_t lsec;
        if (time_second != lsec) {
            vm_pageout_req_swapout |= VM_SWAP_IDLE;
            vm_req_vmdaemon();
            lsec = time_second;
        }
    }
    if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_target + cnt.v_cache_min) {
        if (vnodes_skipped && vm_page_count_min()) (void)speedup_syncer();
        if (vm_swap_enabled && cnt.v_free_count + cnt.v_cache_count < cnt.v_free_target) {
            vm_req_vmdaemon();
            vm_pageout_req_swapout |= VM_SWAP_NORMAL;
        }
    }
    // Not on the first pass, which only gives dirty pages a second chance, nor while dirty file
    // pages age out of the active queue or go to the disk: a process that dirties a mapped file
    // faster than the disk takes it is not out of memory. Clean file pages cached or aged are no
    // such progress: programs that fault their text back in keep them coming while a hog holds
    // the rest.
    if ((vm_swap_size < 64 || swap_pager_full) && vm_page_count_min() && pass != 0 && file_progress == 0) {
        if (proc* bigproc = vm_pageout_oom_victim(); bigproc != nullptr) {
            killproc(bigproc, "out of swap space");
            bigproc->p_estcpu = 0;
            bigproc->p_nice = PRIO_MIN;
            resetpriority(bigproc);
            wakeup(&cnt.v_free_count);
        }
    }
}

// Ages the active queue between shortages, a slice at a time.
static void vm_pageout_page_stats() {
    int page_shortage = static_cast<int>(cnt.v_inactive_target + cnt.v_cache_max + cnt.v_free_min) -
                        static_cast<int>(cnt.v_free_count + cnt.v_inactive_count + cnt.v_cache_count);
    if (page_shortage <= 0) return;
    static int fullintervalcount;
    SplGuard g(splvm);
    int pcount = static_cast<int>(cnt.v_active_count);
    fullintervalcount += vm_pageout_stats_interval;
    if (fullintervalcount < vm_pageout_full_stats_interval) {
        int tpcount = static_cast<int>(static_cast<int64_t>(vm_pageout_stats_max) * cnt.v_active_count /
                                       (cnt.v_page_count != 0 ? cnt.v_page_count : 1));
        if (pcount > tpcount) pcount = tpcount;
    } else {
        fullintervalcount = 0;
    }
    vm_pagequeue& active = vm_page_queues[PQ_ACTIVE].pl;
    vm_page* next;
    for (vm_page* m = active.first(); m != nullptr && pcount-- > 0; m = next) {
        if (m->queue != PQ_ACTIVE) break;
        next = vm_pagequeue::next(m);
        if (m->busy || (m->flags & PG_BUSY) || m->hold_count) {
            requeue_tail(m);
            continue;
        }
        int actcount = 0;
        if (m->flags & PG_REFERENCED) {
            m->flags &= ~PG_REFERENCED;
            actcount++;
        }
        actcount += pmap_ts_referenced(m);
        if (actcount != 0) {
            int a = m->act_count + ACT_ADVANCE + actcount;
            m->act_count = static_cast<uint8_t>(a > ACT_MAX ? ACT_MAX : a);
            requeue_tail(m);
        } else if (m->act_count == 0) {
            vm_page_protect_none(m);
            vm_page_deactivate(m);
        } else {
            m->act_count = static_cast<uint8_t>(m->act_count - ACT_DECLINE);
            requeue_tail(m);
        }
    }
}

static void vm_pageout(void*) {
    if (vm_pageout_stats_max == 0) vm_pageout_stats_max = static_cast<int>(cnt.v_free_target);
    if (vm_pageout_stats_interval == 0) vm_pageout_stats_interval = 5;
    if (vm_pageout_full_stats_interval == 0) vm_pageout_full_stats_interval = vm_pageout_stats_interval * 4;
    if (vm_pageout_stats_free_max == 0) vm_pageout_stats_free_max = 5;
    curproc->p_flag |= P_NOBUFWAIT;
    int pass = 0;
    for (;;) {
        {
            SplGuard g(splvm);
            if (vm_pages_needed && !vm_page_count_min()) {
                wakeup(&cnt.v_free_count);
                if (!vm_paging_needed()) vm_pages_needed = 0;
            }
            if (vm_pages_needed) {
                pass++;
                if (pass > 1) tsleep(&vm_pages_needed, PVM, "psleep", hz / 2);
            } else {
                pass = pass > 1 ? 1 : 0;
                int error = tsleep(&vm_pages_needed, PVM, "psleep", vm_pageout_stats_interval * hz);
                if (error != 0 && !vm_pages_needed) {
                    pass = 0;
                    vm_pageout_page_stats();
                    continue;
                }
            }
            if (vm_pages_needed) cnt.v_pdwakeups++;
        }
        vm_pageout_scan(pass);
        vm_pageout_deficit = 0;
    }
}

static const kproc_desc page_kp = {"pagedaemon", vm_pageout, &pageproc};

// The reserves are set before any process runs: user faults would otherwise take the pages
// the kernel needs to go on. The swap pager's budgets and metadata zone come with them.
static void vm_pageout_start(void*) {
    vm_pageout_thresholds();
    swap_pager_swap_init();
    kproc_start(&page_kp);
}
SYSINIT(pagedaemon, STARTUP_PAGEDAEMON, STARTUP_ORDER_FIRST, vm_pageout_start, nullptr);

}  // namespace rk
