// The vnode pager over a fake file system that has a block map but no get-pages or put-pages
// of its own: neighbour counts and device addresses from the block map, truncation of a
// mapped file, and the generic read and write paths, holes included.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "memtree_fixture.h"
#include "pbuf_host.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/object/vnode_pager.h"
#include "vm/daemon/vm_pageout.h"
#include "vfs/bio/buf.h"
#include "vm_host.h"

namespace rk {
namespace {

// The fake file system: block b of the file lies at sector b * 16 + 64 of the device unless
// it is a hole; every block has `runa` contiguous blocks after it and `runb` before. The
// device answers reads at once, each byte the low byte of its sector number.
struct FakeFs {
    static inline vnode* device;
    static inline std::map<daddr_t, bool> holes;
    static inline int runa, runb;
    static inline int bmap_error;
    static inline int write_error;  // every write fails with it, nothing written
    static inline std::vector<std::pair<int64_t, long>> reads;  // sector, bytes
    struct Write {
        off_t offset;
        int resid, ioflag;
    };
    static inline std::vector<Write> writes;
    static inline host::FakeMachine* machine;

    static void reset() {
        holes.clear();
        runa = runb = 0;
        bmap_error = 0;
        write_error = 0;
        reads.clear();
        writes.clear();
    }
    static int bmap(void* v) {
        auto* ap = static_cast<vop_bmap_args*>(v);
        if (bmap_error != 0) return bmap_error;
        if (ap->a_vpp != nullptr) *ap->a_vpp = device;
        if (ap->a_bnp != nullptr) *ap->a_bnp = holes.count(ap->a_bn) ? -1 : ap->a_bn * 16 + 64;
        if (ap->a_runp != nullptr) *ap->a_runp = runa;
        if (ap->a_runb != nullptr) *ap->a_runb = runb;
        return 0;
    }
    static int strategy(void* v) {
        buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
        reads.emplace_back(bp->b_blkno, bp->b_bcount);
        // The window is not the frames on the host: the data goes to the pages themselves.
        auto window = reinterpret_cast<uintptr_t>(bp->b_kvabase);
        long skip = static_cast<long>(reinterpret_cast<uintptr_t>(bp->b_data) - window);
        for (long off = 0; off < bp->b_bcount; off++) {
            long at = skip + off;
            vm_page* m = bp->b_pages[at / PAGE_SIZE];
            machine->phys(m->phys_addr)[at % PAGE_SIZE] = static_cast<uint8_t>(bp->b_blkno + off / DEV_BSIZE);
        }
        bp->b_resid = 0;
        biodone(bp);
        return 0;
    }
    static int write(void* v) {
        auto* ap = static_cast<vop_write_args*>(v);
        writes.push_back({ap->a_uio->uio_offset, ap->a_uio->uio_resid, ap->a_ioflag});
        if (write_error != 0) return write_error;
        ap->a_uio->uio_resid = 0;
        return 0;
    }
};

vop_t** fakefs_vnodeop_p;
const vnodeopv_entry_desc fakefs_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_bmap_desc, FakeFs::bmap},
    {&vop_strategy_desc, FakeFs::strategy},
    {&vop_write_desc, FakeFs::write},
    {nullptr, nullptr},
};
vnodeopv_desc fakefs_opv = {&fakefs_vnodeop_p, fakefs_entries};

class VnodePager : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::pbuf_setup_once<16>();
        memtree_start();
        if (fakefs_vnodeop_p == nullptr) vfs_add_vnodeops(&fakefs_opv);
    }
    void SetUp() override {
        FakeFs::reset();
        FakeFs::machine = &machine;
        FakeFs::device = &dev;
        dev.v_type = VBLK;
        dev.v_op = fakefs_vnodeop_p;
        mnt.mnt_stat.f_iosize = 8192;
        vp.v_type = VREG;
        vp.v_usecount = 1;
        vp.v_op = fakefs_vnodeop_p;
        vp.v_mount = &mnt;
        _vm_object_allocate(OBJT_VNODE, 0, &obj);
        obj.handle = &vp;
        vp.v_object = &obj;
        set_file_size(16 * PAGE_SIZE);
        (void)host::console_take();
    }
    void TearDown() override {
        vm_object_page_remove(&obj, 0, 0, false);
        vm_object_list.remove(&obj);
        EXPECT_EQ(cnt.v_free_count, cnt.v_page_count) << "pages leaked";
    }
    void set_file_size(uint32_t bytes) {
        obj.un_pager.vnp.vnp_size = bytes;
        obj.size = OFF_TO_IDX(bytes + PAGE_MASK);
    }
    vm_page* page(vm_pindex_t i, uint8_t fill) {
        vm_page* m = vm_page_alloc(&obj, i, VM_ALLOC_NORMAL);
        memset(machine.phys(m->phys_addr), fill, PAGE_SIZE);
        return m;
    }
    uint8_t byte(vm_page* m, int off) { return machine.phys(m->phys_addr)[off]; }

    host::FakeMachine machine{96};
    mount mnt{};
    vnode vp{};
    vnode dev{};
    vm_object obj;
};

TEST_F(VnodePager, HaspageAnswersFromTheBlockMap) {
    struct Case {
        const char* what;
        int iosize;
        uint32_t file_pages;
        vm_pindex_t index;
        int runb, runa;
        bool hole, error;
        bool has;
        int before, after;
    } cases[] = {
        {"second page of its block", 8192, 16, 5, 1, 2, false, false, true, 3, 4},
        {"first page of its block", 8192, 16, 4, 1, 2, false, false, true, 2, 5},
        {"cut at the end of the file", 8192, 7, 5, 1, 2, false, false, true, 3, 1},
        {"a hole", 8192, 16, 6, 0, 0, true, false, false, 0, 0},
        {"block map failing", 8192, 16, 6, 0, 0, false, true, true, 0, 0},
        {"past the end of the file", 8192, 4, 4, 0, 0, false, false, false, 0, 0},
        {"blocks smaller than a page", 1024, 16, 2, 4, 8, false, false, true, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFs::reset();
        mnt.mnt_stat.f_iosize = c.iosize;
        set_file_size(c.file_pages * PAGE_SIZE);
        FakeFs::runa = c.runa;
        FakeFs::runb = c.runb;
        if (c.hole) FakeFs::holes[static_cast<daddr_t>(c.index / 2)] = true;
        if (c.error) FakeFs::bmap_error = EIO;
        int before = -1, after = -1;
        EXPECT_EQ(vm_pager_has_page(&obj, c.index, &before, &after), c.has);
        if (c.has && !c.error) {
            EXPECT_EQ(before, c.before);
            EXPECT_EQ(after, c.after);
        }
    }
    vp.v_flag |= VDOOMED;
    set_file_size(16 * PAGE_SIZE);
    EXPECT_FALSE(vm_pager_has_page(&obj, 0, nullptr, nullptr)) << "a doomed vnode has nothing";
    vp.v_flag &= ~VDOOMED;
}

TEST_F(VnodePager, AddrMapsOffsetsToSectorsAndRuns) {
    FakeFs::runa = 2;
    int run = -1;
    // Block 2 at sector 96; 4196 bytes into it is 8 sectors on; 3 blocks of 2 pages less one.
    EXPECT_EQ(vnode_pager_addr(&vp, 5 * PAGE_SIZE + 100, &run), 96 + 8);
    EXPECT_EQ(run, 5);
    EXPECT_EQ(vnode_pager_addr(&vp, 4 * PAGE_SIZE, &run), 96);
    EXPECT_EQ(run, 6);
    EXPECT_EQ(vnode_pager_addr(&vp, -static_cast<vm_ooffset_t>(PAGE_SIZE), &run), -1);
    FakeFs::holes[2] = true;
    EXPECT_EQ(vnode_pager_addr(&vp, 5 * PAGE_SIZE, &run), -1);
    vp.v_mount = nullptr;
    EXPECT_EQ(vnode_pager_addr(&vp, 0, &run), -1) << "an unmounted vnode";
    vp.v_mount = &mnt;
}

// Truncating a mapped file to 5000 bytes: bytes 904 on of the second page are zeros and
// every later page is gone; a page still dirty elsewhere stays wholly dirty.
TEST_F(VnodePager, ShrinkingZeroesTheTailAndDropsLaterPages) {
    set_file_size(4 * PAGE_SIZE);
    vm_page* m[4];
    for (vm_pindex_t i = 0; i < 4; i++) {
        m[i] = page(i, 0xaa);
        m[i]->valid = VM_PAGE_BITS_ALL;
        vm_page_wakeup(m[i]);
    }
    m[1]->dirty = VM_PAGE_BITS_ALL;
    vnode_pager_setsize(&vp, 5000);
    EXPECT_EQ(obj.un_pager.vnp.vnp_size, 5000u);
    EXPECT_EQ(obj.size, 2u);
    EXPECT_EQ(vm_page_lookup(&obj, 2), nullptr);
    EXPECT_EQ(vm_page_lookup(&obj, 3), nullptr);
    EXPECT_EQ(byte(m[1], 903), 0xaa);
    for (int off : {904, 1000, 4095}) EXPECT_EQ(byte(m[1], off), 0) << off;
    EXPECT_EQ(byte(m[0], 4095), 0xaa) << "earlier pages are left alone";
    EXPECT_EQ(m[1]->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(m[1]->dirty, VM_PAGE_BITS_ALL);

    vnode_pager_setsize(&vp, 3 * PAGE_SIZE);  // growing touches no page
    EXPECT_EQ(obj.size, 3u);
    EXPECT_EQ(byte(m[1], 903), 0xaa);
    m[1]->dirty = 0;
    memset(machine.phys(m[1]->phys_addr), 0xbb, PAGE_SIZE);
    vnode_pager_setsize(&vp, PAGE_SIZE + 2048);
    EXPECT_EQ(byte(m[1], 2047), 0xbb);
    EXPECT_EQ(byte(m[1], 2048), 0);
    EXPECT_EQ(m[1]->dirty, 0) << "a clean page stays clean";
}

// The end falls in a chunk that is not valid (its bytes are on the disk only, as after a
// buffer gave them up): it stays not valid, so the next read fetches the bytes below the end
// instead of finding zeros; the whole chunks past the end become valid zeros.
TEST_F(VnodePager, ShrinkingLeavesAnInvalidEndChunkToBeRead) {
    set_file_size(2 * PAGE_SIZE);
    vm_page* m = page(0, 0xaa);
    m->valid = static_cast<uint8_t>(VM_PAGE_BITS_ALL & ~0x0f);  // bytes 0..2047 given up
    vm_page_wakeup(m);
    vnode_pager_setsize(&vp, 8);
    EXPECT_EQ(m->valid, static_cast<uint8_t>(VM_PAGE_BITS_ALL & ~0x01));
    EXPECT_EQ(byte(m, 512), 0);
    EXPECT_EQ(m->dirty, 0);
}

// A mapped file of the memory tree: its object follows the file's size through setattr
// and through a write past the end, with the truncated tail zeroed and later pages dropped.
TEST_F(VnodePager, RootStandinFileSizeDrivesItsObject) {
    static uint8_t bytes[4 * PAGE_SIZE];
    vnode* fv = memtree_add("/vnpager/sized", bytes, 3 * PAGE_SIZE, sizeof bytes, 0644);
    ASSERT_NE(fv, nullptr);
    vm_object* fobj = vm_pager_allocate(OBJT_VNODE, fv, 3 * PAGE_SIZE, VM_PROT_ALL, 0);
    ASSERT_NE(fobj, nullptr);
    EXPECT_EQ(fv->v_object, fobj);
    vm_page* m[3];
    for (vm_pindex_t i = 0; i < 3; i++) {
        m[i] = vm_page_alloc(fobj, i, VM_ALLOC_NORMAL);
        memset(machine.phys(m[i]->phys_addr), 0xaa, PAGE_SIZE);
        m[i]->valid = VM_PAGE_BITS_ALL;
        vm_page_wakeup(m[i]);
    }
    vattr va;
    vattr_null(&va);
    va.va_size = PAGE_SIZE + 100;
    ASSERT_EQ(VOP_SETATTR(fv, &va, nullptr, nullptr), 0);
    EXPECT_EQ(fobj->un_pager.vnp.vnp_size, PAGE_SIZE + 100);
    EXPECT_EQ(fobj->size, 2u);
    EXPECT_EQ(vm_page_lookup(fobj, 2), nullptr);
    EXPECT_EQ(byte(m[1], 99), 0xaa);
    EXPECT_EQ(byte(m[1], 100), 0);
    EXPECT_EQ(byte(m[1], 4095), 0);

    // A write wholly past the resident pages grows the object with the file.
    char data[10] = "ten bytes";
    iovec iov = {data, sizeof data};
    uio u = {&iov, 1, static_cast<off_t>(3 * PAGE_SIZE), sizeof data, UIO_SYSSPACE, UIO_WRITE, nullptr};
    ASSERT_EQ(VOP_WRITE(fv, &u, 0, nullptr), 0);
    EXPECT_EQ(fobj->un_pager.vnp.vnp_size, 3 * PAGE_SIZE + sizeof data);
    EXPECT_EQ(fobj->size, 4u);

    vm_object_deallocate(fobj);
    memtree_remove(fv);  // its pages go with the vnode's object: TearDown counts them
}

// The generic read of a run: a hole in a page other than the requested one only drops it;
// the warning about the file system is printed once per mount.
TEST_F(VnodePager, GenericReadTakesTheRunAroundTheRequestedPage) {
    FakeFs::holes[1] = true;  // pages 2 and 3
    vm_page* m[4];
    for (vm_pindex_t i = 0; i < 4; i++) m[i] = page(i, 0xee);
    EXPECT_EQ(vm_pager_get_pages(&obj, m, 4, 1), VM_PAGER_OK);
    ASSERT_EQ(FakeFs::reads.size(), 1u);
    EXPECT_EQ(FakeFs::reads[0], (std::pair<int64_t, long>{64, 2 * PAGE_SIZE}));
    EXPECT_EQ(m[1]->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(byte(m[1], 0), 64 + 8) << "page 1 starts 8 sectors into block 0";
    EXPECT_EQ(byte(m[0], 0), 64);
    EXPECT_FALSE(m[0]->flags & PG_BUSY);
    EXPECT_EQ(vm_page_lookup(&obj, 2), nullptr);
    EXPECT_EQ(vm_page_lookup(&obj, 3), nullptr);
    vm_page_wakeup(m[1]);

    vm_page* n = page(4, 0xee);
    EXPECT_EQ(vm_pager_get_pages(&obj, &n, 1, 0), VM_PAGER_OK);
    vm_page_wakeup(n);
    std::string out = host::console_take();
    EXPECT_NE(out.find("stale FS getpages"), std::string::npos);
    EXPECT_EQ(out.find("stale FS getpages"), out.rfind("stale FS getpages")) << "once per mount";
    mount other{};
    other.mnt_stat.f_iosize = 8192;
    vp.v_mount = &other;
    n = page(5, 0xee);
    EXPECT_EQ(vm_pager_get_pages(&obj, &n, 1, 0), VM_PAGER_OK);
    vm_page_wakeup(n);
    EXPECT_NE(host::console_take().find("stale FS getpages"), std::string::npos) << "another mount";
    vp.v_mount = &mnt;
}

// A hole under the requested page inside the file reads as zeros; past the end it is bad.
TEST_F(VnodePager, AHoleUnderTheRequestedPageIsZeroFilled) {
    FakeFs::holes[1] = true;
    vm_page* m[3];
    for (vm_pindex_t i = 0; i < 3; i++) m[i] = page(i + 1, 0xee);
    EXPECT_EQ(vm_pager_get_pages(&obj, m, 3, 1), VM_PAGER_OK);
    EXPECT_TRUE(FakeFs::reads.empty());
    EXPECT_EQ(m[1]->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(m[1]->dirty, 0);
    for (int off : {0, 2048, 4095}) EXPECT_EQ(byte(m[1], off), 0) << off;
    EXPECT_EQ(vm_page_lookup(&obj, 1), nullptr);
    EXPECT_EQ(vm_page_lookup(&obj, 3), nullptr);
    vm_page_wakeup(m[1]);

    set_file_size(2 * PAGE_SIZE + 10);
    FakeFs::holes[2] = true;  // wholly past the end: pages 4 and 5
    vm_page* past = page(4, 0xee);
    obj.size = 8;
    EXPECT_EQ(vnode_pager_generic_getpages(&vp, &past, PAGE_SIZE, 0), VM_PAGER_BAD);
    vm_page_free(past);
}

// A put of three pages of which only the first lies in the file writes that page's bytes up
// to the end of the file: ok for it, bad for the others.
TEST_F(VnodePager, GenericWriteStopsAtTheEndOfTheFile) {
    set_file_size(PAGE_SIZE + 100);
    vm_page* m[3];
    for (vm_pindex_t i = 0; i < 3; i++) {
        m[i] = page(i + 1, 0x11);
        m[i]->valid = VM_PAGE_BITS_ALL;
        m[i]->dirty = VM_PAGE_BITS_ALL;
    }
    int rtvals[3] = {-1, -1, -1};
    vm_pager_put_pages(&obj, m, 3, 0, rtvals);
    ASSERT_EQ(FakeFs::writes.size(), 1u);
    EXPECT_EQ(FakeFs::writes[0].offset, PAGE_SIZE);
    EXPECT_EQ(FakeFs::writes[0].resid, 100);
    EXPECT_EQ(FakeFs::writes[0].ioflag, 0x20 | 0x80) << "from the VM, asynchronous";
    EXPECT_EQ(rtvals[0], VM_PAGER_OK);
    EXPECT_EQ(rtvals[1], VM_PAGER_BAD);
    EXPECT_EQ(rtvals[2], VM_PAGER_BAD);
    vm_pager_put_pages(&obj, m, 1, VM_PAGER_PUT_SYNC, rtvals);
    EXPECT_EQ(FakeFs::writes[1].ioflag, 0x20 | IO_SYNC);
    std::string out = host::console_take();
    EXPECT_EQ(out.find("stale FS putpages"), out.rfind("stale FS putpages"));
    EXPECT_NE(out.find("stale FS putpages"), std::string::npos);
    for (vm_page* p : m) vm_page_wakeup(p);
}

// A page whose write-back keeps failing (a full disk) is given up as a buffer is, after
// kWriteRetries failures in a row, by the page-out daemon: dropped, counted on the file, told
// once to a writer's fsync. An fsync's failures count but give nothing up (the stores stay for
// room to come back); one write that succeeds starts the count again and clears the failure.
TEST_F(VnodePager, APageThatCannotBeWrittenIsGivenUpAfterTheRetries) {
    struct Case {
        const char* what;
        const char* writes;  // D: the daemon's write fails, F: an fsync's fails, W: an fsync's succeeds
        bool given_up;
        int wberror;  // the file's failure afterwards
    } cases[] = {
        {"one retry short", "DDD", false, ENOSPC},
        {"at the last retry", "DDDD", true, ENOSPC},
        {"an fsync gives nothing up", "FFFFFF", false, ENOSPC},
        {"failed fsyncs count towards it", "FFFFD", true, ENOSPC},
        {"a success in between starts again", "DDDWDDD", false, ENOSPC},
        {"a success clears the failure", "FFW", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vp.v_wberror = 0;
        uint16_t seen = vnode_pager_wblost(&vp);
        vm_page* m = page(2, 0x22);
        vm_page_wakeup(m);
        vm_page_deactivate(m);
        int failed = 0;
        for (const char* k = c.writes; *k != 0; k++) {
            m->valid = VM_PAGE_BITS_ALL;
            m->dirty = VM_PAGE_BITS_ALL;  // stored again
            obj.flags |= OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY;
            FakeFs::write_error = *k == 'W' ? 0 : ENOSPC;
            if (*k == 'D') {
                EXPECT_EQ(vm_pageout_clean(m), 0);
                failed = 1;
            } else {
                failed = vm_object_page_clean(&obj, 0, 0, 0);
                EXPECT_EQ(failed, *k == 'F' ? 1 : 0);
            }
        }
        std::string said = host::console_take();
        EXPECT_EQ(vp.v_wberror, c.wberror);
        EXPECT_EQ(said.find("data lost") != std::string::npos, c.given_up) << said;
        if (c.wberror != 0) EXPECT_EQ(m->dirty != 0, !c.given_up) << "left dirty for the next write";
        EXPECT_EQ(m->valid == 0, c.given_up) << "given up: the file reads what its disk has";
        // fsync: the failure of the last write, then the loss once.
        EXPECT_EQ(vnode_pager_wberror(&vp, failed, &seen), c.wberror);
        EXPECT_EQ(vnode_pager_wberror(&vp, 0, &seen), 0) << "told once";
        vm_object_page_remove(&obj, 0, 0, false);
    }
}

}  // namespace
}  // namespace rk
