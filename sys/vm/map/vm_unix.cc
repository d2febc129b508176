// The break: the data segment grows by an entry without object and shrinks by removal.
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_mmap.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/map/vm_vmspace.h"

namespace rk {

int obreak(proc* p, obreak_args* uap) {
    vmspace* vm = p->p_vmspace;
    auto limit = static_cast<uint64_t>(p->p_limit->pl_rlimit[RLIMIT_DATA].rlim_cur);
    break_change c;
    if (int error = break_plan(reinterpret_cast<vm_offset_t>(vm->vm_daddr), vm->vm_dsize, uap->nsize, limit, &c);
        error != 0)
        return error;
    if (c.from == c.to) return 0;
    if (c.grow) {
        vm_offset_t at = c.from;
        if (vm_map_find(&vm->vm_map, nullptr, 0, &at, c.to - c.from, false, VM_PROT_ALL, VM_PROT_ALL, 0) !=
            KERN_SUCCESS)
            return ENOMEM;
        vm->vm_dsize += static_cast<int>(atop(c.to - c.from));
    } else {
        if (vm_map_remove_capped(&vm->vm_map, c.from, c.to) != KERN_SUCCESS) return ENOMEM;
        vm->vm_dsize -= static_cast<int>(atop(c.to - c.from));
    }
    return 0;
}

}  // namespace rk
