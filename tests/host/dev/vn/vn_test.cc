// The vnode disk over files of the memory tree: compressed images made with zlib read back
// byte for byte (stored and deflated chunks, any header offset, requests across chunks), a
// chunk is decoded once for two reads, hostile indexes fail the attach with everything
// given back, a corrupt chunk fails its request but not the unit, and flat files read and
// write in whole sectors with the end of the unit as the bound.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cred_fixture.h"
#include "deflate_peer.h"
#include "dev/disk/diskslice.h"
#include "dev/vn/vn.h"
#include "host.h"
#include "kern/conf/conf.h"
#include "kern/fd/fcntl.h"
#include "machine/globaldata.h"
#include "vfs/bio/buf.h"
#include "memtree_fixture.h"
#include "vfs/vnode/vnode.h"

namespace rk {
namespace {

using deflate_peer::Bytes;
using deflate_peer::Kind;

void put_be32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A compressed image of data at header offset h (the bytes before it are filler): chunk i
// is stored when stored(i), else deflated at a level that varies with i.
Bytes make_image(const Bytes& data, uint32_t h, bool (*stored)(uint32_t) = [](uint32_t) { return false; }) {
    uint32_t n = static_cast<uint32_t>((data.size() + VN_CHUNK - 1) / VN_CHUNK);
    Bytes img(h + 8 + 8 * size_t{n}, 0xcc);
    put_be32(&img, h, n);
    put_be32(&img, h + 4, static_cast<uint32_t>(data.size()));
    for (uint32_t i = 0; i < n; i++) {
        size_t from = size_t{i} * VN_CHUNK, len = std::min<size_t>(VN_CHUNK, data.size() - from);
        Bytes piece(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + len));
        if (stored(i)) piece.resize(VN_CHUNK, 0);
        else piece = deflate_peer::zlib_deflate(piece, 1 + static_cast<int>(i % 9));
        put_be32(&img, h + 8 + 8 * i, static_cast<uint32_t>(img.size() - h));
        put_be32(&img, h + 12 + 8 * i, static_cast<uint32_t>(piece.size()));
        img.insert(img.end(), piece.begin(), piece.end());
    }
    return img;
}

class Vn : public ::testing::Test {
protected:
    void SetUp() override {
        (void)host::console_take();
        curproc = &root_.p;
        devbuf_ = M_DEVBUF->ks_inuse;
    }
    void TearDown() override {
        for (vn_softc* vn : units_)
            if (vn->flags & VNF_INITED) vnclear(vn, &root_.p);
        for (vnode* vp : files_) memtree_remove(vp);
        files_.clear();
        vn_options = 0;
        curproc = nullptr;
        EXPECT_EQ(M_DEVBUF->ks_inuse, devbuf_ + units_.size()) << "detached units hold only their records";
        (void)host::console_take();
    }
    // A fresh unit (units live until the driver goes, so each test takes new ones).
    vn_softc* unit() {
        static int next = 0;
        vn_softc* vn = vnfindvn(makedev(VN_MAJOR, dkmakeminor(next++, 0, 0)));
        units_.push_back(vn);
        return vn;
    }
    vnode* file(Bytes* bytes, uint32_t capacity = 0, uint32_t mode = 0444) {
        static int n = 0;
        std::string path = "/vn_test/" + std::to_string(n++);
        vnode* vp = memtree_add(path.c_str(), bytes->data(), static_cast<uint32_t>(bytes->size()), capacity, mode);
        EXPECT_NE(vp, nullptr);
        files_.push_back(vp);
        vref(vp);  // the unit's own reference, dropped when it detaches
        return vp;
    }
    int attach(vn_softc* vn, Bytes* bytes, uint32_t options, int64_t h = 0, bool readonly = true) {
        vn->options = options;
        vn->hdr_offset = h;
        return vn_attach_vnode(vn, file(bytes, readonly ? 0 : static_cast<uint32_t>(bytes->size()),
                                        readonly ? 0444 : 0644),
                               readonly, 0, &root_.p);
    }
    // One request: its error (0 when none), residual and bytes moved (a request cut at the
    // end has its byte count lowered).
    struct Done {
        int error;
        long resid;
        bool invalid;
        long moved;
    };
    static Done io(vn_softc* vn, int64_t blkno, void* data, long len, uint32_t flags = B_READ) {
        buf bp;
        bp.b_dev = vn->dev;
        bp.b_blkno = blkno;
        bp.b_bcount = len;
        bp.b_data = static_cast<caddr_t>(data);
        bp.b_flags = flags;
        vnstrategy(&bp);
        EXPECT_NE(bp.b_flags & B_DONE, 0u);
        return {(bp.b_flags & B_ERROR) ? bp.b_error : 0, bp.b_resid, (bp.b_flags & B_INVAL) != 0,
                bp.b_bcount - bp.b_resid};
    }

    credt::TestProc root_{{0, 0, 0}, {0, 0, 0}};
    std::vector<vn_softc*> units_;
    std::vector<vnode*> files_;
    uint32_t devbuf_ = 0;
};

// Whole images against the data they came from: several header offsets, some chunks stored,
// requests of many sizes from every kind of start, the partial last sector padded with zeros.
TEST_F(Vn, CompressedImagesReadBack) {
    Bytes data = deflate_peer::corpus(Kind::Mixed, 5 * VN_CHUNK + 1234, 7);
    const struct {
        uint32_t h;
        bool (*stored)(uint32_t);
    } cases[] = {
        {0, [](uint32_t) { return false; }},
        {1024, [](uint32_t i) { return i % 2 == 1; }},
        {7, [](uint32_t i) { return i == 5; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("header at " + std::to_string(c.h));
        Bytes img = make_image(data, c.h, c.stored);
        vn_softc* vn = unit();
        ASSERT_EQ(attach(vn, &img, VN_COMPRESSED, c.h), 0);
        EXPECT_EQ(vn->size, static_cast<int32_t>((data.size() + 511) / 512));
        for (long len : {512L, 4096L, 65536L + 1024, 3L * 65536}) {
            Bytes got;
            for (int64_t blk = 0; blk < vn->size; blk += len / 512) {
                Bytes piece(static_cast<size_t>(len), 0xee);
                Done d = io(vn, blk, piece.data(), len);
                ASSERT_EQ(d.error, 0) << "block " << blk;
                piece.resize(static_cast<size_t>(d.moved));
                got.insert(got.end(), piece.begin(), piece.end());
            }
            ASSERT_EQ(got.size(), size_t(vn->size) * 512) << "request size " << len;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << "request size " << len;
            EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(data.size()), got.end(), [](uint8_t b) { return b == 0; }));
        }
        vnclear(vn, &root_.p);
    }
}

// Sequential reads inside one chunk decode it once; another chunk replaces it.
TEST_F(Vn, ChunkDecodedOncePerRun) {
    Bytes data = deflate_peer::corpus(Kind::Text, 2 * VN_CHUNK, 3);
    Bytes img = make_image(data, 0);
    vn_softc* vn = unit();
    ASSERT_EQ(attach(vn, &img, VN_COMPRESSED), 0);
    Bytes got(4096);
    uint64_t calls = M_GZIP->ks_calls;
    ASSERT_EQ(io(vn, 0, got.data(), 4096).error, 0);
    uint64_t per_decode = M_GZIP->ks_calls - calls;
    EXPECT_GT(per_decode, 0u);
    ASSERT_EQ(io(vn, 8, got.data(), 4096).error, 0);
    EXPECT_EQ(M_GZIP->ks_calls - calls, per_decode) << "the cached chunk is not decoded again";
    ASSERT_EQ(io(vn, 128, got.data(), 4096).error, 0);
    EXPECT_EQ(M_GZIP->ks_calls - calls, 2 * per_decode);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 65536));
}

// Every fault of the header or the index fails the attach with EINVAL, leaving the unit
// detached and nothing allocated.
TEST_F(Vn, HostileIndexesRefused) {
    Bytes data = deflate_peer::corpus(Kind::Records, 2 * VN_CHUNK, 5);
    const Bytes good = make_image(data, 0);
    const struct {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"65537 chunks", 0, 65537},
        {"chunk count past the file", 0, 65536},
        {"uncompressed size above the chunks", 4, 2 * VN_CHUNK + 1},
        {"uncompressed size with the top bit", 4, 0x80000000u},
        {"chunk inside the header", 8, 8},
        {"chunk inside the index", 16, 20},
        {"chunk past the file's end", 16, 0x10000},
        {"negative offset", 8, 0xfffffff0u},
        {"stored size above 64 KiB", 12, VN_CHUNK + 1},
        {"negative stored size", 20, 0x80000000u},
        {"chunk running past the file", 20, 0x7ffffff0u},
    };
    for (const auto& c : cases) {
        Bytes img = good;
        put_be32(&img, c.at, c.value);
        vn_softc* vn = unit();
        EXPECT_EQ(attach(vn, &img, VN_COMPRESSED), EINVAL) << c.what;
        EXPECT_EQ(vn->flags & VNF_INITED, 0u) << c.what;
        EXPECT_EQ(vn->comp, nullptr) << c.what;
        EXPECT_EQ(vn->vp, nullptr) << c.what;
        EXPECT_NE(host::console_take().find("vninit_compression: "), std::string::npos) << c.what;
    }
    Bytes truncated(good.begin(), good.begin() + 6);
    EXPECT_EQ(attach(unit(), &truncated, VN_COMPRESSED), EINVAL) << "a header cut short";
    vn_softc* vn = unit();
    Bytes img = good;
    EXPECT_EQ(attach(vn, &img, VN_COMPRESSED), 0) << "the good image attaches";
}

// A chunk that does not decode (a block of type 3; a stream longer than 64 KiB) fails its
// request with EIO and marks it invalid; the unit stays attached and other chunks read.
TEST_F(Vn, CorruptChunkFailsOnlyItsRequest) {
    Bytes data = deflate_peer::corpus(Kind::Mixed, 3 * VN_CHUNK, 9);
    Bytes img = make_image(data, 0);
    uint32_t off1 = 0;
    for (int i = 0; i < 4; i++) off1 = off1 << 8 | img[16 + i];
    img[off1] = 0x07;  // final block of type 3
    // Chunk 2 replaced by a stream of 65537 bytes (its stored size stays in the file).
    Bytes big = deflate_peer::zlib_deflate(Bytes(VN_CHUNK + 1, 'x'), 9);
    uint32_t off2 = static_cast<uint32_t>(img.size());
    img.insert(img.end(), big.begin(), big.end());
    put_be32(&img, 24, off2);
    put_be32(&img, 28, static_cast<uint32_t>(big.size()));
    vn_softc* vn = unit();
    ASSERT_EQ(attach(vn, &img, VN_COMPRESSED), 0);
    Bytes got(1024);
    for (int64_t blk : {128, 256}) {
        Done d = io(vn, blk, got.data(), 1024);
        EXPECT_EQ(d.error, EIO) << blk;
        EXPECT_TRUE(d.invalid) << blk;
        EXPECT_EQ(vn->comp->cached, -1) << "the cache is forgotten";
        EXPECT_NE(host::console_take().find("vn_read_compressed: inflate of bytepos"), std::string::npos);
    }
    ASSERT_EQ(io(vn, 2, got.data(), 1024).error, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 1024));
    EXPECT_EQ(io(vn, 130, got.data(), 1024).error, EIO) << "still refused on a later read";
    // A request spanning a good chunk into the bad one stops at the bad one.
    Bytes span(4096);
    Done d = io(vn, 126, span.data(), 4096);
    EXPECT_EQ(d.error, EIO);
    EXPECT_EQ(d.resid, 4096 - 1024);
}

// Writes to a compressed unit are refused; the bounds of a unit: the end reads nothing, a
// request across it is cut, misaligned and negative ones fail.
TEST_F(Vn, CompressedWritesAndBounds) {
    Bytes data = deflate_peer::corpus(Kind::Text, VN_CHUNK + 3000, 2);
    Bytes img = make_image(data, 0);
    vn_softc* vn = unit();
    ASSERT_EQ(attach(vn, &img, VN_COMPRESSED), 0);
    Bytes b(4096, 0);
    EXPECT_EQ(io(vn, 0, b.data(), 512, 0).error, EPERM);
    const int32_t end = vn->size;
    Done at_end = io(vn, end, b.data(), 1024);
    EXPECT_EQ(at_end.error, 0);
    EXPECT_EQ(at_end.resid, 1024);
    Done across = io(vn, end - 1, b.data(), 4096);
    EXPECT_EQ(across.error, 0);
    EXPECT_EQ(across.moved, 512);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 3000 % 512, data.begin() + (end - 1) * 512));
    const struct {
        int64_t blk;
        long len;
    } bad[] = {{end + 1, 512}, {-1, 512}, {0, 100}, {0, 513}, {INT32_MAX, 512}};
    for (const auto& c : bad) {
        Done d = io(vn, c.blk, b.data(), c.len);
        EXPECT_EQ(d.error, EINVAL) << c.blk << " " << c.len;
        EXPECT_TRUE(d.invalid);
    }
    vnclear(vn, &root_.p);
    EXPECT_EQ(io(vn, 0, b.data(), 512).error, ENXIO) << "a detached unit";
}

// A plain file: sectors written and read back through the file, a free request does nothing,
// and the unit's ioctls are the superuser's.
TEST_F(Vn, FileUnitAndIoctls) {
    Bytes file_bytes(16 * 512, 0);
    vn_softc* vn = unit();
    ASSERT_EQ(attach(vn, &file_bytes, 0, 0, false), 0);
    EXPECT_EQ(vnsize(vn->dev), 16);
    Bytes w(1024);
    for (size_t i = 0; i < w.size(); i++) w[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(io(vn, 3, w.data(), 1024, 0).error, 0);
    EXPECT_TRUE(std::equal(w.begin(), w.end(), file_bytes.begin() + 3 * 512));
    Bytes r(1024);
    ASSERT_EQ(io(vn, 3, r.data(), 1024).error, 0);
    EXPECT_EQ(r, w);
    ASSERT_EQ(io(vn, 3, r.data(), 512, B_FREEBUF).error, 0);
    EXPECT_TRUE(std::equal(w.begin(), w.end(), file_bytes.begin() + 3 * 512)) << "a free request changes nothing";

    vn_user info{};
    ASSERT_EQ(vnioctl(vn->dev, VNIOCGINFO, reinterpret_cast<caddr_t>(&info), FREAD, &root_.p), 0);
    EXPECT_EQ(info.size, 16);
    credt::TestProc user({1000, 1000, 1000}, {1000, 1000, 1000});
    uint32_t word = VN_FOLLOW;
    for (u_long cmd : {VNIOCATTACH, VNIOCDETACH, VNIOCGSET, VNIOCUSET, VNIOCGINFO, VNIOCSETHDROFF})
        EXPECT_EQ(vnioctl(vn->dev, cmd, reinterpret_cast<caddr_t>(&info), FREAD, &user.p), EPERM) << std::hex << cmd;
    EXPECT_EQ(vnioctl(vn->dev, 0xc0044699, reinterpret_cast<caddr_t>(&word), FREAD, &root_.p), ENOTTY);
    ASSERT_EQ(vnioctl(vn->dev, VNIOCUSET, reinterpret_cast<caddr_t>(&word), FREAD, &root_.p), 0);
    EXPECT_EQ(word, VN_FOLLOW);
    ASSERT_EQ(vnioctl(vn->dev, VNIOCDETACH, reinterpret_cast<caddr_t>(&word), FREAD, &root_.p), 0);
    EXPECT_NE(host::console_take().find("vnioctl: CLRed\n"), std::string::npos);
    EXPECT_EQ(vnioctl(vn->dev, VNIOCDETACH, reinterpret_cast<caddr_t>(&word), FREAD, &root_.p), ENXIO);
    EXPECT_EQ(vnioctl(vn->dev, VNIOCGINFO, reinterpret_cast<caddr_t>(&info), FREAD, &root_.p), ENXIO);
    EXPECT_EQ(vnsize(vn->dev), -1);
}

// A unit attached to no file is anonymous memory in sectors of a page: pages never written
// read as zeros, requests off page bounds are refused, and with no swap configured a write
// fails cleanly, as does reserving the unit's swap; sizes of no pages are refused; detaching
// gives the backing object back.
TEST_F(Vn, SwapUnits) {
    vn_softc* vn = unit();
    auto ioctl = [&](u_long cmd, void* data) {
        return vnioctl(vn->dev, cmd, static_cast<caddr_t>(data), FREAD, &root_.p);
    };
    vn_ioctl_attach a{0, 0};
    for (int32_t pages : {0, -1, INT32_MIN}) {
        a.size = pages;
        EXPECT_EQ(ioctl(VNIOCATTACH, &a), EDOM) << pages;
        EXPECT_EQ(vnsize(vn->dev), -1);
    }
    a.size = 4;
    ASSERT_EQ(ioctl(VNIOCATTACH, &a), 0);
    EXPECT_EQ(vnsize(vn->dev), 4);
    EXPECT_NE(vn->object, nullptr);
    EXPECT_EQ(ioctl(VNIOCATTACH, &a), EBUSY);
    vn_user info{};
    info.file[0] = 'x';
    ASSERT_EQ(ioctl(VNIOCGINFO, &info), 0);
    EXPECT_EQ(info.file[0], '\0');
    EXPECT_EQ(info.size, 4);

    Bytes pages(8192, 0xee);
    Done d = io(vn, 8, pages.data(), 8192);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.moved, 8192);
    EXPECT_EQ(pages, Bytes(8192, 0)) << "pages never written read as zeros";
    EXPECT_EQ(io(vn, 4, pages.data(), 4096).error, EINVAL) << "half a page in";
    EXPECT_EQ(io(vn, 0, pages.data(), 512).error, EINVAL) << "less than a page";
    d = io(vn, 24, pages.data(), 8192);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.moved, 4096) << "cut at the end";
    EXPECT_EQ(io(vn, 32, pages.data(), 4096).moved, 0) << "at the end: nothing";
    EXPECT_EQ(io(vn, 0, pages.data(), 4096, 0).error, ENOMEM) << "no swap to write to";

    ASSERT_EQ(ioctl(VNIOCDETACH, &a), 0);
    EXPECT_EQ(vn->object, nullptr);
    EXPECT_EQ(vnsize(vn->dev), -1);
    vn->options = VN_RESERVE;
    a.size = 2;
    EXPECT_EQ(ioctl(VNIOCATTACH, &a), EDOM) << "no swap to reserve";
    EXPECT_EQ(vn->object, nullptr);
    EXPECT_EQ(vnsize(vn->dev), -1);
}

// A read-only file makes a read-only unit: a write open is refused.
TEST_F(Vn, ReadOnlyFileRefusesWriteOpens) {
    Bytes file_bytes(4 * 512, 1);
    vn_softc* vn = unit();
    ASSERT_EQ(attach(vn, &file_bytes, 0, 0, true), 0);
    EXPECT_EQ(vnopen(vn->dev, FREAD | FWRITE, 0, &root_.p), EACCES);
    EXPECT_EQ(vnopen(vn->dev, FREAD, 0, &root_.p), 0);
}

}  // namespace
}  // namespace rk
