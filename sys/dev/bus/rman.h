// The resource manager: hands out pieces of a numbered space (interrupt lines, DMA channels,
// I/O ports, memory addresses). Free space is kept as unallocated records, so a manager's list
// always covers its regions in ascending, non-overlapping order. Callers run at process level
// or under their own spl; the manager takes no lock.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

struct device;
struct rman;

// Resource flags.
constexpr uint32_t RF_ALLOCATED = 0x1;
constexpr uint32_t RF_ACTIVE = 0x2;
constexpr uint32_t RF_SHAREABLE = 0x4;
constexpr uint32_t RF_TIMESHARE = 0x8;
constexpr uint32_t RF_WANTED = 0x10;
constexpr uint32_t RF_FIRSTSHARE = 0x20;

// Bus-space tags.
constexpr int I386_BUS_SPACE_IO = 0;
constexpr int I386_BUS_SPACE_MEM = 1;

struct resource {
    TailqEntry<resource> r_link;       // in the manager's list, in address order
    ListEntry<resource> r_sharelink;   // in the sharing list
    List<resource, &resource::r_sharelink>* r_sharehead;  // null when not shared
    uint32_t r_start;                  // inclusive
    uint32_t r_end;                    // inclusive
    uint32_t r_flags;
    void* r_virtual;                   // set by the bus that activates a memory range
    int r_bustag;
    uint32_t r_bushandle;              // port number or virtual address
    device* r_dev;                     // owner
    rman* r_rm;
};

using resource_share_list = List<resource, &resource::r_sharelink>;
using resource_list_head = Tailq<resource, &resource::r_link>;

enum rman_type : int { RMAN_UNINIT = 0, RMAN_GAUGE = 1, RMAN_ARRAY = 2 };

// Filled in by its owner (start, end, type, description) before rman_init.
struct rman {
    resource_list_head rm_list;
    uint32_t* rm_slock;                // lock word: allocated, never taken on one processor
    TailqEntry<rman> rm_link;          // on rman_head
    uint32_t rm_start;                 // informative
    uint32_t rm_end;
    rman_type rm_type;
    const char* rm_descr;
};

using rman_list_head = Tailq<rman, &rman::rm_link>;
extern rman_list_head rman_head;

[[nodiscard]] int rman_init(rman* rm);
[[nodiscard]] int rman_manage_region(rman* rm, uint32_t start, uint32_t end);
[[nodiscard]] int rman_fini(rman* rm);
// A record of count elements within [start, end], or null.
resource* rman_reserve_resource(rman* rm, uint32_t start, uint32_t end, uint32_t count,
                                uint32_t flags, device* dev);
[[nodiscard]] int rman_activate_resource(resource* r);
[[nodiscard]] int rman_deactivate_resource(resource* r);
// Activates r, sleeping (at priority pri, at most timo ticks) while another time-sharer of it
// is active.
[[nodiscard]] int rman_await_resource(resource* r, int pri, int timo);
int rman_release_resource(resource* r);

}  // namespace rk
