// The swap pager over fake swap disks: how swapon lays devices out in stripes, where a swap
// block lives, the metadata of which page sits in which block, runs cut at stripe
// boundaries, out-of-swap reporting, reads of clusters, and a disk that never answers.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/time/callout.h"
#include "memtree_fixture.h"
#include "pbuf_host.h"
#include "proc_world.h"
#include "tc_fixed.h"
#include "vfs/vnode/vnode.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

// Swap disks: every request is logged; answered at once (or failed with fail_error) unless
// held, then answered by the test.
struct FakeDisk {
    struct Req {
        vnode* vp;
        bool read;
        long bcount;
        int64_t blkno;
    };
    static inline std::vector<Req> log;
    static inline std::deque<buf*> held;
    static inline bool hold;
    static inline int fail_error;
    static void reset() {
        log.clear();
        held.clear();
        hold = false;
        fail_error = 0;
    }
    static void answer(buf* bp, int error) {
        SplGuard g(splbio);
        if (error != 0) {
            bp->b_flags |= B_ERROR;
            bp->b_error = error;
            bp->b_resid = bp->b_bcount;
        } else {
            bp->b_resid = 0;
        }
        biodone(bp);
    }
    static int strategy(void* v) {
        auto* ap = static_cast<vop_strategy_args*>(v);
        buf* bp = ap->a_bp;
        log.push_back({ap->a_vp, (bp->b_flags & B_READ) != 0, bp->b_bcount, bp->b_blkno});
        if (hold)
            held.push_back(bp);
        else
            answer(bp, fail_error);
        return 0;
    }
    static int ok(void*) { return 0; }
};

vop_t** disk_vnodeop_p;
const vnodeopv_entry_desc disk_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_open_desc, FakeDisk::ok},
    {&vop_close_desc, FakeDisk::ok},
    {&vop_strategy_desc, FakeDisk::strategy},
    {nullptr, nullptr},
};
vnodeopv_desc disk_opv = {&disk_vnodeop_p, disk_entries};

// Blocks of the page-size unit in 512-byte sectors.
constexpr int64_t kSectors = PAGE_SIZE / DEV_BSIZE;

class Swap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::pbuf_setup_once<16>();
        memtree_start();
        if (disk_vnodeop_p == nullptr) vfs_add_vnodeops(&disk_opv);
        swap_pager_swap_init();
    }
    void SetUp() override {
        for (swdevt_entry& e : swdevt) e = {};
        if (swapblist != nullptr) blist_destroy(swapblist);
        swapblist = nullptr;
        nswap = vm_swap_size = 0;
        swap_pager_full = swap_pager_almost_full = 0;
        swp_blist_alloc = blist_alloc;
        FakeDisk::reset();
        (void)host::console_take();
        free_at_start = cnt.v_free_count + cnt.v_cache_count;
        zone_pages_at_start = swap_zone->zpagecount;
        rcount_at_start = nsw_rcount;
    }
    void TearDown() override {
        swp_blist_alloc = blist_alloc;
        EXPECT_TRUE(FakeDisk::held.empty()) << "requests left unanswered";
        EXPECT_EQ(nsw_rcount, rcount_at_start);
        // The metadata zone keeps the pages it grew by.
        u_int zone_growth = static_cast<u_int>(swap_zone->zpagecount - zone_pages_at_start);
        EXPECT_EQ(cnt.v_free_count + cnt.v_cache_count + zone_growth, free_at_start) << "pages leaked";
        for (vnode* v : disks) delete v;
    }

    vnode* disk() {
        auto* v = new vnode{};
        v->v_type = VBLK;
        v->v_usecount = 1;
        v->v_op = disk_vnodeop_p;
        v->v_cleanblkhd.init();
        v->v_dirtyblkhd.init();
        disks.push_back(v);
        return v;
    }
    // A swap disk of `pages` pages in the next free table entry.
    vnode* add_swap(int pages) {
        vnode* v = disk();
        EXPECT_EQ(swaponvp(nullptr, v, nullptr, static_cast<uint32_t>(pages) * kSectors), 0);
        return v;
    }
    // A dirty, idle, inactive page of the object.
    static vm_page* dirty_page(vm_object* o, vm_pindex_t i) {
        vm_page* m = vm_page_alloc(o, i, VM_ALLOC_NORMAL);
        m->valid = VM_PAGE_BITS_ALL;
        m->dirty = VM_PAGE_BITS_ALL;
        vm_page_wakeup(m);
        vm_page_deactivate(m);
        return m;
    }
    // Writes pages first..first+n-1 of the object through the page-out path.
    static int write_out(vm_object* o, vm_pindex_t first, int n) {
        std::vector<vm_page*> mc;
        for (int i = 0; i < n; i++) mc.push_back(dirty_page(o, first + static_cast<vm_pindex_t>(i)));
        return vm_pageout_flush(mc.data(), n, 0);
    }
    static daddr_t block_of(vm_object* o, vm_pindex_t i) {
        SplGuard g(splvm);
        return swp_pager_meta_ctl(o, i, 0);
    }

    std::vector<vnode*> disks;
    u_int free_at_start = 0;
    int rcount_at_start = 0;
    int zone_pages_at_start = 0;
};

TEST(SwapStripes, AddressAndTrim) {
    struct {
        daddr_t blk;
        int pages;
        int error, index;
        daddr_t devpage;
    } cases[] = {
        {40, 1, 0, 1, 8},        // stripe 1: entry 1, its stripe 0
        {10, 30, EINVAL, 0, 0},  // 10 + 30 crosses the stripe
        {0, 32, 0, 0, 0},        // a whole stripe
        {31, 2, EINVAL, 0, 0},
        {133, 4, 0, 0, 37},      // stripe 4: entry 0 again, its stripe 1
        {-1, 1, EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        int index = -1;
        daddr_t devpage = -1;
        EXPECT_EQ(swap_stripe_locate(c.blk, c.pages, &index, &devpage), c.error) << c.blk;
        if (c.error != 0) continue;
        EXPECT_EQ(index, c.index) << c.blk;
        EXPECT_EQ(devpage, c.devpage) << c.blk;
    }
    struct {
        daddr_t blk;
        int n, want;
    } trims[] = {{24, 16, 8}, {0, 16, 16}, {16, 16, 16}, {31, 16, 1}, {32, 32, 32}};
    for (const auto& t : trims) EXPECT_EQ(swp_stripe_trim(t.blk, t.n), t.want) << t.blk;
}

TEST_F(Swap, SwaponLaysDevicesOutStripeByStripe) {
    vnode* d0 = add_swap(100);
    EXPECT_EQ(swdevt[0].sw_nblks, 100);
    EXPECT_EQ(swdevt[0].sw_flags, SW_INUSE);
    EXPECT_EQ(nswap, 4 * 128);
    EXPECT_EQ(vm_swap_size, 100 - 32) << "a device's first stripe stays unused";
    add_swap(64);
    EXPECT_EQ(nswap, 4 * 128) << "a smaller device does not grow the bitmap";
    EXPECT_EQ(vm_swap_size, 68 + 32);
    // Device 0's stripes 1, 2, 3 (4 pages) at swap blocks 128, 256, 384; device 1's at 160.
    std::vector<daddr_t> got;
    for (daddr_t b; (b = blist_alloc(swapblist, 32)) != SWAPBLK_NONE;) got.push_back(b);
    EXPECT_EQ(got, (std::vector<daddr_t>{128, 160, 256}));
    EXPECT_EQ(blist_alloc(swapblist, 4), 384);
    EXPECT_EQ(blist_alloc(swapblist, 1), SWAPBLK_NONE);

    EXPECT_EQ(swaponvp(nullptr, d0, nullptr, 800), EBUSY);
    EXPECT_EQ(swaponvp(nullptr, disk(), nullptr, 0), ENXIO) << "no size and no device to ask";
    EXPECT_EQ(swaponvp(nullptr, disk(), nullptr, 16777217), ENXIO);
    EXPECT_NE(host::console_take().find("exceeded maximum of 16777216 blocks per swap unit"), std::string::npos);
    add_swap(64);
    add_swap(64);
    EXPECT_EQ(swaponvp(nullptr, disk(), nullptr, 800), EINVAL) << "the table is full";
}

TEST_F(Swap, TheSwapVnodeRoutesBlocksToDevices) {
    vnode* d0 = add_swap(100);
    struct {
        int64_t blkno;
        long bytes;
        int error;
        int64_t sector;
    } cases[] = {
        {133, 4 * PAGE_SIZE, 0, 37 * kSectors},
        {160, PAGE_SIZE, ENODEV, 0},           // entry 1 holds no device
        {384 + 4, PAGE_SIZE, EINVAL, 0},       // past device 0's 100 pages
        {130, 31 * PAGE_SIZE, EINVAL, 0},      // crosses a stripe
        {int64_t{1} << 40, PAGE_SIZE, EINVAL, 0},
    };
    for (const auto& c : cases) {
        FakeDisk::log.clear();
        buf* bp = getpbuf(nullptr);
        bp->b_flags = B_READ;
        bp->b_blkno = c.blkno;
        bp->b_bcount = c.bytes;
        pbgetvp(swapdev_vp, bp);
        VOP_STRATEGY(swapdev_vp, bp);
        EXPECT_TRUE(bp->b_flags & B_DONE) << c.blkno;
        if (c.error != 0) {
            EXPECT_EQ(bp->b_error, c.error) << c.blkno;
            EXPECT_TRUE(FakeDisk::log.empty());
        } else {
            ASSERT_EQ(FakeDisk::log.size(), 1u);
            EXPECT_EQ(FakeDisk::log[0].vp, d0);
            EXPECT_EQ(FakeDisk::log[0].blkno, c.sector);
        }
        relpbuf(bp, nullptr);
    }
}

TEST_F(Swap, MetadataBlocksComeAndGo) {
    add_swap(100);
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 64);
    daddr_t b0, b1, b2;
    {
        SplGuard g(splvm);
        EXPECT_EQ(swp_pager_meta_ctl(o, 3, 0), SWAPBLK_NONE) << "a default object has no swap";
        b0 = swp_pager_getswapspace(3);
        b1 = b0 + 1;
        b2 = b0 + 2;
        swp_pager_meta_build(o, 3, b0);
        EXPECT_EQ(o->type, OBJT_SWAP);
        EXPECT_EQ(o->un_pager.swp.swp_bcount, 1);
        swp_pager_meta_build(o, 40, b1);  // another group of 32 pages: another block
        EXPECT_EQ(o->un_pager.swp.swp_bcount, 2);
    }
    EXPECT_EQ(block_of(o, 3), b0);
    EXPECT_EQ(block_of(o, 4), SWAPBLK_NONE);
    EXPECT_EQ(vm_swap_size, 68 - 3);
    {
        SplGuard g(splvm);
        swp_pager_meta_build(o, 5, b2);
        swp_pager_meta_build(o, 5, SWAPBLK_NONE);  // replacing a block frees it
        EXPECT_EQ(vm_swap_size, 68 - 2);
        swp_pager_meta_free(o, 40, 1);  // the group's last block: the metadata block goes
        EXPECT_EQ(o->un_pager.swp.swp_bcount, 1);
        EXPECT_EQ(vm_swap_size, 68 - 1);
        EXPECT_EQ(swp_pager_meta_ctl(o, 3, SWM_POP), b0);  // taken off, not freed
        EXPECT_EQ(o->un_pager.swp.swp_bcount, 0);
        EXPECT_EQ(vm_swap_size, 68 - 1);
        swp_pager_meta_build(o, 100, b0);
    }
    vm_object_deallocate(o);  // the last reference frees what is left
    EXPECT_EQ(vm_swap_size, 68);
}

TEST_F(Swap, HaspageCountsNeighboursConsecutiveOnSwap) {
    add_swap(100);
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 32);
    daddr_t b;
    {
        SplGuard g(splvm);
        b = swp_pager_getswapspace(16);
        const daddr_t offs[] = {0, 1, 2, 3, 10};  // pages 10..14: 100, 101, [102], 103, 110
        for (int i = 0; i < 5; i++) swp_pager_meta_build(o, 10 + static_cast<vm_pindex_t>(i), b + offs[i]);
        for (daddr_t k = 4; k < 16; k++)
            if (k != 10) swp_pager_freeswapspace(b + k, 1);
    }
    int before = -1, after = -1;
    EXPECT_TRUE(vm_pager_has_page(o, 12, &before, &after));
    EXPECT_EQ(before, 2);
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(vm_pager_has_page(o, 10, &before, &after));
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 3);
    EXPECT_FALSE(vm_pager_has_page(o, 9, &before, &after));
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 0);
    vm_object_deallocate(o);
    EXPECT_EQ(vm_swap_size, 68);
}

// Chunks larger than what is left would leave blocks taken and assigned to nothing.
TEST_F(Swap, ReserveTakesOnlyWhatItAssigns) {
    add_swap(100);
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 64);
    EXPECT_EQ(swap_pager_reserve(o, 0, 40), 0);
    EXPECT_EQ(vm_swap_size, 68 - 40);
    for (vm_pindex_t i = 0; i < 40; i++) EXPECT_NE(block_of(o, i), SWAPBLK_NONE) << i;
    EXPECT_EQ(block_of(o, 40), SWAPBLK_NONE);
    EXPECT_EQ(swap_pager_reserve(o, 40, 30), -1) << "28 blocks are left";
    EXPECT_EQ(vm_swap_size, 28) << "what the failed call took came back";
    EXPECT_EQ(block_of(o, 45), SWAPBLK_NONE);
    vm_object_deallocate(o);
    EXPECT_EQ(vm_swap_size, 68);
}

TEST_F(Swap, TwentyPagesGoOutInTwoTransfers) {
    vnode* d0 = add_swap(100);
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 32);
    u_int outs = cnt.v_swapout, pgsout = cnt.v_swappgsout;
    EXPECT_EQ(write_out(o, 0, 20), 20);
    EXPECT_EQ(o->type, OBJT_SWAP);
    ASSERT_EQ(FakeDisk::log.size(), 2u);
    EXPECT_EQ(FakeDisk::log[0].vp, d0);
    EXPECT_FALSE(FakeDisk::log[0].read);
    EXPECT_EQ(FakeDisk::log[0].bcount, 16 * PAGE_SIZE);
    EXPECT_EQ(FakeDisk::log[0].blkno, 32 * kSectors) << "swap block 128: device 0, page 32";
    EXPECT_EQ(FakeDisk::log[1].bcount, 4 * PAGE_SIZE);
    EXPECT_EQ(FakeDisk::log[1].blkno, 48 * kSectors);
    EXPECT_EQ(cnt.v_swapout - outs, 2u);
    EXPECT_EQ(cnt.v_swappgsout - pgsout, 20u);
    for (vm_pindex_t i = 0; i < 20; i++) {
        vm_page* m = vm_page_lookup(o, i);
        EXPECT_EQ(block_of(o, i), 128 + static_cast<daddr_t>(i));
        EXPECT_EQ(m->dirty, 0) << "written pages are clean";
        EXPECT_EQ(m->busy, 0);
        EXPECT_FALSE(m->flags & PG_SWAPINPROG);
    }
    EXPECT_EQ(o->paging_in_progress, 0);
    vm_object_deallocate(o);
    EXPECT_EQ(vm_swap_size, 68);
}

// Only blocks 152..167 are free and a fake bitmap hands all 16 out as one run, across the
// stripe boundary at 160: the run is cut at 160, the rest goes back and the other 8 pages
// follow in a second transfer, to the second device.
TEST_F(Swap, ARunStraddlingAStripeIsShortened) {
    vnode* d0 = add_swap(100);
    vnode* d1 = add_swap(100);
    blist_destroy(swapblist);
    swapblist = blist_create(nswap);
    blist_free(swapblist, 152, 16);
    vm_swap_size = 16;
    swp_blist_alloc = [](blist* bl, daddr_t count) -> daddr_t {
        if (count != 16) return blist_alloc(bl, count);
        daddr_t first = blist_alloc(bl, 1);
        for (daddr_t i = 1; i < count; i++) EXPECT_EQ(blist_alloc(bl, 1), first + i);
        return first;
    };
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 16);
    EXPECT_EQ(write_out(o, 0, 16), 16);
    ASSERT_EQ(FakeDisk::log.size(), 2u);
    EXPECT_EQ(FakeDisk::log[0].vp, d0);
    EXPECT_EQ(FakeDisk::log[0].bcount, 8 * PAGE_SIZE);
    EXPECT_EQ(FakeDisk::log[0].blkno, 56 * kSectors);
    EXPECT_EQ(FakeDisk::log[1].vp, d1);
    EXPECT_EQ(FakeDisk::log[1].bcount, 8 * PAGE_SIZE);
    EXPECT_EQ(FakeDisk::log[1].blkno, 32 * kSectors);
    for (vm_pindex_t i = 0; i < 16; i++) EXPECT_EQ(block_of(o, i), 152 + static_cast<daddr_t>(i));
    EXPECT_EQ(vm_swap_size, 0);
    vm_object_deallocate(o);
    EXPECT_EQ(vm_swap_size, 16);
}

TEST_F(Swap, OutOfSwapFailsTheRunAndSaysSoOnce) {
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 8);
    EXPECT_EQ(write_out(o, 0, 4), 0);
    EXPECT_EQ(swap_pager_full, 2);
    for (vm_pindex_t i = 0; i < 4; i++) {
        vm_page* m = vm_page_lookup(o, i);
        EXPECT_EQ(m->dirty, VM_PAGE_BITS_ALL) << "the copy in memory is the only one";
        EXPECT_EQ(m->queue, PQ_ACTIVE);
        EXPECT_EQ(m->busy, 0);
    }
    EXPECT_EQ(write_out(o, 4, 4), 0);
    std::string out = host::console_take();
    EXPECT_NE(out.find("swap_pager_getswapspace: failed"), std::string::npos);
    EXPECT_EQ(out.find("swap_pager_getswapspace: failed"), out.rfind("swap_pager_getswapspace: failed"));
    EXPECT_TRUE(FakeDisk::log.empty());
    vm_object_deallocate(o);
}

TEST_F(Swap, ReadsBringBackTheContiguousCluster) {
    add_swap(100);
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 8);
    EXPECT_EQ(write_out(o, 0, 8), 8);
    vm_object_page_remove(o, 0, 8, false);  // paged out
    {
        SplGuard g(splvm);
        swp_pager_meta_build(o, 6, SWAPBLK_NONE);  // page 6 never went out: the cluster is 0..5
    }
    FakeDisk::log.clear();
    vm_page* m[8];
    for (vm_pindex_t i = 0; i < 8; i++) m[i] = vm_page_alloc(o, i, VM_ALLOC_NORMAL);
    EXPECT_EQ(vm_pager_get_pages(o, m, 8, 3), VM_PAGER_OK);
    ASSERT_EQ(FakeDisk::log.size(), 1u);
    EXPECT_TRUE(FakeDisk::log[0].read);
    EXPECT_EQ(FakeDisk::log[0].bcount, 6 * PAGE_SIZE);
    EXPECT_EQ(FakeDisk::log[0].blkno, 32 * kSectors);
    EXPECT_EQ(m[3]->valid, VM_PAGE_BITS_ALL);
    EXPECT_TRUE(m[3]->flags & PG_BUSY) << "the requested page stays busy for the reader";
    for (int i : {0, 1, 2, 4, 5}) {
        EXPECT_EQ(m[i]->valid, VM_PAGE_BITS_ALL) << i;
        EXPECT_FALSE(m[i]->flags & PG_BUSY) << i;
        EXPECT_EQ(m[i]->queue, PQ_INACTIVE) << i;
    }
    EXPECT_EQ(vm_page_lookup(o, 6), nullptr) << "pages outside the cluster are freed";
    EXPECT_EQ(vm_page_lookup(o, 7), nullptr);
    EXPECT_EQ(o->paging_in_progress, 0);
    vm_page_wakeup(m[3]);
    vm_object_deallocate(o);
}

TEST_F(Swap, AReadErrorLeavesTheRequestedPageInvalid) {
    add_swap(100);
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 4);
    EXPECT_EQ(write_out(o, 0, 4), 4);
    vm_object_page_remove(o, 0, 4, false);
    FakeDisk::fail_error = EIO;
    vm_page* m[4];
    for (vm_pindex_t i = 0; i < 4; i++) m[i] = vm_page_alloc(o, i, VM_ALLOC_NORMAL);
    EXPECT_EQ(vm_pager_get_pages(o, m, 4, 1), VM_PAGER_ERROR);
    EXPECT_NE(host::console_take().find("swap_pager: I/O error - pagein failed"), std::string::npos);
    EXPECT_EQ(m[1]->valid, 0);
    EXPECT_EQ(vm_page_lookup(o, 1), m[1]);
    for (vm_pindex_t i : {0u, 2u, 3u}) EXPECT_EQ(vm_page_lookup(o, i), nullptr) << i;
    vm_page_free(m[1]);
    vm_object_deallocate(o);
}

// A reader of a disk that never answers gives up after three twenty-second waits: the read
// fails instead of hanging the process for good. The transfer keeps its pages, taken out of
// the object, until the disk answers.
class DeadDisk : public Swap {
protected:
    void SetUp() override {
        Swap::SetUp();
        host::process_world_reset();
        hz = 100;
        ncallout = 64;
        mem_.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(mem_.data()));
        callout_tables_setup();
        softticks = ticks;
        testing::tc_fixed_set_uptime({1000, 0});
        for (rlimit& r : limits_.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        limits_.p_cpulimit = RLIM_INFINITY;
        p_.p_pid = 60;
        p_.p_stat = PSTATE_RUN;
        p_.p_flag = P_RESIDENT;
        p_.p_limit = &limits_;
        curproc = &p_;
        host::cpu_switch_hook = [](proc* p) {
            sleeps.push_back(p->p_wmesg != nullptr ? p->p_wmesg : "");
            endtsleep(p);  // the time-out fires: p is runnable again, and runs
            curproc = procrunnable() ? chooseproc() : p;
        };
    }
    void TearDown() override {
        host::cpu_switch_hook = nullptr;
        curproc = nullptr;
        cold = 1;
        sleeps.clear();
        Swap::TearDown();
    }
    static inline std::vector<std::string> sleeps;
    proc p_{};
    proc_limits limits_{};
    std::vector<uint32_t> mem_;
};

TEST_F(DeadDisk, TheReadFailsAndTheLateAnswerFreesThePages) {
    add_swap(100);
    vm_object* o = vm_object_allocate(OBJT_DEFAULT, 4);
    EXPECT_EQ(write_out(o, 0, 4), 4);
    vm_object_page_remove(o, 0, 4, false);
    (void)host::console_take();
    FakeDisk::hold = true;
    vm_page* m[2];
    for (vm_pindex_t i = 0; i < 2; i++) m[i] = vm_page_alloc(o, i, VM_ALLOC_NORMAL);
    EXPECT_EQ(vm_pager_get_pages(o, m, 2, 0), VM_PAGER_ERROR);
    EXPECT_EQ(sleeps, (std::vector<std::string>{"swread", "swread", "swread"}));
    std::string out = host::console_take();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("indefinite wait buffer", at)) != std::string::npos; at++) n++;
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(vm_page_lookup(o, 0), nullptr) << "nobody can wait on the page any more";
    EXPECT_EQ(vm_page_lookup(o, 1), nullptr);
    EXPECT_EQ(o->paging_in_progress, 0) << "the object can go";
    EXPECT_EQ(block_of(o, 0), 128) << "the copy on swap stays for a later read";
    ASSERT_EQ(FakeDisk::held.size(), 1u);
    u_int free_before = cnt.v_free_count;
    FakeDisk::answer(FakeDisk::held.front(), 0);  // the disk comes back
    FakeDisk::held.clear();
    EXPECT_EQ(cnt.v_free_count, free_before + 2);
    vm_object_deallocate(o);
}

}  // namespace
}  // namespace rk
