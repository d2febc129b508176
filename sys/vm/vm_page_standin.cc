// Stand-in for the page array: waiting for the virtual-memory issue's vm_page_array. Pages
// are found by physical address among a few registered arrays. Weak, so the real page array
// replaces it at link time.
#include "vm/vm_page_standin.h"
#include "kern/systm.h"

namespace rk {

namespace {
constexpr int kArrays = 64;
struct {
    vm_page* pages;
    int count;
} arrays[kArrays];
}  // namespace

__attribute__((weak)) void vm_page_standin_register(vm_page* pages, int count) {
    for (auto& a : arrays) {
        if (a.pages == nullptr) {
            a = {pages, count};
            return;
        }
    }
    panic("vm_page_standin_register: too many page arrays");
}

__attribute__((weak)) void vm_page_standin_unregister(vm_page* pages) {
    for (auto& a : arrays)
        if (a.pages == pages) a = {nullptr, 0};
}

__attribute__((weak)) vm_page* PHYS_TO_VM_PAGE(vm_paddr_t pa) {
    for (auto& a : arrays)
        for (int i = 0; i < a.count; i++)
            if (a.pages[i].phys_addr == (pa & ~PAGE_MASK)) return &a.pages[i];
    return nullptr;
}

__attribute__((weak)) void vm_page_dirty(vm_page* m) { m->dirty = VM_PAGE_BITS_ALL; }

}  // namespace rk
