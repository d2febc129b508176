// Bus DMA over a fake machine: tag inheritance, segment lists, bounce pages and the copies at
// sync time, and loads that wait for bounce pages until software interrupt 23 completes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "busdma_host.h"
#include "host.h"
#include "i386/bus/busdma.h"
#include "i386/intr/spl.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

constexpr bus_addr_t kIsaLimit = BUS_SPACE_MAXADDR_24BIT;
constexpr vm_paddr_t kAbove = 0x2000000;  // physical pages an ISA device cannot reach
constexpr vm_paddr_t kBelow = 0x200000;   // and pages it can

struct Load {
    std::vector<bus_dma_segment> segs;
    int error = -1;
    int calls = 0;
    int swi = -1;  // the software interrupt running when the callback ran
};

void record(void* arg, bus_dma_segment* segs, int nseg, int error) {
    auto* l = static_cast<Load*>(arg);
    l->segs.assign(segs, segs + nseg);
    l->error = error;
    l->calls++;
    l->swi = in_pending_ihandler != 0 ? swi_intr : -1;
}

class BusDma : public ::testing::Test {
protected:
    void SetUp() override {
        host::dma_machine = {};
        saved_cpl_ = cpl;
        cpl = 0;
        ipending = 0;
        host::console_take();
    }
    void TearDown() override {
        EXPECT_EQ(active_bpages, 0);
        EXPECT_EQ(reserved_bpages, 0);
        EXPECT_EQ(free_bpages, total_bpages);
        host::busdma_pool_reset();
        for (void* p : buffers_) std::free(p);
        ipending = 0;
        cpl = saved_cpl_;
        panicstr = nullptr;
    }
    // A page-aligned buffer of `pages` pages whose page i lies at physical pa[i].
    uint8_t* buffer(std::vector<vm_paddr_t> pa) {
        auto* b = static_cast<uint8_t*>(std::aligned_alloc(PAGE_SIZE, pa.size() * PAGE_SIZE));
        buffers_.push_back(b);
        for (size_t i = 0; i < pa.size(); i++)
            host::dma_machine.pages[reinterpret_cast<vm_offset_t>(b) + i * PAGE_SIZE] = pa[i];
        return b;
    }
    static bus_dma_tag* tag(bus_addr_t low, bus_size_t maxsize, int nsegs, bus_dma_tag* parent = nullptr,
                            bus_dma_filter_t filter = nullptr, void* arg = nullptr) {
        bus_dma_tag* t = nullptr;
        EXPECT_EQ(bus_dma_tag_create(parent, 0, 0, low, BUS_SPACE_MAXADDR, filter, arg, maxsize, nsegs,
                                     maxsize, 0, &t),
                  0);
        return t;
    }
    std::vector<void*> buffers_;
    intrmask_t saved_cpl_;
};

int never(void*, bus_addr_t) { return 0; }
int only_at(void* arg, bus_addr_t pa) { return trunc_page(pa) == *static_cast<vm_paddr_t*>(arg); }

TEST_F(BusDma, ChildTagsFoldInTheirParentsWindowAndFilterAndHoldTheRightReferences) {
    bus_dma_tag* grand = nullptr;
    ASSERT_EQ(bus_dma_tag_create(nullptr, 0, 0x10000, 0x123456, 0x7fffffff, nullptr, nullptr, PAGE_SIZE, 1,
                                 PAGE_SIZE, 0, &grand), 0);
    EXPECT_EQ(grand->lowaddr, 0x123fffu) << "low 12 bits set";
    EXPECT_EQ(grand->highaddr, 0x7fffffffu);
    vm_paddr_t at = kAbove;
    bus_dma_tag* parent = tag(BUS_SPACE_MAXADDR, PAGE_SIZE, 1, grand, only_at, &at);
    EXPECT_EQ(parent->parent, grand) << "a tag with a filter keeps its parent";
    EXPECT_EQ(grand->ref_count, 2);
    EXPECT_EQ(parent->lowaddr, 0x123fffu) << "the lower low address";
    EXPECT_EQ(parent->highaddr, BUS_SPACE_MAXADDR) << "the higher high address";
    EXPECT_EQ(parent->boundary, 0x10000u) << "the larger boundary";

    bus_dma_tag* child = tag(kIsaLimit, PAGE_SIZE, 1, parent);
    EXPECT_EQ(child->filter, &only_at) << "a tag without a filter takes its parent's";
    EXPECT_EQ(child->filterarg, &at);
    EXPECT_EQ(child->parent, grand) << "and its parent's parent";
    EXPECT_EQ(parent->ref_count, 1);
    EXPECT_EQ(grand->ref_count, 3);
    EXPECT_EQ(child->lowaddr, 0x123fffu);

    // The parent goes first; the grandparent stays while a child refers to it.
    EXPECT_EQ(bus_dma_tag_destroy(parent), 0);
    EXPECT_EQ(grand->ref_count, 2);
    EXPECT_EQ(bus_dma_tag_destroy(grand), 0);
    EXPECT_EQ(grand->ref_count, 1);
    EXPECT_EQ(bus_dma_tag_destroy(child), 0);
    EXPECT_EQ(bus_dma_tag_destroy(nullptr), 0);
}

TEST_F(BusDma, AnAncestorsFilterDecidesWhenTheTagsOwnSaysNo) {
    vm_paddr_t at = kAbove + PAGE_SIZE;
    bus_dma_tag* parent = tag(kIsaLimit, 2 * PAGE_SIZE, 2, nullptr, only_at, &at);
    bus_dma_tag* child = tag(kIsaLimit, 2 * PAGE_SIZE, 2, parent, never, nullptr);
    bus_dmamap* map = nullptr;
    ASSERT_EQ(bus_dmamap_create(child, 0, &map), 0);
    uint8_t* b = buffer({kAbove, kAbove + PAGE_SIZE});
    Load l;
    ASSERT_EQ(bus_dmamap_load(child, map, b, 2 * PAGE_SIZE, record, &l, 0), 0);
    ASSERT_EQ(l.segs.size(), 2u);
    EXPECT_EQ(l.segs[0].ds_addr, kAbove) << "neither filter wants the first page";
    EXPECT_LE(l.segs[1].ds_addr, kIsaLimit) << "the parent's filter bounces the second";
    EXPECT_EQ(active_bpages, 1);
    _bus_dmamap_unload(child, map);
    EXPECT_EQ(bus_dmamap_destroy(child, map), 0);
    EXPECT_EQ(bus_dma_tag_destroy(child), 0);
    EXPECT_EQ(bus_dma_tag_destroy(parent), 0);
}

TEST_F(BusDma, BouncedPagesAreCopiedOnlyInTheDirectionsThatMoveData) {
    bus_dma_tag* t = tag(kIsaLimit, 3 * PAGE_SIZE, 3);
    bus_dmamap* map = nullptr;
    ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(total_bpages, 3);
    EXPECT_EQ(host::dma_machine.last_high, kIsaLimit) << "bounce pages come from below the limit";

    uint8_t* b = buffer({kAbove, kBelow, kAbove + 0x10000});
    constexpr size_t kOff = 0x100, kLen = 3 * PAGE_SIZE - kOff - 0x80;
    for (size_t i = 0; i < 3 * PAGE_SIZE; i++) b[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> before(b, b + 3 * PAGE_SIZE);
    Load l;
    ASSERT_EQ(bus_dmamap_load(t, map, b + kOff, kLen, record, &l, 0), 0);
    ASSERT_EQ(l.calls, 1);
    EXPECT_EQ(l.error, 0);
    ASSERT_EQ(l.segs.size(), 3u);
    EXPECT_LE(l.segs[0].ds_addr + l.segs[0].ds_len - 1, kIsaLimit);
    EXPECT_EQ(l.segs[0].ds_len, PAGE_SIZE - kOff);
    EXPECT_EQ(l.segs[1].ds_addr, kBelow) << "a reachable page is not bounced";
    EXPECT_EQ(l.segs[1].ds_len, PAGE_SIZE);
    EXPECT_LE(l.segs[2].ds_addr + l.segs[2].ds_len - 1, kIsaLimit);
    EXPECT_EQ(l.segs[2].ds_len, PAGE_SIZE - 0x80);
    EXPECT_EQ(active_bpages, 2);
    EXPECT_EQ(free_bpages, 1);

    // The device's view of the bounce pages, in segment order.
    std::vector<bounce_page*> bp;
    for (bounce_page* p : map->bpages) bp.push_back(p);
    ASSERT_EQ(bp.size(), 2u);
    auto dev = [&](int i) { return reinterpret_cast<uint8_t*>(bp[i]->vaddr); };

    _bus_dmamap_sync(t, map, BUS_DMASYNC_PREWRITE);
    EXPECT_EQ(memcmp(dev(0), b + kOff, PAGE_SIZE - kOff), 0) << "client data goes out to the bounce page";
    EXPECT_EQ(memcmp(dev(1), b + 2 * PAGE_SIZE, PAGE_SIZE - 0x80), 0);

    // The device writes; only the read-side sync brings it back, and only the bytes loaded.
    memset(dev(0), 0xaa, PAGE_SIZE);
    memset(dev(1), 0xbb, PAGE_SIZE);
    for (int op : {BUS_DMASYNC_PREREAD, BUS_DMASYNC_POSTWRITE}) {
        _bus_dmamap_sync(t, map, op);
        EXPECT_EQ(memcmp(b, before.data(), before.size()), 0) << "operation " << op << " moves nothing";
    }
    _bus_dmamap_sync(t, map, BUS_DMASYNC_POSTREAD);
    std::vector<uint8_t> want = before;
    memset(want.data() + kOff, 0xaa, PAGE_SIZE - kOff);
    memset(want.data() + 2 * PAGE_SIZE, 0xbb, PAGE_SIZE - 0x80);
    EXPECT_EQ(memcmp(b, want.data(), want.size()), 0);

    EXPECT_EQ(bus_dmamap_destroy(t, map), EBUSY) << "the map holds bounce pages";
    EXPECT_EQ(bus_dma_tag_destroy(t), EBUSY) << "the tag has a map";
    _bus_dmamap_unload(t, map);
    EXPECT_EQ(free_bpages, 3);
    EXPECT_EQ(bus_dmamap_destroy(t, map), 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

struct SegCase {
    const char* what;
    std::vector<vm_paddr_t> pages;  // physical page of each buffer page
    size_t off, len;
    int nsegs;
    uint32_t boundary;
    std::vector<bus_dma_segment> want;
    int error;
};

TEST_F(BusDma, SegmentsFollowPhysicalContiguityUpToTheTagsCount) {
    const SegCase cases[] = {
        {"contiguous pages: one segment", {0x100000, 0x101000, 0x102000}, 0, 3 * PAGE_SIZE, 1, 0,
         {{0x100000, 3 * PAGE_SIZE}}, 0},
        {"the boundary does not split a load", {0x10f000, 0x110000}, 0x800, PAGE_SIZE, 1, 0x10000,
         {{0x10f800, PAGE_SIZE}}, 0},
        {"a mid-page start splits where the pages part", {0x300000, 0x100000}, 0x800, PAGE_SIZE, 2, 0,
         {{0x300800, 0x800}, {0x100000, 0x800}}, 0},
        {"runs of contiguous pages", {0x100000, 0x101000, 0x500000, 0x400000, 0x401000}, 0, 5 * PAGE_SIZE, 3,
         0, {{0x100000, 2 * PAGE_SIZE}, {0x500000, PAGE_SIZE}, {0x400000, 2 * PAGE_SIZE}}, 0},
        {"five scattered pages, four segments", {0x100000, 0x300000, 0x500000, 0x700000, 0x900000}, 0,
         5 * PAGE_SIZE, 4, 0,
         {{0x100000, PAGE_SIZE}, {0x300000, PAGE_SIZE}, {0x500000, PAGE_SIZE}, {0x700000, PAGE_SIZE}}, EFBIG},
        {"an empty buffer", {0x100000}, 0x10, 0, 1, 0, {{0x100010, 0}}, 0},
    };
    for (const SegCase& c : cases) {
        SCOPED_TRACE(c.what);
        bus_dma_tag* t = nullptr;
        ASSERT_EQ(bus_dma_tag_create(nullptr, 0, c.boundary, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr,
                                     nullptr, 8 * PAGE_SIZE, c.nsegs, PAGE_SIZE, 0, &t), 0);
        bus_dmamap* map = &nobounce_dmamap;
        ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
        EXPECT_EQ(map, nullptr) << "a tag that reaches all memory has no map";
        uint8_t* b = buffer(c.pages);
        Load l;
        ASSERT_EQ(bus_dmamap_load(t, map, b + c.off, c.len, record, &l, 0), 0);
        EXPECT_EQ(l.error, c.error);
        ASSERT_EQ(l.segs.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(l.segs[i].ds_addr, c.want[i].ds_addr) << i;
            EXPECT_EQ(l.segs[i].ds_len, c.want[i].ds_len) << i;
        }
        std::string text = host::console_take();
        EXPECT_EQ(text, c.error != 0 ? "bus_dmamap_load: Too many segs! buf_len = 0x1000\n" : "");
        EXPECT_EQ(total_bpages, 0) << "no bounce pages for a tag that never bounces";
        EXPECT_EQ(bus_dmamap_destroy(t, map), 0);
        EXPECT_EQ(bus_dma_tag_destroy(t), 0);
    }
}

TEST_F(BusDma, ALoadCutShortGivesBackEveryPageItReservedOnUnload) {
    bus_dma_tag* t = tag(kIsaLimit, 3 * PAGE_SIZE, 1);
    bus_dmamap* map = nullptr;
    ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
    uint8_t* b = buffer({kAbove, kBelow, kAbove + 0x10000});
    Load l;
    ASSERT_EQ(bus_dmamap_load(t, map, b, 3 * PAGE_SIZE, record, &l, 0), 0);
    EXPECT_EQ(l.error, EFBIG);
    EXPECT_EQ(l.segs.size(), 1u);
    EXPECT_EQ(host::console_take(), "bus_dmamap_load: Too many segs! buf_len = 0x2000\n");
    EXPECT_EQ(reserved_bpages, 1) << "the third page was reserved but never reached";
    _bus_dmamap_unload(t, map);
    EXPECT_EQ(free_bpages, 3);
    EXPECT_EQ(reserved_bpages, 0);
    // The map is usable again: a fresh load counts its pages anew.
    ASSERT_EQ(bus_dmamap_load(t, map, b, PAGE_SIZE, record, &l, 0), 0);
    EXPECT_EQ(l.error, 0);
    EXPECT_EQ(active_bpages, 1);
    _bus_dmamap_unload(t, map);
    EXPECT_EQ(bus_dmamap_destroy(t, map), 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
}

// Two bounce pages in all: one held by map a, so map b's two-page need waits until a's unload.
TEST_F(BusDma, ALoadShortOfBouncePagesWaitsAndCompletesFromTheVmSoftwareInterrupt) {
    host::dma_machine.phys_end = (kIsaLimit + 1) + 2 * PAGE_SIZE;
    bus_dma_tag* ta = tag(kIsaLimit, PAGE_SIZE, 1);
    bus_dma_tag* tb = tag(kIsaLimit, 3 * PAGE_SIZE, 3);
    bus_dmamap *ma = nullptr, *mb = nullptr;
    ASSERT_EQ(bus_dmamap_create(ta, 0, &ma), 0);
    ASSERT_EQ(bus_dmamap_create(tb, 0, &mb), 0);
    EXPECT_EQ(total_bpages, 2) << "no more than the pages of memory above the limit";

    uint8_t* a = buffer({kAbove + 0x40000});
    Load la;
    ASSERT_EQ(bus_dmamap_load(ta, ma, a, PAGE_SIZE, record, &la, 0), 0);
    uint8_t* b = buffer({kAbove, kBelow, kAbove + 0x10000});
    memset(b, 0x5c, 3 * PAGE_SIZE);
    Load lb;
    EXPECT_EQ(bus_dmamap_load(tb, mb, b, 3 * PAGE_SIZE, record, &lb, 0), EINPROGRESS);
    EXPECT_EQ(lb.calls, 0);
    EXPECT_EQ(reserved_bpages, 1);
    EXPECT_EQ(free_bpages, 0);
    // What a careless driver does meanwhile must not break the queued load.
    EXPECT_EQ(bus_dmamap_destroy(tb, mb), EBUSY) << "the map waits on the pool's list";
    _bus_dmamap_unload(tb, mb);
    EXPECT_EQ(reserved_bpages, 1);

    {
        SplGuard high(splhigh);
        _bus_dmamap_unload(ta, ma);
        EXPECT_EQ(busdma_swi_pending, 1);
        EXPECT_NE(ipending & SWI_MASK(SWI_VM), 0u);
        EXPECT_EQ(lb.calls, 0) << "nothing runs at splhigh";
    }
    ASSERT_EQ(lb.calls, 1);
    EXPECT_EQ(lb.swi, SWI_VM);
    EXPECT_EQ(lb.error, 0);
    ASSERT_EQ(lb.segs.size(), 3u);
    EXPECT_EQ(lb.segs[1].ds_addr, kBelow);
    EXPECT_EQ(busdma_swi_pending, 0);
    EXPECT_EQ(active_bpages, 2);
    _bus_dmamap_sync(tb, mb, BUS_DMASYNC_PREWRITE);
    for (bounce_page* bp : mb->bpages) EXPECT_EQ(reinterpret_cast<uint8_t*>(bp->vaddr)[PAGE_SIZE - 1], 0x5c);
    _bus_dmamap_unload(tb, mb);
    EXPECT_EQ(bus_dmamap_destroy(ta, ma), 0);
    EXPECT_EQ(bus_dmamap_destroy(tb, mb), 0);
    EXPECT_EQ(bus_dma_tag_destroy(ta), 0);
    EXPECT_EQ(bus_dma_tag_destroy(tb), 0);
}

TEST_F(BusDma, PoolExhaustionFailsTheFirstMapAndAnAllocNowTagWithoutLeavingAnything) {
    host::dma_machine.contig_pages = 1;
    bus_dma_tag* parent = tag(kIsaLimit, PAGE_SIZE, 1, nullptr, never, nullptr);
    bus_dma_tag* t = nullptr;
    EXPECT_EQ(bus_dma_tag_create(parent, 0, 0, kIsaLimit, BUS_SPACE_MAXADDR, never, nullptr, 2 * PAGE_SIZE, 2,
                                 PAGE_SIZE, BUS_DMA_ALLOCNOW, &t), ENOMEM);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(parent->ref_count, 1) << "the failed child gave its reference back";
    EXPECT_EQ(total_bpages, 1) << "the pages that could be had stay in the pool";

    host::dma_machine.contig_pages = 0;
    t = tag(kIsaLimit, 2 * PAGE_SIZE, 2);
    bus_dmamap* map = nullptr;
    EXPECT_EQ(bus_dmamap_create(t, 0, &map), ENOMEM) << "the first map needs its pages";
    EXPECT_EQ(t->map_count, 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
    EXPECT_EQ(bus_dma_tag_destroy(parent), 0);
}

TEST_F(BusDma, CarelessLoadsAreRefused) {
    bus_dma_tag* t = tag(kIsaLimit, PAGE_SIZE, 1);
    bus_dmamap* map = nullptr;
    ASSERT_EQ(bus_dmamap_create(t, 0, &map), 0);
    uint8_t* b = buffer({kAbove, kAbove + PAGE_SIZE});
    Load l;
    EXPECT_EQ(bus_dmamap_load(t, map, b, PAGE_SIZE + 1, record, &l, 0), EINVAL) << "above the tag's size";
    EXPECT_EQ(bus_dmamap_load(t, map, b, 0xffffffffu, record, &l, 0), EINVAL);
    EXPECT_EQ(bus_dmamap_load(t, nullptr, b, PAGE_SIZE, record, &l, 0), EINVAL) << "a bouncing tag without a map";
    bus_dma_tag* wide = tag(BUS_SPACE_MAXADDR, 0xffffffffu, 1);
    EXPECT_EQ(bus_dmamap_load(wide, nullptr, reinterpret_cast<void*>(0xfffff000u), 0x2000, record, &l, 0), EINVAL)
        << "a buffer that wraps the address space";
    EXPECT_EQ(l.calls, 0);
    EXPECT_EQ(reserved_bpages, 0);
    EXPECT_EQ(bus_dmamap_destroy(t, map), 0);
    EXPECT_EQ(bus_dma_tag_destroy(t), 0);
    EXPECT_EQ(bus_dma_tag_destroy(wide), 0);
}

TEST_F(BusDma, DmaMemoryComesFromTheAllocatorOnlyForSmallBuffersThatNeverBounce) {
    struct {
        bus_addr_t low;
        bus_size_t size;
        uint32_t alignment, boundary;
        bool contig;
    } cases[] = {
        {BUS_SPACE_MAXADDR, PAGE_SIZE, 0, 0, false},
        {BUS_SPACE_MAXADDR, 2 * PAGE_SIZE, 0, 0x10000, true},
        {kIsaLimit, 512, 0x8000, 0x20000, true},
    };
    for (auto& c : cases) {
        bus_dma_tag* t = nullptr;
        ASSERT_EQ(bus_dma_tag_create(nullptr, c.alignment, c.boundary, c.low, BUS_SPACE_MAXADDR, nullptr, nullptr,
                                     c.size, 1, c.size, 0, &t), 0);
        host::dma_machine.last_flags = -1;
        void* mem = nullptr;
        bus_dmamap* map = &nobounce_dmamap;
        ASSERT_EQ(bus_dmamem_alloc(t, &mem, BUS_DMA_NOWAIT, &map), 0);
        EXPECT_NE(mem, nullptr);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(host::dma_machine.last_flags != -1, c.contig);
        if (c.contig) {
            EXPECT_EQ(host::dma_machine.last_high, c.low);
            EXPECT_EQ(host::dma_machine.last_alignment, c.alignment != 0 ? c.alignment : 1u);
            EXPECT_EQ(host::dma_machine.last_boundary, c.boundary);
            EXPECT_EQ(host::dma_machine.last_flags, M_NOWAIT);
        }
        memset(mem, 0, c.size);
        bus_dmamem_free(t, mem, nullptr);
        EXPECT_PANIC(bus_dmamem_free(t, mem, &nobounce_dmamap), "bus_dmamem_free: Invalid map freed");
        EXPECT_EQ(bus_dma_tag_destroy(t), 0);
    }
}

}  // namespace
}  // namespace rk
