// Page allocation by class against the reserves, freeing, wiring and waiting for memory.
// Allocation never sleeps; it counts the deficit and wakes the daemons. All at splvm.
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"

namespace rk {

int vm_page_zero_count;
SYSCTL_DECL(_vm_stats_misc);
SYSCTL_INT(_vm_stats_misc, OID_AUTO, zero_page_count, CTLFLAG_RD, &vm_page_zero_count, 0);
int vm_pageout_deficit;
int vm_pages_needed;
int vm_pageout_pages_needed;


// Frees cache pages until the class may take a free page; false when it may not.
static bool reserve_allows(vm_object* object, vm_pindex_t pindex, int page_req) {
    while (cnt.v_free_count <= cnt.v_free_reserved) {
        if (page_req == VM_ALLOC_SYSTEM && cnt.v_cache_count == 0 &&
            cnt.v_free_count > cnt.v_interrupt_free_min)
            return true;
        if (page_req == VM_ALLOC_INTERRUPT) {
            if (cnt.v_free_count > 0) return true;
            vmuncachedaemon_wakeup();
            return false;
        }
        vm_page* m = vm_page_select_cache(object, pindex);
        if (m == nullptr) return false;
        vm_page_busy(m);
        vm_page_protect_none(m);
        m->flags &= ~PG_ZERO;
        vm_page_free_toq(m);
    }
    return true;
}

// A process killed or exiting takes from the reserve as the page-out daemon does: its way out
// (a fault's page-in under a file's lock, a buffer, its exit) must not wait for pages that
// only its own end, or the daemon's work on the file it holds locked, would give back.
static bool on_its_way_out(const proc* p) {
    return p != nullptr && ((p->p_flag & P_EXITING) || sigismember(&p->p_siglist, SIGKILL));
}

vm_page* vm_page_alloc(vm_object* object, vm_pindex_t pindex, int page_req) {
    int reserve_class = page_req;
    if (page_req != VM_ALLOC_INTERRUPT && curproc != nullptr && (curproc == pageproc || on_its_way_out(curproc)))
        reserve_class = VM_ALLOC_SYSTEM;
    SplGuard g(splvm);
    if (!reserve_allows(object, pindex, reserve_class)) {
        vm_pageout_deficit++;
        pagedaemon_wakeup();
        return nullptr;
    }
    int colour = (pindex + object->pg_color) & PQ_L2_MASK;
    vm_pagequeue& q = vm_page_queues[PQ_FREE + colour].pl;
    vm_page* m = page_req == VM_ALLOC_ZERO ? q.last() : q.first();
    if (m == nullptr) m = _vm_page_list_find(PQ_FREE, colour);
    if (m == nullptr) panic("vm_page_alloc: free count %u but no free page", cnt.v_free_count);
    vm_page_unqueue_nowakeup(m);
    if (m->flags & PG_ZERO) {
        vm_page_zero_count--;
        m->flags = PG_ZERO | PG_BUSY;
    } else {
        m->flags = PG_BUSY;
    }
    m->wire_count = 0;
    m->hold_count = 0;
    m->act_count = 0;
    m->busy = 0;
    m->valid = 0;
    m->wb_failures = 0;
    vm_page_insert(m, object, pindex);
    if (vm_paging_needed()) pagedaemon_wakeup();
    return m;
}

// Sleeps (tsleep) or arms a wait (asleep) for free pages, waking the page-out daemon; the
// sleep's result.
static int wait_for_pages(int (*sleep)(const void*, int, const char*, int), const char* daemon_msg, int catch_) {
    SplGuard g(splvm);
    if (curproc != nullptr && curproc == pageproc) {
        vm_pageout_pages_needed = 1;
        return sleep(&vm_pageout_pages_needed, 0, daemon_msg, 0);
    }
    if (!vm_pages_needed) {
        pagedaemon_wakeup();  // before the flag, which it takes for the daemon being awake already
        vm_pages_needed = 1;
    }
    return sleep(&cnt.v_free_count, 4 | catch_, "vmwait", 0);
}

void vm_wait() { (void)wait_for_pages(tsleep, "VMWait", 0); }
void vm_await() { (void)wait_for_pages(asleep, "vmwait", 0); }
int vm_wait_intr() { return wait_for_pages(tsleep, "VMWait", PCATCH); }

vm_page* vm_page_grab(vm_object* object, vm_pindex_t pindex, int allocflags) {
    for (;;) {
        vm_page* m = vm_page_lookup(object, pindex);
        if (m != nullptr) {
            if ((m->flags & PG_BUSY) || m->busy) {
                int generation = object->generation;
                {
                    SplGuard g(splvm);
                    while (object->generation == generation && ((m->flags & PG_BUSY) || m->busy)) {
                        m->flags |= PG_WANTED | PG_REFERENCED;
                        tsleep(m, 4, "pgrbwt", 0);
                        if ((allocflags & VM_ALLOC_RETRY) == 0) return nullptr;
                    }
                }
                continue;
            }
            vm_page_busy(m);
            return m;
        }
        m = vm_page_alloc(object, pindex, allocflags & ~VM_ALLOC_RETRY);
        if (m != nullptr) return m;
        vm_wait();
        if ((allocflags & VM_ALLOC_RETRY) == 0) return nullptr;
    }
}

void vm_page_free_toq(vm_page* m) {
    SplGuard g(splvm);
    cnt.v_tfree++;
    if (m->busy || queue_kind(m) == PQ_FREE || m->hold_count != 0) {
        printf("vm_page_free: pindex(%lu), busy(%d), PG_BUSY(%d), hold(%d)\n", static_cast<u_long>(m->pindex),
               m->busy, (m->flags & PG_BUSY) ? 1 : 0, m->hold_count);
        if (queue_kind(m) == PQ_FREE) panic("vm_page_free: freeing free page");
        panic("vm_page_free: freeing busy page");
    }
    vm_page_unqueue_nowakeup(m);
    vm_page_remove(m);
    if (m->flags & PG_FICTITIOUS) return;
    m->valid = 0;
    m->dirty = 0;
    if (m->wire_count != 0) {
        if (m->wire_count > 1)
            panic("vm_page_free: invalid wire count (%d), pindex: 0x%lx", m->wire_count,
                  static_cast<u_long>(m->pindex));
        panic("vm_page_free: freeing wired page\n");
    }
    // A vnode object's vnode becomes freeable here once vnodes exist.
    m->flags &= ~PG_UNMANAGED;
    bool zeroed = m->flags & PG_ZERO;
    vm_page_enqueue(m, PQ_FREE + m->pc, !zeroed);  // zeroed pages wait at the tail
    if (zeroed) vm_page_zero_count++;
    vm_page_free_wakeup();
}

void vm_page_unmanage(vm_page* m) {
    SplGuard g(splvm);
    if ((m->flags & PG_UNMANAGED) == 0 && m->wire_count == 0) vm_page_unqueue(m);
    m->flags |= PG_UNMANAGED;
}

void vm_page_wire(vm_page* m) {
    SplGuard g(splvm);
    if (m->wire_count == 0) {
        if ((m->flags & PG_UNMANAGED) == 0) vm_page_unqueue(m);
        cnt.v_wire_count++;
    }
    m->wire_count++;
    m->flags |= PG_MAPPED;
}

void vm_page_unwire(vm_page* m, int activate) {
    SplGuard g(splvm);
    if (m->wire_count == 0) panic("vm_page_unwire: invalid wire count: %d\n", m->wire_count);
    if (--m->wire_count != 0) return;
    cnt.v_wire_count--;
    if (m->flags & PG_UNMANAGED) return;
    if (!activate) m->flags &= ~PG_WINATCFLS;
    vm_page_enqueue(m, activate ? PQ_ACTIVE : PQ_INACTIVE, false);
}

// Takes a free page outside any object: wired, on no queue.
vm_paddr_t vm_page_alloc_phys() {
    SplGuard g(splvm);
    vm_page* m = _vm_page_list_find(PQ_FREE, 0);
    if (m == nullptr) m = vm_page_queues[PQ_FREE].pl.first();
    if (m == nullptr) return 0;
    vm_page_unqueue_nowakeup(m);
    if (m->flags & PG_ZERO) vm_page_zero_count--;
    m->flags = 0;
    m->valid = VM_PAGE_BITS_ALL;
    m->dirty = 0;
    m->busy = 0;
    m->wire_count = 1;
    cnt.v_wire_count++;
    return m->phys_addr;
}

void vm_page_free_phys(vm_paddr_t pa) {
    vm_page* m = PHYS_TO_VM_PAGE(pa);
    SplGuard g(splvm);
    m->wire_count = 0;
    cnt.v_wire_count--;
    vm_page_free_toq(m);
}

}  // namespace rk
