// Host fakes below the VM system: a small physical memory and a physical map that records
// mappings in a table, so tests can look at what the VM code mapped, zeroed and copied.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vm/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk::host {

// A fake machine: `pages` page frames from physical address `base` (hole-free), with their
// contents when `ram` is set, and a separate kernel address range for the page array and
// hash. Calls vm_page_startup; the page state of the machine it replaces (the test
// program's own, which the kernel allocator uses) comes back when it is destroyed. Tests
// that use it must not allocate kernel memory meanwhile.
struct FakeMachine {
    explicit FakeMachine(int pages, vm_paddr_t base = 0x100000, bool ram = true);
    ~FakeMachine();
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;
    uint8_t* phys(vm_paddr_t pa);  // the bytes of a frame
    std::vector<uint8_t> ram;
    std::vector<uint8_t> kva;
    vm_paddr_t base;
    struct Saved;
    Saved* saved;
};

struct Mapping {
    vm_page* m;
    vm_prot_t prot;
    bool wired;
};
// (pmap, va) -> mapping, as pmap_enter left it.
extern std::map<std::pair<pmap_t, vm_offset_t>, Mapping> mappings;
extern std::set<vm_page*> modified;  // pages pmap_is_modified reports
extern int page_protect_calls;

}  // namespace rk::host
