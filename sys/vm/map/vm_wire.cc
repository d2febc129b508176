// Wiring the running process's range while the kernel copies into it (a sysctl request's
// output buffer), so that the copies cannot fault under the request's lock.
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_mmap.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/map/vm_vmspace.h"
#include "vm/map/vm_wire.h"
#include "vm/page/vm_page.h"

namespace rk {

namespace {

bool wire_range(void* addr, size_t len, vm_map** map, vm_offset_t* start, vm_offset_t* end) {
    proc* p = curproc;
    if (p == nullptr || p->p_vmspace == nullptr) return false;
    if (!user_page_range(reinterpret_cast<vm_offset_t>(addr), len, start, end) || *start == *end) return false;
    *map = &p->p_vmspace->vm_map;
    return true;
}

}  // namespace

int vslock(void* addr, size_t len) {
    vm_map* map;
    vm_offset_t start, end;
    if (!wire_range(addr, len, &map, &start, &end)) return EINVAL;
    // The length is the caller's word: wiring is bounded as mlock's is, or one request could
    // take every page from the page-out.
    if (uint64_t{atop(end - start)} + cnt.v_wire_count > vm_page_max_wired) return EAGAIN;
    return vm_map_pageable(map, start, end, false) == KERN_SUCCESS ? 0 : EFAULT;
}

void vsunlock(void* addr, size_t len) {
    vm_map* map;
    vm_offset_t start, end;
    if (wire_range(addr, len, &map, &start, &end)) (void)vm_map_pageable(map, start, end, true);
}

}  // namespace rk
