// Page faults. A fault holds, while it works: a reference and paging in progress on the first
// object, paging in progress on the object examined, the busy state of the pages it prepares
// the map's read lock and, for a file's pages, its vnode locked shared so that the file cannot
// shrink under the read; every exit path releases exactly these. Any wait starts over.
#include "kern/cred/ucred.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/vnode/vnode.h"
#include "vm/map/vm_fault.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vnode_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

struct faultstate {
    vm_offset_t vaddr;
    vm_page* m;
    vm_object* object;
    vm_pindex_t pindex;
    vm_page* first_m;
    vm_object* first_object;
    vm_pindex_t first_pindex;
    vm_map* map;
    vm_map_entry* entry;
    bool lookup_still_valid;
    bool hardfault;  // a pager read was done
    vnode* vp;  // the file's vnode, locked shared (vnode_pager_lock)
};

enum class Walk { Found, Retry, Fail };

}  // namespace

static void release_page(faultstate* fs) {
    vm_page_wakeup(fs->m);
    vm_page_deactivate(fs->m);
    fs->m = nullptr;
}

static void unlock_map(faultstate* fs) {
    if (fs->lookup_still_valid) {
        vm_map_lookup_done(fs->map, fs->entry);
        fs->lookup_still_valid = false;
    }
}

static void _unlock_things(faultstate* fs, bool dealloc) {
    vm_object_pip_wakeup(fs->object);
    if (fs->object != fs->first_object) {
        if (fs->first_m != nullptr) {
            fs->first_m->flags &= ~PG_ZERO;
            vm_page_free(fs->first_m);
            fs->first_m = nullptr;
        }
        vm_object_pip_wakeup(fs->first_object);
    }
    if (dealloc) vm_object_deallocate(fs->first_object);
    unlock_map(fs);
    if (fs->vp != nullptr) {
        vput(fs->vp);
        fs->vp = nullptr;
    }
}

static void unlock_and_deallocate(faultstate* fs) { _unlock_things(fs, true); }

// Reads the page through the object's pager. Found, Fail (with *rv set) or, when the pager
// does not have it, Retry meaning "continue down the chain".
constexpr int VM_FAULT_READ_BEHIND = 7, VM_FAULT_READ_AHEAD = 8;

// Pages around the faulting one for the same pager read.
static int fault_cluster(faultstate* fs, vm_page** marray, int* reqpage) {
    int behind = 0, ahead = 0;
    if ((fs->entry->eflags & MAP_ENTRY_BEHAV_RANDOM) == 0) {
        behind = static_cast<int>(min<vm_offset_t>(atop(fs->vaddr - fs->entry->start), VM_FAULT_READ_BEHIND));
        ahead = static_cast<int>(min<vm_offset_t>(atop(fs->entry->end - fs->vaddr) - 1, VM_FAULT_READ_AHEAD));
    }
    int n = vm_fault_additional_pages(fs->m, behind, ahead, marray, reqpage);
    fs->entry->lastr = fs->pindex + n - behind;
    return n;
}

static Walk fault_read(faultstate* fs, int* rv) {
    vm_page* marray[VM_FAULT_READ_BEHIND + VM_FAULT_READ_AHEAD + 1];
    int reqpage = 0;
    int n = fault_cluster(fs, marray, &reqpage);
    unlock_map(fs);
    fs->hardfault = fs->hardfault || n != 0;
    int r = n == 0 ? VM_PAGER_FAIL : vm_pager_get_pages(fs->object, marray, n, reqpage);
    if (r == VM_PAGER_OK) {
        fs->m = vm_page_lookup(fs->object, fs->pindex);
        if (fs->m == nullptr) {
            *rv = -1;  // vanished: start over
            return Walk::Fail;
        }
        return Walk::Found;
    }
    if (r == VM_PAGER_ERROR)
        printf("vm_fault: pager read error, pid %d (%s)\n", curproc != nullptr ? curproc->p_pid : 0, "kernel");
    if (r == VM_PAGER_ERROR || r == VM_PAGER_BAD) {
        // A read error is the caller's to handle, on the kernel map too: a page of zeros
        // in place of lost data would be silent corruption. A page the pager took out of
        // the object belongs to a transfer that has not finished: that transfer frees it.
        if (fs->m->object == fs->object) vm_page_free(fs->m);
        fs->m = nullptr;
        unlock_and_deallocate(fs);
        *rv = r == VM_PAGER_ERROR ? KERN_FAILURE : KERN_PROTECTION_FAILURE;
        return Walk::Fail;
    }
    if (fs->object != fs->first_object) {
        vm_page_free(fs->m);
        fs->m = nullptr;
    }
    return Walk::Retry;
}

// Waits for free pages with nothing held. A process's own fault may wait for ever when
// nothing frees memory, so a signal ends it: the fault fails with KERN_RESOURCE_SHORTAGE
// and the signal is delivered before the access is tried again.
static Walk wait_for_memory(faultstate* fs, int* rv) {
    if (fs->map->pmap == kernel_pmap) {
        vm_wait();
        return Walk::Retry;
    }
    if (vm_wait_intr() == 0) return Walk::Retry;
    *rv = KERN_RESOURCE_SHORTAGE;
    return Walk::Fail;
}

// Walks the shadow chain for the page; Found leaves it busy in fs->m.
static Walk fault_walk(faultstate* fs, int fault_flags, bool wired, int* rv) {
    for (;;) {
        if (fs->object->flags & OBJ_DEAD) {
            unlock_and_deallocate(fs);
            *rv = KERN_PROTECTION_FAILURE;
            return Walk::Fail;
        }
        fs->m = vm_page_lookup(fs->object, fs->pindex);
        if (fs->m != nullptr) {
            if ((fs->m->flags & PG_BUSY) || fs->m->busy) {
                vm_page* m = fs->m;
                _unlock_things(fs, false);
                (void)vm_page_sleep_busy(m, true, "vmpfw");
                cnt.v_intrans++;
                vm_object_deallocate(fs->first_object);
                return Walk::Retry;
            }
            bool was_cached = queue_kind(fs->m) == PQ_CACHE;
            vm_page_unqueue_nowakeup(fs->m);
            if (was_cached && vm_page_count_severe()) {
                vm_page_activate(fs->m);
                unlock_and_deallocate(fs);
                return wait_for_memory(fs, rv);
            }
            vm_page_busy(fs->m);
            if (fs->m->valid == VM_PAGE_BITS_ALL || fs->object == kernel_object || fs->object == kmem_object)
                return Walk::Found;
        }
        bool pager_may_have = (fs->object->type != OBJT_DEFAULT &&
                               ((fault_flags & VM_FAULT_WIRE_MASK) == 0 || wired));
        if (fs->m == nullptr && (pager_may_have || fs->object == fs->first_object)) {
            if (fs->pindex >= fs->object->size) {
                unlock_and_deallocate(fs);
                *rv = KERN_PROTECTION_FAILURE;
                return Walk::Fail;
            }
            // The kernel's own pageable memory (pipe buffers, exec arguments) may dig into
            // the reserve that processes leave: nothing else would free it for them.
            bool kernel_fault = fs->map->pmap == kernel_pmap;
            if (kernel_fault || !vm_page_count_severe()) {
                bool zeroed = fs->object->backing_object == nullptr && fs->object->type != OBJT_VNODE;
                int page_req = kernel_fault ? VM_ALLOC_SYSTEM : zeroed ? VM_ALLOC_ZERO : VM_ALLOC_NORMAL;
                fs->m = vm_page_alloc(fs->object, fs->pindex, page_req);
            }
            if (fs->m == nullptr) {
                unlock_and_deallocate(fs);
                return wait_for_memory(fs, rv);
            }
        }
        if (fs->m != nullptr && pager_may_have) {
            Walk w = fault_read(fs, rv);
            if (w == Walk::Found) return w;
            if (w == Walk::Fail) {
                if (*rv == -1) {
                    unlock_and_deallocate(fs);
                    return Walk::Retry;
                }
                return w;
            }
        }
        if (fs->object == fs->first_object) fs->first_m = fs->m;
        vm_object* next = fs->object->backing_object;
        if (next == nullptr) {
            // End of the chain: zero-fill the first page.
            if (fs->object != fs->first_object) {
                vm_object_pip_wakeup(fs->object);
                fs->object = fs->first_object;
                fs->pindex = fs->first_pindex;
                fs->m = fs->first_m;
            }
            fs->first_m = nullptr;
            if ((fs->m->flags & PG_ZERO) == 0) pmap_zero_page(fs->m->phys_addr);
            else cnt.v_ozfod++;
            cnt.v_zfod++;
            fs->m->valid = VM_PAGE_BITS_ALL;
            return Walk::Found;
        }
        fs->pindex += OFF_TO_IDX(fs->object->backing_object_offset);
        if (fs->object != fs->first_object) vm_object_pip_wakeup(fs->object);
        fs->object = next;
        vm_object_pip_add(fs->object, 1);
    }
}

// A write to a page found in a backing object: copy it into the first page, or move it
// when nobody else can see the backing object.
static void fault_cow(faultstate* fs) {
    vm_object* backing = fs->object;
    bool private_backing = fs->lookup_still_valid && backing == fs->first_object->backing_object &&
                           backing->shadow_count == 1 && backing->ref_count == 1 && vm_object_is_anon(backing);
    if (private_backing) {
        vm_page_protect_none(fs->first_m);
        vm_page_free(fs->first_m);
        fs->first_m = nullptr;
        vm_page_rename(fs->m, fs->first_object, fs->first_pindex);
        fs->first_m = fs->m;
        vm_page_busy(fs->first_m);
        fs->m = nullptr;
        cnt.v_cow_optim++;
    } else {
        pmap_copy_page(fs->m->phys_addr, fs->first_m->phys_addr);
        fs->first_m->valid = VM_PAGE_BITS_ALL;
    }
    if (fs->m != nullptr) release_page(fs);
    vm_object_pip_wakeup(fs->object);
    fs->object = fs->first_object;
    fs->pindex = fs->first_pindex;
    fs->m = fs->first_m;
    fs->first_m = nullptr;
    cnt.v_cow_faults++;
}

// Maps the page and settles its queue, wiring and hold state.
static void fault_finish(faultstate* fs, vm_offset_t vaddr, vm_prot_t prot, int fault_flags, bool wired) {
    vm_page* m = fs->m;
    if (prot & VM_PROT_WRITE) {
        m->flags |= PG_WRITEABLE;
        fs->object->flags |= OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY;
        if (const cred* cr = proc_ucred(curproc); fs->object->type == OBJT_VNODE && cr != nullptr && cr->cr_uid != 0)
            fs->object->flags |= OBJ_USERWRITE;
        if (fault_flags & VM_FAULT_DIRTY) {
            if (fs->entry->eflags & MAP_ENTRY_NOSYNC) {
                if (m->dirty == 0) m->flags |= PG_NOSYNC;
            } else {
                m->flags &= ~PG_NOSYNC;
            }
            vm_page_dirty(m);
            SplGuard g(splvm);
            vm_pager_page_unswapped(m);
        }
    }
    pmap_t pmap = fs->map->pmap;
    vm_map_entry* entry = fs->entry;
    bool entry_wired = entry->wired_count != 0;
    // A read served from a backing object leaves the first object's placeholder page, still
    // busy: freed here, or the next fault on the address would wait on it for ever.
    _unlock_things(fs, false);
    if (m->valid != VM_PAGE_BITS_ALL) {
        vm_page_zero_invalid(m, true);
        printf("Warning: page %p partially invalid on fault\n", m);
    }
    pmap_enter(pmap, vaddr, m, prot, wired);
    if ((fault_flags & VM_FAULT_WIRE_MASK) == 0 && !wired) pmap_prefault(pmap, vaddr, entry);
    m->flags &= ~PG_ZERO;
    m->flags |= PG_MAPPED | PG_REFERENCED;
    if (fault_flags & VM_FAULT_HOLD) vm_page_hold(m);
    if (fault_flags & VM_FAULT_WIRE_MASK) {
        if (entry_wired) vm_page_wire(m);
        else vm_page_unwire(m, 1);
    } else {
        vm_page_activate(m);
    }
    vm_page_wakeup(m);
}

// The faulting process's statistics: a major fault read its page through a pager.
static void count_fault(bool hardfault) {
    proc* p = curproc;
    if (p == nullptr || !(p->p_flag & P_RESIDENT) || p->p_stats == nullptr) return;
    if (hardfault) p->p_stats->p_ru.ru_majflt++;
    else p->p_stats->p_ru.ru_minflt++;
}

int vm_fault(vm_map* map, vm_offset_t vaddr, vm_prot_t fault_type, int fault_flags) {
    cnt.v_vm_faults++;
    vaddr = trunc_page(vaddr);
    for (;;) {
        faultstate fs = {};
        fs.vaddr = vaddr;
        fs.map = map;
        vm_prot_t prot;
        bool wired;
        int rv = vm_map_lookup(&fs.map, vaddr, fault_type, &fs.entry, &fs.first_object, &fs.first_pindex, &prot,
                               &wired);
        if (rv != KERN_SUCCESS) {
            if (rv != KERN_PROTECTION_FAILURE || (fault_flags & VM_FAULT_USER_WIRE) == 0) return rv;
            fs.map = map;
            rv = vm_map_lookup(&fs.map, vaddr, VM_PROT_READ | VM_PROT_WRITE | VM_PROT_OVERRIDE_WRITE, &fs.entry,
                               &fs.first_object, &fs.first_pindex, &prot, &wired);
            if (rv != KERN_SUCCESS) return rv;
            if ((fs.entry->protection & VM_PROT_WRITE) == 0) fs.entry->max_protection &= ~VM_PROT_WRITE;
        }
        fs.lookup_still_valid = true;
        if (fs.entry->eflags & MAP_ENTRY_NOFAULT)
            panic("vm_fault: fault on nofault entry, addr: %lx", static_cast<u_long>(vaddr));
        if (!pmap_ptpage_ready(fs.map->pmap, vaddr)) {
            unlock_map(&fs);
            if (wait_for_memory(&fs, &rv) == Walk::Retry) continue;
            return rv;
        }
        vm_object_reference(fs.first_object);
        vm_object_pip_add(fs.first_object, 1);
        fs.vp = vnode_pager_lock(fs.first_object);
        if (wired) fault_type = prot;
        fs.object = fs.first_object;
        fs.pindex = fs.first_pindex;
        Walk w = fault_walk(&fs, fault_flags, wired, &rv);
        if (w == Walk::Retry) continue;
        if (w == Walk::Fail) return rv;
        if (fs.object != fs.first_object) {
            if (fault_type & VM_PROT_WRITE) fault_cow(&fs);
            else prot &= ~VM_PROT_WRITE;
        }
        fault_finish(&fs, vaddr, prot, fault_flags, wired);
        vm_object_deallocate(fs.first_object);
        count_fault(fs.hardfault);
        return KERN_SUCCESS;
    }
}

int vm_fault_additional_pages(vm_page* m, int rbehind, int rahead, vm_page** marray, int* reqpage) {
    vm_object* object = m->object;
    vm_pindex_t pindex = m->pindex;
    *reqpage = 0;
    marray[0] = m;
    if (object->type == OBJT_DEVICE) return 1;
    int cbehind, cahead;
    if (!vm_pager_has_page(object, pindex, &cbehind, &cahead)) return 0;
    if (cbehind == 0 && cahead == 0) return 1;
    rbehind = min(rbehind, cbehind);
    rahead = min(rahead, cahead);
    if (static_cast<int>(cnt.v_free_count + cnt.v_cache_count - cnt.v_free_reserved) < rbehind + rahead) {
        pagedaemon_wakeup();
        return 1;
    }
    vm_pindex_t startpindex = pindex > static_cast<vm_pindex_t>(rbehind) ? pindex - rbehind : 0;
    for (vm_pindex_t t = pindex; t > startpindex; t--) {
        if (vm_page_lookup(object, t - 1) != nullptr) {  // read behind only past resident pages
            startpindex = t;
            break;
        }
    }
    int i = 0;
    for (vm_pindex_t t = startpindex; t < pindex; t++) {
        vm_page* rtm = vm_page_alloc(object, t, VM_ALLOC_NORMAL);
        if (rtm == nullptr) {
            for (int j = 0; j < i; j++) vm_page_free(marray[j]);
            marray[0] = m;
            return 1;
        }
        marray[i++] = rtm;
    }
    marray[i] = m;
    *reqpage = i++;
    vm_pindex_t endpindex = min<vm_pindex_t>(pindex + rahead + 1, object->size);
    for (vm_pindex_t t = pindex + 1; t < endpindex; t++) {
        if (vm_page_lookup(object, t) != nullptr) break;
        vm_page* rtm = vm_page_alloc(object, t, VM_ALLOC_NORMAL);
        if (rtm == nullptr) break;
        marray[i++] = rtm;
    }
    return i;
}

int vm_fault_wire(vm_map* map, vm_offset_t start, vm_offset_t end) {
    pmap_pageable(map->pmap, start, end, false);
    for (vm_offset_t va = start; va < end; va += PAGE_SIZE) {
        int rv = vm_fault(map, va, VM_PROT_READ | VM_PROT_WRITE, VM_FAULT_CHANGE_WIRING);
        if (rv != KERN_SUCCESS) {
            if (va != start) vm_fault_unwire(map, start, va);
            return rv;
        }
    }
    return KERN_SUCCESS;
}

int vm_fault_user_wire(vm_map* map, vm_offset_t start, vm_offset_t end) {
    pmap_pageable(map->pmap, start, end, false);
    for (vm_offset_t va = start; va < end; va += PAGE_SIZE) {
        int rv = vm_fault(map, va, VM_PROT_READ, VM_FAULT_USER_WIRE);
        if (rv != KERN_SUCCESS) {
            if (va != start) vm_fault_unwire(map, start, va);
            return rv;
        }
    }
    return KERN_SUCCESS;
}

void vm_fault_unwire(vm_map* map, vm_offset_t start, vm_offset_t end) {
    pmap_t pmap = map->pmap;
    for (vm_offset_t va = start; va < end; va += PAGE_SIZE) {
        vm_paddr_t pa = pmap_extract(pmap, va);
        if (pa == 0) continue;
        pmap_change_wiring(pmap, va, false);
        vm_page_unwire(PHYS_TO_VM_PAGE(trunc_page(pa)), 1);
    }
    pmap_pageable(pmap, start, end, true);
}

void vm_fault_copy_entry(vm_map* dst_map, vm_map* src_map, vm_map_entry* dst_entry, vm_map_entry* src_entry) {
    (void)src_map;
    vm_object* src_object = src_entry->object.vm_object;
    vm_object* dst_object = vm_object_allocate(OBJT_DEFAULT, atop(dst_entry->end - dst_entry->start));
    dst_entry->object.vm_object = dst_object;
    dst_entry->offset = 0;
    vm_prot_t prot = dst_entry->max_protection;
    for (vm_offset_t va = dst_entry->start; va < dst_entry->end; va += PAGE_SIZE) {
        vm_pindex_t idx = atop(va - dst_entry->start);
        vm_page* dst_m;
        while ((dst_m = vm_page_alloc(dst_object, idx, VM_ALLOC_NORMAL)) == nullptr) vm_wait();
        vm_page* src_m = vm_page_lookup(src_object, OFF_TO_IDX(src_entry->offset) + idx);
        if (src_m == nullptr) panic("vm_fault_copy_wired: page missing");
        pmap_copy_page(src_m->phys_addr, dst_m->phys_addr);
        dst_m->valid = VM_PAGE_BITS_ALL;
        dst_m->flags &= ~PG_ZERO;
        pmap_enter(dst_map->pmap, va, dst_m, prot, false);
        dst_m->flags |= PG_WRITEABLE | PG_MAPPED;
        vm_page_activate(dst_m);
        vm_page_wakeup(dst_m);
    }
}

}  // namespace rk
