// Memory disk units through the disk layer: a preloaded image read and written in place
// (whole sectors only), a malloc disk's sector table (fills without buffers, zeros without
// growth, buffers given back by free requests), and requests that arrive while one drains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "dev/md/md.h"
#include "host.h"
#include "kern/fd/fcntl.h"
#include "kern/linker/linker_preload.h"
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

// Loader metadata as the loader lays it out: typed records, each padded to 4 bytes.
class Metadata {
public:
    void str(uint32_t type, const std::string& s) { put(type, s.c_str(), static_cast<uint32_t>(s.size() + 1)); }
    void word(uint32_t type, uintptr_t v) { put(type, &v, sizeof v); }
    void file(const std::string& name, const std::string& type, const std::vector<uint8_t>* image) {
        str(MODINFO_NAME, name);
        str(MODINFO_TYPE, type);
        if (image == nullptr) return;
        word(MODINFO_ADDR, reinterpret_cast<uintptr_t>(image->data()));
        word(MODINFO_SIZE, image->size());
    }
    caddr_t end() {
        put(MODINFO_END, nullptr, 0);
        return reinterpret_cast<caddr_t>(words_.data());
    }

private:
    void put(uint32_t type, const void* data, uint32_t len) {
        words_.push_back(type);
        words_.push_back(len);
        size_t at = words_.size();
        words_.resize(at + (len + 3) / 4);
        if (len != 0) memcpy(&words_[at], data, len);
    }
    std::vector<uint32_t> words_;
};

md_s* unit_of(int unit) {
    return static_cast<md_s*>(makedev(MD_MAJOR, dkmakeminor(unit, WHOLE_DISK_SLICE, RAW_PART))->si_drv1);
}

// Start-up takes the images of both types in the loader's order, skips other files and files
// without an address, and adds the malloc disk last.
TEST_F(Md, StartupTakesPreloadedImages) {
    std::vector<uint8_t> a(4096 + 300, 0x5a), b(1024, 0xa5), prog(512, 1);
    Metadata md;
    md.file("kernel", "elf kernel", &prog);
    md.file("root.img", "md_image", &a);
    md.file("/sbin/init", "exec", &prog);
    md.file("noaddr.img", "md_image", nullptr);
    md.file("mfs.img", "mfs_root", &b);
    md.file("md_image", "md_image.x", &prog);
    caddr_t saved = preload_metadata;
    preload_metadata = md.end();
    int base = mdunits;
    md_drvinit(nullptr);
    preload_metadata = saved;
    ASSERT_EQ(mdunits, base + 3);
    char want[256];
    snprintf(want, sizeof want,
             "md%d: Preloaded image <root.img> 4396 bytes at %p\nmd%d: Preloaded image <mfs.img> 1024 bytes at %p\n"
             "md%d: Malloc disk\n",
             base, static_cast<void*>(a.data()), base + 1, static_cast<void*>(b.data()), base + 2);
    EXPECT_EQ(host::console_take(), want);
    EXPECT_EQ(unit_of(base)->pl_ptr, a.data());
    EXPECT_EQ(unit_of(base)->nsect, 8u);
    EXPECT_EQ(unit_of(base + 1)->type, md_type::preload);
    EXPECT_EQ(unit_of(base + 2)->type, md_type::malloc);
    if (base == 0) EXPECT_TRUE(mdrootready);
}

}  // namespace
}  // namespace rk
