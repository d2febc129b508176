// Bus DMA: tags describing what a device's DMA engine reaches, maps that turn kernel buffers
// into physical segments, and the shared pool of bounce pages below a tag's limit for the
// pages a device cannot reach. Pool and list changes happen at splhigh (pages come back from
// interrupt-time completions); deferred loads complete from software interrupt 23.
#pragma once

#include "kern/support/queue.h"
#include "kern/types.h"

namespace rk {

using bus_addr_t = uint32_t;
using bus_size_t = uint32_t;

// Non-zero when the device cannot reach paddr itself.
using bus_dma_filter_t = int (*)(void* arg, bus_addr_t paddr);

// The segment list handed to a load's callback.
struct bus_dma_segment {
    bus_addr_t ds_addr;
    bus_size_t ds_len;
};
static_assert(sizeof(bus_dma_segment) == 8, "drivers hand segments to hardware");

using bus_dmamap_callback_t = void (*)(void* arg, bus_dma_segment* segs, int nseg, int error);

// Tag and allocation flags.
enum : int {
    BUS_DMA_WAITOK = 0x0,
    BUS_DMA_NOWAIT = 0x1,
    BUS_DMA_ALLOCNOW = 0x2,          // grow the bounce pool when the tag is made
    BUS_DMA_MIN_ALLOC_COMP = 0x80,   // set here: the tag's minimum bounce allocation is made
};

// Sync operations; only the two that move data do anything.
enum : int {
    BUS_DMASYNC_PREREAD = 0,
    BUS_DMASYNC_POSTREAD = 1,   // the device wrote memory: bounce pages to the client
    BUS_DMASYNC_PREWRITE = 2,   // the device is about to read: client to bounce pages
    BUS_DMASYNC_POSTWRITE = 3,
};

constexpr bus_addr_t BUS_SPACE_MAXADDR_24BIT = 0xffffff;  // ISA devices
constexpr bus_addr_t BUS_SPACE_MAXADDR = 0xffffffff;
constexpr int BUS_DMAMAP_NSEGS = 64;  // segments of one load, whatever a tag allows
constexpr int MAX_BPAGES = 128;       // what map creation grows the pool to at most

struct bus_dma_tag {
    bus_dma_tag* parent;
    uint32_t alignment;
    uint32_t boundary;
    bus_addr_t lowaddr;    // low 12 bits set
    bus_addr_t highaddr;   // low 12 bits set; (lowaddr, highaddr] bounces, subject to the filter
    bus_dma_filter_t filter;
    void* filterarg;
    bus_size_t maxsize;
    int nsegments;
    bus_size_t maxsegsz;   // recorded, not enforced
    int flags;
    int ref_count;
    int map_count;
};

struct bounce_page {
    vm_offset_t vaddr;       // kernel address of the bounce page
    bus_addr_t busaddr;      // its physical address
    vm_offset_t datavaddr;   // the client data it stands for
    bus_size_t datacount;    // bytes used
    TailqEntry<bounce_page> links;
};

struct bus_dmamap {
    Tailq<bounce_page, &bounce_page::links> bpages;  // held by the current load
    int pagesneeded;
    int pagesreserved;
    // A deferred load, completed by busdma_swi.
    bus_dma_tag* dmat;
    void* buf;
    bus_size_t buflen;
    bus_dmamap_callback_t callback;
    void* callback_arg;
    TailqEntry<bus_dmamap> links;  // on the waiting or the callback list
};

// Maps of tags that never bounce are this one shared map (null to callers).
extern bus_dmamap nobounce_dmamap;

// The bounce-page pool (splhigh). Pages are never freed: the pool only grows.
using bounce_page_queue = Tailq<bounce_page, &bounce_page::links>;
using bounce_map_queue = Tailq<bus_dmamap, &bus_dmamap::links>;
extern bounce_page_queue bounce_page_list;   // free pages; returned ones go to the head
extern int total_bpages, free_bpages, reserved_bpages, active_bpages;
extern bounce_map_queue bounce_map_waitinglist;   // maps waiting for pages, in arrival order
extern bounce_map_queue bounce_map_callbacklist;  // maps whose pages are reserved
extern int busdma_swi_pending;  // set when the callback list has work
// Grows the pool by up to `count` pages below the tag's low address; returns the pages added.
int alloc_bounce_pages(bus_dma_tag* dmat, int count);

[[nodiscard]] int bus_dma_tag_create(bus_dma_tag* parent, uint32_t alignment, uint32_t boundary, bus_addr_t lowaddr,
                                     bus_addr_t highaddr, bus_dma_filter_t filter, void* filterarg,
                                     bus_size_t maxsize, int nsegments, bus_size_t maxsegsz, int flags,
                                     bus_dma_tag** dmat);
[[nodiscard]] int bus_dma_tag_destroy(bus_dma_tag* dmat);
[[nodiscard]] int bus_dmamap_create(bus_dma_tag* dmat, int flags, bus_dmamap** mapp);
[[nodiscard]] int bus_dmamap_destroy(bus_dma_tag* dmat, bus_dmamap* map);
[[nodiscard]] int bus_dmamem_alloc(bus_dma_tag* dmat, void** vaddr, int flags, bus_dmamap** mapp);
void bus_dmamem_free(bus_dma_tag* dmat, void* vaddr, bus_dmamap* map);
// 0 after the callback ran, EINPROGRESS when the load waits for bounce pages (the callback
// then runs from software interrupt 23), EINVAL for a buffer above the tag's maximum size.
[[nodiscard]] int bus_dmamap_load(bus_dma_tag* dmat, bus_dmamap* map, void* buf, bus_size_t buflen,
                                  bus_dmamap_callback_t callback, void* callback_arg, int flags);
void _bus_dmamap_unload(bus_dma_tag* dmat, bus_dmamap* map);
void _bus_dmamap_sync(bus_dma_tag* dmat, bus_dmamap* map, int op);
void busdma_swi();

// What the machine provides (busdma_machdep.cc; the host tests bring a machine of their own).
vm_paddr_t busdma_kvtop(vm_offset_t va);  // through the current page tables
vm_paddr_t busdma_phys_end();              // end of physical memory
// Physically contiguous memory below `high`; null when there is none.
void* busdma_contig_alloc(bus_size_t size, int flags, vm_paddr_t high, uint32_t alignment, uint32_t boundary);

}  // namespace rk
