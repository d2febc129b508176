// Kernel allocator: power-of-two size classes carved out of pages of kmem_map, whole pages
// for requests above two pages, and per-type accounting against a limit.
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/support/poison.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "machine/kstack.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk {

extern int nmbclusters, nmbufs;  // the packet-buffer pools live in kmem_map too

malloc_type* kmemstatistics;
kmem_bucket bucket[NBUCKETS];
kmem_usage* kmemusage;
caddr_t kmembase, kmemlimit;
vm_size_t vm_kmem_size;

static constexpr vm_size_t VM_KMEM_SIZE = 0xc00000;      // 12 MiB at least
static constexpr vm_size_t VM_KMEM_SIZE_MAX = 0xfa00000; // 250 MiB at most
static constexpr vm_size_t VM_KMEM_SIZE_SCALE = 3;       // a third of physical memory
static constexpr vm_size_t VM_KMEM_SIZE_MIN = 0x100000;   // 1 MiB: what the tunable may ask
static constexpr uint64_t kMbufBytes = 256, kClusterBytes = 2048;
static constexpr int PLIMIT = 2;  // sleep priority on a type's limit

static int bucket_index(unsigned long size) {
    if (size <= (1ul << MINBUCKET)) return MINBUCKET;
    for (int n = MINBUCKET + 1; n < NBUCKETS - 1; n++)
        if (size <= (1ul << n)) return n;
    return NBUCKETS - 1;
}

static kmem_usage* btokup(const void* va) {
    return &kmemusage[(static_cast<const char*>(va) - kmembase) >> PAGE_SHIFT];
}

static void count_limit_sleep(malloc_type* ksp) {
    if (ksp->ks_limblocks != 0xffff) ksp->ks_limblocks++;
}

// Waits while the type is at its limit; false for a no-wait request. At splhigh.
static bool wait_for_limit(malloc_type* ksp, int flags) {
    SPL_ASSERT(splhigh);
    if (ksp->ks_limit == 0) malloc_init(ksp);
    while (ksp->ks_memuse >= ksp->ks_limit) {
        if (flags & M_ASLEEP) {
            count_limit_sleep(ksp);
            asleep(ksp, PLIMIT, ksp->ks_shortdesc, 0);
        }
        if (flags & M_NOWAIT) return false;
        count_limit_sleep(ksp);
        (void)tsleep(ksp, PLIMIT, ksp->ks_shortdesc, 0);  // no PCATCH: the loop looks again
    }
    return true;
}

// Pages for a whole-page block, or a page carved into the class's free list; the charge of a
// whole-page block, 0 after carving, -1 when the map has no room. At splhigh.
static int32_t grow_bucket(kmem_bucket* kbp, int indx, unsigned long size, int flags, caddr_t* vap) {
    kbp->kb_last = nullptr;
    // A request so large that rounding it to pages wraps finds no room in any map.
    if (size > ~0ul - PAGE_MASK) return -1;
    unsigned long allocsize = size > MAXALLOCSAVE ? round_page(size) : 1ul << indx;
    u_int npg = round_page(allocsize) >> PAGE_SHIFT;
    // Checked before the pages are taken: a waiting request this large would never be met.
    if (npg > 0xffff) panic("malloc: allocation too large");
    KmemLife life = allocsize > MAXALLOCSAVE ? KmemLife::FreedAlone : KmemLife::Kept;  // free gives it back
    caddr_t va = reinterpret_cast<caddr_t>(kmem_malloc(kmem_map, npg * PAGE_SIZE, flags, life));
    if (va == nullptr) return -1;
    mem_unpoison(va, npg * PAGE_SIZE);  // pages a whole-page block left poisoned
    kbp->kb_total += kbp->kb_elmpercl;
    kmem_usage* kup = btokup(va);
    kup->ku_indx = static_cast<int16_t>(indx);
    *vap = va;
    if (allocsize > MAXALLOCSAVE) {
        kup->ku_un.pagecnt = static_cast<uint16_t>(npg);
        return static_cast<int32_t>(allocsize);
    }
    kup->ku_un.freecnt = static_cast<uint16_t>(kbp->kb_elmpercl);
    kbp->kb_totalfree += kbp->kb_elmpercl;
    // Chain the blocks from the highest down; the lowest links to the old head.
    caddr_t savedlist = kbp->kb_next;
    caddr_t cp = va + npg * PAGE_SIZE - allocsize;
    kbp->kb_next = cp;
    for (; cp > va; cp -= allocsize) *reinterpret_cast<caddr_t*>(cp) = cp - allocsize;
    *reinterpret_cast<caddr_t*>(va) = savedlist;
    if (kbp->kb_last == nullptr) kbp->kb_last = va;
    mem_poison(va, npg * PAGE_SIZE);
    return 0;
}

void* malloc(unsigned long size, malloc_type* ksp, int flags) {
    kstack_probe();
    int indx = bucket_index(size);
    kmem_bucket* kbp = &bucket[indx];
    caddr_t va = nullptr;
    int32_t charge = 0;  // of a whole-page block, or of a block of the class
    {
        SplGuard g(splhigh);
        if (!wait_for_limit(ksp, flags)) return nullptr;
        ksp->ks_size |= 1u << indx;
        if (kbp->kb_next == nullptr && (charge = grow_bucket(kbp, indx, size, flags, &va)) < 0)
            return nullptr;
        if (charge == 0) {
            va = kbp->kb_next;
            mem_unpoison(va, sizeof(caddr_t));
            kbp->kb_next = *reinterpret_cast<caddr_t*>(va);
            kmem_usage* kup = btokup(va);
            if (kup->ku_indx != indx) panic("malloc: wrong bucket");
            if (kup->ku_un.freecnt == 0) panic("malloc: lost data");
            kup->ku_un.freecnt--;
            kbp->kb_totalfree--;
            charge = 1 << indx;
        }
        ksp->ks_memuse += charge;
        kbp->kb_calls++;
        ksp->ks_calls++;
        ksp->ks_inuse++;
        if (ksp->ks_memuse > ksp->ks_maxused) ksp->ks_maxused = ksp->ks_memuse;
    }
    // Only what was asked for: a read past it is an overrun even inside the block.
    mem_poison(va, static_cast<size_t>(charge));
    mem_unpoison(va, size > sizeof(caddr_t) ? size : sizeof(caddr_t));  // free writes a link
    if (flags & M_ZERO) bzero(va, size);
    return va;
}

// An address that is not the start of a block malloc handed out would corrupt the free
// lists or another type's counters: stop at once.
static kmem_usage* checked_usage(caddr_t va) {
    if (va < kmembase || va >= kmemlimit) panic("free: address %p outside kmem_map", va);
    kmem_usage* kup = btokup(va);
    int indx = kup->ku_indx;
    vm_size_t align = indx < static_cast<int>(PAGE_SHIFT) ? 1u << indx : PAGE_SIZE;
    if (indx < MINBUCKET || indx >= NBUCKETS || ((va - kmembase) & (align - 1)) != 0)
        panic("free: address %p is not an allocated block", va);
    return kup;
}

static void release(malloc_type* ksp, int32_t size) {
    bool was_over = ksp->ks_memuse >= ksp->ks_limit;
    ksp->ks_memuse -= size;
    ksp->ks_inuse--;
    if (was_over && ksp->ks_memuse < ksp->ks_limit) wakeup(ksp);
}

void free(void* addr, malloc_type* ksp) {
    if (ksp->ks_limit == 0) panic("freeing with unknown type (%s)", ksp->ks_shortdesc);
    auto va = static_cast<caddr_t>(addr);
    kmem_usage* kup = checked_usage(va);
    int indx = kup->ku_indx;
    kmem_bucket* kbp = &bucket[indx];
    SplGuard s(splhigh);
    if ((1ul << indx) > MAXALLOCSAVE) {
        vm_size_t bytes = static_cast<vm_size_t>(kup->ku_un.pagecnt) << PAGE_SHIFT;
        kmem_free(kmem_map, reinterpret_cast<vm_offset_t>(va), bytes);
        mem_poison(va, bytes);
        kup->ku_indx = 0;
        kup->ku_un.pagecnt = 0;
        kbp->kb_total--;
        release(ksp, static_cast<int32_t>(bytes));
        return;
    }
    kup->ku_un.freecnt++;
    if (kup->ku_un.freecnt >= kbp->kb_elmpercl) {
        if (kup->ku_un.freecnt > kbp->kb_elmpercl) panic("free: multiple frees");
        if (kbp->kb_totalfree > kbp->kb_highwat) kbp->kb_couldfree++;
    }
    kbp->kb_totalfree++;
    release(ksp, 1 << indx);
    if (kbp->kb_next == nullptr) {
        *reinterpret_cast<caddr_t*>(va) = nullptr;
        kbp->kb_next = kbp->kb_last = va;
    } else {
        *reinterpret_cast<caddr_t*>(va) = kbp->kb_next;
        kbp->kb_next = va;
    }
    mem_poison(va, 1ul << indx);
}

vm_size_t kmem_size_for(u_int pages) {
    vm_size_t mem = pages * PAGE_SIZE;  // 32-bit, as the machine computes it
    vm_size_t size = VM_KMEM_SIZE;
    if (mem / VM_KMEM_SIZE_SCALE > size) size = mem / VM_KMEM_SIZE_SCALE;
    if (size > VM_KMEM_SIZE_MAX) size = VM_KMEM_SIZE_MAX;
    int tunable;
    // Types take half the map as their limit, and a limit of 0 means "not initialised".
    if (getenv_int("kern.vm.kmem.size", &tunable)) {
        if (tunable >= static_cast<int>(VM_KMEM_SIZE_MIN))
            size = static_cast<vm_size_t>(tunable);
        else
            printf("kern.vm.kmem.size=%d out of range, using %u\n", tunable, size);
    }
    if (size / 2 > mem) size = 2 * mem;
    return size;
}

void kmeminit(void*) {
    vm_kmem_size = kmem_size_for(cnt.v_page_count);
    uint64_t bytes = vm_kmem_size + nmbclusters * kClusterBytes + nmbufs * kMbufBytes;
    auto npg = static_cast<vm_size_t>(bytes / PAGE_SIZE);
    kmemusage = reinterpret_cast<kmem_usage*>(kmem_alloc(kernel_map, npg * sizeof(kmem_usage)));
    if (kmemusage == nullptr) panic("kmeminit: no room for the page-usage table");
    vm_offset_t base, limit;
    kmem_map = kmem_suballoc(kernel_map, &base, &limit, npg * PAGE_SIZE);
    kmembase = reinterpret_cast<caddr_t>(base);
    kmemlimit = reinterpret_cast<caddr_t>(limit);
    vm_map_set_system(kmem_map);
    for (int indx = 0; indx < NBUCKETS; indx++) {
        u_int block = 1u << indx;
        bucket[indx].kb_elmpercl = block >= PAGE_SIZE ? 1 : static_cast<int32_t>(PAGE_SIZE / block);
        bucket[indx].kb_highwat = 5 * bucket[indx].kb_elmpercl;
    }
}
SYSINIT(kmem, STARTUP_KMEM, STARTUP_ORDER_FIRST, kmeminit, nullptr);

void malloc_init(void* data) {
    auto* type = static_cast<malloc_type*>(data);
    if (type->ks_magic != M_MAGIC) panic("malloc type lacks magic");
    if (type->ks_limit != 0) return;
    // Before kmeminit the limit would be 0 and the first malloc would sleep for ever.
    if (cnt.v_page_count == 0 || kmem_map == nullptr) panic("malloc_init not allowed before vm init");
    SplGuard s(splhigh);
    type->ks_limit = static_cast<int32_t>(vm_kmem_size / 2);
    type->ks_next = kmemstatistics;
    kmemstatistics = type;
}

void malloc_uninit(void* data) {
    auto* type = static_cast<malloc_type*>(data);
    if (type->ks_magic != M_MAGIC) panic("malloc type lacks magic");
    if (cnt.v_page_count == 0) panic("malloc_uninit not allowed before vm init");
    if (type->ks_limit == 0) panic("malloc_uninit on uninitialized type");
    SplGuard s(splhigh);
    for (malloc_type** pp = &kmemstatistics; *pp != nullptr; pp = &(*pp)->ks_next)
        if (*pp == type) {
            *pp = type->ks_next;
            break;
        }
    type->ks_next = nullptr;
    type->ks_limit = 0;
}

// "TYPE: BYTES" for every type holding memory (but its own buffer's): init's leak check
// compares it before and after each program.
static int sysctl_kern_malloc_inuse(SYSCTL_HANDLER_ARGS) {
    constexpr int LINE = 48;
    int n = 0;
    for (malloc_type* t = kmemstatistics; t != nullptr; t = t->ks_next) n++;
    int size = (n + 1) * LINE;
    auto* text = static_cast<char*>(malloc(static_cast<unsigned long>(size), M_SYSCTL2, M_WAITOK));
    int off = 0;
    text[0] = '\0';
    for (malloc_type* t = kmemstatistics; t != nullptr && off < size - LINE; t = t->ks_next)
        if (t->ks_memuse != 0 && t != M_SYSCTL2) off += snprintf(text + off, LINE, "%.30s: %d\n", t->ks_shortdesc, t->ks_memuse);
    int error = SYSCTL_OUT(req, text, static_cast<size_t>(off) + 1);
    free(text, M_SYSCTL2);
    return error;
}
SYSCTL_PROC(_kern, OID_AUTO, malloc_inuse, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_malloc_inuse, "A");

}  // namespace rk
