// The root mount's parsing: disk minor numbers from the text after a device name, the root
// device from a path, and a try whose root name or device cannot be used failing without
// mounting anything (in particular not the device an earlier try named).
#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/start/kern_mountroot.h"
#include "vfs/mount/mount.h"
#include "memtree_fixture.h"

namespace rk {
namespace {

constexpr int DISK_CMAJ = 232;

cdevsw disk_sw = {nullopen, nullopen, noread, nowrite, noioctl, seltrue, nommap, nostrategy, "tmd", DISK_CMAJ,
                  nodump, nopsize, D_DISK | D_MEMDISK, -1};

TEST(MountRoot, DiskMinorNumbers) {
    struct Case {
        const char* text;
        int minor;
    } cases[] = {
        {"0c", 2},                           // the compatibility slice's c
        {"0s1a", 0x20000},                   // slice 1 is slice number 2
        {"1", 1 << 16 | 1 << 3 | 2},         // the whole disk, partition c
        {"12a", 0x60},                       // unit 12 in the low bits
        {"40", (32 | 1) << 16 | 8 << 3 | 2}, // unit bits above 31 go with the slice
        {"0x", -1},   {"", -1},   {"c", -1}, {"0s", -1}, {"0ca", -1}, {"0i", -1},
        {"99999999999", -1},                 // a unit too large for the number
    };
    for (const Case& c : cases) EXPECT_EQ(getdiskminordev(c.text), c.minor) << c.text;
}

class MountRootDevice : public ::testing::Test {
protected:
    void SetUp() override {
        memtree_start();
        ASSERT_EQ(cdevsw_add(&disk_sw), 0);
        (void)host::console_take();
    }
    void TearDown() override {
        rootdev = NODEV;
        EXPECT_EQ(cdevsw_remove(&disk_sw), 0);
    }
};

TEST_F(MountRootDevice, NamesAreParsedOrRefused) {
    EXPECT_EQ(setrootbyname("/dev/tmd0c"), 0);
    EXPECT_EQ(rootdev, makedev(DISK_CMAJ, 2));
    EXPECT_EQ(setrootbyname("tmd1s2b"), 0);
    EXPECT_EQ(rootdev, makedev(DISK_CMAJ, 3 << 16 | 1 << 3 | 1));
    struct Case {
        const char* path;
        int result;
        const char* said;
    } cases[] = {
        {"/dev/nodisk0", 2, "no such device 'nodisk0'"},
        {"/dev/tmd", 1, "missing unit number"},
        {"/dev/0c", 1, "missing device name"},
        {"/dev/tmd0q", 1, "invalid disk device name `tmd0q'"},
        {"", 1, "missing device name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setrootbyname(c.path), c.result) << c.path;
        EXPECT_NE(host::console_take().find(c.said), std::string::npos) << c.path;
    }
}

TEST_F(MountRootDevice, ATryThatCannotNameItsDeviceMountsNothing) {
    mount* first = mountlist.first();
    const char* specs[] = {"nocolon", ":/dev/tmd0c", "UFS:/dev/tmd0c", "ufs:/dev/nodisk0", "ufs:/dev/tmd",
                           "nosuchfs:/dev/tmd0c"};
    for (const char* spec : specs) {
        rootdev = makedev(DISK_CMAJ, 2);  // what an earlier try named
        EXPECT_NE(vfs_mountroot_try(spec), 0) << spec;
        EXPECT_EQ(mountlist.first(), first) << spec;
        EXPECT_NE(host::console_take().find("Root mount failed"), std::string::npos) << spec;
    }
    EXPECT_EQ(vfs_mountroot_try(nullptr), EINVAL);
}

}  // namespace
}  // namespace rk
