// Physical buffers and pagers: windows, budgets, device and physical objects.
#include <gtest/gtest.h>

#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "pbuf_host.h"
#include "spl_intr.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/vm_kern.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

constexpr int kBufs = 4;

// The physical buffers of a small machine, set up once: their windows are fixed for good.
class Pbuf : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host::pbuf_setup_once<kBufs>(); }
    void TearDown() override {
        EXPECT_EQ(host::pbuf_free_count(), kBufs) << "buffers not returned";
        EXPECT_EQ(bswneeded, 0);
    }
};

TEST_F(Pbuf, WindowsAreFixedAndBuffersComeBackLocked) {
    EXPECT_EQ(cluster_pbuf_freecnt, kBufs / 2);
    std::vector<buf*> held;
    for (int i = 0; i < kBufs; i++) {
        buf* bp = getpbuf(nullptr);
        ASSERT_NE(bp, nullptr);
        int idx = static_cast<int>(bp - swbuf);
        EXPECT_EQ(ptr_word(bp->b_data), swapbkva + static_cast<vm_offset_t>(idx) * kPbufPages * PAGE_SIZE);
        EXPECT_EQ(bp->b_kvabase, bp->b_data);
        EXPECT_EQ(bp->b_kvasize, kPbufPages * PAGE_SIZE);
        EXPECT_EQ(lockcount(&bp->b_lock), 1);
        bp->b_flags = B_ERROR;  // left over from the last user: cleared on the next get
        held.push_back(bp);
    }
    EXPECT_EQ(trypbuf(nullptr), nullptr);  // none free
    for (buf* bp : held) relpbuf(bp, nullptr);
    buf* again = trypbuf(nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, held.back());  // returned to the head
    EXPECT_EQ(again->b_flags, 0u);
    relpbuf(again, nullptr);
}

TEST_F(Pbuf, CounterLimitsAUser) {
    int budget = 1;
    buf* a = trypbuf(&budget);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(budget, 0);
    EXPECT_EQ(trypbuf(&budget), nullptr);  // buffers are free, the budget is spent
    EXPECT_EQ(budget, 0);
    relpbuf(a, &budget);
    EXPECT_EQ(budget, 1);
}

// getpbuf on a spent budget sleeps until relpbuf with that budget (here from an interrupt
// taken while it sleeps) brings it back to 1.
TEST_F(Pbuf, GetSleepsOnASpentBudgetUntilRelease) {
    int budget = 1;
    buf* held = getpbuf(&budget);
    buf* pending = held;
    host::PendingInterrupt irq(SWI_VM, [&] {
        if (pending != nullptr) relpbuf(pending, &budget);
        pending = nullptr;
    }, SWI_MASK(SWI_VM));
    buf* bp = getpbuf(&budget);
    EXPECT_EQ(pending, nullptr);
    EXPECT_EQ(bp, held);
    EXPECT_EQ(budget, 0);
    relpbuf(bp, &budget);
}

TEST_F(Pbuf, WithNoneFreeGetSleepsAndIsWokenByAnyRelease) {
    std::vector<buf*> held;
    for (int i = 0; i < kBufs; i++) held.push_back(getpbuf(nullptr));
    int needed_seen = 0;
    host::PendingInterrupt irq(SWI_VM, [&] {
        if (held.empty()) return;
        needed_seen = bswneeded;
        relpbuf(held.back(), nullptr);
        held.pop_back();
    }, SWI_MASK(SWI_VM));
    buf* bp = getpbuf(nullptr);
    EXPECT_EQ(needed_seen, 1);
    EXPECT_EQ(bswneeded, 0);
    relpbuf(bp, nullptr);
    for (buf* b : held) relpbuf(b, nullptr);
}

}  // namespace
}  // namespace rk

namespace rk {
namespace {

constexpr int kDevFirstFrame = 0x300;
constexpr vm_offset_t kDevBytes = 8 * PAGE_SIZE;

int dev_mmap(specinfo*, vm_offset_t offset, int) {
    return offset < kDevBytes ? kDevFirstFrame + static_cast<int>(offset / PAGE_SIZE) : -1;
}

class NamedObjects : public ::testing::Test {
protected:
    cdevsw sw = {};
    specinfo dev = {};
    u_int free_at_start = 0;
    void SetUp() override {
        sw.d_mmap = dev_mmap;
        sw.d_name = "fb";
        dev.si_devsw = &sw;
        free_at_start = free_pages();
    }
    // Pages a zone took stay with the zone.
    static u_int free_pages() { return cnt.v_free_count + cnt.v_cache_count + zone_kern_pages + zone_kmem_pages; }
    void TearDown() override {
        EXPECT_TRUE(dev_pager_object_list.empty());
        EXPECT_TRUE(phys_pager_object_list.empty());
        EXPECT_EQ(free_pages(), free_at_start) << "pages leaked";
    }
};

TEST_F(NamedObjects, TwoMappingsOfADeviceShareOneObject) {
    vm_object* a = vm_pager_allocate(OBJT_DEVICE, &dev, 2 * PAGE_SIZE, VM_PROT_READ, 0);
    ASSERT_NE(a, nullptr);
    vm_object* b = vm_pager_allocate(OBJT_DEVICE, &dev, 3 * PAGE_SIZE, VM_PROT_READ, 2 * PAGE_SIZE);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ref_count, 2);
    EXPECT_EQ(a->size, 5u);
    EXPECT_EQ(a->handle, &dev);
    vm_object_deallocate(a);
    vm_object_deallocate(a);
}

TEST_F(NamedObjects, DeviceRangesThatDoNotMapMakeNothing) {
    // Past the device's end, unaligned, and without a map routine.
    EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, &dev, 2 * PAGE_SIZE, VM_PROT_READ, kDevBytes - PAGE_SIZE), nullptr);
    EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, &dev, PAGE_SIZE, VM_PROT_READ, 12), nullptr);
    sw.d_mmap = nullptr;
    (void)host::console_take();
    EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, &dev, PAGE_SIZE, VM_PROT_READ, 0), nullptr);
    EXPECT_NE(host::console_take().find("obsolete map function"), std::string::npos);
}

// A device page is a fictitious page at the device's address; the page handed in is freed
// and the fictitious one goes back to its zone with the object.
TEST_F(NamedObjects, DevicePagesAreFictitious) {
    vm_object* o = vm_pager_allocate(OBJT_DEVICE, &dev, kDevBytes, VM_PROT_READ, 0);
    ASSERT_NE(o, nullptr);
    vm_page* m = vm_page_alloc(o, 3, VM_ALLOC_NORMAL);
    vm_page* given = m;
    u_int pfree = free_pages();
    ASSERT_EQ(vm_pager_get_pages(o, &m, 1, 0), VM_PAGER_OK);
    EXPECT_EQ(free_pages(), pfree + 1);
    EXPECT_EQ(given->valid, 0) << "the freed page was touched after the read";
    vm_page* f = vm_page_lookup(o, 3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, m);
    EXPECT_NE(f, given);
    EXPECT_EQ(f->flags & (PG_FICTITIOUS | PG_BUSY), PG_FICTITIOUS | PG_BUSY);
    EXPECT_EQ(f->phys_addr, static_cast<vm_paddr_t>(kDevFirstFrame + 3) * PAGE_SIZE);
    EXPECT_EQ(f->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(f->wire_count, 1);
    int before = -1, after = -1;
    EXPECT_TRUE(vm_pager_has_page(o, 5, &before, &after));
    EXPECT_EQ(before + after, 0);
    vm_page_wakeup(f);
    vm_object_deallocate(o);
    EXPECT_PANIC(devicepagerops.pgo_putpages(o, &f, 1, 0, nullptr), "dev_pager_putpage called");
}

TEST_F(NamedObjects, NamedPhysicalObjectsAndTheirClusters) {
    int handle;
    vm_object* a = vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE, VM_PROT_ALL, 0);
    vm_object* b = vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE + 1, VM_PROT_ALL, PAGE_SIZE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ref_count, 2);
    EXPECT_EQ(a->size, 3u);
    vm_object* anon = vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 0);
    EXPECT_NE(anon, a);
    EXPECT_EQ(vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE, VM_PROT_ALL, 1), nullptr);
    int before = 0, after = 0;
    EXPECT_TRUE(vm_pager_has_page(a, 1030, &before, &after));
    EXPECT_EQ(before, 6);
    EXPECT_EQ(after, 1017);
    vm_object_deallocate(anon);
    vm_object_deallocate(a);
    vm_object_deallocate(a);
}

TEST(PagerStrategy, APagerWithoutOneFailsTheBufferWithEnxio) {
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 1);
    buf bp;
    vm_pager_strategy(o, &bp);
    EXPECT_EQ(bp.b_flags & (B_ERROR | B_DONE), B_ERROR | B_DONE);
    EXPECT_EQ(bp.b_error, ENXIO);
    vm_object_deallocate(o);
}

}  // namespace
}  // namespace rk

namespace rk {
namespace {

// A parent split in three completes once asked to and the last child is done; a short child
// fails it with EINVAL, and every child's buffer comes back.
TEST_F(Pbuf, ChainedChildrenCompleteTheirParent) {
    struct Case {
        long short_by;  // the second child's residual count
        int error;
    };
    for (Case c : {Case{0, 0}, Case{500, EINVAL}}) {
        buf parent;
        parent.b_flags = B_READ | B_ORDERED;
        parent.b_resid = 3000;
        buf* kids[3];
        for (buf*& k : kids) {
            k = getchainbuf(&parent, nullptr, B_READ | B_ASYNC);
            k->b_bcount = 1000;
            EXPECT_EQ(k->b_flags, B_READ | B_ASYNC | B_ORDERED | B_CALL);
        }
        EXPECT_EQ(parent.b_chain.count, 3);
        biodone(kids[0]);
        autochaindone(&parent);
        EXPECT_EQ(parent.b_flags & (B_DONE | B_AUTOCHAINDONE), B_AUTOCHAINDONE);
        kids[1]->b_resid = c.short_by;
        biodone(kids[1]);
        EXPECT_FALSE(parent.b_flags & B_DONE);
        biodone(kids[2]);
        EXPECT_TRUE(parent.b_flags & B_DONE);
        EXPECT_EQ(parent.b_chain.count, 0);
        EXPECT_EQ(parent.b_error, c.error);
        EXPECT_EQ((parent.b_flags & B_ERROR) != 0, c.error != 0);
    }
}

TEST_F(Pbuf, FlushingChildren) {
    buf parent;
    parent.b_resid = 100;
    buf* empty = getchainbuf(&parent, nullptr, 0);
    flushchainbuf(empty);  // no bytes: done at once
    EXPECT_EQ(parent.b_chain.count, 0);
    EXPECT_EQ(parent.b_resid, 100);
    buf* child = getchainbuf(&parent, nullptr, 0);
    child->b_bcount = 100;
    flushchainbuf(child);  // no file system takes it: its failure reaches the parent
    EXPECT_EQ(parent.b_error, EOPNOTSUPP);
    // Everything already done: the parent completes at once, failed.
    waitchainbuf(&parent, 0, true);
    EXPECT_TRUE(parent.b_flags & B_DONE);
}

}  // namespace
}  // namespace rk
