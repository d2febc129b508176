// VM objects: creation, references, termination and shadowing. Page-list walks that free or
// move pages run at splvm; waits for busy pages restart the walk.
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {

vm_object_list_t vm_object_list;
static vm_object kernel_object_store;
static vm_object kmem_object_store;
vm_object* kernel_object = &kernel_object_store;
vm_object* kmem_object = &kmem_object_store;

static vm_zone obj_zone_store;
static vm_zone* obj_zone = &obj_zone_store;
static constexpr int kVmObjectsInit = 256;
static vm_object vm_objects_init[kVmObjectsInit];

static int next_index;  // running colour
static int object_hash_rand;

void _vm_object_allocate(objtype_t type, vm_pindex_t size, vm_object* object) {
    new (object) vm_object();
    object->type = type;
    object->size = size;
    object->ref_count = 1;
    if (type == OBJT_DEFAULT || type == OBJT_SWAP) object->flags = OBJ_ONEMAPPING;
    object->pg_color = static_cast<uint16_t>(next_index);
    int incr = size > PQ_L2_SIZE / 2 ? PQ_L2_SIZE / 2 : static_cast<int>(size);
    if (incr > 19) incr = 19;
    next_index = (next_index + incr) & PQ_L2_MASK;
    object->hash_rand = object_hash_rand - 129;
    object_hash_rand = object->hash_rand;
    object->generation++;
    vm_object_list.insert_tail(object);
}

void vm_object_init() {
    vm_object_list.init();
    next_index = 0;
    _vm_object_allocate(OBJT_DEFAULT, kKernelObjectPages, kernel_object);
    _vm_object_allocate(OBJT_DEFAULT, kKernelObjectPages, kmem_object);
    zbootinit(obj_zone, "VM OBJECT", sizeof(vm_object), vm_objects_init, kVmObjectsInit);
}

void vm_object_init2() { (void)zinitna(obj_zone, nullptr, nullptr, 0, 0, 0, 1); }

vm_object* vm_object_allocate(objtype_t type, vm_pindex_t size) {
    auto* object = static_cast<vm_object*>(zalloc(obj_zone));
    if (object == nullptr) return nullptr;
    _vm_object_allocate(type, size, object);
    return object;
}

vm_object* vm_object_allocate_try(objtype_t type, vm_pindex_t size) {
    auto* object = static_cast<vm_object*>(zalloc_try(obj_zone));
    if (object == nullptr) return nullptr;
    _vm_object_allocate(type, size, object);
    return object;
}

void vm_object_pip_subtract(vm_object* object, int n) {
    object->paging_in_progress -= n;
    if ((object->flags & OBJ_PIPWNT) && object->paging_in_progress == 0) {
        object->flags &= ~OBJ_PIPWNT;
        wakeup(object);
    }
}

void vm_object_pip_wait(vm_object* object, const char* waitid) {
    SplGuard g(splvm);
    while (object->paging_in_progress) {
        object->flags |= OBJ_PIPWNT;
        tsleep(object, 4, waitid, 0);
    }
}

// How often a vnode object's reference retries a vnode that is in the way of going; a
// vnode being destroyed never comes back, so retrying for ever would hang the caller.
static constexpr int kVgetTries = 8;

int vm_object_try_reference(vm_object* object) {
    if (object == nullptr) return 0;
    object->ref_count++;
    if (object->type != OBJT_VNODE) return 0;
    auto* vp = static_cast<vnode*>(object->handle);
    for (int tries = 0; vget(vp, LK_RETRY | LK_INTERLOCK_VGET, curproc) != 0; tries++) {
        if (tries == 0) printf("vm_object_reference: delay in getting object\n");
        if ((vp->v_flag & VXLOCK) || tries + 1 == kVgetTries) {
            object->ref_count--;
            return ENOENT;
        }
    }
    return 0;
}

void vm_object_reference(vm_object* object) {
    if (vm_object_try_reference(object) != 0) panic("vm_object_reference: vnode being destroyed");
}

void vm_object_vndeallocate(vm_object* object) {
    auto* vp = static_cast<vnode*>(object->handle);
    if (object->ref_count == 0) panic("vm_object_vndeallocate: object deallocated too many times");
    if (--object->ref_count == 0) {
        vp->v_flag &= ~VTEXT;
        object->flags &= ~OBJ_OPT;
    }
    vrele(vp);
}

// Unlinks an object from its backing object's shadow list.
static void shadow_unlink(vm_object* object) {
    vm_object* backing = object->backing_object;
    backing->shadow_head.remove(object);
    backing->shadow_count--;
    backing->generation++;
    object->backing_object = nullptr;
}

static void shadow_link(vm_object* object, vm_object* backing) {
    backing->shadow_head.insert_tail(object);
    backing->shadow_count++;
    backing->generation++;
    object->backing_object = backing;
}

// Drops the last-but-one reference of an object with one anonymous shadow: the shadow to
// deal with next, or null when done.
static vm_object* deallocate_to_shadow(vm_object* object) {
    vm_object* robject = object->shadow_head.first();
    if (!vm_object_is_anon(object) || !vm_object_is_anon(robject)) return nullptr;
    robject->ref_count++;
    vm_object_pip_wait(robject, "objde1");
    vm_object_pip_wait(object, "objde2");
    if (robject->ref_count > 1) {
        vm_object_collapse(robject);
        return robject;  // the caller drops the reference just taken
    }
    robject->ref_count = 0;
    return robject;
}

void vm_object_deallocate(vm_object* object) {
    while (object != nullptr) {
        if (object->type == OBJT_VNODE) {
            vm_object_vndeallocate(object);
            return;
        }
        if (object->ref_count == 0)
            panic("vm_object_deallocate: object deallocated too many times: %d", object->type);
        if (object->ref_count > 2) {
            object->ref_count--;
            return;
        }
        if (object->ref_count == 2 && object->shadow_count == 0) {
            object->flags |= OBJ_ONEMAPPING;
            object->ref_count--;
            return;
        }
        if (object->ref_count == 2 && object->shadow_count == 1) {
            object->ref_count--;
            vm_object* robject = deallocate_to_shadow(object);
            if (robject == nullptr) return;
            if (robject->ref_count != 0) {  // collapsed; drop the reference on it
                object = robject;
                continue;
            }
            object = robject;  // terminate the unreferenced shadow below
        } else {
            object->ref_count--;  // 1 -> 0
        }
        vm_object* temp = object->backing_object;
        if (temp != nullptr) {
            shadow_unlink(object);
            if (temp->ref_count == 0) temp->flags &= ~OBJ_OPT;
        }
        vm_object_terminate(object);
        object = temp;
    }
}

// A file's pages that its last write-back could not write go with its object (an unmount, a
// recycled vnode): the loss is said, never silent.
static void say_unwritten(vm_object* object, int pages) {
    auto* vp = static_cast<vnode*>(object->handle);
    if (pages == 0 || vp == nullptr) return;
    const char* where = vp->v_mount != nullptr ? vp->v_mount->mnt_stat.f_mntonname : "?";
    printf("%s: %d unwritten pages of a file dropped (error %d)\n", where, pages, vp->v_wberror);
    SplGuard g(splbio);
    vp->v_wblost++;
}

// Dirty bytes of the file itself in p: not past its end (the tail of the last page is never
// written), not a buffer's (its own loss is said by the buffer cache).
static bool unwritten_in_file(vm_object* object, vm_page* p) {
    vm_ooffset_t off = IDX_TO_OFF(p->pindex), size = object->un_pager.vnp.vnp_size;
    if (static_cast<int32_t>(p->pindex) < 0 || p->wire_count != 0 || off >= size) return false;
    vm_page_test_dirty(p);
    uint8_t in_file = VM_PAGE_BITS_ALL;
    if (size - off < PAGE_SIZE) in_file = static_cast<uint8_t>((1u << ((size - off + DEV_BSIZE - 1) / DEV_BSIZE)) - 1);
    return (p->dirty & p->valid & in_file) != 0;
}

void vm_object_terminate(vm_object* object) {
    object->flags |= OBJ_DEAD;
    vm_object_pip_wait(object, "objtrm");
    if (object->type == OBJT_VNODE) vm_object_page_clean(object, 0, 0, 1);
    if (object->ref_count != 0)
        panic("vm_object_terminate: object with references, ref_count=%d", object->ref_count);
    int unwritten = 0;
    {
        SplGuard g(splvm);
        while (vm_page* p = object->memq.first()) {
            if ((p->flags & PG_BUSY) || p->busy) panic("vm_object_terminate: freeing busy page %p\n", p);
            if (object->type == OBJT_VNODE && unwritten_in_file(object, p)) unwritten++;
            vm_page_busy(p);
            if (p->wire_count == 0) {
                p->flags &= ~PG_ZERO;
                vm_page_free(p);
                cnt.v_pfree++;
            } else {
                vm_page_remove(p);  // stays with whoever wired it
            }
        }
    }
    if (object->type == OBJT_VNODE) say_unwritten(object, unwritten);
    vm_pager_deallocate(object);
    vm_object_list.remove(object);
    wakeup(object);
    vm_object_release_record(object);
}

void vm_object_release_record(vm_object* object) {
    if (object != kernel_object && object != kmem_object) zfree(obj_zone, object);
}

void vm_object_shadow(vm_object** object, vm_ooffset_t* offset, vm_size_t length) {
    vm_object* source = *object;
    if (source != nullptr && source->ref_count == 1 && vm_object_is_anon(source)) return;
    vm_object* result = vm_object_allocate(OBJT_DEFAULT, length);
    if (result == nullptr) panic("vm_object_shadow: no object for shadowing");
    result->backing_object = source;
    if (source != nullptr) {
        shadow_link(result, source);
        result->pg_color = (source->pg_color + OFF_TO_IDX(*offset)) & PQ_L2_MASK;
    }
    result->backing_object_offset = *offset;
    *offset = 0;
    *object = result;
}

}  // namespace rk
