// Special-device vnodes: block-device reads and writes through the buffer cache against a
// memory disk (partial blocks, the device's end, hostile offsets, write-back by fsync and its
// failure reported), character I/O straight to the driver, the alias counts that decide when
// the driver sees a close, disk write opens under a mounted file system, and the advisory-lock
// answers.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "bio_fixture.h"
#include "fs/specfs/specfs.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/fd/fcntl.h"

namespace rk {
namespace {

constexpr int kDiskMajor = 62, kDiskBmajor = 40, kChrMajor = 63, kSizedMajor = 65, kSizedBmajor = 41;
constexpr int kDiskBytes = 6 * BLKDEV_IOSIZE + 1024;  // ends inside a block

// The memory disk: its bytes, its opens and closes, a switch to fail every write, a count of
// writes to fail before the rest succeed, and a call made once when the next write is done.
struct MemDisk {
    static inline std::vector<uint8_t> bytes;
    static inline int opens, closes, fail_writes, fail_next, strategies, refused;
    static inline void (*after_next_write)();
    static void reset() {
        bytes.assign(kDiskBytes, 0);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
        opens = closes = fail_writes = fail_next = strategies = refused = 0;
        after_next_write = nullptr;
    }
    static int open(specinfo*, int, int, proc*) {
        opens++;
        return 0;
    }
    static int close(specinfo*, int, int, proc*) {
        closes++;
        return 0;
    }
    static void strategy(buf* bp) {
        strategies++;
        int64_t off = bp->b_blkno * DEV_BSIZE;
        bool read = (bp->b_flags & B_READ) != 0;
        if (!read && (fail_writes || (fail_next > 0 && fail_next-- > 0))) {
            bp->b_flags |= B_ERROR;
            bp->b_error = EIO;
            bp->b_resid = bp->b_bcount;
        } else {
            long n = off >= kDiskBytes ? 0 : std::min<long>(bp->b_bcount, kDiskBytes - static_cast<long>(off));
            if (read)
                memcpy(bp->b_data, bytes.data() + off, static_cast<size_t>(n));
            else
                memcpy(bytes.data() + off, bp->b_data, static_cast<size_t>(n));
            bp->b_resid = bp->b_bcount - n;
        }
        biodone(bp);
        if (!read && after_next_write != nullptr) std::exchange(after_next_write, nullptr)();
    }
};
cdevsw disk_sw = {MemDisk::open, MemDisk::close, noread, nowrite, noioctl, seltrue, nommap, MemDisk::strategy,
                  "memdisk", kDiskMajor, nodump, nopsize, D_DISK, kDiskBmajor};

// The same disk telling its size, and refusing a buffered write that reaches past its end
// the way the disk layer does (the data would be lost at write-back).
void sized_strategy(buf* bp) {
    if (!(bp->b_flags & B_READ) && bp->b_blkno * DEV_BSIZE + bp->b_bcount > kDiskBytes) {
        MemDisk::refused++;
        bp->b_flags |= B_ERROR;
        bp->b_error = ENOSPC;
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    MemDisk::strategy(bp);
}
int sized_psize(specinfo*) { return kDiskBytes / DEV_BSIZE; }
cdevsw sized_sw = {MemDisk::open, MemDisk::close, noread, nowrite, noioctl, seltrue, nommap, sized_strategy,
                   "sizeddisk", kSizedMajor, nodump, sized_psize, D_DISK, kSizedBmajor};

// A character device that records what reaches it.
struct Chr {
    static inline int opens, closes, reads, writes, ioctls;
    static inline int last_ioctl;
    static int open(specinfo*, int, int, proc*) {
        opens++;
        return 0;
    }
    static int close(specinfo*, int, int, proc*) {
        closes++;
        return 0;
    }
    static int read(specinfo*, uio* uio, int) {
        reads++;
        char c = 'r';
        int error = 0;
        while (uio->uio_resid > 0 && error == 0) error = uiomove(&c, 1, uio);
        return error;
    }
    static int write(specinfo*, uio* uio, int) {
        writes++;
        uio->uio_offset += uio->uio_resid;
        uio->uio_resid = 0;
        return 0;
    }
    static int ioctl(specinfo*, u_long cmd, caddr_t, int, proc*) {
        ioctls++;
        last_ioctl = static_cast<int>(cmd);
        return 0;
    }
    static void reset() { opens = closes = reads = writes = ioctls = last_ioctl = 0; }
};
cdevsw chr_sw = {Chr::open, Chr::close, Chr::read, Chr::write, Chr::ioctl, seltrue, nommap, nostrategy,
                 "spect", kChrMajor, nodump, nopsize, 0, -1};

class SpecTest : public host::BioTest {
protected:
    static void SetUpTestSuite() {
        host::BioTest::SetUpTestSuite();
        specfs_start();
        static bool added;
        if (!added) {
            ASSERT_EQ(cdevsw_add(&disk_sw), 0);
            ASSERT_EQ(cdevsw_add(&chr_sw), 0);
            ASSERT_EQ(cdevsw_add(&sized_sw), 0);
            added = true;
        }
    }
    void SetUp() override {
        host::BioTest::SetUp();
        MemDisk::reset();
        Chr::reset();
        securelevel = 0;
    }
    void TearDown() override {
        for (vnode* v : made_) vgone(v);
        made_.clear();
        securelevel = 0;
        host::BioTest::TearDown();
        host::console_take();
    }
    vnode* device(vtype type, specinfo* dev) {
        vnode* v;
        EXPECT_EQ(getnewvnode(VT_NON, nullptr, spec_vnodeop_p, &v), 0);
        v->v_type = type;
        addalias(v, dev);
        made_.push_back(v);
        return v;
    }
    vnode* disk() { return device(VBLK, makedev(kDiskMajor, 0)); }
    static int rw(uio_rw dir, vnode* v, void* base, int len, off_t off, int ioflag = 0, int* resid = nullptr) {
        iovec iov = {base, static_cast<size_t>(len)};
        uio u = {&iov, 1, off, len, UIO_SYSSPACE, dir, nullptr};
        int error = dir == UIO_READ ? VOP_READ(v, &u, ioflag, nullptr) : VOP_WRITE(v, &u, ioflag, nullptr);
        if (resid != nullptr) *resid = u.uio_resid;
        return error;
    }
    std::vector<vnode*> made_;
};

TEST_F(SpecTest, BlockReadsComeThroughTheCacheOnce) {
    vnode* v = disk();
    std::vector<uint8_t> got(3000);
    int resid;
    ASSERT_EQ(rw(UIO_READ, v, got.data(), 3000, 4000, 0, &resid), 0);  // straddles blocks 0 and 1
    EXPECT_EQ(resid, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), MemDisk::bytes.begin() + 4000));
    int before = MemDisk::strategies;
    ASSERT_EQ(rw(UIO_READ, v, got.data(), 3000, 4000), 0);
    EXPECT_EQ(MemDisk::strategies, before) << "a second read of cached blocks stays in the cache";
}

TEST_F(SpecTest, BlockReadStopsAtTheDeviceEnd) {
    vnode* v = disk();
    std::vector<uint8_t> got(4096, 0xee);
    int resid;
    ASSERT_EQ(rw(UIO_READ, v, got.data(), 4096, kDiskBytes - 100, 0, &resid), 0);
    EXPECT_EQ(resid, 4096 - 100) << "a read past the end is short, not an error";
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, MemDisk::bytes.end() - 100));
    ASSERT_EQ(rw(UIO_READ, v, got.data(), 4096, kDiskBytes + 8192, 0, &resid), 0);
    EXPECT_EQ(resid, 4096);
}

TEST_F(SpecTest, HostileOffsetsAndLengths) {
    vnode* v = disk();
    uint8_t b[16];
    struct Case {
        off_t off;
        int len;
        int read_error, write_error;
        const char* what;
    } cases[] = {
        {-1, 16, EINVAL, EINVAL, "a negative offset"},
        {INT64_MIN, 16, EINVAL, EINVAL, "the most negative offset"},
        {INT64_MAX - 8, 16, 0, EFBIG, "an offset no block number reaches"},
        {int64_t{1} << 41, 16, 0, EFBIG, "2 TiB"},
        {0, -5, EINVAL, EINVAL, "a negative length"},
    };
    for (const Case& c : cases) {
        iovec iov = {b, 16};
        uio u = {&iov, 1, c.off, c.len, UIO_SYSSPACE, UIO_READ, nullptr};
        EXPECT_EQ(VOP_READ(v, &u, 0, nullptr), c.len == 0 ? 0 : c.read_error) << c.what;
        uio w = {&iov, 1, c.off, c.len, UIO_SYSSPACE, UIO_WRITE, nullptr};
        EXPECT_EQ(VOP_WRITE(v, &w, 0, nullptr), c.write_error) << c.what;
    }
}

TEST_F(SpecTest, PartialWritesWaitForFsyncWholeBlocksGoAtOnce) {
    vnode* v = disk();
    std::vector<uint8_t> data(BLKDEV_IOSIZE + 10, 0xab);
    ASSERT_EQ(rw(UIO_WRITE, v, data.data(), 10, 5), 0);
    EXPECT_NE(MemDisk::bytes[5], 0xab) << "a partial block is a delayed write";
    EXPECT_FALSE(v->v_dirtyblkhd.empty());
    ASSERT_EQ(rw(UIO_WRITE, v, data.data(), BLKDEV_IOSIZE, 2 * BLKDEV_IOSIZE), 0);
    EXPECT_EQ(MemDisk::bytes[2 * BLKDEV_IOSIZE], 0xab) << "a whole block is written at once";
    EXPECT_EQ(VOP_FSYNC(v, nullptr, MNT_WAIT, nullptr), 0);
    EXPECT_EQ(MemDisk::bytes[5], 0xab);
    EXPECT_EQ(MemDisk::bytes[14], 0xab);
    EXPECT_EQ(MemDisk::bytes[15], static_cast<uint8_t>(15 * 7)) << "the block's other bytes kept";
    EXPECT_TRUE(v->v_dirtyblkhd.empty());
}

TEST_F(SpecTest, FsyncReportsWritesThatKeepFailing) {
    vnode* v = disk();
    uint8_t data[10] = {};
    ASSERT_EQ(rw(UIO_WRITE, v, data, 10, 0), 0);
    MemDisk::fail_writes = 1;
    EXPECT_EQ(VOP_FSYNC(v, nullptr, MNT_WAIT, nullptr), EIO) << "never 0 over lost data";
    EXPECT_TRUE(v->v_dirtyblkhd.empty()) << "a hopeless buffer is given up, not redirtied for ever";
}

// Blocks dirty again after the writes drained are no lost data by themselves: fsync goes round
// again and says 0 once they are written.
vnode* redirtied;
TEST_F(SpecTest, FsyncSaysZeroWhenBlocksDirtyAgainAreWrittenInTheEnd) {
    struct Case {
        int fail_next;
        void (*after_next_write)();
        const char* what;
    } cases[] = {
        {0,
         [] {
             uint8_t d[10] = {1};
             ASSERT_EQ(rw(UIO_WRITE, redirtied, d, 10, 0), 0);
         },
         "the block written is dirty again when its write is done (soft updates do this)"},
        {2, nullptr, "a write that fails twice and then goes through"},
    };
    for (const Case& c : cases) {
        MemDisk::reset();
        redirtied = disk();
        uint8_t data[10] = {};
        ASSERT_EQ(rw(UIO_WRITE, redirtied, data, 10, 0), 0);
        MemDisk::fail_next = c.fail_next;
        MemDisk::after_next_write = c.after_next_write;
        EXPECT_EQ(VOP_FSYNC(redirtied, nullptr, MNT_WAIT, nullptr), 0) << c.what;
        EXPECT_TRUE(redirtied->v_dirtyblkhd.empty()) << c.what;
        EXPECT_EQ(VOP_FSYNC(redirtied, nullptr, MNT_WAIT, nullptr), 0) << c.what << ": nothing kept for later";
    }
}

// Buffered writes through a disk that knows its size: refused at the call past the end, cut
// short across it, and the block holding the end written back only as far as the end.
TEST_F(SpecTest, WritesPastTheDeviceEndAreRefusedWhenMade) {
    std::vector<uint8_t> data(2 * BLKDEV_IOSIZE, 0x5a);
    constexpr int LAST = kDiskBytes / BLKDEV_IOSIZE * BLKDEV_IOSIZE;  // the short last block
    struct Case {
        off_t off;
        int len, ioflag;
        int error, written;
        const char* what;
    } cases[] = {
        {kDiskBytes - 40, 100, 0, 0, 40, "across the end: cut short to the end"},
        {LAST, BLKDEV_IOSIZE, 0, 0, kDiskBytes - LAST, "a whole block at the short last block"},
        {LAST + 10, 20, 0, 0, 20, "inside the short last block"},
        {LAST - 100, 2 * BLKDEV_IOSIZE, IO_SYNC, 0, kDiskBytes - LAST + 100, "synchronous, across the end"},
        {kDiskBytes, 10, 0, ENOSPC, 0, "at the end"},
        {kDiskBytes + DEV_BSIZE, 10, 0, EINVAL, 0, "past the end"},
        {kDiskBytes + 1, 10, IO_SYNC, EINVAL, 0, "one byte past the end, synchronous"},
    };
    for (const Case& c : cases) {
        MemDisk::reset();
        vnode* v = device(VBLK, makedev(kSizedMajor, 0));
        int resid;
        EXPECT_EQ(rw(UIO_WRITE, v, data.data(), c.len, c.off, c.ioflag, &resid), c.error) << c.what;
        EXPECT_EQ(c.len - resid, c.written) << c.what;
        EXPECT_EQ(VOP_FSYNC(v, nullptr, MNT_WAIT, nullptr), 0) << c.what << ": nothing is lost at write-back";
        EXPECT_EQ(MemDisk::refused, 0) << c.what;
        for (int i = 0; i < c.written; i++) {
            if (MemDisk::bytes[static_cast<size_t>(c.off + i)] != 0x5a) {
                ADD_FAILURE() << c.what << ": byte " << c.off + i << " not on the disk";
                break;
            }
        }
        std::vector<uint8_t> back(BLKDEV_IOSIZE, 0);
        ASSERT_EQ(rw(UIO_READ, v, back.data(), BLKDEV_IOSIZE, LAST, 0, &resid), 0) << c.what;
        EXPECT_EQ(resid, BLKDEV_IOSIZE - (kDiskBytes - LAST)) << c.what << ": reads still end at the end";
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + (kDiskBytes - LAST), MemDisk::bytes.begin() + LAST))
            << c.what;
        vgone(v);
        made_.pop_back();
    }
}

TEST_F(SpecTest, CharacterIoGoesStraightToTheDriver) {
    vnode* v = device(VCHR, makedev(kChrMajor, 1));
    char b[8];
    int resid;
    ASSERT_EQ(rw(UIO_READ, v, b, 8, 0, 0, &resid), 0);
    EXPECT_EQ(resid, 0);
    EXPECT_EQ(b[7], 'r');
    EXPECT_EQ(Chr::reads, 1);
    EXPECT_EQ(rw(UIO_READ, v, b, 0, 0), 0);
    EXPECT_EQ(Chr::reads, 1) << "a read of nothing never reaches the driver";
    EXPECT_EQ(rw(UIO_WRITE, v, b, 8, 0), 0);
    EXPECT_EQ(Chr::writes, 1);
    EXPECT_EQ(VOP_IOCTL(v, 0x1234, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Chr::last_ioctl, 0x1234);
    EXPECT_EQ(VOP_BMAP(v, 7, nullptr, nullptr, nullptr, nullptr), 0) << "null result pointers are skipped";
}

TEST_F(SpecTest, OnlyTheLastCloseOfAllAliasesReachesTheDriver) {
    specinfo* dev = makedev(kChrMajor, 2);
    vnode* a = device(VCHR, dev);
    vnode* b = device(VCHR, dev);
    ASSERT_EQ(VOP_OPEN(a, FREAD, nullptr, nullptr), 0);
    ASSERT_EQ(VOP_OPEN(b, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(Chr::opens, 2);
    EXPECT_EQ(vcount(a), 2);
    EXPECT_EQ(count_dev(dev), 2);
    EXPECT_EQ(VOP_CLOSE(a, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(Chr::closes, 0) << "another alias is still open";
    vrele(a);
    made_.erase(made_.begin());
    vgone(a);
    EXPECT_EQ(vcount(b), 1);
    EXPECT_EQ(VOP_CLOSE(b, FREAD, nullptr, nullptr), 0);
    EXPECT_EQ(Chr::closes, 1);
    chr_sw.d_flags |= D_TRACKCLOSE;
    vnode* c = device(VCHR, dev);
    EXPECT_EQ(VOP_CLOSE(c, FREAD, nullptr, nullptr), 0);
    chr_sw.d_flags &= ~D_TRACKCLOSE;
    EXPECT_EQ(Chr::closes, 2) << "a switch that wants every close gets it with aliases open";
}

TEST_F(SpecTest, RevokedDeviceIsClosedAndDead) {
    vnode* v = device(VCHR, makedev(kChrMajor, 3));
    ASSERT_EQ(VOP_OPEN(v, FREAD, nullptr, nullptr), 0);
    vgone(v);
    EXPECT_EQ(Chr::closes, 1) << "the forced clean closes the device";
    char b[4];
    EXPECT_EQ(rw(UIO_READ, v, b, 4, 0), EIO);
    EXPECT_EQ(Chr::reads, 0);
    EXPECT_EQ(v->v_rdev, nullptr) << "off the device's alias list";
}

TEST_F(SpecTest, DiskWriteOpensUnderAMountedFileSystem) {
    specinfo* dev = makedev(kDiskMajor, 0);
    vnode* v = device(VBLK, dev);
    mount m{};
    struct Case {
        uint32_t mnt_flag;
        bool mounted;
        int level, mode, error;
        const char* what;
    } cases[] = {
        {0, true, 0, FWRITE, EBUSY, "mounted read-write"},
        {MNT_RDONLY, true, 0, FWRITE, 0, "mounted read-only, level 0"},
        {MNT_RDONLY, true, 1, FWRITE, EPERM, "mounted read-only, level 1"},
        {0, false, 1, FWRITE, 0, "not mounted, level 1"},
        {0, false, 2, FWRITE, EPERM, "not mounted, level 2"},
        {0, true, 2, FREAD, 0, "reading is always allowed"},
    };
    for (const Case& c : cases) {
        m.mnt_flag = c.mnt_flag;
        dev->si_un.disk.si_mountpoint = c.mounted ? &m : nullptr;
        securelevel = c.level;
        EXPECT_EQ(VOP_OPEN(v, c.mode, nullptr, nullptr), c.error) << c.what;
    }
    dev->si_un.disk.si_mountpoint = nullptr;
}

TEST_F(SpecTest, AdvisoryLocksAndNamespaceOperations) {
    vnode* v = device(VCHR, makedev(kChrMajor, 4));
    EXPECT_EQ(VOP_ADVLOCK(v, nullptr, 0, nullptr, F_FLOCK), EOPNOTSUPP);
    EXPECT_EQ(VOP_ADVLOCK(v, nullptr, 0, nullptr, 0), EINVAL);
    EXPECT_EQ(VOP_ACCESS(v, VREAD, nullptr, nullptr), EBADF);
    EXPECT_EQ(VOP_OPEN(device(VCHR, makedev(kChrMajor + 1, 0)), FREAD, nullptr, nullptr), ENXIO)
        << "a device without a driver";
}

}  // namespace
}  // namespace rk
