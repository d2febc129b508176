// Page records outside vm_page_array, registered by the physical map's tests and host
// page tables; PHYS_TO_VM_PAGE looks here for addresses the page array does not cover.
#include "vm/vm_page_standin.h"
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

void vm_page_standin_register(vm_page* pages, int count) {
    for (auto& a : arrays) {
        if (a.pages == nullptr) {
            a = {pages, count};
            registered++;
            return;
        }
    }
    panic("vm_page_standin_register: too many page arrays");
}

void vm_page_standin_unregister(vm_page* pages) {
    for (auto& a : arrays) {
        if (a.pages == pages) {
            a = {nullptr, 0};
            registered--;
        }
    }
}

vm_page* vm_page_standin_find(vm_paddr_t pa) {
    if (registered == 0) return nullptr;
    for (auto& a : arrays)
        for (int i = 0; i < a.count; i++)
            if (a.pages[i].phys_addr == (pa & ~PAGE_MASK)) return &a.pages[i];
    return nullptr;
}

}  // namespace rk
