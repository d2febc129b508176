// Test support: page records outside vm_page_array, registered by the physical map's tests;
// PHYS_TO_VM_PAGE asks here first through its hook while any array is registered.
#include "test_pages.h"
#include "kern/systm.h"

namespace rk {

namespace {
constexpr int kArrays = 64;
struct {
    vm_page* pages;
    int count;
} arrays[kArrays];
int registered;  // arrays in use
}  // namespace

void test_pages_register(vm_page* pages, int count) {
    for (auto& a : arrays) {
        if (a.pages == nullptr) {
            a = {pages, count};
            registered++;
            phys_to_vm_page_hook = test_pages_find;
            return;
        }
    }
    panic("test_pages_register: too many page arrays");
}

void test_pages_unregister(vm_page* pages) {
    for (auto& a : arrays) {
        if (a.pages == pages) {
            a = {nullptr, 0};
            if (--registered == 0) phys_to_vm_page_hook = nullptr;
        }
    }
}

vm_page* test_pages_find(vm_paddr_t pa) {
    for (auto& a : arrays)
        for (int i = 0; i < a.count; i++)
            if (a.pages[i].phys_addr == (pa & ~PAGE_MASK)) return &a.pages[i];
    return nullptr;
}

}  // namespace rk
