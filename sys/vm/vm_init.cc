// VM start-up: pages, objects, maps, the kernel map, the physical map's per-page data and
// the pagers, in this order; then, once the kernel allocator exists, the zones grow up.
#include "kern/kernel.h"
#include "machine/pmap.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {

void vm_mem_init(void*) {
    vm_set_page_size();
    virtual_avail = vm_page_startup(avail_start, avail_end, virtual_avail);
    vm_object_init();
    vm_map_startup();
    kmem_init(virtual_avail, virtual_end);
    pmap_init(avail_start, avail_end);
    vm_pager_init();
}
SYSINIT(vm_mem, STARTUP_VM, STARTUP_ORDER_FIRST, vm_mem_init, nullptr);

static void vm_init2_record(void*) { vm_init2(); }
SYSINIT(vm_init2, STARTUP_KMEM, STARTUP_ORDER_ANY, vm_init2_record, nullptr);

}  // namespace rk
