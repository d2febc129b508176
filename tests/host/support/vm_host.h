// Host fakes below the VM system: a small physical memory whose frames the VM code zeroes
// and copies, under the managed physical map's own page tables.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vm/page/vm_page.h"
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

// The contents of frames used as page tables and directories (made zeroed on first use), and
// the zeroing of a frame reaching them.
uint32_t* pt_memory(vm_paddr_t pa);
void pt_zero(vm_paddr_t pa, int off, int size);

}  // namespace rk::host
