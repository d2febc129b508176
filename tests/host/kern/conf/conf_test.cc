// Device switches and device-number records: registration rules and their messages, the
// block-major map, record lookup and the static stash, naming and its bound. Majors 200-215
// are this test's own, and every switch added is removed again.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host.h"
#include "kern/conf/conf.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

class ConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::console_take();
        free_devt = 0;
    }
    void TearDown() override {
        for (cdevsw* sw : added_) EXPECT_EQ(cdevsw_remove(sw), 0);
        free_devt = 0;
        devfs_create_hook = nullptr;
    }
    cdevsw* sw(const char* name, int maj, int bmaj = -1, uint32_t flags = 0) {
        switches_.push_back(cdevsw{});
        cdevsw* s = &switches_.back();
        s->d_name = name;
        s->d_maj = maj;
        s->d_bmaj = bmaj;
        s->d_flags = flags;
        return s;
    }
    void add(cdevsw* s) {
        ASSERT_EQ(cdevsw_add(s), 0);
        added_.push_back(s);
    }
    std::deque<cdevsw> switches_;
    std::vector<cdevsw*> added_;
};

TEST(DevNumbers, Encoding) {
    EXPECT_EQ(makeudev(3, 0x120045), (3u << 8) | 0x120045u);
    udev_t d = makeudev(0x42, 0x00ab00cd);
    EXPECT_EQ(umajor(d), 0x42);
    EXPECT_EQ(uminor(d), 0x00ab00cd);
    specinfo rec{};
    rec.si_udev = d;
    EXPECT_EQ(major(&rec), 0x42);
    EXPECT_EQ(lminor(&rec), 0xcd | (0x00ab00cd >> 8));
    EXPECT_EQ(dev2udev(NODEV), NOUDEV);
    EXPECT_EQ(udev2dev(NOUDEV, UDEV_CHR), NODEV);
}

TEST_F(ConfTest, AddRefusesBadMajorsWithTheirMessages) {
    struct {
        cdevsw* s;
        const char* message;
    } rows[] = {
        {sw("big", 256), "big: ERROR: driver has bogus cdevsw->d_maj = 256\n"},
        {sw("neg", -1), "neg: ERROR: driver has bogus cdevsw->d_maj = -1\n"},
        {sw("bbig", 200, 300, D_DISK), "bbig: ERROR: driver has bogus cdevsw->d_bmaj = 300\n"},
        {sw("tape", 200, 4, D_TAPE), "ERROR: \"tape\" bmaj but is not a disk\n"},
    };
    for (auto& row : rows) {
        EXPECT_EQ(cdevsw_add(row.s), EINVAL);
        EXPECT_EQ(host::console_take(), row.message);
    }
    EXPECT_EQ(cdevsw_table[200], nullptr);
    EXPECT_EQ(cdevsw_remove(sw("big", 256)), EINVAL);
}

TEST_F(ConfTest, UsurpersAreWarnedAndWin) {
    cdevsw* a = sw("aa", 201, 40, D_DISK);
    cdevsw* b = sw("bb", 201);
    cdevsw* c = sw("cc", 202, 40, D_DISK);
    add(a);
    EXPECT_EQ(bmaj2cmaj[40], 201);
    add(b);
    EXPECT_EQ(host::console_take(), "WARNING: \"bb\" is usurping \"aa\"'s cdevsw[]\n");
    EXPECT_EQ(cdevsw_table[201], b);
    add(c);
    EXPECT_EQ(host::console_take(), "WARNING: \"cc\" is usurping \"bb\"'s bmaj\n");
    EXPECT_EQ(bmaj2cmaj[40], 202);
    EXPECT_EQ(cdevsw_remove(c), 0);
    EXPECT_EQ(bmaj2cmaj[40], NOMAJ);
    added_.pop_back();
}

TEST_F(ConfTest, RemovingWithoutBlockMajorLeavesTheMapAlone) {
    cdevsw* disk = sw("dk", 203, 41, D_DISK);
    add(disk);
    cdevsw* plain = sw("pl", 204);
    add(plain);
    EXPECT_EQ(cdevsw_remove(plain), 0);
    added_.pop_back();
    EXPECT_EQ(bmaj2cmaj[41], 203);
    EXPECT_EQ(cdevsw_table[204], nullptr);
}

TEST_F(ConfTest, BlockNumbersFindTheCharacterRecord) {
    add(sw("wd", 205, 42, D_DISK));
    specinfo* c = makedev(205, 3);
    EXPECT_EQ(makebdev(42, 3), c);
    EXPECT_EQ(udev2dev(makeudev(42, 3), UDEV_BLK), c);
    EXPECT_EQ(udev2dev(makeudev(205, 3), UDEV_CHR), c);
    EXPECT_EQ(devsw(c), cdevsw_table[205]);
}

TEST_F(ConfTest, MakedevFindsTheSameRecord) {
    specinfo* a = makedev(206, 0x10007);
    EXPECT_EQ(makedev(206, 0x10007), a);
    EXPECT_NE(makedev(206, 7), a);
    EXPECT_EQ(a->si_udev, makeudev(206, 0x10007));
}

// Records come from the stash until 50 have been handed out, then always from the allocator,
// even when stash records were given back meanwhile.
TEST_F(ConfTest, StashServesTheFirstFiftyOnly) {
    free_devt = 1;
    int minor = 0;
    specinfo* dev;
    do {
        dev = makedev(207, minor++);
    } while (dev->si_flags & SI_STASHED);
    ASSERT_LT(minor, 60);
    uint32_t inuse = M_DEVT->ks_inuse;
    specinfo* stashed = makedev(207, 0);
    if (stashed->si_flags & SI_STASHED) freedev(stashed);
    specinfo* next = makedev(208, 1);
    EXPECT_FALSE(next->si_flags & SI_STASHED);
    EXPECT_EQ(M_DEVT->ks_inuse, inuse + 1);
    freedev(next);
    freedev(dev);
    EXPECT_EQ(M_DEVT->ks_inuse, inuse - 1);
}

TEST_F(ConfTest, FreedevKeepsRecordsInUse) {
    specinfo* dev = makedev(209, 1);
    freedev(dev);  // free_devt is 0
    EXPECT_EQ(makedev(209, 1), dev);
    free_devt = 1;
    dev->si_drv1 = dev;
    freedev(dev);
    EXPECT_EQ(makedev(209, 1), dev);
    dev->si_drv1 = nullptr;
}

specinfo* hooked;
int hooked_mode;
void create_hook(specinfo* dev, uid_t, gid_t, int perms) {
    hooked = dev;
    hooked_mode = perms;
}

TEST_F(ConfTest, MakeDevNamesAndCallsTheHook) {
    cdevsw* s = sw("nm", 210);
    add(s);
    devfs_create_hook = create_hook;
    specinfo* dev = make_dev(s, 5, UID_ROOT, GID_WHEEL, 0640, "nm%d", 5);
    EXPECT_STREQ(dev->si_name, "nm5");
    EXPECT_EQ(dev->si_devsw, s);
    EXPECT_EQ(hooked, dev);
    EXPECT_EQ(hooked_mode, 0640);
    EXPECT_STREQ(devtoname(dev), "nm5");
    destroy_dev(dev);
    EXPECT_EQ(dev->si_devsw, nullptr);
    EXPECT_PANIC(make_dev(nullptr, 0, 0, 0, 0, "x"), "make_dev: null devsw");
}

// A name longer than the field is cut at 15 characters; nothing after the field changes.
TEST_F(ConfTest, MakeDevBoundsTheName) {
    cdevsw* s = sw("long", 211);
    add(s);
    specinfo* dev = makedev(211, 1);
    dev->si_drv1 = &dev;
    make_dev(s, 1, UID_ROOT, GID_WHEEL, 0600, "%s", "a-very-long-device-name-indeed");
    EXPECT_STREQ(dev->si_name, "a-very-long-dev");
    EXPECT_EQ(dev->si_drv1, &dev);
    EXPECT_EQ(dev->si_devsw, s);
    destroy_dev(dev);
}

TEST_F(ConfTest, DevtonameOfUnnamedRecords) {
    add(sw("FD", 212));
    EXPECT_STREQ(devtoname(makedev(212, 3)), "#FD/3");
    EXPECT_STREQ(devtoname(makedev(212, 0x10000)), "#FD/0x10000");
    EXPECT_STREQ(devtoname(makedev(213, 255)), "#213/255");
}

TEST_F(ConfTest, UnknownUdevTypeEntersTheDebugger) {
    EXPECT_EQ(udev2dev(makeudev(214, 1), 7), NODEV);
    EXPECT_NE(host::console_take().find("udev2dev(...,7)"), std::string::npos);
}

}  // namespace
}  // namespace rk
