// Physical pages: one record per page frame, the page queues, the object/index hash,
// allocation classes and reserves, and the VM statistics. Every change to a queue, the hash,
// an object's page list or the counters runs at splvm or higher; vm_page_lookup alone runs
// unraised and retries on a changed bucket generation.
#pragma once

#include "kern/support/queue.h"
#include "vm/vm.h"

namespace rk {

// The physical map's per-page data (its list of mappings).
struct pv_entry;
struct md_page {
    int pv_list_count;
    pv_entry* pv_first;
    pv_entry* pv_last;
};

struct vm_page {
    TailqEntry<vm_page> pageq;  // page queue
    vm_page* hnext;             // hash chain
    TailqEntry<vm_page> listq;  // object's resident pages
    vm_object* object;
    vm_pindex_t pindex;
    vm_paddr_t phys_addr;
    md_page md;
    uint16_t queue;
    uint16_t flags;
    uint16_t pc;  // colour
    uint16_t wire_count;
    uint16_t hold_count;
    uint8_t act_count;
    uint8_t busy;   // paging transfers in progress
    uint8_t valid;  // chunk bits
    uint8_t dirty;
    uint8_t wb_failures;  // write-backs of a file page that failed in a row (given up at kWriteRetries)
};

enum : uint16_t {
    PG_BUSY = 0x0001, PG_WANTED = 0x0002, PG_WINATCFLS = 0x0004, PG_FICTITIOUS = 0x0008,
    PG_WRITEABLE = 0x0010, PG_MAPPED = 0x0020, PG_ZERO = 0x0040, PG_REFERENCED = 0x0080,
    PG_CLEANCHK = 0x0100, PG_SWAPINPROG = 0x0200, PG_NOSYNC = 0x0400, PG_UNMANAGED = 0x0800,
    PG_MARKER = 0x1000,
};

constexpr int DEV_BSIZE = 512;                    // one valid/dirty chunk
constexpr uint8_t VM_PAGE_BITS_ALL = 0xff;
constexpr int ACT_INIT = 5;

// Page queues: free and cache split by colour.
constexpr int PQ_L2_SIZE = 32, PQ_L2_MASK = PQ_L2_SIZE - 1;
constexpr int PQ_NONE = 0, PQ_FREE = 1, PQ_INACTIVE = 33, PQ_ACTIVE = 34, PQ_CACHE = 35,
              PQ_COUNT = 67;

using vm_pagequeue = Tailq<vm_page, &vm_page::pageq>;
struct vpgqueues {
    vm_pagequeue pl;
    u_int* cnt;  // the vm_stats counter the queue feeds
    int lcnt;
};
extern vpgqueues vm_page_queues[PQ_COUNT];

// Allocation classes.
constexpr int VM_ALLOC_NORMAL = 0, VM_ALLOC_INTERRUPT = 1, VM_ALLOC_SYSTEM = 2, VM_ALLOC_ZERO = 3;
constexpr int VM_ALLOC_RETRY = 0x80;  // vm_page_grab: until it succeeds

// VM statistics (`cnt`): 25 event counters, then the memory levels.
struct vm_stats {
    u_int v_swtch, v_trap, v_syscall, v_intr, v_soft;
    u_int v_vm_faults, v_cow_faults, v_cow_optim, v_zfod, v_ozfod;
    u_int v_swapin, v_swapout, v_swappgsin, v_swappgsout;
    u_int v_vnodein, v_vnodeout, v_vnodepgsin, v_vnodepgsout;
    u_int v_intrans, v_reactivated, v_pdwakeups, v_pdpages, v_dfree, v_pfree, v_tfree;
    u_int v_page_size, v_page_count, v_free_reserved, v_free_target, v_free_min, v_free_count;
    u_int v_wire_count, v_active_count, v_inactive_target, v_inactive_count, v_cache_count;
    u_int v_cache_min, v_cache_max, v_pageout_free_min, v_interrupt_free_min, v_free_severe;
};
static_assert(sizeof(vm_stats) == 41 * 4, "exported field by field");
extern vm_stats cnt;

extern u_int physmem;  // usable pages found by the memory test
extern u_int Maxmem;   // highest physical page in use + 1
extern vm_paddr_t phys_avail[10];
extern vm_paddr_t avail_start, avail_end;

extern vm_page* vm_page_array;
extern int vm_page_array_size;
extern long first_page;
extern int vm_page_bucket_count;
extern int vm_page_hash_mask;
extern vm_page** vm_page_buckets;
extern volatile int vm_page_bucket_generation;
extern int vm_page_zero_count;
extern int vm_pageout_deficit;
extern int vm_pages_needed, vm_pageout_pages_needed;

// The daemons above that page shortage wakes (vm/daemon): who they are, and the wake-ups.
struct proc;
extern proc* pageproc;  // the page-out daemon
void pagedaemon_wakeup();
void vmuncachedaemon_wakeup();

inline bool vm_page_count_min() {
    return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min;
}
inline bool vm_page_count_severe() {
    return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe;
}
inline bool vm_paging_needed() {
    return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_reserved + cnt.v_cache_min;
}

// Tests' page records outside vm_page_array, asked first; null in a running system.
extern vm_page* (*phys_to_vm_page_hook)(vm_paddr_t pa);
// The page of a physical address: among registered page arrays, else in vm_page_array.
// Inline: fork and exit look up a page for every mapping they copy or remove.
inline vm_page* PHYS_TO_VM_PAGE(vm_paddr_t pa) {
    if (phys_to_vm_page_hook != nullptr)
        if (vm_page* m = phys_to_vm_page_hook(pa)) return m;
    long i = static_cast<long>(pa >> PAGE_SHIFT) - first_page;
    if (vm_page_array != nullptr && i >= 0 && i < vm_page_array_size) return &vm_page_array[i];
    return nullptr;
}
inline int queue_kind(const vm_page* m) { return m->queue - m->pc; }

// Start-up.
void vm_set_page_size();
vm_offset_t vm_page_startup(vm_offset_t start, vm_offset_t end, vm_offset_t vaddr);
void vm_page_queue_init();
vm_page* vm_add_new_page(vm_paddr_t pa);

// Object membership.
void vm_page_insert(vm_page* m, vm_object* object, vm_pindex_t pindex);
void vm_page_remove(vm_page* m);
vm_page* vm_page_lookup(vm_object* object, vm_pindex_t pindex);
void vm_page_rename(vm_page* m, vm_object* new_object, vm_pindex_t new_pindex);

// Queues.
void vm_page_unqueue_nowakeup(vm_page* m);
void vm_page_unqueue(vm_page* m);
void vm_page_enqueue(vm_page* m, int queue, bool athead);  // puts it on a queue and counts it
void vm_page_free_wakeup();  // wakes those waiting for free pages once there are enough
vm_page* _vm_page_list_find(int basequeue, int index);
vm_page* vm_page_select_cache(vm_object* object, vm_pindex_t pindex);
void vm_page_activate(vm_page* m);
void vm_page_deactivate(vm_page* m);
void vm_page_dontneed(vm_page* m);
void vm_page_cache(vm_page* m);
int vm_page_try_to_cache(vm_page* m);

// Allocation and freeing.
vm_page* vm_page_alloc(vm_object* object, vm_pindex_t pindex, int page_req);
vm_page* vm_page_grab(vm_object* object, vm_pindex_t pindex, int allocflags);
void vm_wait();
void vm_await();
// vm_wait that a signal ends: 0 when pages were freed, EINTR or ERESTART for a signal.
[[nodiscard]] int vm_wait_intr();
void vm_page_free_toq(vm_page* m);
inline void vm_page_free(vm_page* m) { vm_page_free_toq(m); }
inline void vm_page_free_zero(vm_page* m) { m->flags |= PG_ZERO; vm_page_free_toq(m); }
void vm_page_unmanage(vm_page* m);
void vm_page_wire(vm_page* m);
void vm_page_unwire(vm_page* m, int activate);

// Busy state, holds and transfers.
void vm_page_busy(vm_page* m);
void vm_page_wakeup(vm_page* m);  // ends the busy state
void vm_page_io_start(vm_page* m);
void vm_page_io_finish(vm_page* m);
// Waits (at splvm) while the page is busy, or with also_m while transfers run too; true
// when it slept.
bool vm_page_sleep_busy(vm_page* m, bool also_m, const char* msg);
inline void vm_page_hold(vm_page* m) { m->hold_count++; }
inline void vm_page_unhold(vm_page* m) { m->hold_count--; }
void vm_page_protect_none(vm_page* m);  // removes every mapping
void vm_page_dirty(vm_page* m);

// Valid and dirty chunks.
uint8_t vm_page_bits(int base, int size);
void vm_page_set_validclean(vm_page* m, int base, int size);
void vm_page_clear_dirty(vm_page* m, int base, int size);
void vm_page_set_invalid(vm_page* m, int base, int size);
void vm_page_zero_invalid(vm_page* m, bool setvalid);
int vm_page_is_valid(vm_page* m, int base, int size);
void vm_page_test_dirty(vm_page* m);

// Physically contiguous kernel memory.
struct malloc_type;
void* contigmalloc(unsigned long size, malloc_type* type, int flags, vm_paddr_t low, vm_paddr_t high,
                   unsigned long alignment, unsigned long boundary);
void contigfree(void* addr, unsigned long size, malloc_type* type);
// The worker, on a given kernel map.
void* contigmalloc1(unsigned long size, vm_paddr_t low, vm_paddr_t high, unsigned long alignment,
                    unsigned long boundary, vm_map* map);
vm_offset_t vm_page_alloc_contig(vm_offset_t size, vm_paddr_t low, vm_paddr_t high, vm_offset_t alignment);

// One wired page frame without an object, for frames used outside any object.
vm_paddr_t vm_page_alloc_phys();
void vm_page_free_phys(vm_paddr_t pa);

}  // namespace rk
