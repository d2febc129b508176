// Bus DMA tags, maps and DMA memory. A child tag folds its parent's window into its own; a
// tag whose window lies above physical memory never bounces and has no maps of its own.
#include "i386/bus/busdma.h"

#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

static int malloc_flags(int flags) { return (flags & BUS_DMA_NOWAIT) != 0 ? M_NOWAIT : M_WAITOK; }

static bool tag_can_bounce(const bus_dma_tag* dmat) { return dmat->lowaddr < busdma_phys_end(); }

// The pool size map creation aims for: at most MAX_BPAGES, and no more than the pages of
// memory above the low address could ever need.
static int map_page_limit(const bus_dma_tag* dmat) {
    uint32_t above = (busdma_phys_end() - (dmat->lowaddr + 1)) / PAGE_SIZE;
    return above < MAX_BPAGES ? static_cast<int>(above) : MAX_BPAGES;
}

static void tag_release(bus_dma_tag* dmat) {
    while (dmat != nullptr) {
        bus_dma_tag* parent = dmat->parent;
        if (--dmat->ref_count > 0) return;
        free(dmat, M_DEVBUF);
        dmat = parent;
    }
}

int bus_dma_tag_create(bus_dma_tag* parent, uint32_t alignment, uint32_t boundary, bus_addr_t lowaddr,
                       bus_addr_t highaddr, bus_dma_filter_t filter, void* filterarg, bus_size_t maxsize,
                       int nsegments, bus_size_t maxsegsz, int flags, bus_dma_tag** dmat) {
    *dmat = nullptr;
    auto* t = static_cast<bus_dma_tag*>(malloc(sizeof(bus_dma_tag), M_DEVBUF, M_NOWAIT));
    if (t == nullptr) return ENOMEM;
    *t = {parent, alignment, boundary, lowaddr | PAGE_MASK, highaddr | PAGE_MASK, filter, filterarg, maxsize,
          nsegments, maxsegsz, flags & ~BUS_DMA_MIN_ALLOC_COMP, 1, 0};
    if (parent != nullptr) {
        if (parent->lowaddr < t->lowaddr) t->lowaddr = parent->lowaddr;
        if (parent->highaddr > t->highaddr) t->highaddr = parent->highaddr;
        if (parent->boundary > t->boundary) t->boundary = parent->boundary;
        // The parent's window is folded in: only a parent filter still needs the parent's
        // own chain, which the child takes over.
        if (t->filter == nullptr) {
            t->filter = parent->filter;
            t->filterarg = parent->filterarg;
            t->parent = parent->parent;
        }
        if (t->parent != nullptr) t->parent->ref_count++;
    }
    if (tag_can_bounce(t) && (flags & BUS_DMA_ALLOCNOW) != 0) {
        int want = static_cast<int>(maxsize / PAGE_SIZE) - total_bpages;
        if (want > 0 && alloc_bounce_pages(t, want) < want) {
            tag_release(t);
            return ENOMEM;
        }
        t->flags |= BUS_DMA_MIN_ALLOC_COMP;
    }
    *dmat = t;
    return 0;
}

int bus_dma_tag_destroy(bus_dma_tag* dmat) {
    if (dmat == nullptr) return 0;
    if (dmat->map_count != 0) return EBUSY;
    tag_release(dmat);
    return 0;
}

int bus_dmamap_create(bus_dma_tag* dmat, int flags, bus_dmamap** mapp) {
    *mapp = nullptr;
    if (!tag_can_bounce(dmat)) {
        dmat->map_count++;
        return 0;
    }
    void* mem = malloc(sizeof(bus_dmamap), M_DEVBUF, M_NOWAIT);
    if (mem == nullptr) return ENOMEM;
    auto* map = new (mem) bus_dmamap{};
    int limit = map_page_limit(dmat);
    bool first = (dmat->flags & BUS_DMA_MIN_ALLOC_COMP) == 0;
    if (first || (dmat->map_count > 0 && total_bpages < limit)) {
        int pages = total_bpages < limit ? limit - total_bpages : 0;
        int per_map = static_cast<int>(dmat->maxsize / PAGE_SIZE);
        if (per_map < pages) pages = per_map;
        int added = alloc_bounce_pages(dmat, pages);
        if (first) {
            if (added < pages) {
                free(map, M_DEVBUF);
                return ENOMEM;
            }
            dmat->flags |= BUS_DMA_MIN_ALLOC_COMP;
        }
    }
    dmat->map_count++;
    *mapp = map;
    return 0;
}

int bus_dmamap_destroy(bus_dma_tag* dmat, bus_dmamap* map) {
    if (map != nullptr) {
        // A map waiting for pages is still on a pool list and holds reservations.
        if (!map->bpages.empty() || map->pagesreserved != 0 || bounce_map_queue::linked(map)) return EBUSY;
        free(map, M_DEVBUF);
    }
    dmat->map_count--;
    return 0;
}

// Small memory for a tag that reaches all of memory comes from the allocator; anything else
// is contiguous memory below the tag's low address.
static bool dmamem_from_malloc(const bus_dma_tag* dmat) {
    return dmat->maxsize <= PAGE_SIZE && !tag_can_bounce(dmat);
}

int bus_dmamem_alloc(bus_dma_tag* dmat, void** vaddr, int flags, bus_dmamap** mapp) {
    *mapp = nullptr;
    *vaddr = nullptr;
    if (dmat->maxsize == 0) return EINVAL;
    if (dmamem_from_malloc(dmat))
        *vaddr = malloc(dmat->maxsize, M_DEVBUF, malloc_flags(flags));
    else
        *vaddr = busdma_contig_alloc(dmat->maxsize, malloc_flags(flags), dmat->lowaddr,
                                     dmat->alignment != 0 ? dmat->alignment : 1, dmat->boundary);
    return *vaddr != nullptr ? 0 : ENOMEM;
}

void bus_dmamem_free(bus_dma_tag* dmat, void* vaddr, bus_dmamap* map) {
    if (map != nullptr) panic("bus_dmamem_free: Invalid map freed\n");
    // Contiguous memory cannot be given back.
    if (dmamem_from_malloc(dmat)) free(vaddr, M_DEVBUF);
}

}  // namespace rk
