// The debugger's views of the VM: maps with their entries and objects, a process's address
// space, anonymous objects nobody maps, runs of physically contiguous pages, and the page
// counters and queues. They run inside a debugger stop, where nothing changes under them.
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_show.h"

namespace rk {

namespace {

int print_indent;

void iprintf_indent() {
    for (int i = 0; i < print_indent; i++) printf(" ");
}

const char* inheritance_name(vm_inherit_t inh) {
    switch (inh) {
    case VM_INHERIT_SHARE: return "share";
    case VM_INHERIT_COPY: return "copy";
    case VM_INHERIT_NONE: return "none";
    default: return "donate_copy";
    }
}

// Whether the object, or an object below it in a shadow chain, is mapped by an entry of map.
bool object_in_map(const vm_map* map, const vm_object* object, int depth) {
    // A submap of a submap is as deep as the kernel's maps go; a loop must not run for ever.
    if (map == nullptr || depth > 4) return false;
    for (const vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (vm_map_entry_is_submap(e)) {
            if (object_in_map(e->object.sub_map, object, depth + 1)) return true;
            continue;
        }
        for (const vm_object* o = e->object.vm_object; o != nullptr; o = o->backing_object)
            if (o == object) return true;
    }
    return false;
}

bool object_mapped(const vm_object* object) {
    if (object_in_map(kernel_map, object, 0)) return true;
    for (const proc* p = allproc.first(); p != nullptr; p = proc_list::next(p))
        if (p->p_vmspace != nullptr && object_in_map(&p->p_vmspace->vm_map, object, 0)) return true;
    for (const proc* p = zombproc.first(); p != nullptr; p = proc_list::next(p))
        if (p->p_vmspace != nullptr && object_in_map(&p->p_vmspace->vm_map, object, 0)) return true;
    return false;
}

}  // namespace

namespace {

void map_print(vm_map* map, bool full) {
    if (map == nullptr) return;
    iprintf_indent();
    printf("Task map %p: pmap=%p, nentries=%d, version=%u\n", static_cast<void*>(map), static_cast<void*>(map->pmap),
           map->nentries, map->timestamp);
    if (!full && print_indent != 0) return;
    print_indent += 2;
    const vm_map* prev_sub = nullptr;
    const vm_object* prev_obj = nullptr;
    for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        iprintf_indent();
        printf("map entry %p: start=%p, end=%p\n", static_cast<void*>(e), reinterpret_cast<void*>(e->start),
               reinterpret_cast<void*>(e->end));
        iprintf_indent();
        printf(" prot=%x/%x/%s", static_cast<u_int>(e->protection), static_cast<u_int>(e->max_protection),
               inheritance_name(e->inheritance));
        if (e->wired_count != 0) printf(", wired");
        if (vm_map_entry_is_submap(e)) {
            printf(", share=%p, offset=0x%lx\n", static_cast<void*>(e->object.sub_map), static_cast<u_long>(e->offset));
            if (e->object.sub_map != prev_sub) {
                print_indent += 2;
                map_print(e->object.sub_map, full);
                print_indent -= 2;
            }
            prev_sub = e->object.sub_map;
            continue;
        }
        printf(", object=%p, offset=0x%lx", static_cast<void*>(e->object.vm_object), static_cast<u_long>(e->offset));
        if ((e->eflags & MAP_ENTRY_COW) != 0)
            printf(", copy (%s)", (e->eflags & MAP_ENTRY_NEEDS_COPY) != 0 ? "needed" : "done");
        printf("\n");
        if (e->object.vm_object != nullptr && e->object.vm_object != prev_obj) {
            print_indent += 2;
            vm_object_print(e->object.vm_object, full);
            print_indent -= 2;
        }
        prev_obj = e->object.vm_object;
    }
    print_indent -= 2;
}

}  // namespace

void vm_map_print(vm_map* map, bool full) {
    // A fault inside a former listing may have left the indentation behind.
    print_indent = 0;
    map_print(map, full);
}

void procvm(proc* p) {
    if (p == nullptr || p->p_vmspace == nullptr) return;
    vmspace* vm = p->p_vmspace;
    printf("p = %p, vmspace = %p, map = %p, pmap = %p\n", static_cast<void*>(p), static_cast<void*>(vm),
           static_cast<void*>(&vm->vm_map), static_cast<void*>(&vm->vm_pmap));
    vm_map_print(&vm->vm_map, true);
}

void vm_object_check() {
    for (vm_object* o : vm_object_list) {
        if (o->handle != nullptr || (o->type != OBJT_DEFAULT && o->type != OBJT_SWAP)) continue;
        if (o->ref_count == 0) {
            printf("vmochk: internal obj has zero ref count: %ld\n", static_cast<long>(o->size));
            continue;
        }
        if (!object_mapped(o))
            printf("vmochk: internal obj is not in a map: ref: %d, size: %lu: 0x%lx, backing_object: %p\n",
                   o->ref_count, static_cast<u_long>(o->size), static_cast<u_long>(o->size),
                   static_cast<void*>(o->backing_object));
    }
}

void vm_object_print_pages(bool (*more)()) {
    int lines = 0;
    // Every line counts; after 19 the operator is asked whether to go on.
    auto line_done = [&]() {
        if (++lines < 19) return true;
        lines = 0;
        return more == nullptr || more();
    };
    for (vm_object* o : vm_object_list) {
        printf("new object: %p\n", static_cast<void*>(o));
        if (!line_done()) return;
        vm_pindex_t n = o->size < 128 ? o->size : 128;
        vm_pindex_t first = 0;
        vm_paddr_t pa = 0;
        int run = 0;
        for (vm_pindex_t i = 0; i <= n; i++) {
            vm_page* m = i < n ? vm_page_lookup(o, i) : nullptr;
            if (m != nullptr && run != 0 && m->phys_addr == pa + static_cast<vm_paddr_t>(run) * PAGE_SIZE) {
                run++;
                continue;
            }
            if (run != 0) {
                printf(" index(%ld)run(%d)pa(0x%lx)", static_cast<long>(first), run, static_cast<u_long>(pa));
                if (m != nullptr) {
                    // The run ended on a page that is there: how far its colour is from the one due.
                    long due = static_cast<long>((pa >> PAGE_SHIFT) + static_cast<vm_paddr_t>(run));
                    printf("pd(%ld)\n", (due - static_cast<long>(m->phys_addr >> PAGE_SHIFT)) & PQ_L2_MASK);
                } else {
                    printf("\n");
                }
                if (!line_done()) return;
                run = 0;
            }
            if (m != nullptr) {
                first = i;
                pa = m->phys_addr;
                run = 1;
            }
        }
    }
}

void vm_page_show() {
    printf("cnt.v_free_count: %d\n", cnt.v_free_count);
    printf("cnt.v_cache_count: %d\n", cnt.v_cache_count);
    printf("cnt.v_inactive_count: %d\n", cnt.v_inactive_count);
    printf("cnt.v_active_count: %d\n", cnt.v_active_count);
    printf("cnt.v_wire_count: %d\n", cnt.v_wire_count);
    printf("cnt.v_free_reserved: %d\n", cnt.v_free_reserved);
    printf("cnt.v_free_min: %d\n", cnt.v_free_min);
    printf("cnt.v_free_target: %d\n", cnt.v_free_target);
    printf("cnt.v_cache_min: %d\n", cnt.v_cache_min);
    printf("cnt.v_inactive_target: %d\n", cnt.v_inactive_target);
    printf("vm_uncache_interval: %d\n", vm_uncache_interval);
    printf("vm_uncache_freepg: %d\n", static_cast<int>(vm_uncache_freepg));
}

void vm_pageq_show() {
    printf("PQ_FREE:");
    for (int i = 0; i < PQ_L2_SIZE; i++) printf(" %d", vm_page_queues[PQ_FREE + i].lcnt);
    printf("\n");
    printf("PQ_CACHE:");
    for (int i = 0; i < PQ_L2_SIZE; i++) printf(" %d", vm_page_queues[PQ_CACHE + i].lcnt);
    printf("\n");
    printf("PQ_ACTIVE: %d, PQ_INACTIVE: %d\n", vm_page_queues[PQ_ACTIVE].lcnt, vm_page_queues[PQ_INACTIVE].lcnt);
}

}  // namespace rk
