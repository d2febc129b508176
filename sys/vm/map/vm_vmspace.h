// Address spaces of processes: a map, a physical map and the segment sizes; fork, exec and
// grow-down stacks. Fork holds the parent's map lock exclusively for the whole copy.
#pragma once

#include "vm/map/vm_map.h"
#include "vm/vm_pmap.h"

namespace rk {

struct vmspace {
    vm_map vm_map;
    pmap vm_pmap;
    int vm_refcnt;
    void* vm_shm;
    // copied as a block on fork and exec
    int vm_rssize, vm_swrss, vm_tsize, vm_dsize, vm_ssize;
    caddr_t vm_taddr, vm_daddr, vm_maxsaddr, vm_minsaddr;
};

constexpr vm_size_t SGROWSIZ = 128 * 1024;  // stacks grow in steps of this

vmspace* vmspace_alloc(vm_offset_t min, vm_offset_t max);
void vmspace_free(vmspace* vm);
vmspace* vmspace_fork(vmspace* vm1);
// Exec: *vmp becomes a new empty address space with the same bounds and segment fields;
// the old one loses this reference. current: *vmp belongs to the running process.
// (The process record does not carry its address space yet; callers pass its slot.)
void vmspace_exec(vmspace** vmp, bool current);
// A shared address space (more than one reference) is replaced by a private fork of itself.
void vmspace_unshare(vmspace** vmp, bool current);
void vm_map_split(vm_map_entry* entry);
// Grows the stack entry above addr down to cover it; stack_limit is the soft limit in bytes
// (0: none). KERN_SUCCESS also when the address is no stack's business.
[[nodiscard]] int vm_map_growstack(vmspace* vm, vm_offset_t addr, vm_size_t stack_limit);

}  // namespace rk
