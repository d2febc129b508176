// Device pages read for the VM system, by the special-device vector and by the device file
// system's: a device that delivers only part of the transfer, fails, or is asked for an
// offset no block number reaches; which pages end valid, zeroed, kept or freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/devfs/devfs_vnops.h"
#include "fs/specfs/specfs.h"
#include "host.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "pbuf_host.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm_host.h"

namespace rk {
namespace {

constexpr int kDiskMajor = 66, kDiskBmajor = 44, kTapeMajor = 67;

// A device whose every byte is the low byte of its offset plus one; it delivers at most
// `limit` bytes of a read and can fail after them.
struct Dev {
    static inline host::FakeMachine* machine;
    static inline long limit;
    static inline int error;
    static inline std::vector<long> counts;
    static inline std::vector<int64_t> blocks;
    static void strategy(buf* bp) {
        counts.push_back(bp->b_bcount);
        blocks.push_back(bp->b_blkno);
        long n = std::min(limit, bp->b_bcount);
        for (long off = 0; off < n; off++) {
            vm_page* m = bp->b_pages[off / PAGE_SIZE];
            machine->phys(m->phys_addr)[off % PAGE_SIZE] = static_cast<uint8_t>(bp->b_blkno * DEV_BSIZE + off + 1);
        }
        bp->b_resid = bp->b_bcount - n;
        if (error != 0) {
            bp->b_flags |= B_ERROR;
            bp->b_error = error;
        }
        biodone(bp);
    }
};
cdevsw disk_sw = {nullopen, nullclose, noread, nowrite, noioctl, seltrue, nommap, Dev::strategy,
                  "pgdisk", kDiskMajor, nodump, nopsize, D_DISK, kDiskBmajor};
cdevsw tape_sw = {nullopen, nullclose, noread, nowrite, noioctl, seltrue, nommap, Dev::strategy,
                  "pgtape", kTapeMajor, nodump, nopsize, 0, -1};

specinfo* disk_dev;
specinfo* tape_dev;

class DevicePages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::pbuf_setup_once<16>();
        devfs_vfs_start();
        static bool added;
        if (!added) {
            ASSERT_EQ(cdevsw_add(&disk_sw), 0);
            ASSERT_EQ(cdevsw_add(&tape_sw), 0);
            disk_dev = makedev(kDiskMajor, 0);
            tape_dev = makedev(kTapeMajor, 0);
            added = true;
        }
    }
    void SetUp() override {
        Dev::machine = &machine;
        Dev::limit = 1 << 30;
        Dev::error = 0;
        Dev::counts.clear();
        Dev::blocks.clear();
        disk_dev->si_un.disk.si_bsize_phys = 0;
        use(VBLK, disk_dev, spec_vnodeop_p);
        _vm_object_allocate(OBJT_DEFAULT, 64, &obj);
        (void)host::console_take();
    }
    void TearDown() override {
        vm_object_page_remove(&obj, 0, 0, false);
        vm_object_list.remove(&obj);
        EXPECT_EQ(cnt.v_free_count, cnt.v_page_count) << "pages leaked";
        EXPECT_EQ(host::pbuf_free_count(), nswbuf) << "the physical buffer came back";
    }
    void use(vtype type, specinfo* dev, vop_t** ops) {
        vp.v_type = type;
        vp.v_rdev = dev;
        vp.v_op = ops;
    }
    // Pages first..first+n-1 of the object, filled with a byte the device never writes.
    std::vector<vm_page*> pages(vm_pindex_t first, int n) {
        std::vector<vm_page*> m;
        for (int i = 0; i < n; i++) {
            m.push_back(vm_page_alloc(&obj, first + static_cast<vm_pindex_t>(i), VM_ALLOC_NORMAL));
            memset(machine.phys(m.back()->phys_addr), 0xee, PAGE_SIZE);
        }
        return m;
    }
    uint8_t byte(vm_page* m, int off) { return machine.phys(m->phys_addr)[off]; }
    // The pager's answer; then, as the fault handler would, the pages still in the object are
    // no longer busy.
    int get(std::vector<vm_page*>& m, int count, int reqpage, int64_t offset = 0) {
        std::vector<vm_pindex_t> at;
        for (vm_page* p : m) at.push_back(p->pindex);
        int r = VOP_GETPAGES(&vp, m.data(), count, reqpage, offset);
        for (size_t i = 0; i < m.size(); i++)
            if (vm_page_lookup(&obj, at[i]) == m[i] && (m[i]->flags & PG_BUSY)) vm_page_wakeup(m[i]);
        return r;
    }

    host::FakeMachine machine{64};
    vnode vp{};
    vm_object obj;
};

// 5000 of 12288 bytes arrive: 904 bytes reach the second page.
TEST_F(DevicePages, AShortReadLeavesPagesValidAsFarAsItReached) {
    struct Case {
        int reqpage;
        int result;
        bool second_kept;
    } cases[] = {{1, VM_PAGER_OK, true}, {0, VM_PAGER_OK, true}, {2, VM_PAGER_ERROR, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reqpage);
        vm_object_page_remove(&obj, 0, 0, false);
        Dev::limit = 5000;
        auto m = pages(2, 3);
        EXPECT_EQ(get(m, 3 * PAGE_SIZE, c.reqpage), c.result);
        EXPECT_EQ(Dev::blocks.back(), 2 * PAGE_SIZE / DEV_BSIZE);
        EXPECT_EQ(Dev::counts.back(), 3 * PAGE_SIZE);
        EXPECT_EQ(m[0]->valid, VM_PAGE_BITS_ALL);
        EXPECT_EQ(byte(m[0], 0), static_cast<uint8_t>(2 * PAGE_SIZE + 1));
        ASSERT_EQ(vm_page_lookup(&obj, 3), m[1]) << "a partly read page is kept";
        EXPECT_TRUE(vm_page_is_valid(m[1], 0, 904));
        EXPECT_NE(m[1]->valid, VM_PAGE_BITS_ALL);
        EXPECT_EQ(byte(m[1], 903), static_cast<uint8_t>(3 * PAGE_SIZE + 903 + 1));
        EXPECT_EQ(byte(m[1], 904), 0);
        if (c.reqpage == 1) EXPECT_EQ(byte(m[1], 4095), 0) << "the wanted page shows no stale bytes";
        if (c.reqpage == 2) {
            EXPECT_EQ(vm_page_lookup(&obj, 4), m[2]) << "the wanted page stays the caller's";
            std::string out = host::console_take();
            EXPECT_NE(out.find("spec_getpages:(" + std::string(devtoname(disk_dev)) + ") I/O read failure: (error=0)"),
                      std::string::npos) << out;
            EXPECT_NE(out.find("size: 12288, resid: 7288, a_count: 12288, valid: 0x0"), std::string::npos) << out;
            EXPECT_NE(out.find("nread: 5000, reqpage: 2, pindex: 4, pcount: 3"), std::string::npos) << out;
        } else {
            EXPECT_EQ(vm_page_lookup(&obj, 4), nullptr) << "a page with no data is freed";
            EXPECT_EQ(host::console_take(), "");
        }
    }
}

TEST_F(DevicePages, AFailedReadKeepsOnlyWholePages) {
    Dev::limit = 5000;
    Dev::error = EIO;
    auto m = pages(0, 3);
    EXPECT_EQ(get(m, 3 * PAGE_SIZE, 0), VM_PAGER_OK) << "the wanted page arrived whole";
    EXPECT_EQ(vm_page_lookup(&obj, 1), nullptr) << "a partial page is not trusted after an error";
    EXPECT_EQ(vm_page_lookup(&obj, 2), nullptr);

    vm_object_page_remove(&obj, 0, 0, false);
    Dev::limit = 0;
    Dev::error = 0;
    auto n = pages(0, 1);
    EXPECT_EQ(get(n, PAGE_SIZE, 0), VM_PAGER_ERROR) << "nothing read, no error word: still a failure";
}

TEST_F(DevicePages, TransferSizeFollowsTheBlockSize) {
    struct Case {
        vtype type;
        specinfo* dev;
        bool devfs;
        int bsize;
        long want;
    } cases[] = {
        {VBLK, disk_dev, false, 2048, 6144}, {VBLK, disk_dev, false, 0, 5120},
        {VCHR, tape_dev, false, 2048, 5120}, {VBLK, disk_dev, true, 2048, 6144},
        {VCHR, disk_dev, true, 2048, 5120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        vm_object_page_remove(&obj, 0, 0, false);
        use(c.type, c.dev, c.devfs ? devfs_spec_vnodeop_p : spec_vnodeop_p);
        c.dev->si_un.disk.si_bsize_phys = c.bsize;
        auto m = pages(0, 2);
        EXPECT_EQ(get(m, 5000, 0), VM_PAGER_OK);
        EXPECT_EQ(Dev::counts.back(), c.want);
        EXPECT_EQ(byte(m[1], 903), static_cast<uint8_t>(PAGE_SIZE + 903 + 1));
        EXPECT_TRUE(vm_page_is_valid(m[1], 0, static_cast<int>(c.want) - PAGE_SIZE)) << "valid as far as read";
        EXPECT_NE(m[1]->valid, VM_PAGE_BITS_ALL);
        c.dev->si_un.disk.si_bsize_phys = 0;
    }
}

TEST_F(DevicePages, PreposterousOffsetsAreRefusedUnread) {
    for (bool devfs : {false, true}) {
        vm_object_page_remove(&obj, 0, 0, false);
        use(VBLK, disk_dev, devfs ? devfs_spec_vnodeop_p : spec_vnodeop_p);
        auto m = pages(0, 1);
        EXPECT_EQ(get(m, PAGE_SIZE, 0, int64_t{1} << 41), VM_PAGER_ERROR);
        EXPECT_EQ(host::console_take(), std::string(devfs ? "devfs" : "spec") +
                                            "_getpages: preposterous offset 0x20000000000\n");
        EXPECT_EQ(get(m, PAGE_SIZE, 0, -int64_t{PAGE_SIZE}), VM_PAGER_ERROR);
        (void)host::console_take();
        EXPECT_TRUE(Dev::counts.empty()) << "the device was never asked";
    }
    auto one = pages(1, 1);
    EXPECT_EQ(get(one, PAGE_SIZE, 1), VM_PAGER_ERROR) << "a wanted page outside the run";
}

TEST_F(DevicePages, DevfsSaysSoInItsOwnWords) {
    use(VBLK, disk_dev, devfs_spec_vnodeop_p);
    Dev::limit = 0;
    Dev::error = EIO;
    auto m = pages(7, 1);
    EXPECT_EQ(get(m, PAGE_SIZE, 0), VM_PAGER_ERROR);
    std::string out = host::console_take();
    EXPECT_NE(out.find("devfs_getpages: I/O read failure: (error code=5)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("nread: 0, reqpage: 0, pindex: 7, pcount: 1\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace rk
