// Stand-in for the process VM services' useracc: waiting for the memory-mapping-calls issue
// (the lookup-hint save and restore). The bounds and the map check are the real ones.
#include "kern/proc/proc.h"
#include "vm/vm_map.h"
#include "vm/vm_param.h"
#include "vm/vm_vmspace.h"

namespace rk {

int useracc(const void* addr, int len, vm_prot_t prot) {
    auto start = reinterpret_cast<vm_offset_t>(addr);
    vm_offset_t end = start + static_cast<vm_offset_t>(len);
    if (len < 0 || end < start || end > VM_MAXUSER_ADDRESS) return 0;
    proc* p = curproc;
    if (p == nullptr || p->p_vmspace == nullptr) return 0;
    vm_map* map = &p->p_vmspace->vm_map;
    vm_map_lock_read(map);
    bool ok = vm_map_check_protection(map, trunc_page(start), round_page(end), prot);
    vm_map_unlock_read(map);
    return ok ? 1 : 0;
}

}  // namespace rk
