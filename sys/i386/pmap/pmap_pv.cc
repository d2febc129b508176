// Managed mappings and their PV lists: enter, pre-map, remove, protect, and the referenced and
// modified state of a page across its mappings. Lists and managed entries change at splvm;
// entries with live hardware bits are cleared by atomic exchange so no bit is lost.
#include "i386/intr/spl.h"
#include "i386/pmap/pmap_pv.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {

bool pmap_initialized;
bool pmap_pagedaemon_waken;
int pv_entry_count, pv_entry_max, pv_entry_high_water;
vm_offset_t clean_sva, clean_eva;
const uint32_t protection_codes[8] = {0, 0, PG_RW, PG_RW, 0, 0, PG_RW, PG_RW};

namespace {

constexpr int TS_REFERENCED_MAX = 5;

bool tracked(vm_offset_t va) { return va < clean_sva || va >= clean_eva; }
bool page_managed(const vm_page* m) { return (m->flags & (PG_FICTITIOUS | PG_UNMANAGED)) == 0; }
uint32_t pte_swap(uint32_t* pte, uint32_t v) { return __atomic_exchange_n(pte, v, __ATOMIC_SEQ_CST); }

constexpr int PV_BOOT_MIN = 2048;        // boot pool entries, at least
constexpr int PMAP_SHPGPERPROC = 200;    // PV entries allowed per process
constexpr int COLLECT_WARNINGS = 5;

vm_zone pvzone_store;
vm_zone* pvzone;
vm_object pvzone_obj;
int collect_warnings;

// Short of entries the daemons are woken once; pmap_collect then strips idle pages.
void count_pv_entry() {
    pv_entry_count++;
    if (pv_entry_high_water != 0 && pv_entry_count > pv_entry_high_water && !pmap_pagedaemon_waken) {
        pmap_pagedaemon_waken = true;
        vmuncachedaemon_wakeup();
        pagedaemon_wakeup();
    }
}

pv_entry* get_pv_entry() {
    count_pv_entry();
    return static_cast<pv_entry*>(zalloci(pvzone));
}

// Fork takes thousands of entries in a row: they come off the zone a batch at a time at one
// raise to its level, each counted as it is handed out; the unused rest goes back.
class pv_batch {
public:
    pv_batch() = default;
    pv_batch(const pv_batch&) = delete;
    pv_batch& operator=(const pv_batch&) = delete;
    ~pv_batch() {
        if (n_ == 0) return;
        SplGuard g(splhigh);
        pvzone->znalloc -= n_;  // never handed out
        while (n_ > 0) zfree(pvzone, items_[--n_]);
    }
    bool empty() const { return n_ == 0; }
    void fill() {
        SplGuard g(splhigh);
        while (n_ < BATCH) {
            void* item = zalloc(pvzone);
            if (item == nullptr) break;
            items_[n_++] = static_cast<pv_entry*>(item);
        }
    }
    pv_entry* take() {
        count_pv_entry();
        return n_ == 0 ? nullptr : items_[--n_];
    }

private:
    static constexpr int BATCH = 32;
    pv_entry* items_[BATCH];
    int n_ = 0;
};

// Above the high-water mark. Pre-mapping, which only saves faults, stops there.
bool pv_entries_short() { return pv_entry_high_water != 0 && pv_entry_count > pv_entry_high_water; }

// Makes room before a mapping is entered, while no page-table entry is held: above the mark
// the idle pages lose their mappings now, as the daemon's scan would, so that a program
// mapping more than the zone holds faults again instead of finding no entry.
void pv_make_room() {
    if (!pmap_initialized || !pv_entries_short()) return;
    SplGuard s(splvm);
    pmap_pagedaemon_waken = true;
    pmap_collect();
}

void free_pv_entry(pv_entry* pv) {
    pv_entry_count--;
    zfreei(pvzone, pv);
}

// Entries chained through pv_next, given back at one raise.
void free_pv_entries(pv_entry* chain, int n) {
    if (n == 0) return;
    pv_entry_count -= n;
    SplGuard g(splhigh);
    while (chain != nullptr) {
        pv_entry* next = chain->pv_next;
        zfree(pvzone, chain);
        chain = next;
    }
}

void page_link(vm_page* m, pv_entry* pv) {
    pv->pv_next = nullptr;
    pv->pv_prev = m->md.pv_last;
    if (m->md.pv_last) m->md.pv_last->pv_next = pv;
    else m->md.pv_first = pv;
    m->md.pv_last = pv;
}

void page_unlink(vm_page* m, pv_entry* pv) {
    if (pv->pv_prev) pv->pv_prev->pv_next = pv->pv_next;
    else m->md.pv_first = pv->pv_next;
    if (pv->pv_next) pv->pv_next->pv_prev = pv->pv_prev;
    else m->md.pv_last = pv->pv_prev;
}

void pmap_link(pmap_t pm, pv_entry* pv) {
    pv->pv_plnext = nullptr;
    pv->pv_plprev = pm->pm_pvlist_last;
    if (pm->pm_pvlist_last) pm->pm_pvlist_last->pv_plnext = pv;
    else pm->pm_pvlist_first = pv;
    pm->pm_pvlist_last = pv;
}

void pmap_unlink(pmap_t pm, pv_entry* pv) {
    if (pv->pv_plprev) pv->pv_plprev->pv_plnext = pv->pv_plnext;
    else pm->pm_pvlist_first = pv->pv_plnext;
    if (pv->pv_plnext) pv->pv_plnext->pv_plprev = pv->pv_plprev;
    else pm->pm_pvlist_last = pv->pv_plprev;
}

void link_entry(pv_entry* pv, pmap_t pm, vm_offset_t va, vm_page* mpte, vm_page* m) {
    if (pv == nullptr) panic("pmap_insert_entry: no PV entries");
    pv->pv_pmap = pm;
    pv->pv_va = va;
    pv->pv_ptem = mpte;
    pmap_link(pm, pv);
    page_link(m, pv);
    m->md.pv_list_count++;
}

void pmap_insert_entry(pmap_t pm, vm_offset_t va, vm_page* mpte, vm_page* m) {
    SplGuard s(splvm);
    link_entry(get_pv_entry(), pm, va, mpte, m);
}

// Unlinks the PV entry of (pm, va) from m; the page-table hold is dropped.
int pmap_remove_entry(pmap_t pm, vm_page* m, vm_offset_t va) {
    SplGuard s(splvm);
    pv_entry* pv;
    if (m->md.pv_list_count < pm->pm_stats.resident_count) {
        for (pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
            if (pv->pv_pmap == pm && pv->pv_va == va) break;
    } else {
        for (pv = pm->pm_pvlist_first; pv != nullptr; pv = pv->pv_plnext)
            if (pv->pv_va == va) break;
    }
    if (pv == nullptr) return 0;
    int rtval = pmap_unuse_pt(pm, va, pv->pv_ptem);
    page_unlink(m, pv);
    pmap_unlink(pm, pv);
    m->md.pv_list_count--;
    if (m->md.pv_first == nullptr) m->flags &= ~(PG_MAPPED | PG_WRITEABLE);
    free_pv_entry(pv);
    return rtval;
}

// The modified and accessed bits of an old entry passed on to its page.
void pass_bits(vm_page* m, uint32_t old, vm_offset_t va) {
    if ((old & PG_M) && tracked(va)) vm_page_dirty(m);
    if (old & PG_A) m->flags |= PG_REFERENCED;
}

int pmap_remove_pte(pmap_t pm, uint32_t* ptq, vm_offset_t va) {
    uint32_t old = pte_swap(ptq, 0);
    if (old & PG_W) pm->pm_stats.wired_count--;
    if (old & PG_G) pmap_invalidate_page(kernel_pmap, va);
    pm->pm_stats.resident_count--;
    if (old & PG_MANAGED) {
        vm_page* m = PHYS_TO_VM_PAGE(old & PG_FRAME);
        pass_bits(m, old, va);
        return pmap_remove_entry(pm, m, va);
    }
    return pmap_unuse_pt(pm, va, nullptr);
}

void pmap_remove_all(vm_page* m) {
    SplGuard s(splvm);
    while (pv_entry* pv = m->md.pv_first) {
        pmap_t pm = pv->pv_pmap;
        pm->pm_stats.resident_count--;
        uint32_t old = pte_swap(pmap_pte_quick(pm, pv->pv_va), 0);
        if (old & PG_W) pm->pm_stats.wired_count--;
        pass_bits(m, old, pv->pv_va);
        pmap_invalidate_page(pm, pv->pv_va);
        page_unlink(m, pv);
        pmap_unlink(pm, pv);
        m->md.pv_list_count--;
        pmap_unuse_pt(pm, pv->pv_va, pv->pv_ptem);
        free_pv_entry(pv);
    }
    m->flags &= ~(PG_MAPPED | PG_WRITEABLE);
}

// Page-table holds dropped a run at a time: entries next to each other on a pmap's list
// mostly share their page table, whose hold only reaches 0 with the last of its entries.
struct hold_run {
    pmap_t pm;
    vm_page* ptem = nullptr;
    vm_offset_t va = 0;
    int n = 0;
    void drop(vm_offset_t at, vm_page* mpte) {
        if (mpte == nullptr) {
            pmap_unuse_pt(pm, at, nullptr);
            return;
        }
        if (mpte != ptem) flush();
        ptem = mpte;
        va = at;
        n++;
    }
    void flush() {
        if (n == 0) return;
        ptem->hold_count -= n - 1;
        pmap_unuse_pt(pm, va, ptem);
        n = 0;
    }
};

}  // namespace

void pmap_pv_zone_boot(void* pool, int count) {
    zbootinit(&pvzone_store, "PV ENTRY", sizeof(pv_entry), pool, count);
    pvzone = &pvzone_store;
}

void pmap_init(vm_paddr_t, vm_paddr_t) {
    for (int i = 0; i < vm_page_array_size; i++) {
        vm_page* m = &vm_page_array[i];
        m->md.pv_first = m->md.pv_last = nullptr;
        m->md.pv_list_count = 0;
    }
    kptobj = vm_object_allocate(OBJT_DEFAULT, NKPDE);
    int n = vm_page_array_size < PV_BOOT_MIN ? PV_BOOT_MIN : vm_page_array_size;
    vm_offset_t pool = kmem_alloc(kernel_map, round_page(n * sizeof(pv_entry)));
    if (pool == 0) panic("pmap_init: cannot allocate the PV entry pool");
    pmap_pv_zone_boot(word_ptr<void>(pool), n);
    pmap_initialized = true;
}

void pmap_init2() {
    pv_entry_max = static_cast<int>(cnt.v_page_count) + PMAP_SHPGPERPROC * PMAP_MAXPROC;
    pv_entry_high_water = 9 * (pv_entry_max / 10);
    if (zinitna(pvzone, &pvzone_obj, nullptr, 0, pv_entry_max, ZONE_INTERRUPT, 1) == 0)
        panic("pmap_init2: cannot reserve the PV entry zone");
}

// The page daemon's scan strips the mappings of idle pages once entries ran short.
void pmap_collect() {
    if (!pmap_pagedaemon_waken) return;
    if (collect_warnings < COLLECT_WARNINGS) {
        printf("pmap_collect: collecting pv entries -- suggest increasing PMAP_SHPGPERPROC\n");
        collect_warnings++;
    }
    for (int i = 0; i < vm_page_array_size; i++) {
        vm_page* m = &vm_page_array[i];
        if (m->wire_count || m->hold_count || m->busy || (m->flags & PG_BUSY)) continue;
        pmap_remove_all(m);
    }
    pmap_pagedaemon_waken = false;
}

// A large device object starts on a 4 MB boundary so it can be pre-mapped with 4 MB entries.
vm_offset_t pmap_addr_hint(vm_object* obj, vm_offset_t addr, vm_size_t size) {
    if (obj == nullptr || obj->type != OBJT_DEVICE || size < NBPDR) return addr;
    return (addr + (NBPDR - 1)) & ~(NBPDR - 1);
}

// A writable entry of a page already all dirty (a write fault dirtied it before entering it)
// goes in modified: the store it is entered for would set the bit at once, and the processor
// (the emulator most of all) pays a second walk of the tables for it. The page is counted
// dirty already, so the bit tells the pmap's tracking nothing it does not know.
static uint32_t entered_modified(const vm_page* m) { return m->dirty == VM_PAGE_BITS_ALL ? PG_M : 0; }

void pmap_enter(pmap_t pm, vm_offset_t va, vm_page* m, vm_prot_t prot, bool wired) {
    if (pm == nullptr || pm->pm_pdir == nullptr) return;
    va = trunc_page(va);
    pv_make_room();
    vm_page* mpte = va < VM_MAXUSER_ADDRESS ? pmap_allocpte(pm, va) : nullptr;
    uint32_t* pte = pmap_pte_quick(pm, va);
    if (pte == nullptr)
        panic("pmap_enter: invalid page directory, pdir=%p, va=0x%x\n",
              static_cast<void*>(&pm->pm_pdir[PTDPTDI]), va);
    uint32_t origpte = *pte;
    if (origpte & PG_PS) panic("pmap_enter: attempted pmap_enter on 4MB page");
    vm_paddr_t pa = m->phys_addr;
    uint32_t managed = 0;
    if (origpte != 0 && (origpte & PG_FRAME) == pa) {
        if (wired && !(origpte & PG_W)) pm->pm_stats.wired_count++;
        else if (!wired && (origpte & PG_W)) pm->pm_stats.wired_count--;
        if (mpte != nullptr) mpte->hold_count--;
        if ((prot & VM_PROT_WRITE) && (origpte & PG_V)) {
            // The wired bit follows the wired count, or the count would drift from the entries.
            uint32_t want = (origpte | PG_RW | entered_modified(m)) & ~PG_W;
            if (wired) want |= PG_W;
            if (want != origpte) {
                __atomic_fetch_or(pte, PG_RW | entered_modified(m), __ATOMIC_SEQ_CST);
                if (wired) __atomic_fetch_or(pte, PG_W, __ATOMIC_SEQ_CST);
                else __atomic_fetch_and(pte, ~PG_W, __ATOMIC_SEQ_CST);
                if (!(origpte & PG_RW)) pmap_invalidate_page(pm, va);
            }
            return;
        }
        if (origpte & PG_MANAGED) {
            if ((origpte & PG_M) && tracked(va)) vm_page_dirty(m);
            managed = PG_MANAGED;
        }
    } else {
        if (origpte != 0 && pmap_remove_pte(pm, pte, va) != 0)
            panic("pmap_enter: pte vanished, va: 0x%x", va);
        if (pmap_initialized && page_managed(m)) {
            pmap_insert_entry(pm, va, mpte, m);
            managed = PG_MANAGED;
        }
        pm->pm_stats.resident_count++;
        if (wired) pm->pm_stats.wired_count++;
    }
    uint32_t newpte = pa | protection_codes[prot & 7] | PG_V | managed;
    if (wired) newpte |= PG_W;
    if (va < VM_MAXUSER_ADDRESS) newpte |= PG_U;
    if (pm == kernel_pmap) newpte |= pgeflag;
    if ((origpte & ~(PG_M | PG_A)) != newpte) {
        *pte = newpte | PG_A | ((newpte & PG_RW) ? entered_modified(m) : 0);
        // The TLB holds no entry that was never valid, and removals invalidate their own: a
        // fresh fault's page needs none (in the emulator each one costs a search).
        if (origpte & PG_V) pmap_invalidate_page(pm, va);
    }
}

// Pre-mapping into the current pmap: a read-only entry (a write faults later) unless the
// address is mapped already. Returns the page-table page for the caller's next call.
vm_page* pmap_enter_quick(pmap_t pm, vm_offset_t va, vm_page* m, vm_page* mpte) {
    if (va < VM_MAXUSER_ADDRESS) {
        if (mpte != nullptr && mpte->pindex == (va >> PDRSHIFT)) {
            mpte->hold_count++;
        } else {
            if (pm->pm_pdir[va >> PDRSHIFT] & PG_PS) panic("pmap_enter_quick: unexpected mapping into 4MB page");
            mpte = pmap_allocpte(pm, va);
        }
    } else {
        mpte = nullptr;
    }
    uint32_t* pte = pmap_pte_quick(pm, va);
    if (*pte != 0) {
        if (mpte != nullptr) pmap_unuse_pt(pm, va, mpte);
        return nullptr;
    }
    uint32_t managed = 0;
    if (pmap_initialized && page_managed(m)) {
        pmap_insert_entry(pm, va, mpte, m);
        managed = PG_MANAGED;
    }
    pm->pm_stats.resident_count++;
    *pte = m->phys_addr | PG_V | PG_U | managed;
    return mpte;
}

// The entries a removal or protection changed: from the first to the last, invalidated page
// by page when few (pmap_invalidate_range), and the whole TLB for a 4 MB entry.
class changed_span {
public:
    void add(vm_offset_t va) {
        if (lo_ > va) lo_ = va;
        if (hi_ < va + PAGE_SIZE) hi_ = va + PAGE_SIZE;
    }
    void whole() { whole_ = true; }
    void invalidate(pmap_t pm) const {
        if (whole_) pmap_invalidate_all(pm);
        else if (lo_ < hi_) pmap_invalidate_range(pm, lo_, hi_);
    }

private:
    vm_offset_t lo_ = ~vm_offset_t{0}, hi_ = 0;
    bool whole_ = false;
};

// One page: removed and invalidated alone, without a whole-TLB flush.
static void pmap_remove_page(pmap_t pm, vm_offset_t va) {
    if (!(pm->pm_pdir[va >> PDRSHIFT] & PG_V)) return;
    uint32_t* pte = pmap_pte_quick(pm, va);
    if (*pte == 0) return;
    pmap_remove_pte(pm, pte, va);
    pmap_invalidate_page(pm, va);
}

void pmap_remove(pmap_t pm, vm_offset_t sva, vm_offset_t eva) {
    if (pm == nullptr || pm->pm_pdir == nullptr || pm->pm_stats.resident_count == 0) return;
    if (sva + PAGE_SIZE == eva && !(pm->pm_pdir[sva >> PDRSHIFT] & PG_PS)) return pmap_remove_page(pm, sva);
    changed_span span;
    for (vm_offset_t va = sva; va < eva && pm->pm_stats.resident_count > 0;) {
        vm_offset_t next = (va + NBPDR) & ~(NBPDR - 1);
        if (next == 0 || next > eva) next = eva;
        uint32_t* pde = &pm->pm_pdir[va >> PDRSHIFT];
        if (*pde & PG_PS) {
            *pde = 0;
            pm->pm_stats.resident_count -= NPTEPG;
            span.whole();
        } else if (*pde & PG_V) {
            for (; va < next; va += PAGE_SIZE) {
                uint32_t* pte = pmap_pte_quick(pm, va);
                if (*pte == 0) continue;
                span.add(va);
                if (pmap_remove_pte(pm, pte, va)) break;
            }
        }
        va = next;
    }
    span.invalidate(pm);
}

// Exec and exit: every unwired mapping of the current process in [sva, eva), by its own list.
void pmap_remove_pages(pmap_t pm, vm_offset_t sva, vm_offset_t eva) {
    if (curproc == nullptr || !pmap_is_current(pm)) {
        printf("warning: pmap_remove_pages called with non-current pmap\n");
        return;
    }
    SplGuard s(splvm);
    hold_run holds{pm};
    pv_entry* freed = nullptr;
    int nfreed = 0;
    uint32_t slot = ~0u;  // the slot whose page table ptes shows
    uint32_t* ptes = nullptr;
    pv_entry* next;
    for (pv_entry* pv = pm->pm_pvlist_first; pv != nullptr; pv = next) {
        next = pv->pv_plnext;
        if (pv->pv_va < sva || pv->pv_va >= eva) continue;
        if ((pv->pv_va >> PDRSHIFT) != slot) {
            slot = pv->pv_va >> PDRSHIFT;
            ptes = pmap_pte_quick(pm, slot << PDRSHIFT);
        }
        uint32_t* pte = ptes + ((pv->pv_va >> PAGE_SHIFT) & (NPTEPG - 1));
        if (*pte & PG_W) continue;
        uint32_t old = pte_swap(pte, 0);
        vm_page* m = PHYS_TO_VM_PAGE(old & PG_FRAME);
        pm->pm_stats.resident_count--;
        if (old & PG_M) vm_page_dirty(m);
        page_unlink(m, pv);
        pmap_unlink(pm, pv);
        m->md.pv_list_count--;
        if (m->md.pv_first == nullptr) m->flags &= ~(PG_MAPPED | PG_WRITEABLE);
        holds.drop(pv->pv_va, pv->pv_ptem);
        pv->pv_next = freed;
        freed = pv;
        nfreed++;
    }
    holds.flush();
    free_pv_entries(freed, nfreed);
    pmap_invalidate_all(pm);
}

void pmap_protect(pmap_t pm, vm_offset_t sva, vm_offset_t eva, vm_prot_t prot) {
    if (pm == nullptr || pm->pm_pdir == nullptr) return;
    if (!(prot & VM_PROT_READ)) return pmap_remove(pm, sva, eva);
    if (prot & VM_PROT_WRITE) return;
    changed_span span;
    for (vm_offset_t va = sva; va < eva;) {
        vm_offset_t next = (va + NBPDR) & ~(NBPDR - 1);
        if (next == 0 || next > eva) next = eva;
        uint32_t* pde = &pm->pm_pdir[va >> PDRSHIFT];
        if (*pde & PG_PS) {
            *pde &= ~(PG_M | PG_RW);
            span.whole();
        } else if (*pde & PG_V) {
            for (; va < next; va += PAGE_SIZE) {
                uint32_t* pte = pmap_pte_quick(pm, va);
                uint32_t obits = *pte, pbits = obits;
                if (pbits & PG_MANAGED) {
                    vm_page* m = PHYS_TO_VM_PAGE(pbits & PG_FRAME);
                    if (pbits & PG_A) {
                        m->flags |= PG_REFERENCED;
                        pbits &= ~PG_A;
                    }
                    if ((pbits & PG_M) && tracked(va)) {
                        vm_page_dirty(m);
                        pbits &= ~PG_M;
                    }
                }
                pbits &= ~PG_RW;
                if (pbits != obits) {
                    *pte = pbits;
                    span.add(va);
                }
            }
        }
        va = next;
    }
    span.invalidate(pm);
}

// The managed entries of one slot of the current pmap src in [addr, eva) into dst, whose
// page table for the slot comes with the first entry to copy. A copy is never wired: the
// child's wiring is its own. Stops once dst's table holds as many entries as src's.
static void copy_slot(pmap_t dst, pmap_t src, vm_offset_t addr, vm_offset_t eva, vm_page* srcmpte, pv_batch& batch) {
    vm_offset_t base = addr & ~(NBPDR - 1);
    uint32_t i = (addr - base) >> PAGE_SHIFT, last = (eva - base + PAGE_MASK) >> PAGE_SHIFT;
    const uint32_t* sp = pmap_pte_quick(src, base);
    if (sp == nullptr) return;
    while (i < last && !(sp[i] & PG_MANAGED)) i++;
    if (i == last) return;
    vm_page* dstmpte = pmap_allocpte(dst, base);  // the walk's own hold, dropped at the end
    {
        SplGuard s(splvm);
        // Waiting for the destination's table, the source's may have lost its last mapping.
        uint32_t srcpde = src->pm_pdir[base >> PDRSHIFT];
        bool gone = !(srcpde & PG_V) || PHYS_TO_VM_PAGE(srcpde & PG_FRAME) != srcmpte;
        uint32_t* dp = pmap_pte_quick(dst, base);
        for (; i < last && !gone; i++) {
            uint32_t pte = sp[i];
            if (!(pte & PG_MANAGED)) continue;
            if (dp[i] == 0) {
                if (batch.empty()) {
                    batch.fill();
                    dp = pmap_pte_quick(dst, base);  // the zone's refill may have used the window
                }
                dp[i] = pte & ~(PG_M | PG_A | PG_W);
                dst->pm_stats.resident_count++;
                dstmpte->hold_count++;
                link_entry(batch.take(), dst, base + (i << PAGE_SHIFT), dstmpte, PHYS_TO_VM_PAGE(pte & PG_FRAME));
            }
            if (dstmpte->hold_count > srcmpte->hold_count) break;
        }
    }
    pmap_unuse_pt(dst, base, dstmpte);
}

// Copies the managed mappings of the current pmap src into dst at fork.
void pmap_copy(pmap_t dst, pmap_t src, vm_offset_t dst_addr, vm_size_t len, vm_offset_t src_addr) {
    if (dst_addr != src_addr || dst->pm_pdir == nullptr || !pmap_is_current(src)) return;
    vm_offset_t end = src_addr + len;
    vm_offset_t next;
    pv_batch batch;
    for (vm_offset_t addr = src_addr; addr < end; addr = next) {
        if (addr >= VM_MAXUSER_ADDRESS) panic("pmap_copy: invalid to pmap_copy page tables\n");
        if (cnt.v_free_count < cnt.v_free_reserved) break;
        if (pv_entries_short()) break;
        next = (addr + NBPDR) & ~(NBPDR - 1);
        uint32_t slot = addr >> PDRSHIFT;
        uint32_t srcpde = src->pm_pdir[slot];
        if (srcpde == 0) continue;
        if (srcpde & PG_PS) {
            if (dst->pm_pdir[slot] == 0) {
                dst->pm_pdir[slot] = srcpde;
                dst->pm_stats.resident_count += NPTEPG;
            }
            continue;
        }
        vm_page* srcmpte = vm_page_lookup(src->pm_pteobj, slot);
        if (srcmpte == nullptr || srcmpte->hold_count == 0 || (srcmpte->flags & PG_BUSY)) continue;
        copy_slot(dst, src, addr, next < end ? next : end, srcmpte, batch);
    }
}

void pmap_page_protect(vm_page* m, vm_prot_t prot) {
    if (prot & VM_PROT_WRITE) return;
    if (!(prot & (VM_PROT_READ | VM_PROT_EXECUTE))) return pmap_remove_all(m);
    if (!pmap_initialized || !page_managed(m)) return;
    SplGuard s(splvm);
    for (pv_entry* pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next) {
        if (!tracked(pv->pv_va)) continue;
        uint32_t* pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
        if (!(*pte & PG_RW)) continue;
        uint32_t old = pte_swap(pte, *pte & ~(PG_RW | PG_M));
        if (old & PG_M) vm_page_dirty(m);
        pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
    }
}

void pmap_change_wiring(pmap_t pm, vm_offset_t va, bool wired) {
    if (pm == nullptr) return;
    uint32_t* pte = pmap_pte_quick(pm, va);
    if (pte == nullptr || !(*pte & PG_V)) return;  // a wired bit alone would look like a mapping
    if (wired && !(*pte & PG_W)) pm->pm_stats.wired_count++;
    else if (!wired && (*pte & PG_W)) pm->pm_stats.wired_count--;
    *pte = wired ? (*pte | PG_W) : (*pte & ~PG_W);
}

int pmap_page_exists(pmap_t pm, vm_page* m) {
    if (!pmap_initialized || (m->flags & PG_FICTITIOUS)) return 0;
    SplGuard s(splvm);
    for (pv_entry* pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next)
        if (pv->pv_pmap == pm) return 1;
    return 0;
}

static bool pmap_testbit(vm_page* m, uint32_t bit) {
    if (!pmap_initialized || (m->flags & PG_FICTITIOUS)) return false;
    SplGuard s(splvm);
    for (pv_entry* pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next) {
        if ((bit & (PG_A | PG_M)) && !tracked(pv->pv_va)) continue;
        if (*pmap_pte_quick(pv->pv_pmap, pv->pv_va) & bit) return true;
    }
    return false;
}

bool pmap_is_modified(vm_page* m) { return pmap_testbit(m, PG_M); }

static void pmap_clearbit(vm_page* m, uint32_t bit) {
    if (!pmap_initialized || (m->flags & PG_FICTITIOUS)) return;
    SplGuard s(splvm);
    for (pv_entry* pv = m->md.pv_first; pv != nullptr; pv = pv->pv_next) {
        uint32_t* pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
        if (*pte & bit) {
            __atomic_fetch_and(pte, ~bit, __ATOMIC_SEQ_CST);
            pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
        }
    }
}

void pmap_clear_modify(vm_page* m) { pmap_clearbit(m, PG_M); }
void pmap_clear_reference(vm_page* m) { pmap_clearbit(m, PG_A); }

// Counts and clears accessed bits, at most 5, rotating the list so calls share the work.
int pmap_ts_referenced(vm_page* m) {
    if (!pmap_initialized || (m->flags & PG_FICTITIOUS)) return 0;
    SplGuard s(splvm);
    int rtval = 0;
    pv_entry* last = m->md.pv_last;
    for (pv_entry* pv = m->md.pv_first; pv != nullptr;) {
        pv_entry* next = pv->pv_next;
        page_unlink(m, pv);
        page_link(m, pv);
        if (tracked(pv->pv_va)) {
            uint32_t* pte = pmap_pte_quick(pv->pv_pmap, pv->pv_va);
            if (pte != nullptr && (*pte & PG_A)) {
                __atomic_fetch_and(pte, ~PG_A, __ATOMIC_SEQ_CST);
                pmap_invalidate_page(pv->pv_pmap, pv->pv_va);
                if (++rtval == TS_REFERENCED_MAX) break;
            }
        }
        if (pv == last) break;
        pv = next;
    }
    return rtval;
}

int pmap_mincore(pmap_t pm, vm_offset_t addr) {
    enum { INCORE = 1, REFERENCED = 2, MODIFIED = 4, REFERENCED_OTHER = 8, MODIFIED_OTHER = 16 };
    uint32_t* pte = pmap_pte_quick(pm, addr);
    if (pte == nullptr || *pte == 0) return 0;
    if (!(*pte & PG_MANAGED)) return INCORE;
    int val = INCORE;
    vm_page* m = PHYS_TO_VM_PAGE(*pte & PG_FRAME);
    if (*pte & PG_M) val |= MODIFIED | MODIFIED_OTHER;
    else if (m->dirty != 0 || pmap_is_modified(m)) val |= MODIFIED_OTHER;
    if (*pte & PG_A) {
        val |= REFERENCED | REFERENCED_OTHER;
    } else if ((m->flags & PG_REFERENCED) || pmap_ts_referenced(m) != 0) {
        val |= REFERENCED_OTHER;
        m->flags |= PG_REFERENCED;
    }
    return val;
}

namespace {

constexpr int PREMAP_PARTIAL_MAX = 96;  // pages pre-mapped at most in partial mode
constexpr int PFBAK = 4, PFFOR = 4;
constexpr int pmap_prefault_pageorder[PFBAK + PFFOR] = {
    -int(PAGE_SIZE), int(PAGE_SIZE), -2 * int(PAGE_SIZE), 2 * int(PAGE_SIZE),
    -3 * int(PAGE_SIZE), 3 * int(PAGE_SIZE), -4 * int(PAGE_SIZE), 4 * int(PAGE_SIZE),
};

// A resident page worth pre-mapping gets a read-only entry; the page-table hint is returned.
vm_page* premap_page(pmap_t pm, vm_offset_t va, vm_page* p, vm_page* mpte) {
    if (p->valid != VM_PAGE_BITS_ALL || p->busy || (p->flags & (PG_BUSY | PG_FICTITIOUS))) return mpte;
    if (pv_entries_short()) return mpte;
    if (queue_kind(p) == PQ_CACHE) vm_page_deactivate(p);
    vm_page_busy(p);
    mpte = pmap_enter_quick(pm, va, p, mpte);
    p->flags |= PG_MAPPED;
    vm_page_wakeup(p);
    return mpte;
}

}  // namespace

// Device memory in whole 4 MB pages: 4 MB entries from the first page's frame on, when that
// frame is 4 MB aligned. A pager failure only leaves the range to be faulted in.
static void premap_device_4mb(pmap_t pm, vm_offset_t addr, vm_object* object, vm_pindex_t pindex,
                              vm_size_t size, vm_prot_t prot) {
    uint32_t slot = addr >> PDRSHIFT;
    if (pm->pm_pdir[slot] != 0) return;
    vm_page* p;
    do {
        p = vm_page_lookup(object, pindex);
    } while (p != nullptr && vm_page_sleep_busy(p, false, "init4p"));
    if (p == nullptr) {
        p = vm_page_alloc(object, pindex, VM_ALLOC_NORMAL);
        if (p == nullptr) return;
        if (vm_pager_get_pages(object, &p, 1, 0) != VM_PAGER_OK) {
            vm_page_free(p);
            return;
        }
        p = vm_page_lookup(object, pindex);
        vm_page_wakeup(p);
    }
    vm_paddr_t pa = p->phys_addr;
    if (pa & (NBPDR - 1)) return;
    p->valid = VM_PAGE_BITS_ALL;
    pm->pm_stats.resident_count += atop(size);
    uint32_t bits = PG_V | PG_U | PG_PS | ((prot & VM_PROT_WRITE) ? PG_RW : 0);
    for (vm_size_t n = size >> PDRSHIFT; n > 0; n--, slot++, pa += NBPDR) pm->pm_pdir[slot] = pa | bits;
    p->flags |= PG_MAPPED;
    pmap_invalidate_all(pm);
}

// Pre-maps the resident pages of a file object as it is mapped, so that reading it faults
// less. Partial mode leaves large, well-populated objects to be faulted in.
void pmap_object_init_pt(pmap_t pm, vm_offset_t addr, vm_object* object, vm_pindex_t pindex, vm_size_t size,
                         int limit, vm_prot_t prot) {
    if (pm == nullptr || object == nullptr) return;
    if (pseflag != 0 && object->type == OBJT_DEVICE && (addr & (NBPDR - 1)) == 0 && (size & (NBPDR - 1)) == 0)
        return premap_device_4mb(pm, addr, object, pindex, size, prot);
    if (object->type != OBJT_VNODE) return;
    vm_pindex_t psize = atop(size);
    if (limit && psize > PREMAP_PARTIAL_MAX && object->resident_page_count > PREMAP_PARTIAL_MAX) return;
    if (pindex >= object->size) return;
    if (psize + pindex > object->size) psize = object->size - pindex;
    vm_page* mpte = nullptr;
    SplGuard s(splvm);
    if (psize > vm_pindex_t(object->resident_page_count >> 2)) {
        vm_pindex_t found = 0;
        for (vm_page* p = object->memq.first(); p != nullptr && found < psize; p = vm_object_pagelist::next(p)) {
            if (p->pindex < pindex || p->pindex - pindex >= psize) continue;
            found++;
            mpte = premap_page(pm, addr + ptoa(p->pindex - pindex), p, mpte);
        }
        return;
    }
    for (vm_pindex_t i = 0; i < psize; i++) {
        vm_page* p = vm_page_lookup(object, i + pindex);
        if (p != nullptr) mpte = premap_page(pm, addr + ptoa(i), p, mpte);
    }
}

// The resident page behind index pindex of object, through anonymous backing objects.
static vm_page* prefault_lookup(vm_object* object, vm_pindex_t pindex) {
    vm_page* m = vm_page_lookup(object, pindex);
    while (m == nullptr && object->type == OBJT_DEFAULT && object->backing_object != nullptr &&
           (object->backing_object_offset & PAGE_MASK) == 0) {
        pindex += OFF_TO_IDX(object->backing_object_offset);
        object = object->backing_object;
        m = vm_page_lookup(object, pindex);
    }
    return m;
}

// After a fault at addra of the current process, maps up to 8 resident neighbours; the first
// neighbour with no resident page ends it.
void pmap_prefault(pmap_t pm, vm_offset_t addra, vm_map_entry* entry) {
    if (curproc == nullptr || !pmap_is_current(pm)) return;
    vm_object* object = entry->object.vm_object;
    if (object == nullptr) return;
    vm_offset_t starta = addra - PFBAK * PAGE_SIZE;
    if (starta < entry->start) starta = entry->start;
    else if (starta > addra) starta = 0;
    vm_page* mpte = nullptr;
    SplGuard s(splvm);
    for (int off : pmap_prefault_pageorder) {
        vm_offset_t addr = addra + off;
        if (addr > addra + PFFOR * PAGE_SIZE) addr = 0;
        if (addr < starta || addr >= entry->end) continue;
        if (!(pm->pm_pdir[addr >> PDRSHIFT] & PG_V)) continue;
        if (*pmap_pte_quick(pm, addr) != 0) continue;
        vm_pindex_t pindex = OFF_TO_IDX(addr - entry->start + entry->offset);
        vm_page* m = prefault_lookup(object, pindex);
        if (m == nullptr) break;
        mpte = premap_page(pm, addr, m, mpte);
    }
}

void pmap_pageable(pmap_t, vm_offset_t, vm_offset_t, bool) {}  // pages are never paged here by range

}  // namespace rk
