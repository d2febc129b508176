// Valid and dirty bits of a page: one bit per 512-byte chunk.
#include "kern/spl.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

uint8_t vm_page_bits(int base, int size) {
    if (size == 0) return 0;
    int first = base / DEV_BSIZE;
    int last = (base + size - 1) / DEV_BSIZE;
    return static_cast<uint8_t>(((2u << last) - (1u << first)) & VM_PAGE_BITS_ALL);
}

void vm_page_set_validclean(vm_page* m, int base, int size) {
    if (size == 0) return;
    // Partial chunks at either end that are not yet valid must not show stale bytes.
    int frag = base & ~(DEV_BSIZE - 1);
    if (frag != base && (m->valid & (1u << (base / DEV_BSIZE))) == 0)
        pmap_zero_page_area(m->phys_addr, frag, base - frag);
    int endoff = base + size;
    frag = endoff & ~(DEV_BSIZE - 1);
    if (frag != endoff && (m->valid & (1u << (endoff / DEV_BSIZE))) == 0)
        pmap_zero_page_area(m->phys_addr, endoff, DEV_BSIZE - (endoff & (DEV_BSIZE - 1)));
    uint8_t pagebits = vm_page_bits(base, size);
    m->valid |= pagebits;
    m->dirty &= ~pagebits;
    if (base == 0 && size == static_cast<int>(PAGE_SIZE)) {
        pmap_clear_modify(m);
        m->flags &= ~PG_NOSYNC;
    }
}

void vm_page_clear_dirty(vm_page* m, int base, int size) { m->dirty &= ~vm_page_bits(base, size); }

void vm_page_set_invalid(vm_page* m, int base, int size) {
    uint8_t bits = vm_page_bits(base, size);
    m->valid &= ~bits;
    m->dirty &= ~bits;
    m->object->generation++;
}

void vm_page_zero_invalid(vm_page* m, bool setvalid) {
    constexpr int kChunks = PAGE_SIZE / DEV_BSIZE;
    int b = 0;
    for (int i = 0; i <= kChunks; i++) {
        if (i == kChunks || (m->valid & (1u << i))) {
            if (i > b) pmap_zero_page_area(m->phys_addr, b * DEV_BSIZE, (i - b) * DEV_BSIZE);
            b = i + 1;
        }
    }
    if (setvalid) m->valid = VM_PAGE_BITS_ALL;
}

int vm_page_is_valid(vm_page* m, int base, int size) {
    uint8_t bits = vm_page_bits(base, size);
    return (m->valid && (m->valid & bits) == bits) ? 1 : 0;
}

void vm_page_test_dirty(vm_page* m) {
    if (m->dirty != VM_PAGE_BITS_ALL && pmap_is_modified(m)) vm_page_dirty(m);
}

}  // namespace rk
