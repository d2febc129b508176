// Root-device names from the loader's boot-device word, and the disk-label bounds check.
#include <gtest/gtest.h>

#include <string>

#include "dev/disk/disklabel.h"
#include "host.h"
#include "i386/autoconf/autoconf.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "vfs/bio/buf.h"

namespace rk {
namespace {

constexpr int DISK_BMAJ = 30, DISK_CMAJ = 230, FD_CMAJ = 231;

cdevsw disk_sw = {nullopen, nullopen, noread, nowrite, noioctl, seltrue, nommap, nostrategy, "tad", DISK_CMAJ,
                  nodump, nopsize, D_DISK, DISK_BMAJ};
cdevsw fd_sw = {nullopen, nullopen, noread, nowrite, noioctl, seltrue, nommap, nostrategy, "tfd", FD_CMAJ,
                nodump, nopsize, D_DISK, FD_BMAJOR};

constexpr uint32_t word(uint32_t slice, uint32_t unit, uint32_t part, uint32_t maj) {
    return B_DEVMAGIC | slice << 20 | unit << 16 | part << 8 | maj;
}

class SetRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cdevsw_add(&disk_sw), 0);
        ASSERT_EQ(cdevsw_add(&fd_sw), 0);
        (void)host::console_take();
    }
    void TearDown() override {
        for (const char*& n : rootdevnames) {
            if (n != nullptr) free(const_cast<char*>(n), M_DEVBUF);
            n = nullptr;
        }
        EXPECT_EQ(cdevsw_remove(&disk_sw), 0);
        EXPECT_EQ(cdevsw_remove(&fd_sw), 0);
    }
    static std::string name(int i) { return rootdevnames[i] != nullptr ? rootdevnames[i] : "(null)"; }
};

TEST_F(SetRoot, NamesFromTheBootDeviceWord) {
    struct Case {
        uint32_t bootdev;
        const char* first;
        const char* second;
        const char* message;
    } cases[] = {
        {word(2, 0, 0, DISK_BMAJ), "ufs:tad0s1a", "ufs:tad0a", ""},
        {word(1, 3, 4, DISK_BMAJ), "ufs:tad3e", "(null)", ""},  // the compatibility slice
        {word(0, 1, 0, DISK_BMAJ), "ufs:tad1a", "(null)", ""},
        {word(5, 1, 0, FD_BMAJOR), "ufs:tfd1c", "(null)", ""},  // a floppy: slice 0, partition c
        {word(2, 0, 0, DISK_BMAJ) & ~B_MAGICMASK, "(null)", "(null)", "no B_DEVMAGIC (bootdev=0x20001e)\n"},
        {word(0, 0, 0, 77), "(null)", "(null)", "no devsw (majdev=77 bootdev=0xa000004d)\n"},
        {word(32, 0, 0, DISK_BMAJ), "(null)", "(null)", "bad slice\n"},
    };
    for (const Case& c : cases) {
        setroot(c.bootdev);
        EXPECT_EQ(name(0), c.first) << std::hex << c.bootdev;
        EXPECT_EQ(name(1), c.second) << std::hex << c.bootdev;
        EXPECT_EQ(host::console_take(), c.message) << std::hex << c.bootdev;
        TearDown();
        SetUp();
    }
}

TEST(BoundsCheck, Table) {
    disklabel label{};
    label.d_partitions[0] = {100, 16, 0, 0, 0, 0};  // size, offset
    label.d_partitions[1] = {50, 200, 0, 0, 0, 0};
    specinfo dev0{}, dev1{};
    dev0.si_udev = makeudev(DISK_CMAJ, 0);
    dev1.si_udev = makeudev(DISK_CMAJ, 1);
    struct Case {
        specinfo* dev;
        bool read;
        int wlabel;
        int64_t blkno;
        long bcount;
        int result, error;
        long bcount_after, resid;
        int64_t pblkno;
        const char* what;
    } cases[] = {
        {&dev0, false, 0, 1, 512, -1, EROFS, 512, 0, 0, "a write over the label"},
        {&dev0, false, 0, 0, 1024, -1, EROFS, 1024, 0, 0, "a write across the label"},
        {&dev0, true, 0, 1, 512, 1, 0, 512, 0, 17, "a read of the label"},
        {&dev0, false, 1, 1, 512, 1, 0, 512, 0, 17, "a label write allowed"},
        {&dev0, false, 0, 2, 512, 1, 0, 512, 0, 18, "a write after the label"},
        {&dev1, true, 0, 50, 4096, 0, 0, 4096, 4096, 0, "a read at the end"},
        {&dev1, true, 0, 47, 4096, 1, 0, 1536, 0, 247, "8 sectors cut to the 3 left"},
        {&dev1, true, 0, -1, 512, -1, EINVAL, 512, 0, 0, "a negative block"},
        {&dev1, true, 0, 51, 512, -1, EINVAL, 512, 0, 0, "a read past the end"},
        {&dev1, true, 0, 49, 1, 1, 0, 1, 0, 249, "a partial sector"},
    };
    for (const Case& c : cases) {
        buf bp;
        bp.b_dev = c.dev;
        bp.b_flags = c.read ? B_READ : 0;
        bp.b_blkno = c.blkno;
        bp.b_bcount = c.bcount;
        EXPECT_EQ(bounds_check_with_label(&bp, &label, c.wlabel), c.result) << c.what;
        EXPECT_EQ(bp.b_error, c.error) << c.what;
        EXPECT_EQ((bp.b_flags & B_ERROR) != 0, c.error != 0) << c.what;
        EXPECT_EQ(bp.b_bcount, c.bcount_after) << c.what;
        EXPECT_EQ(bp.b_resid, c.resid) << c.what;
        if (c.result == 1) EXPECT_EQ(bp.b_pblkno, c.pblkno) << c.what;
    }
}

}  // namespace
}  // namespace rk
