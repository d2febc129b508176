// Disk labels through the whole disk layer over a fake drive: written through a slice and
// read back, found or refused on the media as the label rules say, and replaced by ioctl
// against the open partitions, with hostile labels from user space.
#include <gtest/gtest.h>

#include <string>

#include "fake_disk.h"

namespace rk::test {
namespace {

constexpr uint32_t S = 63, SIZE = 2000;  // the native slice (slice 2)

class Label : public DiskFixture {
protected:
    void SetUp() override {
        DiskFixture::SetUp();
        make(4096);
        mbr({mbr_entry(DOSPTYP_NATIVE, S, SIZE), mbr_entry(0x83, 2100, 1000)});
    }
    // Puts l (slice-relative) on the media in its absolute form at byte `at` of sector S + 1.
    void put(disklabel l, uint32_t at = 0, bool resum = true) {
        for (int i = 0; i < MAXPARTITIONS && i < l.d_npartitions; i++)
            if (l.d_partitions[i].p_size != 0 || l.d_partitions[i].p_offset != 0) l.d_partitions[i].p_offset += S;
        if (resum) disklabel_sum(&l);
        memcpy(drive_.sector(S + 1) + at, &l, sizeof l);
    }
    disklabel on_media(uint32_t at = 0) {
        disklabel l;
        memcpy(&l, drive_.sector(S + 1) + at, sizeof l);
        return l;
    }
    disklabel get(int slice, int part = RAW_PART) {
        disklabel l{};
        EXPECT_EQ(ioctl(slice, part, DIOCGDINFO, &l), 0);
        return l;
    }
    static disklabel sample() { return make_label(SIZE, {{500, 16, 2048, 7, 8, 16}, {1000, 516, 0, 1, 0, 0}}); }
};

TEST_F(Label, WrittenThroughTheSliceAndReadBack) {
    ASSERT_EQ(open(2, RAW_PART), 0);
    ASSERT_EQ(table()->dss_slices[2].ds_label, nullptr) << "blank media has no label";
    disklabel l = sample();
    ASSERT_EQ(ioctl(2, RAW_PART, DIOCSDINFO, &l), 0);
    // The label sector is guarded while label writing is off.
    alignas(4) uint8_t sec[512] = {};
    memcpy(sec, &l, sizeof l);
    int on = 0;
    ASSERT_EQ(ioctl(2, RAW_PART, DIOCWLABEL, &on), 0);
    EXPECT_EQ(io(2, RAW_PART, LABELSECTOR, sec, 512, false), EROFS);
    EXPECT_EQ(on_media().d_magic, 0u);
    on = 1;
    ASSERT_EQ(ioctl(2, RAW_PART, DIOCWLABEL, &on), 0);
    ASSERT_EQ(io(2, RAW_PART, LABELSECTOR, sec, 512, false), 0);
    // On the media: absolute starts, a valid sum; the caller's data is given back relative.
    disklabel m = on_media();
    EXPECT_EQ(dkcksum(&m), 0);
    EXPECT_EQ(m.d_partitions[0].p_offset, S + 16);
    EXPECT_EQ(m.d_partitions[RAW_PART].p_offset, S);
    disklabel back;
    memcpy(&back, sec, sizeof back);
    EXPECT_EQ(back.d_partitions[0].p_offset, 16u);
    EXPECT_EQ(dkcksum(&back), 0);

    // A first open rebuilds the table and reads it, shared by slice 0 and slice 2.
    ASSERT_EQ(close(2, RAW_PART), 0);
    ASSERT_EQ(open(2, 0), 0);
    ASSERT_NE(table()->dss_slices[2].ds_label, nullptr);
    EXPECT_EQ(table()->dss_slices[0].ds_label, table()->dss_slices[2].ds_label);
    disklabel r = get(2);
    EXPECT_EQ(memcmp(r.d_partitions, l.d_partitions, sizeof r.d_partitions), 0);
    EXPECT_EQ(r.d_secperunit, SIZE);

    // DIOCWDINFO rewrites it in place; the open partition 'a' keeps its place.
    disklabel w = r;
    w.d_partitions[4] = {100, 1600, 0, 0, 0, 0};
    disklabel_sum(&w);
    ASSERT_EQ(ioctl(2, RAW_PART, DIOCWDINFO, &w), 0);
    m = on_media();
    EXPECT_EQ(m.d_partitions[4].p_offset, S + 1600);
    EXPECT_EQ(dkcksum(&m), 0);
    ASSERT_EQ(close(2, 0), 0);
    ASSERT_EQ(open(2, 4), 0) << "the new partition opens after a rebuild";
    EXPECT_EQ(get(2).d_partitions[4].p_offset, 1600u);
    EXPECT_EQ(close(2, 4), 0);
}

// What the media holds, and what the slice gets.
struct MediaCase {
    const char* name;
    void (*mutate)(disklabel* l, bool* resum, uint32_t* at);
    bool labelled;
    const char* message;        // on the console, or null
    uint32_t b_size, c_size;    // partition 'b' and 'c' sizes after the read, when labelled
};

TEST_F(Label, MediaLabelsCheckedAgainstTheSlice) {
    const MediaCase cases[] = {
        {"sound", [](disklabel*, bool*, uint32_t*) {}, true, nullptr, 1000, SIZE},
        {"at byte 4", [](disklabel*, bool*, uint32_t* at) { *at = 4; }, true, nullptr, 1000, SIZE},
        {"checksum", [](disklabel* l, bool* resum, uint32_t*) { l->d_packname[0] ^= 1; *resum = false; }, false,
         "cannot find label (disk label corrupted)", 0, 0},
        {"nine partitions", [](disklabel* l, bool*, uint32_t*) { l->d_npartitions = 9; }, false,
         "disk label corrupted", 0, 0},
        {"second magic", [](disklabel* l, bool*, uint32_t*) { l->d_magic2 = 0; }, false, "no disk label", 0, 0},
        {"partition past the slice", [](disklabel* l, bool*, uint32_t*) { l->d_partitions[1].p_size = 1500; }, true,
         "rejecting partition in disk label: it isn't entirely within the slice", 0, SIZE},
        {"partition wraps", [](disklabel* l, bool*, uint32_t*) { l->d_partitions[1].p_size = 0xfffffff0u; }, true,
         "rejecting partition", 0, SIZE},
        {"raw partition elsewhere", [](disklabel* l, bool*, uint32_t*) { l->d_partitions[RAW_PART].p_offset = 1; },
         false, "raw partition offset != slice offset", 0, 0},
        {"raw partition too large", [](disklabel* l, bool*, uint32_t*) { l->d_partitions[RAW_PART].p_size = 3000; },
         true, "truncating raw partition", 1000, SIZE},
        {"bad-sector table", [](disklabel* l, bool*, uint32_t*) { l->d_flags = D_BADSECT; }, false,
         "bad sector table not supported", 0, 0},
        {"no geometry", [](disklabel* l, bool*, uint32_t*) { l->d_secpercyl = 0; }, false, "d_secpercyl <= 0", 0, 0},
        {"other sector size", [](disklabel* l, bool*, uint32_t*) { l->d_secsize = 1024; }, false,
         "inconsistent sector size", 0, 0},
    };
    for (const MediaCase& c : cases) {
        SCOPED_TRACE(c.name);
        memset(drive_.sector(S + 1), 0, 512);
        disklabel l = sample();
        bool resum = true;
        uint32_t at = 0;
        c.mutate(&l, &resum, &at);
        put(l, at, resum);
        (void)host::console_take();
        ASSERT_EQ(open(2, RAW_PART), 0);
        std::string out = host::console_take();
        disklabel* lp = table()->dss_slices[2].ds_label;
        EXPECT_EQ(lp != nullptr, c.labelled) << out;
        if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
        if (lp != nullptr && c.labelled) {
            EXPECT_EQ(lp->d_partitions[0].p_offset, 16u);
            EXPECT_EQ(lp->d_partitions[1].p_size, c.b_size);
            EXPECT_EQ(lp->d_partitions[RAW_PART].p_size, c.c_size);
            EXPECT_EQ(dkcksum(lp), 0);
        }
        EXPECT_EQ(open(2, 0), c.labelled ? 0 : EINVAL) << "partition 'a' needs a label";
        if (c.labelled) EXPECT_EQ(close(2, 0), 0);
        ASSERT_EQ(close(2, RAW_PART), 0);
    }
}

struct SetCase {
    const char* name;
    void (*mutate)(disklabel* l);
    bool resum;
    int flags;
    int slice;
    int error;
};

// New labels from user space against a slice whose partition 'a' is open.
TEST_F(Label, SetLabelRefusesWhatWouldHurtOpenPartitions) {
    put(sample());
    const SetCase cases[] = {
        {"same", [](disklabel*) {}, true, FWRITE, 2, 0},
        {"shrink a", [](disklabel* l) { l->d_partitions[0].p_size = 499; }, true, FWRITE, 2, EBUSY},
        {"move a", [](disklabel* l) { l->d_partitions[0].p_offset = 17; }, true, FWRITE, 2, EBUSY},
        {"count hides a", [](disklabel* l) { l->d_npartitions = 0; }, true, FWRITE, 2, EBUSY},
        {"huge count", [](disklabel* l) { l->d_npartitions = 0xffff; }, true, FWRITE, 2, EINVAL},
        {"nine", [](disklabel* l) { l->d_npartitions = 9; }, true, FWRITE, 2, EINVAL},
        {"checksum", [](disklabel* l) { l->d_rpm ^= 1; }, false, FWRITE, 2, EINVAL},
        {"magic", [](disklabel* l) { l->d_magic = 0; }, true, FWRITE, 2, EINVAL},
        {"raw moved", [](disklabel* l) { l->d_partitions[RAW_PART].p_offset = 5; }, true, FWRITE, 2, EXDEV},
        {"partition too big", [](disklabel* l) { l->d_partitions[5] = {SIZE + 1, 0, 0, 0, 0, 0}; }, true, FWRITE, 2,
         ENOSPC},
        {"unit too big", [](disklabel* l) { l->d_secperunit = SIZE + 1; }, true, FWRITE, 2, ENOSPC},
        {"read-only open", [](disklabel*) {}, true, FREAD, 2, EBADF},
        {"whole disk", [](disklabel*) {}, true, FWRITE, WHOLE_DISK_SLICE, ENODEV},
        {"grow a", [](disklabel* l) { l->d_partitions[0].p_size = 510; }, true, FWRITE, 2, 0},
    };
    ASSERT_EQ(open(2, 0), 0);
    ASSERT_EQ(open(WHOLE_DISK_SLICE, RAW_PART), 0);
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        disklabel l = sample();
        c.mutate(&l);
        if (c.resum) disklabel_sum(&l);
        EXPECT_EQ(ioctl(c.slice, c.slice == 2 ? 0 : RAW_PART, DIOCSDINFO, &l, c.flags), c.error);
        disklabel now = get(2, 0);
        EXPECT_EQ(now.d_partitions[0].p_offset, 16u);
        EXPECT_GE(now.d_partitions[0].p_size, 500u);
    }
    // The write guard is a writer's switch too, and foreign ioctls reach the driver.
    int on = 1;
    EXPECT_EQ(ioctl(2, 0, DIOCWLABEL, &on, FREAD), EBADF);
    EXPECT_EQ(ioctl(WHOLE_DISK_SLICE, RAW_PART, DIOCWLABEL, &on), ENODEV);
    EXPECT_EQ(ioctl(2, 0, 0x20006400, &on), ENOTTY);
    EXPECT_EQ(close(WHOLE_DISK_SLICE, RAW_PART), 0);
    EXPECT_EQ(close(2, 0), 0);
}

TEST_F(Label, ChecksumCoversTheTableInUse) {
    disklabel l = sample();
    EXPECT_EQ(dkcksum(&l), 0);
    l.d_partitions[7].p_size = 1;  // in the table
    EXPECT_NE(dkcksum(&l), 0);
    l = sample();
    l.d_npartitions = 3;
    disklabel_sum(&l);
    l.d_partitions[5].p_size = 77;  // beyond the count: not summed
    EXPECT_EQ(dkcksum(&l), 0);
    l.d_npartitions = 0xffff;  // a count beyond the record stops at its end
    (void)dkcksum(&l);
}

}  // namespace
}  // namespace rk::test
