// The kernel's word-wide block routines against a byte-by-byte model: every size around the
// word and line boundaries, every alignment of source and destination, overlap both ways,
// nothing written past either end, the direction flag clear afterwards; the page zero of the
// processor's class.
#include "i386/base/cpufunc.h"
#include "i386/base/md_var.h"
#include "i386/cpu/identcpu.h"
#include "i386/pmap/pmap.h"
#include "ktest.h"
#include "vm/page/vm_page.h"

namespace rk {
namespace {

constexpr size_t AREA = 4096 + 64;
constexpr uint32_t EFLAGS_DF = 0x400;
uint8_t src[AREA], dst[AREA], want[AREA];

bool direction_clear() {
    uint32_t fl;
    __asm__ volatile("pushfl\n\tpopl %0" : "=r"(fl));
    return (fl & EFLAGS_DF) == 0;
}

void fill(uint8_t* a, uint8_t seed) {
    for (size_t i = 0; i < AREA; i++) a[i] = static_cast<uint8_t>(i * 7 + seed);
}

// Byte-exact copies, fills and moves of every size and alignment against the model.
void check_block_routines() {
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 60, 63, 64, 65, 127, 128, 131, 1023, 4096 + 7};
    int bad = 0;
    for (size_t n : sizes) {
        for (size_t so = 0; so < 4; so++) {
            for (size_t dof = 0; dof < 4; dof++) {
                fill(src, 1);
                fill(dst, 99);
                memcpy(want, dst, AREA);
                for (size_t i = 0; i < n; i++) want[8 + dof + i] = src[8 + so + i];
                void* r = memcpy(dst + 8 + dof, src + 8 + so, n);
                if (r != dst + 8 + dof || memcmp(dst, want, AREA) != 0) bad++;
                fill(dst, 99);
                ovbcopy(src + 8 + so, dst + 8 + dof, n);
                if (memcmp(dst, want, AREA) != 0) bad++;
                fill(dst, 99);
                for (size_t i = 0; i < n; i++) want[8 + dof + i] = 0xa5;
                r = memset(dst + 8 + dof, 0x1a5, n);  // only the low byte counts
                if (r != dst + 8 + dof || memcmp(dst, want, AREA) != 0) bad++;
                fill(dst, 99);
                for (size_t i = 0; i < n; i++) want[8 + dof + i] = 0;
                bzero(dst + 8 + dof, n);
                if (memcmp(dst, want, AREA) != 0) bad++;
            }
        }
    }
    KCHECK_EQ(bad, 0, "memcpy, bcopy, memset, bzero: sizes 0 to 4103, any alignment, nothing past the ends");
    KCHECK(direction_clear(), "the direction flag is clear after them");
}

// Overlapping moves, the destination above and below the source by less than a word and more.
void check_overlap() {
    const size_t shifts[] = {1, 3, 4, 5, 64, 1000};
    const size_t sizes[] = {1, 3, 4, 7, 100, 2049};
    int bad = 0;
    for (size_t shift : shifts) {
        for (size_t n : sizes) {
            for (int up = 0; up < 2; up++) {
                fill(src, 3);
                memcpy(want, src, AREA);
                size_t from = up ? 16 : 16 + shift, to = up ? 16 + shift : 16;
                for (size_t i = 0; i < n; i++) want[to + i] = src[from + i];
                void* r = memmove(src + to, src + from, n);
                if (r != src + to || memcmp(src, want, AREA) != 0) bad++;
                if (!direction_clear()) bad++;
            }
        }
    }
    KCHECK_EQ(bad, 0, "memmove: overlap up and down by 1 to 1000 bytes, the direction flag clear after");
}

// The 686 page zero leaves a page all zero whatever mix of zero and non-zero words its
// lines hold: first word, last word, a whole line, none at all.
void check_page_zero() {
    static uint32_t page[1024] __attribute__((aligned(4096)));
    for (uint32_t line = 0; line < 64; line++) {
        uint32_t* w = page + line * 16;
        for (int i = 0; i < 16; i++) w[i] = 0;
        switch (line % 4) {
        case 0: w[0] = 0xdeadbeef; break;
        case 1: w[15] = 1; break;
        case 2:
            for (int i = 0; i < 16; i++) w[i] = ~0u;
            break;
        default: break;  // already zero
        }
    }
    i686_pagezero(page);
    bool zero = true;
    for (uint32_t v : page) zero = zero && v == 0;
    KCHECK(zero, "i686_pagezero: every mix of zero and non-zero words in a line ends all zero");
    KCHECK(direction_clear(), "and the direction flag is clear");
    vm_paddr_t pa = vm_page_alloc_phys();
    vm_offset_t va = crashdumpmap;
    pmap_kenter(va, pa);
    memset(reinterpret_cast<void*>(va), 0x77, PAGE_SIZE);
    pmap_zero_page(pa);
    auto* p = reinterpret_cast<const uint32_t*>(va);
    zero = true;
    for (size_t i = 0; i < PAGE_SIZE / 4; i++) zero = zero && p[i] == 0;
    KCHECK(zero, "pmap_zero_page zeroes a full page on this processor class");
    // The page's dirty bit shows whether anything was stored: nothing into a zero page, and a
    // single non-zero word in the last line is cleared.
    volatile uint32_t* pte = reinterpret_cast<volatile uint32_t*>(PTmap) + (va >> PAGE_SHIFT);
    auto zero_clean = [&](uint32_t last_word) {
        reinterpret_cast<volatile uint32_t*>(va)[1023] = last_word;
        *pte = *pte & ~PG_M;
        invlpg(va);
        i686_pagezero(reinterpret_cast<void*>(va));
        bool dirty = (*pte & PG_M) != 0;
        return !dirty && reinterpret_cast<volatile uint32_t*>(va)[1023] == 0;
    };
    KCHECK(zero_clean(0), "i686_pagezero stores nothing into a page that is already zero");
    KCHECK(!zero_clean(5) && reinterpret_cast<volatile uint32_t*>(va)[1023] == 0,
           "and stores into it for one non-zero word in the last line");
    pmap_kremove(va);
    vm_page_free_phys(pa);
}

void check_all() {
    check_block_routines();
    check_overlap();
    check_page_zero();
}

}  // namespace

KSCENARIO(block_routines, STARTUP_CPU) {
    KCHECK_EQ(cpu_class, CPUCLASS_686, "a Pentium III is of the 686 class");
    check_all();
}

// A 586 zeroes pages through bzero.
KSCENARIO(block_routines_586, STARTUP_CPU) {
    KCHECK_EQ(cpu_class, CPUCLASS_586, "a Pentium is of the 586 class");
    check_all();
}

}  // namespace rk
