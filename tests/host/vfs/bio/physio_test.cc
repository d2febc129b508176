// Raw device I/O: device-sized pieces, the buffer window, errors and user regions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "kern/conf/conf.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "pbuf_host.h"
#include "vfs/bio/buf.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_pager_buf.h"
#include "vm/vm_kern.h"

namespace rk {
namespace {

constexpr int kBufs = 2;

// A character device whose strategy completes at once: it serves reads from `medium` and
// records every piece it was asked for; `fail_at` fails the piece starting at that offset
// after half of it, and the medium ends at its size.
struct FakeDisk {
    struct Piece {
        int64_t offset;
        int64_t blkno;
        long count;
        bool read;
        uint32_t flags;
    };
    static inline std::string medium;
    static inline std::vector<Piece> pieces;
    static inline int64_t fail_at = -1;

    static void strategy(buf* bp) {
        pieces.push_back({bp->b_offset, bp->b_blkno, bp->b_bcount, (bp->b_flags & B_READ) != 0, bp->b_flags});
        long avail = static_cast<long>(medium.size()) - static_cast<long>(bp->b_offset);
        long n = bp->b_bcount < avail ? bp->b_bcount : (avail > 0 ? avail : 0);
        if (bp->b_offset == fail_at) {
            n /= 2;
            bp->b_flags |= B_ERROR;
            bp->b_error = EIO;
        }
        if (!(bp->b_flags & B_READ) && n == 0) {  // as the disk layer: a write at the end goes nowhere
            bp->b_flags |= B_ERROR;
            bp->b_error = ENOSPC;
        }
        if (bp->b_flags & B_READ)
            memcpy(bp->b_data, medium.data() + bp->b_offset, static_cast<size_t>(n));
        else
            memcpy(medium.data() + bp->b_offset, bp->b_data, static_cast<size_t>(n));
        bp->b_resid = bp->b_bcount - n;
        biodone(bp);
    }
};

class Physio : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host::pbuf_setup_once<kBufs>(); }
    void SetUp() override {
        sw.d_strategy = FakeDisk::strategy;
        sw.d_name = "fd";
        dev.si_devsw = &sw;
        strlcpy(dev.si_name, "fakedisk0", sizeof dev.si_name);
        dev.si_iosize_max = 64 * 1024;
        FakeDisk::medium.assign(300000, '\0');
        for (size_t i = 0; i < FakeDisk::medium.size(); i++) FakeDisk::medium[i] = static_cast<char>(i * 7);
        FakeDisk::pieces.clear();
        FakeDisk::fail_at = -1;
        host::console_take();
    }
    void TearDown() override { EXPECT_EQ(host::pbuf_free_count(), kBufs) << "buffers not returned"; }
    uio kernel_read(std::vector<iovec>& iov, off_t offset) {
        int total = 0;
        for (const iovec& v : iov) total += static_cast<int>(v.iov_len);
        return {iov.data(), static_cast<int>(iov.size()), offset, total, UIO_SYSSPACE, UIO_READ, nullptr};
    }
    cdevsw sw{};
    specinfo dev{};
};

// Regions larger than the device's maximum go in pieces; each piece's block number is its
// offset / 512 and the data lands where the regions are.
TEST_F(Physio, ReadsRegionsInDeviceSizedPieces) {
    dev.si_iosize_max = 4096;
    std::vector<char> a(10000), b(3000);
    std::vector<iovec> iov = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
    uio u = kernel_read(iov, 1024);
    ASSERT_EQ(physio(&dev, &u, 0), 0);
    EXPECT_EQ(u.uio_resid, 0);
    EXPECT_EQ(u.uio_offset, 1024 + 13000);
    EXPECT_EQ(u.uio_iov, iov.data());  // the region array stays put
    EXPECT_EQ(iov[0].iov_len, 0u);
    ASSERT_EQ(FakeDisk::pieces.size(), 4u);
    const long counts[] = {4096, 4096, 1808, 3000};
    int64_t off = 1024;
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(FakeDisk::pieces[i].offset, off);
        EXPECT_EQ(FakeDisk::pieces[i].blkno, off / 512);
        EXPECT_EQ(FakeDisk::pieces[i].count, counts[i]);
        EXPECT_EQ(FakeDisk::pieces[i].flags & ~B_DONE, B_PHYS | B_CALL | B_READ);
        off += counts[i];
    }
    EXPECT_EQ(memcmp(a.data(), FakeDisk::medium.data() + 1024, a.size()), 0);
    EXPECT_EQ(memcmp(b.data(), FakeDisk::medium.data() + 11024, b.size()), 0);
}

// A maximum below one page is reported once and replaced by 64 KB; an unaligned region is
// cut to the buffer's window less one page.
TEST_F(Physio, SmallDeviceMaximumWarnsOnceAndWindowBoundsThePiece) {
    dev.si_iosize_max = 512;
    std::vector<char> a(200000);
    std::vector<iovec> iov = {{a.data() + 1, 140000}};
    uio u = kernel_read(iov, 0);
    ASSERT_EQ(physio(&dev, &u, 0), 0);
    EXPECT_EQ(host::console_take(), "WARNING: fakedisk0 si_iosize_max=512, using DFLTPHYS.\n");
    EXPECT_EQ(dev.si_iosize_max, 65536);
    ASSERT_GE(FakeDisk::pieces.size(), 1u);
    EXPECT_EQ(FakeDisk::pieces[0].count, 65536);

    dev.si_iosize_max = 1 << 20;
    FakeDisk::pieces.clear();
    iov = {{a.data() + 1, 140000}};
    u = kernel_read(iov, 0);
    ASSERT_EQ(physio(&dev, &u, 0), 0);
    EXPECT_EQ(host::console_take(), "");
    bool aligned = (reinterpret_cast<uintptr_t>(a.data() + 1) & PAGE_MASK) == 0;
    long window = kPbufPages * PAGE_SIZE - (aligned ? 0 : PAGE_SIZE);
    EXPECT_EQ(FakeDisk::pieces[0].count, window);
}

// The end of the medium stops the transfer with 0 and the count short; a device error stops
// it with the error after counting what was done.
TEST_F(Physio, EndOfMediumAndErrors) {
    std::vector<char> a(8192);
    std::vector<iovec> iov = {{a.data(), 4096}, {a.data() + 4096, 4096}};
    uio u = kernel_read(iov, 300000 - 1000);
    EXPECT_EQ(physio(&dev, &u, 0), 0);
    EXPECT_EQ(u.uio_resid, 8192 - 1000);
    EXPECT_EQ(iov[0].iov_len, 3096u);
    EXPECT_EQ(FakeDisk::pieces.size(), 2u);  // the second piece found nothing

    FakeDisk::fail_at = 4096;
    iov = {{a.data(), 4096}, {a.data() + 4096, 4096}};
    u = kernel_read(iov, 0);
    EXPECT_EQ(physio(&dev, &u, 0), EIO);
    EXPECT_EQ(u.uio_resid, 8192 - 4096 - 2048);
    EXPECT_EQ(u.uio_offset, 4096 + 2048);
}

// A write across the medium's end ends short, with no error, as a read does; one at the end
// fails with the device's ENOSPC.
TEST_F(Physio, WritesAtTheEndOfTheMedium) {
    std::string data(8192, 'e');
    std::vector<iovec> iov = {{data.data(), data.size()}};
    uio u = {iov.data(), 1, 300000 - 1024, 8192, UIO_SYSSPACE, UIO_WRITE, nullptr};
    EXPECT_EQ(physio(&dev, &u, 0), 0);
    EXPECT_EQ(u.uio_resid, 8192 - 1024);
    EXPECT_EQ(FakeDisk::medium.substr(300000 - 1024), data.substr(0, 1024));
    iov = {{data.data(), 512}};
    u = {iov.data(), 1, 300000, 512, UIO_SYSSPACE, UIO_WRITE, nullptr};
    EXPECT_EQ(physio(&dev, &u, 0), ENOSPC);
    EXPECT_EQ(u.uio_resid, 512);
}

TEST_F(Physio, WritesGoToTheDevice) {
    std::string data(5000, 'w');
    std::vector<iovec> iov = {{data.data(), data.size()}};
    uio u = {iov.data(), 1, 512, 5000, UIO_SYSSPACE, UIO_WRITE, nullptr};
    ASSERT_EQ(physio(&dev, &u, 0), 0);
    EXPECT_EQ(FakeDisk::medium.substr(512, 5000), data);
    EXPECT_FALSE(FakeDisk::pieces[0].read);
}

// A block number past 32 bits is EINVAL; user memory the process cannot reach is EFAULT;
// neither starts any I/O.
TEST_F(Physio, RefusedBeforeAnyIo) {
    std::vector<char> a(1024);
    std::vector<iovec> iov = {{a.data(), a.size()}};
    uio u = kernel_read(iov, static_cast<off_t>(1) << 41);
    EXPECT_EQ(physio(&dev, &u, 0), EINVAL);
    u = kernel_read(iov, 0);
    u.uio_segflg = UIO_USERSPACE;  // no process: nothing is accessible
    EXPECT_EQ(physio(&dev, &u, 0), EFAULT);
    EXPECT_TRUE(FakeDisk::pieces.empty());
    EXPECT_EQ(u.uio_resid, 1024);
}

// User memory: the process's map must allow the transfer's direction (a device read writes
// the regions), and the buffer carries the user address while mapped.
TEST_F(Physio, UserRegionsMustBeAccessibleForTheDirection) {
    constexpr int kPages = 4;
    alignas(PAGE_SIZE) static char area[kPages * PAGE_SIZE];
    auto base = reinterpret_cast<vm_offset_t>(area);
    ASSERT_LT(base + sizeof area, VM_MAXUSER_ADDRESS);
    vmspace* vm = vmspace_alloc(base, base + sizeof area);
    vm_map_lock(&vm->vm_map);
    ASSERT_EQ(vm_map_insert(&vm->vm_map, nullptr, 0, base, base + 2 * PAGE_SIZE, VM_PROT_READ | VM_PROT_WRITE,
                            VM_PROT_ALL, 0), KERN_SUCCESS);
    ASSERT_EQ(vm_map_insert(&vm->vm_map, nullptr, 0, base + 2 * PAGE_SIZE, base + sizeof area, VM_PROT_READ,
                            VM_PROT_ALL, 0), KERN_SUCCESS);
    vm_map_unlock(&vm->vm_map);
    proc p{};
    p.p_vmspace = vm;
    curproc = &p;
    struct Case {
        size_t offset, len;
        uio_rw rw;
        int error;
    };
    const Case cases[] = {
        {100, 2 * PAGE_SIZE - 100, UIO_READ, 0},
        {PAGE_SIZE, 2 * PAGE_SIZE, UIO_READ, EFAULT},  // its second page is read-only
        {PAGE_SIZE, 2 * PAGE_SIZE, UIO_WRITE, 0},
        {3 * PAGE_SIZE, 2 * PAGE_SIZE, UIO_WRITE, EFAULT},  // past the map
    };
    for (const Case& c : cases) {
        FakeDisk::pieces.clear();
        std::vector<iovec> iov = {{area + c.offset, c.len}};
        off_t where = c.rw == UIO_WRITE ? 65536 : 0;  // writes stay clear of what was read
        uio u = {iov.data(), 1, where, static_cast<int>(c.len), UIO_USERSPACE, c.rw, &p};
        EXPECT_EQ(physio(&dev, &u, 0), c.error) << c.offset << "+" << c.len;
        EXPECT_EQ(u.uio_resid, c.error != 0 ? static_cast<int>(c.len) : 0);
        EXPECT_EQ(FakeDisk::pieces.size(), c.error != 0 ? 0u : 1u);
        EXPECT_EQ(p.p_lock, 0) << "the hold is dropped";
    }
    EXPECT_EQ(memcmp(area + 100, FakeDisk::medium.data(), 2 * PAGE_SIZE - 100), 0);
    curproc = nullptr;
    vmspace_free(vm);
}

}  // namespace
}  // namespace rk
