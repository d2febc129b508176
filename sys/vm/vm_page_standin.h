// Stand-in for the page record and protections: waiting for the virtual-memory issue's vm_page
// (vm/vm_page.h) and vm/vm.h, whose names and values these are. The managed physical map
// includes this until then; replace the include with the real headers and delete this file.
#pragma once

#include "kern/types.h"

namespace rk {

using vm_prot_t = uint8_t;
constexpr vm_prot_t VM_PROT_NONE = 0, VM_PROT_READ = 1, VM_PROT_WRITE = 2, VM_PROT_EXECUTE = 4;
constexpr vm_prot_t VM_PROT_ALL = VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE;

struct pv_entry;
struct md_page {
    int pv_list_count;
    pv_entry* pv_first;
    pv_entry* pv_last;
};

struct vm_page {
    vm_paddr_t phys_addr;
    md_page md;
    uint16_t flags;
    uint16_t wire_count;
    uint16_t hold_count;
    uint8_t dirty;
};

enum : uint16_t {
    PG_FICTITIOUS = 0x0008, PG_WRITEABLE = 0x0010, PG_MAPPED = 0x0020, PG_REFERENCED = 0x0080,
    PG_UNMANAGED = 0x0800,
};
constexpr uint8_t VM_PAGE_BITS_ALL = 0xff;

// The page of a physical address among the pages registered with vm_page_standin_register.
vm_page* PHYS_TO_VM_PAGE(vm_paddr_t pa);
void vm_page_dirty(vm_page* m);
void vm_page_standin_register(vm_page* pages, int count);  // each with its phys_addr set
void vm_page_standin_unregister(vm_page* pages);

}  // namespace rk
