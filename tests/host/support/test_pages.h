// Test support: page records outside vm_page_array (the physical map's test pages), registered
// so that PHYS_TO_VM_PAGE finds them too. Host tests and kernel scenarios share it.
#pragma once

#include "vm/page/vm_page.h"
#include "vm/vm.h"

namespace rk {

void test_pages_register(vm_page* pages, int count);  // each with its phys_addr set
void test_pages_unregister(vm_page* pages);
vm_page* test_pages_find(vm_paddr_t pa);  // null when no registered array holds it

}  // namespace rk
