// Slice tables built by a disk's first open over a fake drive: from an MBR image with an
// extended chain, without an MBR, with one slice only; the names given to the slices' and
// partitions' devices, the open rules, the table's rebuild and the sizes and dump checks.
#include <gtest/gtest.h>

#include <string>

#include "fake_disk.h"
#include "kern/shutdown/shutdown.h"
#include "vfs/mount/mount.h"
#include "vm/page/vm_page.h"

namespace rk::test {
namespace {

constexpr uint32_t DISK = 20000;

class Slices : public DiskFixture {
protected:
    // Primary: FAT at 63, the native slice at 1000, an extended slice at 4000 holding two
    // logical slices (one link deep), an empty entry.
    void image() {
        make(DISK);
        mbr({mbr_entry(0x0c, 63, 900), mbr_entry(DOSPTYP_NATIVE, 1000, 2000), mbr_entry(DOSPTYP_EXT, 4000, 6000)});
        mbr({mbr_entry(0x83, 63, 937), mbr_entry(DOSPTYP_EXT, 1000, 5000)}, 4000);
        mbr({mbr_entry(0x82, 63, 500)}, 5000);
    }
    diskslices info() {
        diskslices s{};
        EXPECT_EQ(ioctl(WHOLE_DISK_SLICE, RAW_PART, DIOCGSLICEINFO, &s), 0);
        return s;
    }
};

struct WantSlice {
    uint32_t offset, size;
    int type;
};

TEST_F(Slices, FromAnMbrWithAnExtendedChain) {
    image();
    ASSERT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), 0);
    EXPECT_EQ(drive_.opens, 1);
    diskslices s = info();
    const WantSlice want[] = {
        {1000, 2000, DOSPTYP_NATIVE},  // slice 0 mirrors the first native slice
        {0, DISK, 0},
        {63, 900, 0x0c},
        {1000, 2000, DOSPTYP_NATIVE},
        {4000, 6000, DOSPTYP_EXT},
        {0, 0, 0},
        {4063, 937, 0x83},
        {5063, 500, 0x82},
    };
    ASSERT_EQ(s.dss_nslices, std::size(want));
    EXPECT_EQ(s.dss_first_native, 3);
    EXPECT_EQ(s.dss_secsize, 512);
    EXPECT_EQ(s.dss_secmult, 1);
    EXPECT_EQ(s.dss_secshift, 0);
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.dss_slices[i].ds_offset, want[i].offset);
        EXPECT_EQ(s.dss_slices[i].ds_size, want[i].size);
        EXPECT_EQ(s.dss_slices[i].ds_type, want[i].type);
    }
    EXPECT_NE(s.dss_slices[WHOLE_DISK_SLICE].ds_label, nullptr) << "the whole disk always has a label";
    EXPECT_EQ(s.dss_slices[WHOLE_DISK_SLICE].ds_openmask, 1u << RAW_PART);
    // Nodes of the slices with a size, by their names.
    EXPECT_STREQ(dev(2, RAW_PART)->si_name, "rfk0s1");
    EXPECT_STREQ(dev(7, RAW_PART)->si_name, "rfk0s6");
    EXPECT_STREQ(dev(WHOLE_DISK_SLICE, RAW_PART)->si_name, "rfk0");

    // Opens: slices past the count, and partitions without a label.
    EXPECT_EQ(open(8, RAW_PART), ENXIO);
    EXPECT_EQ(open(6, 0), EINVAL);
    ASSERT_EQ(open(6, RAW_PART), 0);
    // Transfers land in the slice.
    alignas(4) uint8_t sec[512];
    memset(sec, 0x5a, sizeof sec);
    ASSERT_EQ(io(6, RAW_PART, 936, sec, 512, false), 0);
    EXPECT_EQ(drive_.image[(4063 + 936) * 512], 0x5a);
    EXPECT_EQ(io(6, RAW_PART, 937, sec, 512, true), 0) << "a read at the end: nothing moved, no error";
    EXPECT_EQ(io(6, RAW_PART, 937, sec, 512, false), ENOSPC) << "a write at the end has nowhere to go";
    EXPECT_EQ(io(6, RAW_PART, 938, sec, 512, false), EINVAL);
    EXPECT_EQ(close(6, RAW_PART), 0);
    EXPECT_EQ(close(WHOLE_DISK_SLICE, RAW_PART), 0);
    EXPECT_EQ(drive_.closes, 1) << "the driver is closed with the last partition";
}

// A node whose sectors meet a mounted node's of the same disk is busy: mounting or swapping
// there would write under the mounted file system; disjoint slices are free.
TEST_F(Slices, NodesOverAMountedNodeAreBusy) {
    image();
    ASSERT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), 0);
    ASSERT_EQ(open(2, RAW_PART), 0);
    ASSERT_EQ(open(3, RAW_PART), 0);
    ASSERT_EQ(open(COMPATIBILITY_SLICE, RAW_PART), 0);
    ASSERT_NE(vfs_disk_overlap, nullptr);
    mount fake{};
    dev(2, RAW_PART)->si_un.disk.si_mountpoint = &fake;
    struct Case {
        int slice;
        mount* want;
    } cases[] = {
        {WHOLE_DISK_SLICE, &fake},       // the whole disk holds slice 1
        {3, nullptr},                    // the native slice lies past it
        {COMPATIBILITY_SLICE, nullptr},  // which slice 0 mirrors
        {2, nullptr},                    // its own mount is vfs_mountedon's to see
    };
    for (const Case& c : cases) EXPECT_EQ(vfs_disk_overlap(dev(c.slice, RAW_PART)), c.want) << c.slice;
    // A write open must see the writable mount even when a read-only one is found first.
    mount ro{};
    ro.mnt_flag = MNT_RDONLY;
    dev(3, RAW_PART)->si_un.disk.si_mountpoint = &ro;
    EXPECT_EQ(vfs_disk_overlap(dev(WHOLE_DISK_SLICE, RAW_PART)), &fake) << "the writable mount first";
    EXPECT_EQ(vfs_mounted_over(dev(WHOLE_DISK_SLICE, RAW_PART)), &fake);
    dev(3, RAW_PART)->si_un.disk.si_mountpoint = &fake;
    EXPECT_EQ(vfs_disk_overlap(dev(COMPATIBILITY_SLICE, RAW_PART)), &fake) << "the same sectors under two names";
    dev(2, RAW_PART)->si_un.disk.si_mountpoint = nullptr;
    dev(3, RAW_PART)->si_un.disk.si_mountpoint = &ro;
    EXPECT_EQ(vfs_mounted_over(dev(WHOLE_DISK_SLICE, RAW_PART)), &ro) << "only a read-only mount over it";
    dev(3, RAW_PART)->si_un.disk.si_mountpoint = nullptr;
    EXPECT_EQ(vfs_disk_overlap(dev(WHOLE_DISK_SLICE, RAW_PART)), nullptr) << "nothing mounted, nothing busy";
    EXPECT_EQ(vfs_mounted_over(dev(WHOLE_DISK_SLICE, RAW_PART)), nullptr);
    for (int slice : {COMPATIBILITY_SLICE, 3, 2, WHOLE_DISK_SLICE}) EXPECT_EQ(close(slice, RAW_PART), 0);
}

TEST_F(Slices, WithoutAnMbrSliceZeroIsTheDisk) {
    make(DISK);
    // A label at sector 1 of the disk gives slice 0 its partitions.
    disklabel l = make_label(DISK, {{1000, 16, 0, 7, 8, 16}});
    memcpy(drive_.sector(1), &l, sizeof l);
    ASSERT_EQ(open(COMPATIBILITY_SLICE, RAW_PART), 0);
    diskslices s = info();
    ASSERT_EQ(s.dss_nslices, 2u);
    EXPECT_EQ(s.dss_slices[0].ds_offset, 0u);
    EXPECT_EQ(s.dss_slices[0].ds_size, DISK);
    EXPECT_EQ(s.dss_first_native, 0);
    EXPECT_STREQ(dev(COMPATIBILITY_SLICE, RAW_PART)->si_name, "rfk0c");
    EXPECT_STREQ(dev(COMPATIBILITY_SLICE, 0)->si_name, "rfk0a");
    ASSERT_EQ(open(COMPATIBILITY_SLICE, 0), 0);
    EXPECT_EQ(diskpsize(dev(COMPATIBILITY_SLICE, 0)), 1000);
    EXPECT_EQ(close(COMPATIBILITY_SLICE, 0), 0);
    EXPECT_EQ(close(COMPATIBILITY_SLICE, RAW_PART), 0);
    // dssize opens and closes what is not open.
    EXPECT_EQ(diskpsize(dev(COMPATIBILITY_SLICE, 0)), 1000);
    EXPECT_EQ(drive_.opens, drive_.closes);
}

// Slice 0's label is read through a record of its own. One made for the read alone goes
// again, open after open; a labelled slice 0 names it, and one that was there stays.
TEST_F(Slices, LabelReadLeavesNoRecordBehind) {
    const int compat_raw = dkmakeminor(0, COMPATIBILITY_SLICE, RAW_PART);
    const struct {
        const char* what;
        bool label, there_before;
        bool kept;
    } cases[] = {
        {"no label", false, false, false},
        {"a label names slice 0's 'c'", true, false, true},
        {"a record made before the open", false, true, true},
    };
    make(DISK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (specinfo* d = dev_lookup(FAKE_MAJ, compat_raw); d != nullptr) {
            free_devt = 1;  // left by an earlier case or test
            destroy_dev(d);
            free_devt = 0;
        }
        ASSERT_EQ(dev_lookup(FAKE_MAJ, compat_raw), nullptr);
        disklabel l = make_label(DISK);
        if (!c.label) memset(&l, 0, sizeof l);
        memcpy(drive_.sector(1), &l, sizeof l);
        specinfo* before = c.there_before ? makedev(FAKE_MAJ, compat_raw) : nullptr;
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), 0);
            specinfo* now = dev_lookup(FAKE_MAJ, compat_raw);
            EXPECT_EQ(now != nullptr, c.kept) << "round " << round;
            if (before != nullptr) EXPECT_EQ(now, before);
            if (c.label && now != nullptr) EXPECT_STREQ(now->si_name, "rfk0c");
            ASSERT_EQ(close(WHOLE_DISK_SLICE, RAW_PART), 0);
        }
    }
}

TEST_F(Slices, FlagsOneSliceAndNoLabels) {
    make(DISK, DSO_ONESLICE | DSO_NOLABELS);
    mbr({mbr_entry(0x83, 63, 900)});  // not read
    disklabel l = make_label(DISK, {{1000, 16, 0, 7, 8, 16}});
    memcpy(drive_.sector(1), &l, sizeof l);  // not read either
    ASSERT_EQ(open(COMPATIBILITY_SLICE, RAW_PART), 0);
    EXPECT_EQ(table()->dss_nslices, 2u);
    ASSERT_NE(table()->dss_slices[0].ds_label, nullptr) << "the template's clone, unread";
    EXPECT_STREQ(table()->dss_slices[0].ds_label->d_typename, "amnesiac");
    EXPECT_EQ(close(COMPATIBILITY_SLICE, RAW_PART), 0);
}

TEST_F(Slices, BadSectorSizesAndUnreadableMbr) {
    make(DISK);
    drive_.secsize = 0;  // the driver's template says 0
    EXPECT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), EINVAL);
    drive_.secsize = 700;
    EXPECT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), EINVAL);
    EXPECT_NE(host::console_take().find("invalid sector size 700"), std::string::npos);
    EXPECT_EQ(drive_.opens, drive_.closes);
    drive_.secsize = 512;
    drive_.bad = 0;  // sector 0 cannot be read: the open fails and keeps nothing
    EXPECT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), EIO);
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(drive_.opens, drive_.closes);
    EXPECT_NE(host::console_take().find("reading primary partition table: error"), std::string::npos);
}

// A request on a disk never opened has no table to be checked against: refused, not followed.
TEST_F(Slices, RequestBeforeAnyOpen) {
    make(DISK);
    alignas(4) uint8_t sec[512] = {};
    EXPECT_EQ(io(WHOLE_DISK_SLICE, RAW_PART, 0, sec, 512, true), ENXIO);
    EXPECT_EQ(diskioctl(dev(WHOLE_DISK_SLICE, RAW_PART), DIOCGDINFO, reinterpret_cast<caddr_t>(sec), FREAD, nullptr),
              EINVAL);
    EXPECT_EQ(drive_.opens, 0);
}

// The slice table is read again on request, and the old one stays when it cannot be.
TEST_F(Slices, Resync) {
    image();
    ASSERT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), 0);
    ASSERT_EQ(open(6, RAW_PART), 0);
    int force = 0;
    EXPECT_EQ(ioctl(WHOLE_DISK_SLICE, RAW_PART, DIOCSYNCSLICEINFO, &force), EBUSY);
    EXPECT_EQ(ioctl(6, RAW_PART, DIOCSYNCSLICEINFO, &force), EINVAL);
    ASSERT_EQ(close(6, RAW_PART), 0);
    // A new MBR: one slice.
    mbr({mbr_entry(0x83, 63, 5000)});
    ASSERT_EQ(ioctl(WHOLE_DISK_SLICE, RAW_PART, DIOCSYNCSLICEINFO, &force), 0);
    EXPECT_EQ(info().dss_nslices, 6u);
    EXPECT_EQ(info().dss_slices[2].ds_size, 5000u);
    EXPECT_EQ(info().dss_slices[WHOLE_DISK_SLICE].ds_openmask, 1u << RAW_PART) << "still open";
    // Forced while slice 2 is open, onto a table without slice 6 open: EBUSY, old table kept.
    ASSERT_EQ(open(2, RAW_PART), 0);
    mbr({});
    memset(drive_.sector(0) + DOSMAGICOFF, 0, 2);  // no MBR any more: two slices
    force = 1;
    EXPECT_EQ(ioctl(WHOLE_DISK_SLICE, RAW_PART, DIOCSYNCSLICEINFO, &force), EBUSY);
    EXPECT_EQ(info().dss_nslices, 6u);
    EXPECT_EQ(close(2, RAW_PART), 0);
    EXPECT_EQ(close(WHOLE_DISK_SLICE, RAW_PART), 0);
}

TEST_F(Slices, DumpPlacement) {
    make(DISK);
    disklabel l = make_label(DISK, {{8192, 16, 0, 1, 0, 0}});
    memcpy(drive_.sector(1), &l, sizeof l);
    ASSERT_EQ(open(COMPATIBILITY_SLICE, 0), 0);
    u_int saved_max = Maxmem;
    Maxmem = 1000;  // pages: 8000 sectors
    struct Case {
        long lo;
        int error;
    } cases[] = {{0, 0}, {192, 0}, {193, EINVAL}, {-1, EINVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lo);
        dumplo = c.lo;
        u_int count = 0, blkno = 0, secsize = 0;
        EXPECT_EQ(disk_dumpcheck(dev(COMPATIBILITY_SLICE, 0), &count, &blkno, &secsize), c.error);
        if (c.error == 0) {
            EXPECT_EQ(count, 8000u);
            EXPECT_EQ(blkno, 16u + static_cast<u_int>(c.lo));
            EXPECT_EQ(secsize, 512u);
        }
    }
    Maxmem = saved_max;
    dumplo = 0;
    u_int count, blkno, secsize;
    EXPECT_EQ(disk_dumpcheck(dev(9, 0), &count, &blkno, &secsize), ENXIO);
    EXPECT_EQ(close(COMPATIBILITY_SLICE, 0), 0);
}

}  // namespace
}  // namespace rk::test
