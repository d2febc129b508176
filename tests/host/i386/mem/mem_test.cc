// The memory devices' reads and writes on the host: null, zero and the random devices for
// real, physical and kernel memory through fake windows that record what reaches them, the
// kernel-range and BIOS-window rules with hostile offsets, and the entropy-line table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host.h"
#include "i386/base/frame.h"
#include "i386/bios/vm86.h"
#include "i386/mem/mem.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/support/malloc.h"
#include "kern/support/random.h"

namespace rk {
namespace {

struct Move {
    uint64_t addr;
    size_t n;
};
std::vector<Move> moves;

int fake_phys(uio* uio, vm_paddr_t pa, size_t n) {
    moves.push_back({pa, n});
    std::vector<uint8_t> page(n, 0xa5);
    return uiomove(page.data(), static_cast<int>(n), uio);
}

int fake_kmem(uio* uio, vm_offset_t va, size_t n) {
    moves.push_back({va, n});
    std::vector<uint8_t> bytes(n, 0x5a);
    return uiomove(bytes.data(), static_cast<int>(n), uio);
}

class MemDev : public ::testing::Test {
protected:
    void SetUp() override {
        moves.clear();
        saved_ = mem_md;
        mem_md = {fake_phys, fake_kmem, nullptr};
        temp_ = M_TEMP->ks_inuse;
    }
    void TearDown() override {
        mem_md = saved_;
        EXPECT_EQ(M_TEMP->ks_inuse, temp_) << "a read leaked its page";
    }
    // One request of the given vectors at offset, in kernel space.
    // The vectors are kept until the next request, so that *out may be looked at.
    int rw(int mnr, uio_rw dir, std::vector<iovec> iov, off_t off, uio* out = nullptr) {
        iov_ = std::move(iov);
        int total = 0;
        for (const iovec& v : iov_) total += static_cast<int>(v.iov_len);
        uio u = {iov_.data(), static_cast<int>(iov_.size()), off, total, UIO_SYSSPACE, dir, nullptr};
        int error = mmrw(makedev(CDEV_MAJOR_MEM, mnr), &u, 0);
        if (out != nullptr) *out = u;
        return error;
    }
    mem_md_ops saved_;
    int64_t temp_ = 0;
    std::vector<iovec> iov_;
};

TEST_F(MemDev, NullReadsEndOfFileAndSwallowsEveryVector) {
    char a[10], b[300];
    uio u;
    ASSERT_EQ(rw(MEM_MINOR_NULL, UIO_WRITE, {{a, 10}, {b, 0}, {b, 300}}, 7, &u), 0);
    EXPECT_EQ(u.uio_resid, 0);
    EXPECT_EQ(u.uio_offset, 317);
    EXPECT_EQ(u.uio_iov[0].iov_len, 0u);
    EXPECT_EQ(u.uio_iov[0].iov_base, b + 300) << "a consumed vector's base moves by its length";
    ASSERT_EQ(rw(MEM_MINOR_NULL, UIO_READ, {{a, 10}}, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 10) << "a read of null is end of file";
}

TEST_F(MemDev, ZeroFillsLargeReadsPageByPageAndSwallowsWrites) {
    std::vector<uint8_t> buf(10000, 0xff);
    uio u;
    ASSERT_EQ(rw(MEM_MINOR_ZERO, UIO_READ, {{buf.data(), buf.size()}}, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 0);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 10000);
    ASSERT_EQ(rw(MEM_MINOR_ZERO, UIO_WRITE, {{buf.data(), buf.size()}}, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 0);
}

TEST_F(MemDev, RandomIsLimitedByEntropyAndUrandomIsNot) {
    std::vector<uint8_t> buf(10000, 0);
    random_state.entropy_count = 0;
    uio u;
    ASSERT_EQ(rw(MEM_MINOR_RANDOM, UIO_READ, {{buf.data(), buf.size()}}, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 10000) << "no entropy: end of file";
    random_state.entropy_count = 8 * 100;
    ASSERT_EQ(rw(MEM_MINOR_RANDOM, UIO_READ, {{buf.data(), buf.size()}}, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 10000 - 100) << "as many bytes as the pool holds entropy for";
    ASSERT_EQ(rw(MEM_MINOR_URANDOM, UIO_READ, {{buf.data(), buf.size()}}, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 0);
    EXPECT_GT(std::count_if(buf.begin(), buf.end(), [](uint8_t c) { return c != 0; }), 9000);
    ASSERT_EQ(rw(MEM_MINOR_RANDOM, UIO_WRITE, {{buf.data(), buf.size()}}, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 0) << "writes are consumed";
}

TEST_F(MemDev, PhysicalMovesStopAtPageEndsOfBothSides) {
    alignas(4096) static uint8_t buf[3 * 4096];
    uio u;
    // 0x1f00 into the physical page, the buffer 0x80 before a page end.
    ASSERT_EQ(rw(MEM_MINOR_MEM, UIO_READ, {{buf + 4096 - 0x80, 0x300}}, 0x12f00, &u), 0);
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[0].addr, 0x12f00u);
    EXPECT_EQ(moves[0].n, 0x80u) << "the buffer's page ends first";
    EXPECT_EQ(moves[1].addr, 0x12f80u);
    EXPECT_EQ(moves[1].n, 0x80u) << "then the physical page";
    EXPECT_EQ(moves[2].addr, 0x13000u);
    EXPECT_EQ(moves[2].n, 0x200u);
    EXPECT_EQ(u.uio_resid, 0);
}

TEST_F(MemDev, HostileOffsetsNeverReachTheWindows) {
    char b[64];
    struct Case {
        int mnr;
        off_t off;
        size_t len;
        int error;
    };
    const Case cases[] = {
        {MEM_MINOR_MEM, -1, 16, EINVAL},
        {MEM_MINOR_MEM, INT64_MIN, 16, EINVAL},
        {MEM_MINOR_MEM, 0x100000000ll, 16, EFAULT},
        {MEM_MINOR_KMEM, 0xbfbff000, 16, EFAULT},
        {MEM_MINOR_KMEM, 0xbfbffff8, 16, EFAULT},
        {MEM_MINOR_KMEM, 0xffc00000, 16, EFAULT},
        {MEM_MINOR_KMEM, 0xffbffff8, 16, EFAULT},
        {MEM_MINOR_KMEM, 0x1000, 16, EFAULT},
        {MEM_MINOR_KMEM, -4096, 16, EFAULT},
        {MEM_MINOR_KMEM, 0x1c0000000ll, 16, EFAULT},
        {5, 0, 16, ENXIO},
        {13, 0, 16, ENXIO},
    };
    for (const Case& c : cases) {
        for (uio_rw dir : {UIO_READ, UIO_WRITE})
            EXPECT_EQ(rw(c.mnr, dir, {{b, c.len}}, c.off), c.error) << "minor " << c.mnr << " offset " << c.off;
    }
    EXPECT_TRUE(moves.empty());
    ASSERT_EQ(rw(MEM_MINOR_KMEM, UIO_READ, {{b, 16}}, 0xc0100000), 0);
    ASSERT_EQ(moves.size(), 1u);
    mem_md = {};
    EXPECT_EQ(rw(MEM_MINOR_MEM, UIO_READ, {{b, 16}}, 0x1000), ENXIO) << "no window: ENXIO";
}

TEST(MemRules, KernelRangeIsRoundedToPages) {
    struct Case {
        off_t off;
        size_t len;
        bool ok;
    };
    const Case cases[] = {
        {0xbfc00000, 4096, true},    {0xbfbfffff, 1, false},      {0xbfc00000, 0, false},
        {0xffbff000, 4096, true},    {0xffbff001, 4096, false},   {0xc0000000, SIZE_MAX, false},
        {0xc0000000, 0x40000000, false}, {0xffffffffll, 1, false}, {-1, 1, false},
        {0x1bfc00000ll, 4096, false},
    };
    for (const Case& c : cases) EXPECT_EQ(kmem_range_ok(c.off, c.len), c.ok) << std::hex << c.off << "+" << c.len;
}

TEST(MemRules, BiosWindowChunks) {
    EXPECT_EQ(bios_window_chunk(0x7fff0, 64), 16u);
    EXPECT_EQ(bios_window_chunk(0x80000, 64), 0u);
    EXPECT_EQ(bios_window_chunk(0, 0x100000), 0x7ffffu);
    EXPECT_EQ(bios_window_chunk(-1, 64), 0u);
    EXPECT_EQ(bios_window_chunk(0x100, -5), 0u);
}

TEST_F(MemDev, BiosReadsTheMappedWindowUpToItsEnd) {
    static uint8_t window[BIOS_WINDOW_SIZE];
    window[0x7ffff] = 0x42;
    mem_md.bios = window;
    char b[64];
    uio u;
    ASSERT_EQ(rw(MEM_MINOR_BIOS, UIO_READ, {{b, 64}}, 0x7fff0, &u), 0);
    EXPECT_EQ(u.uio_resid, 48);
    EXPECT_EQ(static_cast<uint8_t>(b[15]), 0x42);
    ASSERT_EQ(rw(MEM_MINOR_BIOS, UIO_READ, {{b, 64}}, 0x80000, &u), 0);
    EXPECT_EQ(u.uio_resid, 64) << "past the window: end of file";
}

TEST_F(MemDev, RequestLongerThanItsVectorsPanics) {
    char b[8];
    iovec iov = {b, 8};
    uio u = {&iov, 1, 0, 16, UIO_SYSSPACE, UIO_WRITE, nullptr};
    EXPECT_PANIC((void)mmrw(makedev(CDEV_MAJOR_MEM, MEM_MINOR_NULL), &u, 0), "mmrw");
}

TEST(MemRules, ZeroDeviceIsMajorTwoMinorTwelve) {
    EXPECT_TRUE(iszerodev(makedev(CDEV_MAJOR_MEM, MEM_MINOR_ZERO)));
    EXPECT_FALSE(iszerodev(makedev(CDEV_MAJOR_MEM, MEM_MINOR_NULL)));
    EXPECT_FALSE(iszerodev(makedev(3, MEM_MINOR_ZERO)));
}

TEST(MemRules, IoPrivilegeIsTheFlagsField) {
    trapframe tf{};
    tf.tf_eflags = 0x202;
    mem_iopl_grant(&tf);
    EXPECT_EQ(tf.tf_eflags, 0x202u | PSL_IOPL);
    mem_iopl_revoke(&tf);
    EXPECT_EQ(tf.tf_eflags, 0x202u);
    mem_iopl_grant(nullptr);  // a kernel process has no user frame
}

void line_a(void*) {}
void line_b(void*) {}
void pool(void*) {}

TEST(MemRules, EntropyLinesSwapAndRestoreHandlers) {
    void (*handlers[16])(void*) = {};
    void* args[16] = {};
    int unit = 0;
    handlers[3] = line_a;
    args[3] = &unit;
    handlers[5] = line_b;
    mem_entropy_hooks h{};
    for (int bad : {-1, 16, 0x7fff}) {
        EXPECT_EQ(entropy_hook(&h, bad, handlers, args, pool), EINVAL);
        EXPECT_EQ(entropy_unhook(&h, bad, handlers, args), EINVAL);
    }
    ASSERT_EQ(entropy_hook(&h, 3, handlers, args, pool), 0);
    EXPECT_EQ(handlers[3], pool);
    EXPECT_EQ(args[3], &h.sc[3]);
    EXPECT_EQ(h.sc[3].sc_handler, line_a);
    EXPECT_EQ(h.sc[3].sc_arg, &unit);
    EXPECT_EQ(h.sc[3].sc_intr, 3);
    ASSERT_EQ(entropy_hook(&h, 3, handlers, args, pool), 0) << "hooking twice";
    EXPECT_EQ(h.sc[3].sc_handler, line_a) << "keeps the line's own handler";
    ASSERT_EQ(entropy_hook(&h, 5, handlers, args, pool), 0);
    EXPECT_EQ(h.mask, 0x28);
    ASSERT_EQ(entropy_unhook(&h, 3, handlers, args), 0);
    EXPECT_EQ(handlers[3], line_a);
    EXPECT_EQ(args[3], &unit);
    ASSERT_EQ(entropy_unhook(&h, 3, handlers, args), 0) << "unhooking a free line does nothing";
    EXPECT_EQ(handlers[3], line_a);
    EXPECT_EQ(h.mask, 0x20);
}

}  // namespace
}  // namespace rk
