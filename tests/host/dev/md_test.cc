// Memory disk units through the disk layer: a preloaded image read and written in place
// (whole sectors only), a malloc disk's sector table (fills without buffers, zeros without
// growth, buffers given back by free requests), and requests that arrive while one drains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "dev/md.h"
#include "host.h"
#include "kern/fd/fcntl.h"
#include "kern/support/malloc.h"

namespace rk {
namespace {

class Md : public ::testing::Test {
protected:
    void SetUp() override { (void)host::console_take(); }
    void TearDown() override { (void)host::console_take(); }
    static specinfo* dev(md_s* sc, int slice, int part) {
        return makedev(MD_MAJOR, dkmakeminor(sc->unit, slice, part));
    }
    static int io(md_s* sc, int64_t blkno, void* data, long len, bool read) {
        return disk_sector_io(dev(sc, COMPATIBILITY_SLICE, RAW_PART), blkno, data, len, read);
    }
    static void open(md_s* sc) {
        ASSERT_EQ(diskopen(dev(sc, COMPATIBILITY_SLICE, RAW_PART), FREAD | FWRITE, DEVTYPE_CHR, nullptr), 0);
    }
    static void close(md_s* sc) {
        EXPECT_EQ(diskclose(dev(sc, COMPATIBILITY_SLICE, RAW_PART), FREAD | FWRITE, DEVTYPE_CHR, nullptr), 0);
    }
};

TEST_F(Md, PreloadedImageInPlace) {
    std::vector<uint8_t> image(64 * 1024 + 100);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + 3);
    image[510] = image[511] = 0;  // no MBR signature
    md_s* sc = mdcreate_preload(image.data(), image.size());
    EXPECT_EQ(sc->nsect, 128u) << "whole sectors only";
    EXPECT_STREQ(sc->dev->si_name, ("rmd" + std::to_string(sc->unit)).c_str());
    open(sc);
    EXPECT_EQ(sc->dk.d_slice->dss_slices[COMPATIBILITY_SLICE].ds_size, 128u);
    std::vector<uint8_t> got(1024);
    ASSERT_EQ(io(sc, 126, got.data(), 1024, true), 0);
    EXPECT_EQ(memcmp(got.data(), image.data() + 126 * 512, 1024), 0);
    // Past the last whole sector: the request ends there; beyond, it fails.
    got.assign(1024, 0xee);
    ASSERT_EQ(io(sc, 127, got.data(), 1024, true), 0);
    EXPECT_EQ(memcmp(got.data(), image.data() + 127 * 512, 512), 0);
    EXPECT_EQ(got[512], 0xee) << "the tail byte past the sectors is not exposed";
    EXPECT_EQ(io(sc, 129, got.data(), 512, true), EINVAL);
    // Writes change the image itself.
    std::vector<uint8_t> w(512, 0x77);
    ASSERT_EQ(io(sc, 5, w.data(), 512, false), 0);
    EXPECT_EQ(image[5 * 512 + 100], 0x77);
    close(sc);
    EXPECT_EQ(sc->stats.num_writes, 1u);
    EXPECT_GE(sc->stats.num_reads, 2u);
}

TEST_F(Md, MallocDiskSectorTable) {
    md_s* sc = mdcreate_malloc();
    EXPECT_EQ(sc->nsect, MD_MALLOC_SECTORS);
    EXPECT_EQ(sc->nsecp, 1u);
    open(sc);
    int32_t sect_before = M_MDSECT->ks_memuse;
    std::vector<uint8_t> a(512, 0x41), z(512, 0), got(512);
    // Uniform non-zero: a fill value, no buffer; the table grows over the request.
    ASSERT_EQ(io(sc, 10, a.data(), 512, false), 0);
    EXPECT_EQ(sc->secp[10], 0x41u);
    EXPECT_GE(sc->nsecp, 11u);
    EXPECT_EQ(M_MDSECT->ks_memuse, sect_before);
    ASSERT_EQ(io(sc, 10, got.data(), 512, true), 0);
    EXPECT_EQ(got, a);
    // Zeros beyond the table leave it as it is.
    uint32_t n = sc->nsecp;
    ASSERT_EQ(io(sc, 15000, z.data(), 512, false), 0);
    EXPECT_EQ(sc->nsecp, n);
    got.assign(512, 1);
    ASSERT_EQ(io(sc, 15000, got.data(), 512, true), 0);
    EXPECT_EQ(got, z);
    // Mixed data needs a buffer; a free request gives it back and the sector reads as zeros.
    std::vector<uint8_t> mixed(1024);
    for (size_t i = 0; i < mixed.size(); i++) mixed[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(io(sc, 20, mixed.data(), 1024, false), 0);
    EXPECT_EQ(M_MDSECT->ks_memuse, sect_before + 1024);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(io(sc, 20, back.data(), 1024, true), 0);
    EXPECT_EQ(back, mixed);
    buf fb;
    fb.b_dev = dev(sc, COMPATIBILITY_SLICE, RAW_PART);
    fb.b_blkno = 20;
    fb.b_bcount = 512;
    fb.b_data = reinterpret_cast<caddr_t>(back.data());
    fb.b_flags = B_FREEBUF;
    diskstrategy(&fb);
    EXPECT_NE(fb.b_flags & B_DONE, 0u);
    EXPECT_EQ(M_MDSECT->ks_memuse, sect_before + 512);
    ASSERT_EQ(io(sc, 20, got.data(), 512, true), 0);
    EXPECT_EQ(got, z);
    // Overwriting the buffered sector with zeros and with a fill frees its buffer too.
    ASSERT_EQ(io(sc, 21, a.data(), 512, false), 0);
    EXPECT_EQ(M_MDSECT->ks_memuse, sect_before);
    ASSERT_EQ(io(sc, 21, z.data(), 512, false), 0);
    EXPECT_EQ(sc->secp[21], 0u);
    ASSERT_EQ(io(sc, 10, z.data(), 512, false), 0);
    close(sc);
}

// A request that arrives while a strategy call drains the queue is queued for that call.
TEST_F(Md, BusyUnitQueues) {
    std::vector<uint8_t> image(8 * 512, 0x11);
    image[510] = 0;
    md_s* sc = mdcreate_preload(image.data(), image.size());
    open(sc);
    std::vector<uint8_t> d1(512), d2(512);
    buf b1, b2;
    for (auto [bp, blk, d] : {std::tuple{&b1, 4, &d1}, std::tuple{&b2, 2, &d2}}) {
        bp->b_dev = dev(sc, COMPATIBILITY_SLICE, RAW_PART);
        bp->b_blkno = blk;
        bp->b_bcount = 512;
        bp->b_data = reinterpret_cast<caddr_t>(d->data());
        bp->b_flags = B_READ;
    }
    sc->busy = 1;  // as if another call were draining
    diskstrategy(&b1);
    EXPECT_EQ(b1.b_flags & B_DONE, 0u);
    sc->busy = 0;
    diskstrategy(&b2);
    EXPECT_NE(b1.b_flags & B_DONE, 0u);
    EXPECT_NE(b2.b_flags & B_DONE, 0u);
    EXPECT_EQ(d1[0], 0x11);
    EXPECT_EQ(sc->queue.queue.first(), nullptr);
    close(sc);
}

}  // namespace
}  // namespace rk
