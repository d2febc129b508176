// VM start-up: the page frames and the kernel map. The page queues and address maps proper
// replace what runs here; the start-up record stays.
#include "i386/pmap.h"
#include "kern/kernel.h"
#include "vm/vm_kern.h"
#include "vm/vm_page.h"

namespace rk {

static void vm_mem_init(void*) {
    vm_page_startup();
    kmem_init(virtual_avail, virtual_end);
}
SYSINIT(vm_mem, STARTUP_VM, STARTUP_ORDER_FIRST, vm_mem_init, nullptr);

}  // namespace rk
