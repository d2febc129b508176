// Physical pages: start-up of the page array and hash, object membership and the page
// queues. Changes run at splvm; vm_page_lookup reads unraised and rescans when the bucket
// generation moved under it.
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

vm_stats cnt;

// Every statistic read-only by its own name; the tuning levels also writable under vm.
SYSCTL_NODE(_vm, OID_AUTO, stats, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_vm_stats, OID_AUTO, sys, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_vm_stats, OID_AUTO, vm, CTLFLAG_RW, nullptr);
SYSCTL_NODE(_vm_stats, OID_AUTO, misc, CTLFLAG_RW, nullptr);
#define VM_STAT(node, field) SYSCTL_UINT(node, OID_AUTO, field, CTLFLAG_RD, &cnt.field, 0)
VM_STAT(_vm_stats_sys, v_swtch);
VM_STAT(_vm_stats_sys, v_trap);
VM_STAT(_vm_stats_sys, v_syscall);
VM_STAT(_vm_stats_sys, v_intr);
VM_STAT(_vm_stats_sys, v_soft);
VM_STAT(_vm_stats_vm, v_vm_faults);
VM_STAT(_vm_stats_vm, v_cow_faults);
VM_STAT(_vm_stats_vm, v_cow_optim);
VM_STAT(_vm_stats_vm, v_zfod);
VM_STAT(_vm_stats_vm, v_ozfod);
VM_STAT(_vm_stats_vm, v_swapin);
VM_STAT(_vm_stats_vm, v_swapout);
VM_STAT(_vm_stats_vm, v_swappgsin);
VM_STAT(_vm_stats_vm, v_swappgsout);
VM_STAT(_vm_stats_vm, v_vnodein);
VM_STAT(_vm_stats_vm, v_vnodeout);
VM_STAT(_vm_stats_vm, v_vnodepgsin);
VM_STAT(_vm_stats_vm, v_vnodepgsout);
VM_STAT(_vm_stats_vm, v_intrans);
VM_STAT(_vm_stats_vm, v_reactivated);
VM_STAT(_vm_stats_vm, v_pdwakeups);
VM_STAT(_vm_stats_vm, v_pdpages);
VM_STAT(_vm_stats_vm, v_dfree);
VM_STAT(_vm_stats_vm, v_pfree);
VM_STAT(_vm_stats_vm, v_tfree);
VM_STAT(_vm_stats_vm, v_page_size);
VM_STAT(_vm_stats_vm, v_page_count);
VM_STAT(_vm_stats_vm, v_free_reserved);
VM_STAT(_vm_stats_vm, v_free_target);
VM_STAT(_vm_stats_vm, v_free_min);
VM_STAT(_vm_stats_vm, v_free_count);
VM_STAT(_vm_stats_vm, v_wire_count);
VM_STAT(_vm_stats_vm, v_active_count);
VM_STAT(_vm_stats_vm, v_inactive_target);
VM_STAT(_vm_stats_vm, v_inactive_count);
VM_STAT(_vm_stats_vm, v_cache_count);
VM_STAT(_vm_stats_vm, v_cache_min);
VM_STAT(_vm_stats_vm, v_cache_max);
VM_STAT(_vm_stats_vm, v_pageout_free_min);
VM_STAT(_vm_stats_vm, v_interrupt_free_min);
VM_STAT(_vm_stats_vm, v_free_severe);
#undef VM_STAT
SYSCTL_UINT(_vm, OID_AUTO, v_free_reserved, CTLFLAG_RW, &cnt.v_free_reserved, 0);
SYSCTL_UINT(_vm, OID_AUTO, v_free_target, CTLFLAG_RW, &cnt.v_free_target, 0);
SYSCTL_UINT(_vm, OID_AUTO, v_free_min, CTLFLAG_RW, &cnt.v_free_min, 0);
SYSCTL_UINT(_vm, OID_AUTO, v_free_severe, CTLFLAG_RW, &cnt.v_free_severe, 0);
SYSCTL_UINT(_vm, OID_AUTO, v_inactive_target, CTLFLAG_RW, &cnt.v_inactive_target, 0);
SYSCTL_UINT(_vm, OID_AUTO, v_cache_min, CTLFLAG_RW, &cnt.v_cache_min, 0);
SYSCTL_UINT(_vm, OID_AUTO, v_cache_max, CTLFLAG_RW, &cnt.v_cache_max, 0);
SYSCTL_UINT(_vm, OID_AUTO, v_pageout_free_min, CTLFLAG_RW, &cnt.v_pageout_free_min, 0);

u_int physmem;
u_int Maxmem;
vm_paddr_t phys_avail[10];
vm_paddr_t avail_start, avail_end;

// The machine's memory as the hw node shows it, in bytes unless named otherwise.
static int sysctl_hw_memory(SYSCTL_HANDLER_ARGS) {
    u_int v = 0;
    switch (arg2) {
    case 0: v = Maxmem * PAGE_SIZE; break;
    case 1: v = Maxmem * 8; break;  // 512-byte blocks
    case 2: v = (physmem - cnt.v_wire_count) * PAGE_SIZE; break;
    default: v = static_cast<u_int>((avail_end - avail_start) / PAGE_SIZE); break;
    }
    return sysctl_handle_int(oidp, &v, 0, req);
}
constexpr int HW_PHYSMEM = 5, HW_USERMEM = 6;
SYSCTL_PROC(_hw, HW_PHYSMEM, physmem, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_hw_memory, "IU");
SYSCTL_PROC(_hw, OID_AUTO, 512bmem, CTLTYPE_INT | CTLFLAG_RD, nullptr, 1, sysctl_hw_memory, "IU");
SYSCTL_PROC(_hw, HW_USERMEM, usermem, CTLTYPE_INT | CTLFLAG_RD, nullptr, 2, sysctl_hw_memory, "IU");
SYSCTL_PROC(_hw, OID_AUTO, availpages, CTLTYPE_INT | CTLFLAG_RD, nullptr, 3, sysctl_hw_memory, "I");

vpgqueues vm_page_queues[PQ_COUNT];
vm_page* vm_page_array;
int vm_page_array_size;
long first_page;
int vm_page_bucket_count;
int vm_page_hash_mask;
vm_page** vm_page_buckets;
volatile int vm_page_bucket_generation;

vm_page* (*phys_to_vm_page_hook)(vm_paddr_t pa);

void vm_set_page_size() {
    if (cnt.v_page_size == 0) cnt.v_page_size = PAGE_SIZE;
    if ((cnt.v_page_size & (cnt.v_page_size - 1)) != 0) panic("vm_set_page_size: page size not a power of two");
}

void vm_page_queue_init() {
    for (int i = 0; i < PQ_COUNT; i++) {
        vm_page_queues[i].pl.init();
        vm_page_queues[i].lcnt = 0;
        vm_page_queues[i].cnt = nullptr;
    }
    for (int i = 0; i < PQ_L2_SIZE; i++) {
        vm_page_queues[PQ_FREE + i].cnt = &cnt.v_free_count;
        vm_page_queues[PQ_CACHE + i].cnt = &cnt.v_cache_count;
    }
    vm_page_queues[PQ_INACTIVE].cnt = &cnt.v_inactive_count;
    vm_page_queues[PQ_ACTIVE].cnt = &cnt.v_active_count;
}

vm_page* vm_add_new_page(vm_paddr_t pa) {
    cnt.v_page_count++;
    cnt.v_free_count++;
    vm_page* m = PHYS_TO_VM_PAGE(pa);
    m->phys_addr = pa;
    m->flags = 0;
    m->pc = (pa >> PAGE_SHIFT) & PQ_L2_MASK;
    m->queue = m->pc + PQ_FREE;
    vm_page_queues[m->queue].pl.insert_head(m);
    vm_page_queues[m->queue].lcnt++;
    return m;
}

// Maps [pa, pa + bytes) read-write at *va, clears it and moves *va past it.
static void* map_and_clear(vm_offset_t* va, vm_paddr_t pa, vm_size_t bytes) {
    void* p = word_ptr(*va);
    *va = pmap_map(*va, pa, pa + bytes, VM_PROT_READ | VM_PROT_WRITE);
    memset(p, 0, bytes);
    return p;
}

vm_offset_t vm_page_startup(vm_offset_t, vm_offset_t, vm_offset_t vaddr) {
    vm_size_t total = 0;
    int biggestone = 0;
    vm_size_t biggestsize = 0;
    for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
        phys_avail[i] = round_page(phys_avail[i]);
        phys_avail[i + 1] = trunc_page(phys_avail[i + 1]);
        vm_size_t size = phys_avail[i + 1] - phys_avail[i];
        if (size > biggestsize) {
            biggestone = i;
            biggestsize = size;
        }
        total += size;
    }
    int last = 0;
    while (phys_avail[last + 3] != 0) last += 2;
    vm_paddr_t end = phys_avail[last + 1];
    vm_page_queue_init();

    if (vm_page_bucket_count == 0) {
        vm_page_bucket_count = 1;
        while (static_cast<vm_size_t>(vm_page_bucket_count) < total / PAGE_SIZE) vm_page_bucket_count <<= 1;
    }
    vm_page_bucket_count <<= 1;
    vm_page_hash_mask = vm_page_bucket_count - 1;

    vaddr = round_page(vaddr);
    vm_size_t bucket_bytes = round_page(vm_page_bucket_count * sizeof(vm_page*));
    first_page = phys_avail[0] >> PAGE_SHIFT;
    vm_page_array_size = static_cast<int>((end >> PAGE_SHIFT) - first_page);
    vm_size_t array_bytes = round_page(vm_page_array_size * sizeof(vm_page));

    // The tables take the top of the largest range: its bottom lies just above the kernel and
    // the loader's modules, often the only memory left below 16 MB, which ISA DMA needs.
    vm_paddr_t tables = phys_avail[biggestone + 1] - bucket_bytes - array_bytes;
    vm_page_buckets = static_cast<vm_page**>(map_and_clear(&vaddr, tables, bucket_bytes));
    vm_page_array = static_cast<vm_page*>(map_and_clear(&vaddr, tables + bucket_bytes, array_bytes));

    cnt.v_page_count = 0;
    cnt.v_free_count = 0;
    vm_size_t npages = (total - array_bytes - bucket_bytes) / PAGE_SIZE;
    for (int i = 0; phys_avail[i + 1] != 0 && npages > 0; i += 2) {
        vm_paddr_t top = i == biggestone ? tables : phys_avail[i + 1];
        for (vm_paddr_t pa = phys_avail[i]; pa < top && npages > 0; pa += PAGE_SIZE, npages--) vm_add_new_page(pa);
    }
    return vaddr;
}

static inline int vm_page_hash(const vm_object* object, vm_pindex_t pindex) {
    return static_cast<int>(((ptr_word(object) + pindex) ^ object->hash_rand) & vm_page_hash_mask);
}

void vm_page_insert(vm_page* m, vm_object* object, vm_pindex_t pindex) {
    if (m->object != nullptr) panic("vm_page_insert: already inserted");
    m->object = object;
    m->pindex = pindex;
    vm_page** bucket = &vm_page_buckets[vm_page_hash(object, pindex)];
    m->hnext = *bucket;
    *bucket = m;
    vm_page_bucket_generation = vm_page_bucket_generation + 1;
    object->memq.insert_tail(m);
    object->generation++;
    object->resident_page_count++;
    if (m->flags & PG_WRITEABLE) object->flags |= OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY;
}

void vm_page_remove(vm_page* m) {
    vm_object* object = m->object;
    if (object == nullptr) return;
    if ((m->flags & PG_BUSY) == 0) panic("vm_page_remove: page not busy");
    vm_page_wakeup(m);
    vm_page** bucket = &vm_page_buckets[vm_page_hash(object, m->pindex)];
    while (*bucket != m) {
        if (*bucket == nullptr) panic("vm_page_remove(): page not found in hash");
        bucket = &(*bucket)->hnext;
    }
    *bucket = m->hnext;
    m->hnext = nullptr;
    vm_page_bucket_generation = vm_page_bucket_generation + 1;
    object->memq.remove(m);
    object->resident_page_count--;
    object->generation++;
    m->object = nullptr;
}

vm_page* vm_page_lookup(vm_object* object, vm_pindex_t pindex) {
    for (;;) {
        int generation = vm_page_bucket_generation;
        vm_page* m = vm_page_buckets[vm_page_hash(object, pindex)];
        while (m != nullptr && !(m->object == object && m->pindex == pindex)) m = m->hnext;
        if (vm_page_bucket_generation == generation) return m;
    }
}

void vm_page_rename(vm_page* m, vm_object* new_object, vm_pindex_t new_pindex) {
    SplGuard g(splvm);
    vm_page_remove(m);
    vm_page_insert(m, new_object, new_pindex);
    if (queue_kind(m) == PQ_CACHE) vm_page_deactivate(m);
    vm_page_dirty(m);
}

void vm_page_unqueue_nowakeup(vm_page* m) {
    int queue = m->queue;
    if (queue == PQ_NONE) return;
    vpgqueues* pq = &vm_page_queues[queue];
    m->queue = PQ_NONE;
    pq->pl.remove(m);
    (*pq->cnt)--;
    pq->lcnt--;
}

void vm_page_unqueue(vm_page* m) {
    int queue = m->queue;
    if (queue == PQ_NONE) return;
    vm_page_unqueue_nowakeup(m);
    if (queue - m->pc == PQ_CACHE && vm_paging_needed()) pagedaemon_wakeup();
}

void vm_page_enqueue(vm_page* m, int queue, bool athead) {
    m->queue = static_cast<uint16_t>(queue);
    vpgqueues* pq = &vm_page_queues[queue];
    if (athead) pq->pl.insert_head(m);
    else pq->pl.insert_tail(m);
    (*pq->cnt)++;
    pq->lcnt++;
}

vm_page* _vm_page_list_find(int basequeue, int index) {
    // Farthest colour first, then closer pairs above and below.
    for (int i = PQ_L2_SIZE / 2; i > 0; i--) {
        vm_page* m = vm_page_queues[basequeue + ((index + i) & PQ_L2_MASK)].pl.first();
        if (m != nullptr) return m;
        m = vm_page_queues[basequeue + ((index - i) & PQ_L2_MASK)].pl.first();
        if (m != nullptr) return m;
    }
    return nullptr;
}

vm_page* vm_page_select_cache(vm_object* object, vm_pindex_t pindex) {
    int colour = (pindex + object->pg_color) & PQ_L2_MASK;
    for (;;) {
        vm_page* m = vm_page_queues[PQ_CACHE + colour].pl.first();
        if (m == nullptr) m = _vm_page_list_find(PQ_CACHE, colour);
        if (m == nullptr) return nullptr;
        if ((m->flags & (PG_BUSY | PG_UNMANAGED)) || m->busy || m->hold_count || m->wire_count) {
            vm_page_deactivate(m);
            continue;
        }
        return m;
    }
}

void vm_page_activate(vm_page* m) {
    SplGuard g(splvm);
    if (m->queue != PQ_ACTIVE) {
        if (queue_kind(m) == PQ_CACHE) cnt.v_reactivated++;
        vm_page_unqueue(m);
        if (m->wire_count == 0 && (m->flags & PG_UNMANAGED) == 0) {
            if (m->act_count < ACT_INIT) m->act_count = ACT_INIT;
            vm_page_enqueue(m, PQ_ACTIVE, false);
        }
    } else if (m->act_count < ACT_INIT) {
        m->act_count = ACT_INIT;
    }
}

// Deactivation proper; athead puts the page at the head of the inactive queue.
static void _vm_page_deactivate(vm_page* m, bool athead) {
    if (m->queue == PQ_INACTIVE || m->wire_count != 0 || (m->flags & PG_UNMANAGED)) return;
    SplGuard g(splvm);
    if (queue_kind(m) == PQ_CACHE) cnt.v_reactivated++;
    m->flags &= ~PG_WINATCFLS;
    vm_page_unqueue(m);
    vm_page_enqueue(m, PQ_INACTIVE, athead);
}

void vm_page_deactivate(vm_page* m) { _vm_page_deactivate(m, false); }

void vm_page_dontneed(vm_page* m) {
    static int dnweight;
    int dnw = dnweight++;
    if ((dnw & 0x01f0) == 0 || m->queue == PQ_INACTIVE || queue_kind(m) == PQ_CACHE) {
        if (m->act_count >= ACT_INIT) m->act_count--;
        return;
    }
    if (m->dirty == 0) vm_page_test_dirty(m);
    _vm_page_deactivate(m, m->dirty == 0 && (dnw & 0x70) != 0);
}

// Wakes whoever waits for free pages once there are enough. The page-out daemon's shortage
// is the daemon's to end, once paging is no longer needed: ended here at the minimum's edge,
// where the next allocation dips below it again, it started over at its first pass each time,
// scanning back to back without a pause or a kill while a fork bomb held memory there, and no
// other process, root's neither, got to run.
void vm_page_free_wakeup() {
    if (vm_pageout_pages_needed && cnt.v_cache_count + cnt.v_free_count >= cnt.v_pageout_free_min) {
        wakeup(&vm_pageout_pages_needed);
        vm_pageout_pages_needed = 0;
    }
    if (vm_pages_needed && cnt.v_cache_count + cnt.v_free_count >= cnt.v_free_min) {
        if (!vm_paging_needed()) vm_pages_needed = 0;
        wakeup(&cnt.v_free_count);
    }
}

void vm_page_cache(vm_page* m) {
    if ((m->flags & (PG_BUSY | PG_UNMANAGED)) || m->busy || m->wire_count) {
        printf("vm_page_cache: attempting to cache busy page\n");
        return;
    }
    if (queue_kind(m) == PQ_CACHE) return;
    vm_page_protect_none(m);
    if (m->dirty != 0) panic("vm_page_cache: caching a dirty page, pindex: %ld", static_cast<long>(m->pindex));
    SplGuard g(splvm);
    vm_page_unqueue_nowakeup(m);
    vm_page_enqueue(m, PQ_CACHE + m->pc, false);
    vm_page_free_wakeup();
}

int vm_page_try_to_cache(vm_page* m) {
    if (m->dirty || m->hold_count || m->busy || m->wire_count || (m->flags & (PG_BUSY | PG_UNMANAGED)))
        return 0;
    vm_page_test_dirty(m);
    if (m->dirty) return 0;
    vm_page_cache(m);
    return 1;
}

void vm_page_busy(vm_page* m) { m->flags |= PG_BUSY; }

void vm_page_wakeup(vm_page* m) {
    m->flags &= ~PG_BUSY;
    if (m->flags & PG_WANTED) {
        m->flags &= ~PG_WANTED;
        wakeup(m);
    }
}

void vm_page_io_start(vm_page* m) { m->busy++; }

void vm_page_io_finish(vm_page* m) {
    m->busy--;
    if (m->busy == 0 && (m->flags & PG_WANTED)) {
        m->flags &= ~PG_WANTED;
        wakeup(m);
    }
}

bool vm_page_sleep_busy(vm_page* m, bool also_m, const char* msg) {
    if ((m->flags & PG_BUSY) || (also_m && m->busy)) {
        SplGuard g(splvm);
        if ((m->flags & PG_BUSY) || (also_m && m->busy)) {
            m->flags |= PG_WANTED | PG_REFERENCED;
            tsleep(m, 4, msg, 0);
        }
        return true;
    }
    return false;
}

void vm_page_protect_none(vm_page* m) {
    if (m->flags & (PG_WRITEABLE | PG_MAPPED)) {
        pmap_page_protect(m, VM_PROT_NONE);
        m->flags &= ~(PG_WRITEABLE | PG_MAPPED);
    }
}

void vm_page_dirty(vm_page* m) { m->dirty = VM_PAGE_BITS_ALL; }

}  // namespace rk
