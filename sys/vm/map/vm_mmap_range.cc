// The calls that act on a mapped range: munmap, mprotect, minherit, madvise, msync, mlock
// and munlock. Each rounds its range to pages and refuses one that wraps or passes the top
// of user space; a change that would split entries past the map's cap is refused (EINVAL,
// ENOMEM for mlock) before anything is changed.
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_mmap.h"
#include "vm/map/vm_mmap_args.h"
#include "vm/map/vm_vmspace.h"
#include "vm/page/vm_page.h"

namespace rk {

u_int vm_page_max_wired;
SYSCTL_UINT(_vm, OID_AUTO, max_wired, CTLFLAG_RW, &vm_page_max_wired, 0);

// A third of the memory free once the VM is up.
static void vm_max_wired_init(void*) { vm_page_max_wired = cnt.v_free_count / 3; }
SYSINIT(vm_max_wired, STARTUP_KVM_LIMITS, STARTUP_ORDER_ANY, vm_max_wired_init, nullptr);

// Whether an address falls strictly inside an entry, so that cutting there adds one.
static bool cuts_entry(vm_map* map, vm_offset_t addr) {
    vm_map_entry* e;
    return vm_map_lookup_entry(map, addr, &e) && e->start != addr;
}

int vm_map_remove_capped(vm_map* map, vm_offset_t start, vm_offset_t end) {
    vm_map_lock(map);
    vm_map_clamp(map, &start, &end);
    if ((cuts_entry(map, start) || cuts_entry(map, end)) && !entry_room_for_clips(map)) {
        vm_map_unlock(map);
        return KERN_RESOURCE_SHORTAGE;
    }
    int rv = vm_map_delete(map, start, end);
    vm_map_unlock(map);
    return rv;
}

namespace {

vm_map* proc_map(proc* p) { return &p->p_vmspace->vm_map; }

// The errors of the range changes: a forbidden protection is EACCES, anything else (the entry
// cap too) EINVAL.
int range_errno(int rv) {
    switch (rv) {
    case KERN_SUCCESS: return 0;
    case KERN_PROTECTION_FAILURE: return EACCES;
    default: return EINVAL;
    }
}

}  // namespace

int munmap(proc* p, munmap_args* uap) {
    if (uap->len == 0) return 0;
    vm_offset_t start, end;
    if (!user_page_range(uap->addr, uap->len, &start, &end)) return EINVAL;
    vm_map* map = proc_map(p);
    vm_map_lock_read(map);
    bool mapped = vm_map_check_protection(map, start, end, VM_PROT_NONE);
    vm_map_unlock_read(map);
    if (!mapped) return EINVAL;
    return range_errno(vm_map_remove_capped(map, start, end));
}

int mprotect(proc* p, mprotect_args* uap) {
    vm_offset_t start, end;
    if (!user_page_range(uap->addr, uap->len, &start, &end)) return EINVAL;
    auto prot = prot_with_exec(static_cast<vm_prot_t>(uap->prot & VM_PROT_ALL));
    return range_errno(vm_map_protect(proc_map(p), start, end, prot, false));
}

int minherit(proc* p, minherit_args* uap) {
    vm_offset_t start, end;
    if (!user_page_range(uap->addr, uap->len, &start, &end)) return EINVAL;
    if (static_cast<uint32_t>(uap->inherit) > VM_INHERIT_NONE) return EINVAL;
    return range_errno(vm_map_inherit(proc_map(p), start, end, static_cast<vm_inherit_t>(uap->inherit)));
}

int madvise(proc* p, madvise_args* uap) {
    vm_offset_t start, end;
    if (static_cast<uint32_t>(uap->behav) > VM_ADV_CORE) return EINVAL;
    if (!user_page_range(uap->addr, uap->len, &start, &end)) return EINVAL;
    return range_errno(vm_map_madvise(proc_map(p), start, end, uap->behav));
}

int msync(proc* p, msync_args* uap) {
    if ((uap->flags & (MSYNC_ASYNC | MSYNC_INVALIDATE)) == (MSYNC_ASYNC | MSYNC_INVALIDATE)) return EINVAL;
    vm_offset_t start, end;
    if (!user_page_range(uap->addr, uap->len, &start, &end)) return EINVAL;
    vm_map* map = proc_map(p);
    if (uap->len == 0) {  // the whole entry holding the address
        vm_map_lock_read(map);
        vm_map_entry* e;
        bool found = vm_map_lookup_entry(map, start, &e);
        if (found) {
            start = e->start;
            end = e->end;
        }
        vm_map_unlock_read(map);
        if (!found) return EINVAL;
    }
    int wberror = 0;
    int rv = vm_map_clean(map, start, end, (uap->flags & MSYNC_ASYNC) == 0, (uap->flags & MSYNC_INVALIDATE) != 0,
                          &wberror);
    switch (rv) {
    case KERN_SUCCESS: return wberror;
    case KERN_FAILURE: return EIO;
    default: return EINVAL;
    }
}

int mlock(proc* p, mlock_args* uap) {
    vm_offset_t start, end;
    if (!user_page_range(uap->addr, uap->len, &start, &end)) return EINVAL;
    if (uint64_t{atop(end - start)} + cnt.v_wire_count > vm_page_max_wired) return EAGAIN;
    if (int error = suser(p); error != 0) return error;
    return vm_map_user_pageable(proc_map(p), start, end, false) == KERN_SUCCESS ? 0 : ENOMEM;
}

int munlock(proc* p, munlock_args* uap) {
    vm_offset_t start, end;
    if (!user_page_range(uap->addr, uap->len, &start, &end)) return EINVAL;
    if (int error = suser(p); error != 0) return error;
    return vm_map_user_pageable(proc_map(p), start, end, true) == KERN_SUCCESS ? 0 : ENOMEM;
}

int mlockall(proc*, mlockall_args*) { return 0; }
int munlockall(proc*, munlockall_args*) { return 0; }

}  // namespace rk
