// Stand-in until the page queues exist: page frames as free ranges, then a stack and a bitmap of frames handed back.
// The page queues replace this; the interface (one frame at a time) stays.
#include "vm/vm_page.h"
#include "kern/systm.h"

namespace rk {

vm_stats cnt;
u_int physmem;
u_int Maxmem;
vm_paddr_t phys_avail[10];
vm_paddr_t avail_start, avail_end;

// Free frames are kept as ranges; frames handed back go on a small stack, then a bitmap.
static vm_paddr_t range_next[5], range_end[5];
static int nranges, cur_range;
static constexpr int kFreedMax = 1024;
static vm_paddr_t freed[kFreedMax];
static int nfreed;
// Frames handed back when the stack is full: one bit per frame of the 32-bit space.
static constexpr u_int kFrames = 1u << (32 - PAGE_SHIFT);
static uint32_t overflow[kFrames / 32];
static u_int noverflow, overflow_hint;

static vm_paddr_t overflow_take() {
    for (u_int w = overflow_hint; w < kFrames / 32; w++) {
        if (overflow[w] == 0) continue;
        u_int bit = __builtin_ctz(overflow[w]);
        overflow[w] &= ~(1u << bit);
        overflow_hint = w;
        noverflow--;
        return static_cast<vm_paddr_t>((w * 32 + bit) << PAGE_SHIFT);
    }
    return 0;
}

void vm_page_startup() {
    nranges = 0;
    nfreed = 0;
    memset(overflow, 0, sizeof overflow);
    noverflow = overflow_hint = 0;
    cnt.v_page_size = PAGE_SIZE;
    cnt.v_page_count = cnt.v_free_count = 0;
    for (int i = 0; i + 1 < 10 && phys_avail[i + 1] != 0 && nranges < 5; i += 2) {
        vm_paddr_t s = round_page(phys_avail[i]), e = trunc_page(phys_avail[i + 1]);
        if (i == 0 && s < avail_start) s = round_page(avail_start);
        if (s >= e) continue;
        range_next[nranges] = s;
        range_end[nranges] = e;
        nranges++;
        cnt.v_page_count += (e - s) / PAGE_SIZE;
    }
    cnt.v_free_count = cnt.v_page_count;
    cur_range = 0;
}

vm_paddr_t vm_page_alloc_phys() {
    if (nfreed > 0) {
        cnt.v_free_count--;
        return freed[--nfreed];
    }
    if (noverflow > 0) {
        cnt.v_free_count--;
        return overflow_take();
    }
    while (cur_range < nranges) {
        if (range_next[cur_range] < range_end[cur_range]) {
            vm_paddr_t pa = range_next[cur_range];
            range_next[cur_range] += PAGE_SIZE;
            cnt.v_free_count--;
            return pa;
        }
        cur_range++;
    }
    return 0;
}

void vm_page_free_phys(vm_paddr_t pa) {
    cnt.v_free_count++;
    if (nfreed < kFreedMax) {
        freed[nfreed++] = pa;
        return;
    }
    u_int frame = pa >> PAGE_SHIFT;
    overflow[frame / 32] |= 1u << (frame % 32);
    if (frame / 32 < overflow_hint) overflow_hint = frame / 32;
    noverflow++;
}

}  // namespace rk
