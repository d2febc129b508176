// Truncation against the cached copies of a file's blocks, with and without soft updates: the
// files have VM objects as open files do, so buffers keep their contents in the objects' pages.
// A freed indirect block must not come back as a later indirect block's contents (a block
// mapped by two files), cuts inside the last block keep the bytes below the cut, and a file
// shrunk then grown reads zeros where it was cut. Every image passes ufscheck --strict after.
// Here a buffer's memory is not its pages' (the host maps nothing), so what only the pages
// hold shows in the guest: tests/kernel/fs_seq.py runs the same cases there.
#include "ufs_fixture.h"

#include "fs/ufs/ffs_softdep.h"

namespace rk::ufst {
namespace {

constexpr int kBsize = UfsDirImageTest::kBsize;
constexpr int64_t kNindir = kBsize / 4;
constexpr int64_t kSingle = 12 * int64_t{kBsize};                     // first block behind the single indirect
constexpr int64_t kDouble = (12 + kNindir) * int64_t{kBsize};         // first behind the double indirect

class UfsTruncateTest : public UfsDirImageTest {
protected:
    static std::vector<uint8_t> pread(vnode* vp, off_t off, size_t n) {
        std::vector<uint8_t> out(n);
        int got = io(vp, off, out.data(), n, UIO_READ);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

    static uint64_t size_of(vnode* vp) { return VTOI(vp)->i_din.di_size; }

    // The sparse file's bytes compared with the model, a window around every written place
    // and at the end, without reading the holes between them whole.
    static void expect_reads(vnode* vp, const std::map<int64_t, uint8_t>& model, int64_t size, const std::string& what) {
        ASSERT_EQ(size_of(vp), static_cast<uint64_t>(size)) << what;
        std::set<int64_t> starts = {0, std::max<int64_t>(0, size - 2 * kBsize)};
        for (auto& [off, b] : model) starts.insert(std::max<int64_t>(0, off / kBsize * kBsize - kBsize));
        for (int64_t s : starts) {
            if (s >= size) continue;
            auto n = static_cast<size_t>(std::min<int64_t>(3 * kBsize, size - s));
            std::vector<uint8_t> got = pread(vp, s, n);
            ASSERT_EQ(got.size(), n) << what << " at " << s;
            for (size_t i = 0; i < n; i++) {
                auto it = model.find(s + static_cast<int64_t>(i));
                uint8_t want = it == model.end() ? 0 : it->second;
                ASSERT_EQ(got[i], want) << what << ": byte " << s + static_cast<int64_t>(i);
            }
        }
    }

    bool damaged() {
        std::string said = host::console_take();
        return VFSTOUFS(mp_)->um_ronly || said.find("ffs_blkfree") != std::string::npos ||
               said.find("made read-only") != std::string::npos;
    }

    // Appends to the filler until the disk takes nothing more: whole blocks, then fragments.
    static void fill_disk(vnode* filler) {
        for (size_t chunk : {size_t{kBsize}, size_t{1024}}) {
            std::vector<uint8_t> zeros(chunk, 0);
            while (pwrite(filler, static_cast<off_t>(size_of(filler)), zeros) == static_cast<int>(chunk)) {
            }
        }
    }

    // Unmounted undamaged, the image checked, and sleuthkit reads each file as the test wants it.
    void unmount_and_expect(const std::map<std::string, std::vector<uint8_t>>& want) {
        EXPECT_FALSE(damaged());
        unmount_and_check();
        std::map<std::string, uint32_t> names = tsk_paths(img_);
        for (auto& [name, bytes] : want) {
            ASSERT_EQ(names.count(name), 1u) << name;
            std::string got = run("icat -f ufs '" + img_ + "' " + std::to_string(names.at(name)) + " 2>/dev/null");
            EXPECT_TRUE(got == std::string(bytes.begin(), bytes.end())) << name << ": " << got.size() << " bytes";
        }
    }
};

// Bytes written at places behind the indirect blocks, a cut that frees some of those blocks,
// another file written over the freed blocks, the same places written again through the same
// open file: it reads what it wrote and zeros, never the other file's bytes, and the next
// cut frees only blocks it owns.
TEST_P(UfsTruncateTest, FreedIndirectBlocksNeverMapAgain) {
    struct Shape {
        const char* what;
        std::vector<int64_t> offsets;
        int64_t cut;
    };
    const Shape shapes[] = {
        {"first block of the single indirect, cut to 0", {kSingle}, 0},
        {"behind the double indirect, cut to 0", {kDouble}, 0},
        {"single and double, cut inside the single", {kSingle, kDouble + 5 * kBsize}, kSingle + 1},
        {"two children of the double, cut between them",
         {kDouble + kBsize, kDouble + (kNindir + 3) * kBsize}, kDouble + 2 * kBsize},
        {"direct and single, cut in the direct range", {100, kSingle + 3 * kBsize + 7}, 5000},
    };
    int round = 0;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.what);
        std::string a = "a" + std::to_string(round), b = "d/b" + std::to_string(round);
        round++;
        vnode* vp = open_new(a);
        ASSERT_NE(vp, nullptr);
        std::map<int64_t, uint8_t> model;
        int64_t size = 0;
        for (int64_t off : s.offsets) {
            ASSERT_EQ(pwrite(vp, off, {0xa1}), 1);
            model[off] = 0xa1;
            size = std::max(size, off + 1);
        }
        ASSERT_EQ(ftruncate(vp, s.cut), 0);
        model.erase(model.lower_bound(s.cut), model.end());
        size = s.cut;
        // Another file takes the freed blocks.
        vnode* other = open_new(b);
        ASSERT_NE(other, nullptr);
        std::vector<uint8_t> secret(24 * kBsize, 0x5e);
        ASSERT_EQ(pwrite(other, 0, secret), static_cast<int>(secret.size()));
        for (int64_t off : s.offsets) {
            ASSERT_EQ(pwrite(vp, off, {0xa2}), 1);
            model[off] = 0xa2;
            size = std::max(size, off + 1);
        }
        expect_reads(vp, model, size, "after writing again");
        EXPECT_TRUE(pread(other, 0, secret.size()) == secret) << "the other file kept its bytes";
        ASSERT_EQ(ftruncate(vp, 0), 0);
        EXPECT_FALSE(damaged()) << "the cut freed a block it did not own";
        EXPECT_TRUE(pread(other, 0, secret.size()) == secret);
        if (HasFatalFailure()) return;
    }
    unmount_and_check();
}

// Sequences of sizes from a file of the first size holding a pattern: each cut keeps the
// bytes below it, each growth reads zeros, checked after every step and in the image.
TEST_P(UfsTruncateTest, CutSequencesKeepTheBytesBelowTheCut) {
    const std::vector<std::vector<int64_t>> sequences = {
        {1639, 366, 8},
        {5000, 4097, 4095, 1},
        {2 * kBsize + 100, kBsize + 3000, kBsize + 10, kBsize - 1, 600},
        {kSingle + 5000, kSingle + 100, 50, 49},
        {12288, 100, 12288},
        {3000, 9000, 2000, 5000, 1000, 20000},
        {0, 12288, 100, 12288, 7},
        {kBsize, 1, kBsize + 1, 2},
    };
    std::map<std::string, std::vector<uint8_t>> want;
    int round = 0;
    for (const auto& seq : sequences) {
        std::string name = "c" + std::to_string(round++);
        SCOPED_TRACE(name);
        vnode* vp = open_new(name);
        ASSERT_NE(vp, nullptr);
        std::vector<uint8_t> model = file_bytes(name, static_cast<size_t>(seq[0]));
        if (!model.empty()) ASSERT_EQ(pwrite(vp, 0, model), static_cast<int>(model.size()));
        for (size_t i = 1; i < seq.size(); i++) {
            ASSERT_EQ(ftruncate(vp, seq[i]), 0) << "to " << seq[i];
            model.resize(static_cast<size_t>(seq[i]), 0);
            std::vector<uint8_t> got = pread(vp, 0, model.size() + 10);
            ASSERT_EQ(got.size(), model.size()) << "after the cut to " << seq[i];
            for (size_t k = 0; k < model.size(); k++) ASSERT_EQ(got[k], model[k]) << "to " << seq[i] << ", byte " << k;
        }
        want[name] = model;
    }
    unmount_and_expect(want);
}

// Growth and writes that run out of room on the way (the last fragments grown to a block
// first, an indirect block or a hole below the end not to be had): a call that fails leaves
// size and bytes as they were; one that wrote part of its bytes says how many.
TEST_P(UfsTruncateTest, CallsCutShortByAFullDiskChangeOnlyWhatTheyReport) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, size_t>> before;  // written while there is room
        size_t room;                                     // a full block, or nothing, left free
        bool grow;                                       // ftruncate up to `at`, else a write
        int64_t at;
        size_t len;
    };
    const Case cases[] = {
        {"grow_past_indirect", {{0, 5000}}, kBsize, true, 100000, 0},
        {"grow_two_blocks", {{0, 5000}}, kBsize, true, 3 * kBsize, 0},
        {"write_across_hole", {{0, kBsize}, {2 * kBsize, 4096}}, 0, false, 4000, 10000},
        {"write_growing_fragments", {{0, 5000}}, kBsize, false, 5000, 20000},
        {"write_past_indirect", {{0, 5000}}, kBsize, false, 100000, 100},
    };
    vnode* filler = open_new("filler");
    ASSERT_NE(filler, nullptr);
    std::map<std::string, std::vector<uint8_t>> want;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vnode* vp = open_new(c.name);
        ASSERT_NE(vp, nullptr);
        std::vector<uint8_t> model;
        for (auto [off, n] : c.before) {
            std::vector<uint8_t> b = file_bytes(c.name + std::to_string(off), n);
            ASSERT_EQ(pwrite(vp, off, b), static_cast<int>(n));
            model.resize(std::max(model.size(), static_cast<size_t>(off) + n), 0);
            std::copy(b.begin(), b.end(), model.begin() + off);
        }
        if (c.room != 0) {
            ASSERT_EQ(make("spare", false), 0);
            ASSERT_EQ(write_at("spare", 0, std::vector<uint8_t>(c.room, 1)), 0);
        }
        for (int i = 0; i < 2; i++) {  // soft updates free the fragment runs a growth moved later
            fill_disk(filler);
            if (GetParam()) ASSERT_EQ(softdep_flush_all(mp_), 0);
        }
        if (c.room != 0) ASSERT_EQ(unlink("spare", false), 0);
        if (GetParam()) ASSERT_EQ(softdep_flush_all(mp_), 0);
        if (c.grow) {
            int error = ftruncate(vp, c.at);
            ASSERT_NE(error, 0) << "the disk had room";
        } else {
            std::vector<uint8_t> b = file_bytes(std::string(c.name) + "w", c.len);
            int n = pwrite(vp, c.at, b);
            ASSERT_LT(n, static_cast<int>(c.len)) << "the disk had room";
            if (n > 0) {
                model.resize(std::max(model.size(), static_cast<size_t>(c.at) + static_cast<size_t>(n)), 0);
                std::copy(b.begin(), b.begin() + n, model.begin() + c.at);
            }
        }
        ASSERT_EQ(size_of(vp), model.size());
        std::vector<uint8_t> got = pread(vp, 0, model.size() + 10);
        ASSERT_EQ(got.size(), model.size());
        for (size_t k = 0; k < model.size(); k++) ASSERT_EQ(got[k], model[k]) << "byte " << k;
        want[c.name] = model;
        ASSERT_EQ(ftruncate(filler, 0), 0);
        if (GetParam()) ASSERT_EQ(softdep_flush_all(mp_), 0);
    }
    unmount_and_expect(want);
}

// Blocks freed by a removal or a cut to nothing are had by the next writer on a full disk at
// once, though soft updates free them only once the syncer gets to them.
TEST_P(UfsTruncateTest, RoomFreedOnAFullDiskIsHadAtOnce) {
    vnode* filler = open_new("filler");
    ASSERT_NE(filler, nullptr);
    for (bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "removed" : "cut to nothing");
        ASSERT_EQ(make("spare", false), 0);
        ASSERT_EQ(write_at("spare", 0, std::vector<uint8_t>(4 * kBsize, 1)), 0);
        fill_disk(filler);
        if (remove) {
            ASSERT_EQ(unlink("spare", false), 0);
        } else {
            vnode* sp;
            ASSERT_EQ(walk("spare", &sp), 0);
            (void)VOP_UNLOCK(sp, 0, nullptr);
            ASSERT_EQ(ftruncate(sp, 0), 0);
            vrele(sp);
        }
        vnode* vp = open_new(remove ? "after_remove" : "after_cut");
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(pwrite(vp, 0, std::vector<uint8_t>(2 * kBsize, 7)), 2 * kBsize);
        ASSERT_EQ(ftruncate(filler, 0), 0);
        if (!remove) ASSERT_EQ(unlink("spare", false), 0);
    }
    EXPECT_FALSE(damaged());
    unmount_and_check();
}

// The shape of a core file dumped over the last one: cut to nothing, written again, and a
// synchronous write past the end that the disk refuses. The failed write's blocks (a new
// block, fragments grown, a block behind a new indirect block) are given back by the cut to
// the old size, though the disk refuses the cut's own writes too; they must be freed as what
// they are, never written later into whoever gets them next, and the next dump over the file
// must find it sound. Plain UFS: under soft updates a failed write of metadata turns the
// mount read-only by design.
TEST_P(UfsTruncateTest, AFailedSyncWritePastTheEndGivesItsBlocksBackWhole) {
    if (GetParam()) GTEST_SKIP() << "plain UFS";
    struct Case {
        const char* name;
        int64_t at;
        size_t len;
    };
    const Case cases[] = {
        {"new_block", 3 * kBsize, 5000},
        {"grown_fragments", 5000, 3000},
        {"behind_indirect", 100000, kBsize + 100},
    };
    std::map<std::string, std::vector<uint8_t>> want;
    vnode* core = open_new("core");
    ASSERT_NE(core, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ftruncate(core, 0), 0);
        std::vector<uint8_t> first = file_bytes(std::string(c.name) + "a", 5000);
        ASSERT_EQ(pwrite(core, 0, first), 5000);
        std::vector<uint8_t> b = file_bytes(std::string(c.name) + "b", c.len);
        ImageDisk::fail_all_writes = true;
        int n = io(core, c.at, b.data(), b.size(), UIO_WRITE, IO_SYNC);
        ImageDisk::fail_all_writes = false;
        EXPECT_EQ(n, -EIO);
        EXPECT_EQ(size_of(core), 5000u);
        // Whoever gets the freed blocks next keeps its bytes.
        std::string other = std::string("after_") + c.name;
        want[other] = file_bytes(other, 3 * kBsize);
        ASSERT_EQ(make(other, false), 0);
        ASSERT_EQ(write_at(other, 0, want[other]), 0);
        EXPECT_FALSE(damaged());
    }
    ASSERT_EQ(ftruncate(core, 0), 0);
    want["core"] = file_bytes("core", 70000);
    ASSERT_EQ(pwrite(core, 0, want["core"]), 70000);
    unmount_and_expect(want);
}

INSTANTIATE_TEST_SUITE_P(Modes, UfsTruncateTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "softdep" : "plain"; });

}  // namespace
}  // namespace rk::ufst
