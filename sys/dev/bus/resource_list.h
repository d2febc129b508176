// Resource lists: the record a bus keeps of the ranges each child may use (type, rid, start,
// end, count) and of the resource it holds for each. Start-up and process-level code only; no
// locks. Misuse (a busy entry added to, allocated twice or freed, an idle one released)
// panics: it is a driver's fault, never a caller's input.
#pragma once

#include "dev/bus/rman.h"
#include "kern/support/queue.h"

namespace rk {

// Resource types used by every bus.
constexpr int SYS_RES_IRQ = 1;
constexpr int SYS_RES_DRQ = 2;
constexpr int SYS_RES_MEMORY = 3;
constexpr int SYS_RES_IOPORT = 4;

struct resource_list_entry {
    ListEntry<resource_list_entry> link;
    int type;
    int rid;          // the child's index among its resources of that type
    resource* res;    // held from the parent; null while not allocated
    uint32_t start;
    uint32_t end;
    uint32_t count;
};

// Newest entry first.
using resource_list = List<resource_list_entry, &resource_list_entry::link>;

// Where a bus sends its child's requests: its own parent. The device tree fills this in with
// the parent's bus methods; the allocation and release helpers below use nothing else.
struct resource_list_parent {
    resource* (*alloc)(void* arg, int type, int* rid, uint32_t start, uint32_t end,
                       uint32_t count, uint32_t flags);
    int (*release)(void* arg, int type, int rid, resource* r);
    void* arg;
};

void resource_list_init(resource_list* rl);
// Frees every entry; panics on a busy one, before freeing any.
void resource_list_free(resource_list* rl);
// Records (type, rid) as [start, end], count, updating the entry when it exists.
void resource_list_add(resource_list* rl, int type, int rid, uint32_t start, uint32_t end,
                       uint32_t count);
resource_list_entry* resource_list_find(resource_list* rl, int type, int rid);
// Unlinks and frees the entry, busy or not.
void resource_list_delete(resource_list* rl, int type, int rid);

// For a direct child of the bus: allocates (type, *rid) from the parent, filling a default
// request (start 0, end ~0) from the entry, and records what was granted. Null when there is
// no entry or the parent refuses.
resource* resource_list_alloc_from(resource_list* rl, const resource_list_parent& parent,
                                   int type, int* rid, uint32_t start, uint32_t end,
                                   uint32_t count, uint32_t flags);
// Gives the entry's resource r back to the parent; the parent's error leaves it held.
[[nodiscard]] int resource_list_release_to(resource_list* rl, const resource_list_parent& parent,
                                           int type, int rid, resource* r);

}  // namespace rk
