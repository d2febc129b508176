// The boot-device list in a modelled CMOS: the Teknor and Force layouts with the Teknor
// checksum, the text leaves with hostile and mistyped lists, the disk driver's questions and
// the current boot device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_model.h"
#include "chassis/crv_cmos.h"
#include "chassis/crv_re.h"
#include "host.h"
#include "kern/linker/linker_set.h"
#include "kern/sysctl/sysctl.h"

namespace rk {
namespace {

class BootDev : public ::testing::Test {
protected:
    static void SetUpTestSuite() { board::register_sysctls(); }
    void SetUp() override {
        board::use(&b_);
        for (int r = 0; r < 0x7d; r++) b_.cmos[r] = static_cast<uint8_t>(r * 7);
        crv_re_type = CRV_BOARD_TEKNOR;
        crv_re_bdevstatus = 0;
        crvhost_bootdevs = crvhost_std_bootdevs;
        (void)host::console_take();
    }
    void TearDown() override {
        crv_machine = nullptr;
        smb_ctlr_initialized = 0;
        crv_re_type = 0;
        crvhost_bootdevs = crvhost_std_bootdevs;
    }
    static std::vector<int> oid_of(const char* text) {
        int out[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
        size_t len = sizeof out;
        EXPECT_EQ(kernel_sysctl(nullptr, meta, 2, out, &len, text, strlen(text), &len), 0) << text;
        return std::vector<int>(out, out + len / sizeof(int));
    }
    // Writes text (when given) and gives back what the leaf served, or the error.
    static std::string text(const char* leaf, const char* write = nullptr, int* error = nullptr) {
        std::vector<int> oid = oid_of(leaf);
        char buf[128] = {};
        size_t len = sizeof buf;
        int e = kernel_sysctl(nullptr, oid.data(), static_cast<u_int>(oid.size()), buf, &len, write,
                              write != nullptr ? strlen(write) : 0, &len);
        if (error != nullptr) *error = e;
        else EXPECT_EQ(e, 0) << leaf;
        return buf;
    }
    // The usual read: once to refresh, once to see.
    static std::string now(const char* leaf) {
        (void)text(leaf);
        return text(leaf);
    }
    uint16_t sum_of_bytes() const {
        unsigned s = 0;
        for (int r = 0; r < 0x7d; r++) s += b_.cmos[r];
        return static_cast<uint16_t>(s);
    }
    void consistent_checksum() {
        uint16_t s = sum_of_bytes();
        b_.cmos[0x7d] = static_cast<uint8_t>(s >> 8);
        b_.cmos[0x7e] = static_cast<uint8_t>(s);
    }
    board::Board b_;
};

TEST_F(BootDev, MaskParsing) {
    struct P {
        const char* text;
        int mask;
    } cases[] = {
        {"", 0},
        {"disk,lan", 3},
        {"lan,disk", 3},
        {"pcmcia-flash,compact-flash,disk,lan", 0xf},
        {"disk,disk", 2},
        {"compact-flash,bogus", -1},
        {"bogus", -1},
        {"disk,", -1},
        {",disk", -1},
        {"disk,,lan", -1},
        {"Disk", -1},
        {"dis", -1},
        {"disk ", -1},
        {"floppy", -1},
    };
    for (const P& p : cases) EXPECT_EQ(crvhost_bootstr_to_mask(p.text), p.mask) << p.text;
    crvhost_bootdevs = crvhost_vask_bootdevs;
    EXPECT_EQ(crvhost_bootstr_to_mask("floppy,lan"), 9);
    EXPECT_STREQ(crvhost_bootmask_to_str(0xf), "floppy,compact-flash,disk,lan");
    crvhost_bootdevs = crvhost_std_bootdevs;
    EXPECT_STREQ(crvhost_bootmask_to_str(0), "");
    EXPECT_STREQ(crvhost_bootmask_to_str(5), "compact-flash,lan");
    EXPECT_STREQ(crvhost_bootnum_to_str(1), "disk");
    EXPECT_STREQ(crvhost_bootnum_to_str(7), "unknown");
    EXPECT_EQ(crvhost_bootname_to_ent("diskette", 4)->devnum, 1) << "a length picks a prefix";
}

TEST_F(BootDev, TeknorListAndChecksum) {
    b_.cmos[0x64] = 0x87;  // other bits kept
    consistent_checksum();
    (void)text("machdep.bootdevs", "disk,lan");
    EXPECT_EQ(b_.cmos[0x64], (0x87 & ~0x78) | 0x18);
    EXPECT_EQ(b_.cmos_sum(), sum_of_bytes()) << "the checksum follows the change";
    EXPECT_EQ(text("machdep.bootdevs"), "disk,lan");
    std::vector<int> oid = oid_of("machdep.bootdevs");
    size_t n = 0;
    EXPECT_EQ(kernel_sysctl(nullptr, oid.data(), static_cast<u_int>(oid.size()), nullptr, nullptr, "", 1, &n), 0);
    EXPECT_EQ(now("machdep.bootdevs"), "pcmcia-flash,compact-flash,disk,lan") << "an empty list is every device";
    EXPECT_EQ(text("machdep.bootdevs", "lan   "), "pcmcia-flash,compact-flash,disk,lan");
    EXPECT_EQ(now("machdep.bootdevs"), "lan") << "trailing blanks are dropped";
    EXPECT_EQ(b_.cmos_sum(), sum_of_bytes());
}

TEST_F(BootDev, MistypedListsAreRefusedWhole) {
    consistent_checksum();
    (void)text("machdep.bootdevs", "compact-flash");
    uint8_t before[128];
    memcpy(before, b_.cmos, sizeof before);
    for (const char* bad : {"compact-flash,bogus", "bogus", "disk,,lan", ",", "disk;lan"}) {
        int e;
        (void)text("machdep.bootdevs", bad, &e);
        EXPECT_EQ(e, EINVAL) << bad;
        EXPECT_EQ(memcmp(before, b_.cmos, sizeof before), 0) << bad << ": the CMOS is untouched";
    }
    EXPECT_EQ(now("machdep.bootdevs"), "compact-flash");
    int e;
    std::string toolong(64, 'd');
    (void)text("machdep.bootdevs", toolong.c_str(), &e);
    EXPECT_EQ(e, EINVAL);
    (void)text("machdep.nextbootdev", "bogus", &e);
    EXPECT_EQ(e, EINVAL);
    EXPECT_EQ(memcmp(before, b_.cmos, sizeof before), 0);
}

TEST_F(BootDev, NextDeviceBothBoards) {
    b_.cmos[0x5d] = 0x9f;
    consistent_checksum();
    (void)text("machdep.nextbootdev", "disk");
    EXPECT_EQ(b_.cmos[0x5d], (0x9f & ~0x60) | 0x20);
    EXPECT_EQ(b_.cmos_sum(), sum_of_bytes());
    EXPECT_EQ(now("machdep.nextbootdev"), "disk");
    crv_re_type = CRV_BOARD_FORCE;
    b_.cmos[0x6f] = 0x80;
    EXPECT_EQ(text("machdep.nextbootdev", "pcmcia-flash"), "disk");
    EXPECT_EQ(b_.cmos[0x6f], 0x80 | 0x60);
    (void)text("machdep.bootdevs", "compact-flash,lan");
    EXPECT_EQ(b_.cmos[0x6f], 0x80 | 0x60 | 5) << "the Force list shares the register, no checksum";
    EXPECT_EQ(now("machdep.bootdevs"), "compact-flash,lan");
}

TEST_F(BootDev, BoardsWithoutAList) {
    for (uint32_t kind : {CRV_BOARD_CUMIN, CRV_BOARD_CPV5000}) {
        crv_re_type = kind;
        EXPECT_EQ(text("machdep.bootdevs", "disk"), "");
        EXPECT_EQ(text("machdep.nextbootdev", "bogus"), "") << "accepted without effect";
        EXPECT_EQ(crvhost_is_in_bootmask(0), 1);
        EXPECT_EQ(crvhost_is_in_bootmask(1), 1);
        crvhost_remove_from_bootmask(0);
        EXPECT_EQ(crv_re_bdevstatus, 0);
        crvhost_determine_currbootdev();
        EXPECT_STREQ(currbootdev, "unknown");
    }
    EXPECT_TRUE(b_.writes.empty());
}

TEST_F(BootDev, DisksInAndOffTheList) {
    b_.cmos[0x64] = 0x04 << 3;  // compact flash only
    EXPECT_NE(crvhost_is_in_bootmask(0), 0);
    EXPECT_EQ(crvhost_is_in_bootmask(1), 0);
    EXPECT_EQ(crvhost_is_in_bootmask(2), 1);
    EXPECT_EQ(crvhost_is_in_bootmask(-1), 1);
    EXPECT_EQ(crv_re_bdevstatus, BDEV_AD1_MISSING);
    b_.cmos[0x64] = 0x06 << 3;
    consistent_checksum();
    crvhost_remove_from_bootmask(0);
    crvhost_remove_from_bootmask(0);
    EXPECT_EQ(host::console_take(), "ad0 removed from the Boot List\n");
    crvhost_remove_from_bootmask(1);
    EXPECT_EQ(host::console_take(), "ad1 removed from the Boot List\nthere are no boot devices for the next boot\n");
    EXPECT_EQ(crv_re_bdevstatus, BDEV_AD1_MISSING | BDEV_AD0_REMOVED | BDEV_AD1_REMOVED);
    EXPECT_EQ(b_.cmos[0x64] & 0x78, 0);
    EXPECT_EQ(b_.cmos_sum(), sum_of_bytes()) << "removals keep the checksum";
    crvhost_remove_from_bootmask(5);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(BootDev, CurrentBootDevice) {
    struct C {
        int mask, next;
        const char* dev;
    } cases[] = {
        {0xf, 2, "pcmcia-flash"},   // before the compact flash comes the PC card
        {0x3, 2, "lan"},            // the walk wraps from the table's start to its end
        {0x4, 1, "compact-flash"},
        {0x2, 0, "disk"},
        {0x1, 3, "lan"},
        {0x0, 1, "disk"},           // an empty list: the next device itself
        {0x8, 3, "pcmcia-flash"},   // only itself listed: the walk comes back to it
    };
    for (const C& c : cases) {
        b_.cmos[0x64] = static_cast<uint8_t>(c.mask << 3);
        b_.cmos[0x5d] = static_cast<uint8_t>(c.next << 5);
        crvhost_determine_currbootdev();
        EXPECT_STREQ(currbootdev, c.dev) << c.mask << " " << c.next;
    }
    // A vask chassis names the first device "floppy".
    b_.smb[0x57].bytes[4] = 0x05;
    b_.smb[0x57].bytes[5] = 0x02;
    b_.cmos[0x64] = 0x8 << 3;
    b_.cmos[0x5d] = 3 << 5;
    crvhost_determine_currbootdev();
    EXPECT_STREQ(currbootdev, "floppy");
}

TEST_F(BootDev, BootSuccess) {
    consistent_checksum();
    std::vector<int> oid = oid_of("machdep.bootsuccess");
    auto put = [&](int v) {
        size_t n = 0;
        return kernel_sysctl(nullptr, oid.data(), static_cast<u_int>(oid.size()), nullptr, nullptr, &v, sizeof v, &n);
    };
    EXPECT_EQ(put(7), 0);
    EXPECT_EQ(bootflag, 1);
    EXPECT_EQ(b_.cmos[0x5d] & 0x60, 0x60);
    EXPECT_EQ(b_.cmos_sum(), sum_of_bytes());
    crv_re_type = CRV_BOARD_CPV5000;
    cpv5000_altroot = 1;
    EXPECT_EQ(put(1), 0);
    EXPECT_EQ(bootflag, 0) << "booted from the alternate root: not reported";
    EXPECT_TRUE(b_.writes.empty());
    EXPECT_EQ(put(2), 0);
    EXPECT_EQ(cpv5000_altroot, 0);
    EXPECT_EQ(bootflag, 1);
    EXPECT_EQ(b_.writes, (std::vector<board::PortWrite>{{0x5d, 0x0d}, {0x5f, 4}}));
    crv_re_type = CRV_BOARD_CUMIN;
    EXPECT_EQ(put(42), 0);
    EXPECT_EQ(bootflag, 42);
}

}  // namespace
}  // namespace rk
