// Access checks of the running process's user ranges and of kernel ranges, for the kernel's
// copies.
#include "kern/proc/proc.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/vm_kern.h"
#include "vm/vm_param.h"

namespace rk {

// The lookup hint is put back so that an access check does not steer later lookups.
int useracc(const void* addr, int len, vm_prot_t prot) {
    auto start = reinterpret_cast<vm_offset_t>(addr);
    vm_offset_t end = start + static_cast<vm_offset_t>(len);
    if (len < 0 || end < start || end > VM_MAXUSER_ADDRESS) return 0;
    proc* p = curproc;
    if (p == nullptr || p->p_vmspace == nullptr) return 0;
    vm_map* map = &p->p_vmspace->vm_map;
    vm_map_lock_read(map);
    vm_map_entry* saved_hint = map->hint;
    bool ok = vm_map_check_protection(map, trunc_page(start), round_page(end), prot);
    map->hint = saved_hint;
    vm_map_unlock_read(map);
    return ok ? 1 : 0;
}

int kernacc(const void* addr, size_t len, vm_prot_t prot) {
    auto start = reinterpret_cast<vm_offset_t>(addr);
    vm_offset_t end = start + static_cast<vm_offset_t>(len);
    if (end < start) return 0;
    vm_map_lock_read(kernel_map);
    bool ok = vm_map_check_protection(kernel_map, trunc_page(start), round_page(end), prot);
    vm_map_unlock_read(kernel_map);
    return ok ? 1 : 0;
}

}  // namespace rk
