// Page records for the physical map's own tests: page arrays outside vm_page_array (test
// pages, host page tables) registered so that PHYS_TO_VM_PAGE finds them too.
#pragma once

#include "vm/vm.h"
#include "vm/vm_page.h"

namespace rk {

void vm_page_standin_register(vm_page* pages, int count);  // each with its phys_addr set
void vm_page_standin_unregister(vm_page* pages);
vm_page* vm_page_standin_find(vm_paddr_t pa);  // null when no registered array holds it

}  // namespace rk
