// Requests against slices and partitions: the bounds table (inside, at, across and past the
// end; negative, huge and ragged numbers), the label sector's write guard, sector sizes other
// than 512, and labels written through the buffer by a careless or hostile caller.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "fake_disk.h"

namespace rk::test {
namespace {

constexpr uint32_t S2 = 100, S3 = 2000;  // slice starts

class Dscheck : public ::testing::Test {
protected:
    void SetUp() override {
        (void)host::console_take();
        devbuf_ = M_DEVBUF->ks_memuse;
        tables_ = M_DISK->ks_memuse;
    }
    void TearDown() override {
        dsgone(&ssp_);
        EXPECT_EQ(M_DEVBUF->ks_memuse, devbuf_);
        EXPECT_EQ(M_DISK->ks_memuse, tables_);
        (void)host::console_take();
    }
    // Slice 2: 1000 sectors at S2, labelled (a: 10+100, b: empty, c, d: 500+50, count 4);
    // slice 3: 500 sectors at S3, no label.
    void build(uint32_t secsize) {
        disklabel t{};
        t.d_secsize = secsize;
        t.d_secperunit = 10000;
        ssp_ = dsmakeslicestruct(4, &t);
        ssp_->dss_slices[2] = {S2, 1000, DOSPTYP_NATIVE, nullptr, nullptr, {}, 0, 0};
        ssp_->dss_slices[3] = {S3, 500, 0x83, nullptr, nullptr, {}, 0, 0};
        disklabel l = make_label(1000, {{100, 10, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {50, 500, 0, 0, 0, 0}});
        l.d_secsize = secsize;
        l.d_npartitions = 4;
        disklabel_sum(&l);
        auto* lp = static_cast<disklabel*>(malloc(sizeof l, M_DISK, M_WAITOK));
        *lp = l;
        ssp_->dss_slices[2].ds_label = lp;
    }
    int check(buf* bp, int slice, int part, int64_t blkno, long bcount, bool read, uint32_t extra = 0) {
        bp->b_dev = makedev(FAKE_MAJ, dkmakeminor(0, slice, part));
        bp->b_blkno = blkno;
        bp->b_bcount = bcount;
        bp->b_flags = (read ? B_READ : 0) | extra;
        bp->b_data = reinterpret_cast<caddr_t>(data_);
        return dscheck(bp, ssp_);
    }

    diskslices* ssp_ = nullptr;
    alignas(4) uint8_t data_[8192] = {};
    int32_t devbuf_ = 0, tables_ = 0;
};

struct Case {
    const char* name;
    int slice, part;
    int64_t blkno;
    long bcount;
    bool read;
    int result, error;
    long bcount_after, resid;
    int64_t pblkno;
};

TEST_F(Dscheck, BoundsTable) {
    build(512);
    constexpr int64_t NONE = -1;
    const Case cases[] = {
        {"inside a", 2, 0, 0, 1024, true, 1, 0, 1024, 0, S2 + 10},
        {"last sector of a", 2, 0, 99, 512, false, 1, 0, 512, 0, S2 + 109},
        {"at the end of a", 2, 0, 100, 512, true, 0, 0, 512, 512, NONE},
        {"across the end of a", 2, 0, 98, 2048, true, 1, 0, 1024, 0, S2 + 108},
        {"past the end of a", 2, 0, 101, 512, true, -1, EINVAL, 512, 512, NONE},
        {"far past the end", 2, 0, INT64_MAX, 512, true, -1, EINVAL, 512, 512, NONE},
        {"negative block", 2, 0, -1, 512, true, -1, EINVAL, 512, 512, NONE},
        {"ragged count", 2, 0, 0, 100, true, -1, EINVAL, 100, 100, NONE},
        {"negative count", 2, 0, 0, -512, true, -1, EINVAL, -512, -512, NONE},
        {"empty partition", 2, 1, 0, 512, true, 0, 0, 512, 512, NONE},
        {"inside d", 2, 3, 49, 512, false, 1, 0, 512, 0, S2 + 549},
        {"partition past the count", 2, 5, 0, 512, true, -1, EINVAL, 512, 512, NONE},
        {"slice past the count", 9, RAW_PART, 0, 512, true, -1, ENXIO, 512, 512, NONE},
        {"label sector written", 2, RAW_PART, 1, 512, false, -1, EROFS, 512, 512, NONE},
        {"label sector written across", 2, RAW_PART, 0, 4096, false, -1, EROFS, 4096, 4096, NONE},
        {"label sector written from a", 2, 0, 0, 512, false, 1, 0, 512, 0, S2 + 10},
        {"sector after the label", 2, RAW_PART, 2, 512, false, 1, 0, 512, 0, S2 + 2},
        {"unlabelled slice end", 3, RAW_PART, 499, 1024, true, 1, 0, 512, 0, S3 + 499},
        {"unlabelled slice, sector 1", 3, RAW_PART, 1, 512, false, 1, 0, 512, 0, S3 + 1},
        {"unlabelled slice, at the end", 3, RAW_PART, 500, 512, true, 0, 0, 512, 512, NONE},
        {"whole disk", WHOLE_DISK_SLICE, RAW_PART, 9999, 512, false, 1, 0, 512, 0, 9999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buf b;
        b.b_pblkno = NONE;
        int r = check(&b, c.slice, c.part, c.blkno, c.bcount, c.read);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(b.b_error, c.error);
        EXPECT_EQ((b.b_flags & B_ERROR) != 0, c.error != 0);
        EXPECT_EQ(b.b_bcount, c.bcount_after);
        EXPECT_EQ(b.b_resid, c.resid);
        if (c.result == 1) EXPECT_EQ(b.b_pblkno, c.pblkno);
        EXPECT_EQ(b.b_flags & B_CALL, 0u) << "only a label read or write is chained";
    }
    // Once label writing is allowed the guarded write goes on.
    ssp_->dss_slices[2].ds_wlabel = 1;
    ssp_->dss_slices[2].ds_offset = 0;  // a slice at sector 0 needs no conversion
    buf b;
    EXPECT_EQ(check(&b, 2, RAW_PART, 1, 512, false), 1);
    EXPECT_EQ(b.b_flags & B_CALL, 0u);
}

// Writes that do not fit: a cached block (a file system's, through bwrite) must never be cut or
// dropped in silence, since its writer counts it as done; a raw write is cut and its caller
// sees the short count, and one at the very end fails.
TEST_F(Dscheck, WritesThatDoNotFitFail) {
    build(512);
    struct WriteCase {
        const char* name;
        int part;
        int64_t blkno;
        long bcount;
        uint32_t flags;
        int result, error;
        long bcount_after, resid;
    } cases[] = {
        {"cached, at the end of a", 0, 100, 512, 0, -1, ENOSPC, 512, 512},
        {"cached, across the end of a", 0, 98, 2048, 0, -1, ENOSPC, 2048, 2048},
        {"cached, past the end of a", 0, 101, 512, 0, -1, EINVAL, 512, 512},
        {"cached, the last sector of a", 0, 99, 512, 0, 1, 0, 512, 0},
        {"raw, at the end of a", 0, 100, 512, B_PHYS, -1, ENOSPC, 512, 512},
        {"raw, across the end of a", 0, 98, 2048, B_PHYS, 1, 0, 1024, 0},
        {"raw, past the end of a", 0, 101, 512, B_PHYS, -1, EINVAL, 512, 512},
        {"cached, at the end of the slice", RAW_PART, 1000, 8192, 0, -1, ENOSPC, 8192, 8192},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        buf b;
        b.b_offset = c.blkno * 512;
        EXPECT_EQ(check(&b, 2, c.part, c.blkno, c.bcount, false, c.flags), c.result);
        EXPECT_EQ(b.b_error, c.error);
        EXPECT_EQ((b.b_flags & B_ERROR) != 0, c.error != 0);
        EXPECT_EQ(b.b_bcount, c.bcount_after);
        EXPECT_EQ(b.b_resid, c.resid);
    }
}

struct SizeCase {
    uint32_t secsize;
    int64_t blkno;
    long bcount;
    int result;
    int64_t pblkno;  // in sectors of secsize
    const char* message;
};

TEST_F(Dscheck, LargerSectors) {
    const SizeCase cases[] = {
        {2048, 4, 2048, 1, S2 + 10 + 1, nullptr},
        {2048, 3, 2048, -1, 0, "b_blkno 3 is not on a sector boundary (ssize 2048)"},
        {2048, 4, 512, -1, 0, "b_bcount 512 is not on a sector boundary (ssize 2048)"},
        {1536, 3, 1536, 1, S2 + 10 + 1, nullptr},
        {1536, 2, 1536, -1, 0, "b_blkno 2 is not on a sector boundary"},
        {1536, 3, 2048, -1, 0, "b_bcount 2048 is not on a sector boundary"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.secsize);
        SCOPED_TRACE(c.blkno);
        build(c.secsize);
        EXPECT_EQ(ssp_->dss_secshift, c.secsize == 2048 ? 2 : -1);
        buf b;
        (void)host::console_take();
        EXPECT_EQ(check(&b, 2, 0, c.blkno, c.bcount, true), c.result);
        std::string out = host::console_take();
        if (c.result == 1) EXPECT_EQ(b.b_pblkno, c.pblkno);
        if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
        dsgone(&ssp_);
    }
}

// A raw transfer (physio's B_PHYS) starting inside a sector is refused, where its block number
// alone would have started it at the sector; the cache's buffers carry no device offset.
TEST_F(Dscheck, RawOffsetInsideASector) {
    build(512);
    const struct {
        int64_t offset;
        uint32_t flags;
        int result;
    } cases[] = {{100, B_PHYS, -1}, {511, B_PHYS, -1}, {512, B_PHYS, 1}, {0, B_PHYS, 1}, {100, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        buf b;
        b.b_offset = c.offset;
        EXPECT_EQ(check(&b, 2, 0, c.offset / 512, 512, true, c.flags), c.result);
        if (c.result < 0) {
            EXPECT_EQ(b.b_error, EINVAL);
            EXPECT_NE(host::console_take().find("is not on a sector boundary"), std::string::npos);
        }
    }
}

// A transfer over the label sector of a slice that does not start at 0 carries the label
// through dsiodone: written in disk form, given back in memory form, the chain restored.
TEST_F(Dscheck, LabelThroughTheBuffer) {
    build(512);
    ssp_->dss_slices[2].ds_wlabel = 1;
    static int prior_calls;
    prior_calls = 0;
    struct Case {
        const char* name;
        void (*mutate)(disklabel*);
        int result, error;
        const char* message;
    };
    const Case cases[] = {
        {"sound", [](disklabel*) {}, 1, 0, nullptr},
        {"garbage", [](disklabel* l) { l->d_magic = 0; }, -1, EROFS, "fixlabel: invalid magic"},
        {"nine partitions", [](disklabel* l) { l->d_npartitions = 9; disklabel_sum(l); }, -1, EROFS,
         "fixlabel: too many partitions"},
        {"huge count", [](disklabel* l) { l->d_npartitions = 0xffff; disklabel_sum(l); }, -1, EROFS, "fixlabel"},
        {"raw too big", [](disklabel* l) { l->d_partitions[RAW_PART].p_size = 5000; disklabel_sum(l); }, -1,
         EROFS, "raw partition size > slice size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disklabel l = *ssp_->dss_slices[2].ds_label;
        c.mutate(&l);
        memset(data_, 0, sizeof data_);
        memcpy(data_ + 512, &l, sizeof l);  // sector 1 of a transfer from sector 0
        buf b;
        b.b_iodone = [](buf*) { prior_calls++; };  // the caller's own completion, saved under the layer's
        (void)host::console_take();
        int r = check(&b, 2, RAW_PART, 0, 1024, false, B_CALL);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(b.b_error, c.error);
        std::string out = host::console_take();
        if (c.message != nullptr) EXPECT_NE(out.find(c.message), std::string::npos) << out;
        disklabel on_disk;
        memcpy(&on_disk, data_ + 512, sizeof on_disk);
        if (r == 1) {
            EXPECT_EQ(on_disk.d_partitions[0].p_offset, S2 + 10) << "the disk gets absolute starts";
            EXPECT_EQ(dkcksum(&on_disk), 0);
        }
        biodone(&b);
        (void)host::console_take();
        memcpy(&on_disk, data_ + 512, sizeof on_disk);
        if (r == 1) EXPECT_EQ(on_disk.d_partitions[0].p_offset, 10u) << "the caller gets its label back";
        EXPECT_NE(b.b_flags & B_DONE, 0u);
        EXPECT_EQ(b.b_iodone_chain, nullptr);
    }
    EXPECT_EQ(prior_calls, static_cast<int>(std::size(cases))) << "each caller's routine ran once, after the layer's";
}

}  // namespace
}  // namespace rk::test
