// Writes that fail part-way (the user's buffer goes bad at block and fragment boundaries, the
// disk fills) and the cuts after them, with and without soft updates: the file keeps the bytes
// it had, reads zeros in its holes, its size covers exactly the blocks it holds, no cut frees a
// block the file does not own, and the image passes ufscheck --strict after every case. The
// same for a core file cut and written again and again, a write failing in each round.
#include "ufs_fixture.h"

#include "fs/ufs/ffs_softdep.h"

namespace rk::ufst {
namespace {

// The user buffer of the failing write: copies from [bad_lo, bad_hi) fail as an unmapped page does.
const uint8_t* bad_lo = nullptr;
const uint8_t* bad_hi = nullptr;
int fail_bad_range(const void* from, void*, size_t, bool out) {
    auto* p = static_cast<const uint8_t*>(from);
    return !out && p >= bad_lo && p < bad_hi ? EFAULT : 0;
}

// A file offset in the geometry's units: blocks, fragments and bytes.
struct At {
    int64_t blocks = 0, frags = 0, bytes = 0;
    int64_t in(const ffs_superblock* fs) const { return blocks * fs->fs_bsize + frags * fs->fs_fsize + bytes; }
};

class UfsTruncateFaultTest : public UfsKeepTest {
protected:
    void SetUp() override {
        UfsKeepTest::SetUp();
        (void)host::console_take();
    }

    void TearDown() override {
        host::copy_hook = nullptr;
        UfsKeepTest::TearDown();
    }

    ffs_superblock* fs() { return VFSTOUFS(mp_)->um_fs; }

    // Writes data at off; the copies fail from byte good of data on. The error and the bytes
    // the write says it wrote.
    static std::pair<int, int> write_failing(vnode* vp, off_t off, const std::vector<uint8_t>& data, size_t good,
                                             int ioflag = 0) {
        auto* base = const_cast<uint8_t*>(data.data());
        iovec iov[2] = {{base, good}, {base + good, data.size() - good}};
        uio u{};
        u.uio_iov = iov;
        u.uio_iovcnt = 2;
        u.uio_offset = off;
        u.uio_resid = static_cast<int>(data.size());
        u.uio_segflg = UIO_USERSPACE;
        u.uio_rw = UIO_WRITE;
        bad_lo = base + good;
        bad_hi = base + data.size();
        host::copy_hook = fail_bad_range;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
        int error = VOP_WRITE(vp, &u, ioflag, nullptr);
        (void)VOP_UNLOCK(vp, 0, nullptr);
        host::copy_hook = nullptr;
        return {error, static_cast<int>(data.size()) - u.uio_resid};
    }

    static int pwrite(vnode* vp, off_t off, const std::vector<uint8_t>& data) {
        auto r = write_failing(vp, off, data, data.size());
        return r.first != 0 ? -r.first : r.second;
    }

    static std::vector<uint8_t> read_whole(vnode* vp) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
        std::vector<uint8_t> out(VTOI(vp)->i_din.di_size);
        iovec iov = {out.data(), out.size()};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_resid = static_cast<int>(out.size());
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_READ;
        EXPECT_EQ(VOP_READ(vp, &u, 0, nullptr), 0);
        (void)VOP_UNLOCK(vp, 0, nullptr);
        out.resize(out.size() - static_cast<size_t>(u.uio_resid));
        return out;
    }

    // Nothing on the console about freeing blocks, and the mount still writable.
    void expect_undamaged(const std::string& what) {
        std::string said = host::console_take();
        EXPECT_FALSE(VFSTOUFS(mp_)->um_ronly) << what << ": " << said;
        EXPECT_EQ(said.find("ffs_"), std::string::npos) << what << ": " << said;
    }

    // The file's bytes as the model has them; bytes at a place the failed write may have
    // reached (either set) may hold the old or the new byte.
    static void expect_bytes(vnode* vp, const std::vector<uint8_t>& want, const std::vector<uint8_t>& either,
                             const std::string& what) {
        std::vector<uint8_t> got = read_whole(vp);
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < got.size(); i++)
            if (got[i] != want[i] && (i >= either.size() || got[i] != either[i]))
                FAIL() << what << ": byte " << i << " is " << int{got[i]} << ", not " << int{want[i]};
    }

    // A junk file's blocks written and freed, so that blocks taken next hold its bytes on disk.
    void leave_junk_on_disk() {
        vnode* vp = open_new("junk");
        ASSERT_NE(vp, nullptr);
        std::vector<uint8_t> junk(static_cast<size_t>(24 * fs()->fs_bsize), 0xee);
        ASSERT_EQ(pwrite(vp, 0, junk), static_cast<int>(junk.size()));
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
        ASSERT_EQ(VOP_FSYNC(vp, nullptr, MNT_WAIT, curproc), 0);
        (void)VOP_UNLOCK(vp, 0, nullptr);
        held_.pop_back();
        vrele(vp);
        ASSERT_EQ(unlink("junk", false), 0);
        if (GetParam().softdep) ASSERT_EQ(softdep_flush_all(mp_), 0);
    }

    // Unmounted, the image checked and name's bytes on the disk compared (as expect_bytes
    // does), mounted again.
    void check_image(const std::string& what, const std::string& name, const std::vector<uint8_t>& want,
                     const std::vector<uint8_t>& either) {
        if (GetParam().softdep) ASSERT_EQ(softdep_flush_all(mp_), 0);
        release_held();
        ASSERT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << what << "\n" << check;
        std::string got = run("icat -f ufs '" + img_ + "' " + std::to_string(tsk_paths(img_).at(name)) + " 2>/dev/null");
        EXPECT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
            auto b = static_cast<uint8_t>(got[i]);
            if (b != want[i] && (i >= either.size() || b != either[i])) {
                ADD_FAILURE() << what << ": on disk byte " << i << " is " << int{b} << ", not " << int{want[i]};
                break;
            }
        }
        load(img_);
        ASSERT_EQ(mount_disk(false), 0);
        (void)host::console_take();
    }

};

// Each case: the file written whole to `size` (or, sparse, only its last byte), then a write
// of len bytes at off whose buffer goes bad after good bytes. The write keeps the blocks it
// finished (a short count) or, when it finished none, fails with EFAULT and leaves the file as
// it was. Then the file is cut to several sizes and grown again by a plain write.
TEST_P(UfsTruncateFaultTest, AFailedWriteThenCutsKeepTheFileWhole) {
    struct Case {
        const char* what;
        At size;
        bool sparse;
        At off, good, len;
    };
    const Case cases[] = {
        {"empty file, nothing copied", {}, false, {}, {}, {0, 0, 100}},
        {"empty file, fails inside the second block", {}, false, {}, {1, 1, 0}, {1, 3, 0}},
        {"last fragments grown in place, nothing copied", {0, 2, 100}, false, {0, 2, 100}, {}, {0, 3, 0}},
        {"last fragments grown, part copied", {0, 2, 100}, false, {0, 2, 100}, {0, 0, 10}, {0, 3, 0}},
        {"fragment file, a write behind it that grows it to a block", {0, 2, 100}, false, {2, 0, 0}, {}, {0, 0, 100}},
        {"fragment file, fails in the block after its own", {0, 1, 0}, false, {0, 1, 0}, {1, -1, 0}, {2, 0, 0}},
        {"written block in the cache, fails part-way", {2, 0, 0}, false, {0, 1, 0}, {0, 1, 0}, {0, 2, 0}},
        {"hole below the end, a whole block", {4, 0, 100}, true, {1, 0, 0}, {}, {1, 0, 0}},
        {"hole below the end, part copied", {4, 0, 100}, true, {1, 1, 0}, {0, 1, 0}, {0, 2, 0}},
        {"hole, fails in the last block", {4, 0, 100}, true, {3, 0, 0}, {1, 0, 0}, {2, 0, 0}},
        {"full block at the end, one byte after it", {1, 0, 0}, false, {1, 0, 0}, {}, {0, 0, 1}},
        {"first block behind the single indirect", {12, 0, 0}, false, {13, 0, 0}, {}, {1, 0, 0}},
        {"crossing into the indirect range", {11, 1, 0}, false, {11, 1, 0}, {1, 0, 0}, {2, 0, 0}},
    };
    leave_junk_on_disk();
    if (HasFatalFailure()) return;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "f" + std::to_string(n++);
        vnode* vp = open_new(name);
        ASSERT_NE(vp, nullptr);
        const int64_t bsize = fs()->fs_bsize;
        const auto size = static_cast<size_t>(c.size.in(fs()));
        std::vector<uint8_t> model = file_bytes(name, size);
        if (c.sparse) {
            std::fill(model.begin(), model.end() - 1, 0);
            if (size > 0) ASSERT_EQ(pwrite(vp, static_cast<off_t>(size - 1), {model.back()}), 1);
        } else if (size > 0) {
            ASSERT_EQ(pwrite(vp, 0, model), static_cast<int>(size));
        }
        const int64_t off = c.off.in(fs());
        const auto len = static_cast<size_t>(c.len.in(fs()));
        const auto good = static_cast<size_t>(c.good.in(fs()));
        std::vector<uint8_t> data(len, 0x5a);
        auto [error, wrote] = write_failing(vp, off, data, good);
        // Whole blocks of the write up to the failure stay written, nothing after them.
        int64_t finished = 0;
        for (int64_t end = std::min<int64_t>((off / bsize + 1) * bsize, off + static_cast<int64_t>(len));
             end <= off + static_cast<int64_t>(good); end = std::min(end + bsize, off + static_cast<int64_t>(len))) {
            finished = end - off;
            if (end == off + static_cast<int64_t>(len)) break;
        }
        EXPECT_EQ(error, finished == 0 ? EFAULT : 0);
        EXPECT_EQ(wrote, finished);
        std::vector<uint8_t> either = model;
        if (finished > 0) model.resize(std::max(model.size(), static_cast<size_t>(off + finished)), 0);
        either.resize(model.size(), 0);
        for (int64_t i = off; i < off + static_cast<int64_t>(good) && i < static_cast<int64_t>(model.size()); i++)
            (i < off + finished ? model : either)[static_cast<size_t>(i)] = 0x5a;
        expect_bytes(vp, model, either, "after the failed write");
        expect_undamaged("the failed write");
        // Cut step by step: just inside, to a fragment, to a block, into the first fragment.
        for (int64_t cut : {static_cast<int64_t>(model.size()) - 1, static_cast<int64_t>(model.size()) / 2 + 1,
                            static_cast<int64_t>(model.size()) / bsize * bsize, int64_t{fs()->fs_fsize} + 1, int64_t{1}}) {
            if (cut < 0 || cut >= static_cast<int64_t>(model.size())) continue;
            ASSERT_EQ(ftruncate(vp, cut), 0) << cut;
            model.resize(static_cast<size_t>(cut));
            either.resize(static_cast<size_t>(cut));
            expect_bytes(vp, model, either, "after the cut to " + std::to_string(cut));
            expect_undamaged("the cut to " + std::to_string(cut));
        }
        // Grown again past where the failed write reached.
        std::vector<uint8_t> tail(static_cast<size_t>(2 * bsize), 0x77);
        ASSERT_EQ(pwrite(vp, off + static_cast<int64_t>(len), tail), static_cast<int>(tail.size()));
        model.resize(static_cast<size_t>(off) + len, 0);
        either.resize(model.size(), 0);
        model.insert(model.end(), tail.begin(), tail.end());
        expect_bytes(vp, model, either, "grown again");
        expect_undamaged("grown again");
        check_image(c.what, name, model, either);
        if (HasFatalFailure()) return;
    }
}

// A disk that fills in the middle of a write, at several amounts of room left: the write keeps
// what it finished, the fragments it grew for a block it could not have go back, and cuts after
// it free only what the file holds.
TEST_P(UfsTruncateFaultTest, ADiskFullPartWayKeepsTheFileWhole) {
    vnode* filler = open_new("filler");
    ASSERT_NE(filler, nullptr);
    const int64_t bsize = fs()->fs_bsize, fsize = fs()->fs_fsize;
    for (int64_t chunk : {bsize, fsize}) {
        std::vector<uint8_t> zeros(static_cast<size_t>(chunk), 0);
        while (pwrite(filler, static_cast<off_t>(VTOI(filler)->i_din.di_size), zeros) == static_cast<int>(chunk)) {
        }
    }
    int n = 0;
    for (int64_t room : {int64_t{1}, int64_t{2}, int64_t{3}}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " blocks");
        std::string name = "g" + std::to_string(n++);
        vnode* vp = open_new(name);
        ASSERT_NE(vp, nullptr);
        // The file's own fragments come from what the filler gives back first.
        ASSERT_EQ(ftruncate(filler, static_cast<off_t>(VTOI(filler)->i_din.di_size) / bsize * bsize - room * bsize), 0);
        std::vector<uint8_t> model = file_bytes(name, static_cast<size_t>(2 * fsize + 100));
        ASSERT_EQ(pwrite(vp, 0, model), static_cast<int>(model.size()));
        std::vector<uint8_t> data(static_cast<size_t>(5 * bsize), 0x3c);
        int wrote = pwrite(vp, static_cast<off_t>(model.size()), data);
        ASSERT_TRUE(wrote == -ENOSPC || (wrote > 0 && wrote < static_cast<int>(data.size()))) << wrote;
        model.insert(model.end(), data.begin(), data.begin() + std::max(wrote, 0));
        expect_bytes(vp, model, {}, "after the full disk");
        expect_undamaged("the full disk");
        for (int64_t cut : {static_cast<int64_t>(model.size()) - 1, bsize + 1, fsize + 1}) {
            if (cut >= static_cast<int64_t>(model.size())) continue;
            ASSERT_EQ(ftruncate(vp, cut), 0) << cut;
            model.resize(static_cast<size_t>(cut));
            expect_bytes(vp, model, {}, "after the cut to " + std::to_string(cut));
            expect_undamaged("the cut to " + std::to_string(cut));
        }
        check_image("room " + std::to_string(room), name, model, {});
        if (HasFatalFailure()) return;
        filler = open_existing("filler");
        ASSERT_NE(filler, nullptr);
    }
}

// As a core dump writes its file: cut to nothing, a header, then segments at page-aligned
// places with gaps between them, one of them failing part-way (an unreadable page), round
// after round on the same file with shapes that change.
TEST_P(UfsTruncateFaultTest, CoreFileCutAndWrittenAgainWithFailingSegments) {
    vnode* vp = open_new("prog.core.4");
    ASSERT_NE(vp, nullptr);
    constexpr int64_t kPage = 4096;
    struct Segment {
        int64_t pages;
        int64_t good;  // bytes copied before the failure; -1: the whole segment
    };
    const std::vector<std::vector<Segment>> rounds = {
        {{3, -1}, {20, -1}, {1, -1}},
        {{2, -1}, {5, 3 * kPage + 100}},
        {{40, -1}, {1, 10}},
        {{1, 0}},
        {{7, -1}, {3, -1}, {30, 17 * kPage}},
        {{2, 5000}},
        {{1, -1}, {60, -1}},
        {{1, -1}, {1, -1}, {4, 2 * kPage}},
    };
    std::vector<uint8_t> last;
    for (size_t r = 0; r < rounds.size(); r++) {
        SCOPED_TRACE("round " + std::to_string(r));
        ASSERT_EQ(ftruncate(vp, 0), 0);
        std::vector<uint8_t> model(kPage, static_cast<uint8_t>(0x10 + r));
        ASSERT_EQ(pwrite(vp, 0, model), kPage);
        int64_t at = kPage;
        for (const Segment& s : rounds[r]) {
            std::vector<uint8_t> data(static_cast<size_t>(s.pages * kPage), static_cast<uint8_t>(0x80 + r));
            size_t good = s.good < 0 ? data.size() : static_cast<size_t>(s.good);
            auto [error, wrote] = write_failing(vp, at, data, good, IO_UNIT);
            (void)error;
            ASSERT_LE(static_cast<size_t>(wrote), good);
            model.resize(static_cast<size_t>(at), 0);
            model.insert(model.end(), data.begin(), data.begin() + wrote);
            if (s.good >= 0) break;
            at += s.pages * kPage;
        }
        expect_bytes(vp, model, {}, "after the round");
        expect_undamaged("the round");
        last = model;
    }
    check_image("the core rounds", "prog.core.4", last, {});
}

INSTANTIATE_TEST_SUITE_P(Cases, UfsTruncateFaultTest, geo_cases(), geo_case_name);

}  // namespace
}  // namespace rk::ufst
