// Resource lists: a bus's record of its child's ranges, and allocation through the bus's
// parent on the child's behalf. Entries are M_BUS.
#include "dev/bus/resource_list.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr uint32_t RESOURCE_DEFAULT_START = 0;
constexpr uint32_t RESOURCE_DEFAULT_END = ~0u;

}  // namespace

void resource_list_init(resource_list* rl) { rl->init(); }

void resource_list_free(resource_list* rl) {
    for (resource_list_entry* e : *rl)
        if (e->res != nullptr) panic("resource_list_free: resource entry is busy");
    while (resource_list_entry* e = rl->first()) {
        resource_list::remove(e);
        free(e, M_BUS);
    }
}

resource_list_entry* resource_list_find(resource_list* rl, int type, int rid) {
    for (resource_list_entry* e : *rl)
        if (e->type == type && e->rid == rid) return e;
    return nullptr;
}

void resource_list_add(resource_list* rl, int type, int rid, uint32_t start, uint32_t end,
                       uint32_t count) {
    resource_list_entry* e = resource_list_find(rl, type, rid);
    if (e == nullptr) {
        e = static_cast<resource_list_entry*>(malloc(sizeof *e, M_BUS, M_NOWAIT | M_ZERO));
        if (e == nullptr) panic("resource_list_add: can't record entry");
        e->type = type;
        e->rid = rid;
        e->res = nullptr;
        rl->insert_head(e);
    }
    if (e->res != nullptr) panic("resource_list_add: resource entry is busy");
    e->start = start;
    e->end = end;
    e->count = count;
}

void resource_list_delete(resource_list* rl, int type, int rid) {
    if (resource_list_entry* e = resource_list_find(rl, type, rid)) {
        resource_list::remove(e);
        free(e, M_BUS);
    }
}

resource* resource_list_alloc_from(resource_list* rl, const resource_list_parent& parent,
                                   int type, int* rid, uint32_t start, uint32_t end,
                                   uint32_t count, uint32_t flags) {
    resource_list_entry* e = resource_list_find(rl, type, *rid);
    if (e == nullptr) return nullptr;
    if (e->res != nullptr) panic("resource_list_alloc: resource entry is busy");
    if (start == RESOURCE_DEFAULT_START && end == RESOURCE_DEFAULT_END) {
        start = e->start;
        count = count > e->count ? count : e->count;
        uint32_t last = start + count - 1;  // wraps as the bus's unsigned arithmetic does
        end = last > e->end ? last : e->end;
    }
    e->res = parent.alloc(parent.arg, type, rid, start, end, count, flags);
    if (e->res != nullptr) {
        e->start = e->res->r_start;
        e->end = e->res->r_end;
        e->count = count;
    }
    return e->res;
}

int resource_list_release_to(resource_list* rl, const resource_list_parent& parent, int type,
                             int rid, resource* r) {
    resource_list_entry* e = resource_list_find(rl, type, rid);
    if (e == nullptr) panic("resource_list_release: can't find resource");
    if (e->res == nullptr) panic("resource_list_release: resource entry is not busy");
    // Another entry's resource would be given back while this entry kept its own.
    if (e->res != r) panic("resource_list_release: resource is not the entry's");
    int error = parent.release(parent.arg, type, rid, r);
    if (error != 0) return error;
    e->res = nullptr;
    return 0;
}

}  // namespace rk
