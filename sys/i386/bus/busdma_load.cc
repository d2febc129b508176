// Bus DMA loads: a kernel buffer walked page by page into segments, the pages a device cannot
// reach redirected to bounce pages, and the loads that wait for bounce pages. Pool and list
// changes at splhigh; deferred loads complete from software interrupt 23 at its own level.
#include "i386/bus/busdma.h"

#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

bus_dmamap nobounce_dmamap;
bounce_page_queue bounce_page_list;
int total_bpages, free_bpages, reserved_bpages, active_bpages;
bounce_map_queue bounce_map_waitinglist;
bounce_map_queue bounce_map_callbacklist;
int busdma_swi_pending;

// True when the tag or an ancestor cannot reach paddr.
static bool run_filter(const bus_dma_tag* dmat, bus_addr_t paddr) {
    for (; dmat != nullptr; dmat = dmat->parent) {
        if (paddr > dmat->lowaddr && paddr <= dmat->highaddr &&
            (dmat->filter == nullptr || dmat->filter(dmat->filterarg, paddr) != 0))
            return true;
    }
    return false;
}

int alloc_bounce_pages(bus_dma_tag* dmat, int count) {
    int added = 0;
    for (; added < count; added++) {
        auto* bp = static_cast<bounce_page*>(malloc(sizeof(bounce_page), M_DEVBUF, M_NOWAIT | M_ZERO));
        if (bp == nullptr) break;
        void* page = busdma_contig_alloc(PAGE_SIZE, M_NOWAIT, dmat->lowaddr, PAGE_SIZE, 0);
        if (page == nullptr) {
            free(bp, M_DEVBUF);
            break;
        }
        bp->vaddr = reinterpret_cast<vm_offset_t>(page);
        bp->busaddr = busdma_kvtop(bp->vaddr);
        SplGuard s(splhigh);
        bounce_page_list.insert_tail(bp);
        total_bpages++;
        free_bpages++;
    }
    return added;
}

// At splhigh. Returns how many pages the map still lacks.
static int reserve_bounce_pages(bus_dmamap* map) {
    int pages = map->pagesneeded - map->pagesreserved;
    if (pages > free_bpages) pages = free_bpages;
    free_bpages -= pages;
    reserved_bpages += pages;
    map->pagesreserved += pages;
    return map->pagesneeded - map->pagesreserved;
}

static bus_addr_t add_bounce_page(bus_dmamap* map, vm_offset_t vaddr, bus_size_t size) {
    if (map->pagesneeded == 0 || map->pagesreserved == 0) panic("add_bounce_page: map doesn't need any pages");
    map->pagesneeded--;
    map->pagesreserved--;
    bounce_page* bp;
    {
        SplGuard s(splhigh);
        bp = bounce_page_list.first();
        if (bp == nullptr) panic("add_bounce_page: free page list is empty");
        bounce_page_list.remove(bp);
        reserved_bpages--;
        active_bpages++;
    }
    bp->datavaddr = vaddr;
    bp->datacount = size;
    map->bpages.insert_tail(bp);
    return bp->busaddr;
}

static void free_bounce_page(bounce_page* bp) {
    bp->datavaddr = 0;
    bp->datacount = 0;
    SplGuard s(splhigh);
    bounce_page_list.insert_head(bp);
    free_bpages++;
    active_bpages--;
    bus_dmamap* map = bounce_map_waitinglist.first();
    if (map != nullptr && reserve_bounce_pages(map) == 0) {
        bounce_map_waitinglist.remove(map);
        bounce_map_callbacklist.insert_tail(map);
        busdma_swi_pending = 1;
        setsoftvm();
    }
}

static int count_bounce_pages(const bus_dma_tag* dmat, vm_offset_t buf, bus_size_t buflen) {
    int pages = 0;
    for (vm_offset_t va = trunc_page(buf); va < buf + buflen; va += PAGE_SIZE) {
        if (run_filter(dmat, busdma_kvtop(va))) pages++;
        if (va + PAGE_SIZE < va) break;
    }
    return pages;
}

// Page-sized chunks into segments; a chunk that continues the previous one physically
// extends its segment. Returns the segments filled and the bytes left over.
static int build_segments(bus_dma_tag* dmat, bus_dmamap* map, vm_offset_t vaddr, bus_size_t* len,
                          bus_dma_segment* segs, int maxsegs) {
    int nseg = 0;
    bus_addr_t nextpaddr = 0;
    do {
        bus_addr_t paddr = busdma_kvtop(vaddr);
        bus_size_t size = PAGE_SIZE - (paddr & PAGE_MASK);
        if (size > *len) size = *len;
        if (map->pagesneeded != 0 && run_filter(dmat, paddr)) paddr = add_bounce_page(map, vaddr, size);
        if (nseg > 0 && paddr == nextpaddr) {
            segs[nseg - 1].ds_len += size;
        } else {
            if (nseg == maxsegs) break;
            segs[nseg++] = {paddr, size};
        }
        vaddr += size;
        nextpaddr = paddr + size;
        *len -= size;
    } while (*len > 0);
    return nseg;
}

int bus_dmamap_load(bus_dma_tag* dmat, bus_dmamap* map, void* buf, bus_size_t buflen,
                    bus_dmamap_callback_t callback, void* callback_arg, int flags) {
    auto va = reinterpret_cast<vm_offset_t>(buf);
    if (buflen > dmat->maxsize || va + buflen < va) return EINVAL;
    bool can_bounce = dmat->lowaddr < busdma_phys_end();
    if (map == nullptr) {
        // The shared map holds no pages: a tag that may bounce needs a map of its own.
        if (can_bounce) return EINVAL;
        map = &nobounce_dmamap;
    }
    if (can_bounce && map->pagesneeded == 0) map->pagesneeded = count_bounce_pages(dmat, va, buflen);
    if (map->pagesneeded != 0) {
        SplGuard s(splhigh);
        if (reserve_bounce_pages(map) != 0) {
            map->dmat = dmat;
            map->buf = buf;
            map->buflen = buflen;
            map->callback = callback;
            map->callback_arg = callback_arg;
            bounce_map_waitinglist.insert_tail(map);
            return EINPROGRESS;
        }
    }
    bus_dma_segment segs[BUS_DMAMAP_NSEGS];
    int maxsegs = dmat->nsegments < BUS_DMAMAP_NSEGS ? dmat->nsegments : BUS_DMAMAP_NSEGS;
    if (maxsegs < 1) maxsegs = 1;
    bus_size_t left = buflen;
    int nseg = build_segments(dmat, map, va, &left, segs, maxsegs);
    int error = 0;
    if (left != 0) {
        printf("bus_dmamap_load: Too many segs! buf_len = 0x%lx\n", static_cast<unsigned long>(left));
        error = EFBIG;
    }
    callback(callback_arg, segs, nseg, error);
    return 0;
}

void _bus_dmamap_unload(bus_dma_tag*, bus_dmamap* map) {
    // A load still waiting for pages holds none yet; it completes later as queued.
    if (map == nullptr || bounce_map_queue::linked(map)) return;
    while (bounce_page* bp = map->bpages.first()) {
        map->bpages.remove(bp);
        free_bounce_page(bp);
    }
    // A load cut short (too many segments) leaves reservations it did not use.
    SplGuard s(splhigh);
    free_bpages += map->pagesreserved;
    reserved_bpages -= map->pagesreserved;
    map->pagesreserved = 0;
    map->pagesneeded = 0;
}

void _bus_dmamap_sync(bus_dma_tag*, bus_dmamap* map, int op) {
    if (map == nullptr) return;
    for (bounce_page* bp : map->bpages) {
        auto* bounce = reinterpret_cast<void*>(bp->vaddr);
        auto* data = reinterpret_cast<void*>(bp->datavaddr);
        if (op == BUS_DMASYNC_POSTREAD) bcopy(bounce, data, bp->datacount);
        else if (op == BUS_DMASYNC_PREWRITE) bcopy(data, bounce, bp->datacount);
    }
}

void busdma_swi() {
    for (;;) {
        bus_dmamap* map;
        {
            SplGuard s(splhigh);
            busdma_swi_pending = 0;
            map = bounce_map_callbacklist.first();
            if (map == nullptr) return;
            bounce_map_callbacklist.remove(map);
        }
        // Its pages are reserved: this load runs to the callback.
        (void)bus_dmamap_load(map->dmat, map, map->buf, map->buflen, map->callback, map->callback_arg, 0);
    }
}

}  // namespace rk
