// The write side on makefs images: create, write and extend (fragments to blocks to indirect
// blocks), truncate, remove, link, mkdir and rmdir, each checked after unmount through
// sleuthkit (fls for the names, icat for the bytes), and a create-then-remove workload that
// must leave every free count as it found it.
#include "ufs_fixture.h"

namespace rk::ufst {
namespace {

class UfsWriteTest : public UfsTest, public ::testing::WithParamInterface<Geometry> {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {{"a", 'f', 3000, ""},        {"big", 'f', 100000, ""},
                                       {"t0", 'f', 9000, ""},       {"emptydir", 'd', 0, ""},
                                       {"full", 'd', 0, ""},        {"full/x", 'f', 5, ""}};
        img_ = make_image(dir_, tree, GetParam());
        ASSERT_FALSE(img_.empty());
        before_ = tsk_paths(img_);
        load(img_);
        ASSERT_EQ(mount_disk(false), 0);
    }

    int truncate(const std::string& path, uint64_t size) {
        vnode* vp;
        if (int error = walk(path, &vp); error != 0) return error;
        vattr va;
        vattr_null(&va);
        va.va_size = size;
        int error = VOP_SETATTR(vp, &va, nullptr, nullptr);
        vput(vp);
        return error;
    }

    // Unmounts and returns sleuthkit's view of the image.
    std::map<std::string, uint32_t> reread() {
        EXPECT_EQ(unmount(false), 0);
        save(img_);
        return tsk_paths(img_);
    }

    std::vector<uint8_t> icat(uint32_t ino) {
        std::string out = run("icat -f ufs '" + img_ + "' " + std::to_string(ino) + " 2>/dev/null");
        return {out.begin(), out.end()};
    }

    std::string img_;
    std::map<std::string, uint32_t> before_;
};

std::vector<uint8_t> pattern(const std::string& name, size_t n) { return file_bytes(name, n); }

TEST_P(UfsWriteTest, ChangesReadBackThroughTheIndependentReader) {
    // What each file should hold afterwards.
    std::map<std::string, std::vector<uint8_t>> want;
    ASSERT_EQ(make("new", false), 0);
    ASSERT_EQ(write_at("new", 0, pattern("new", 3000)), 0);
    want["new"] = pattern("new", 3000);

    // A fragment run that grows in place, then into a whole block, then past the direct range.
    ASSERT_EQ(make("grow", false), 0);
    std::vector<uint8_t> g = pattern("grow", 130000);
    const long ends[] = {0, 1000, 5000, 20000, 99000, 130000};
    for (size_t i = 0; i + 1 < std::size(ends); i++)
        ASSERT_EQ(write_at("grow", ends[i], {g.begin() + ends[i], g.begin() + ends[i + 1]}), 0) << ends[i];
    want["grow"] = g;

    // Writing past the end leaves a hole that reads as zeros.
    ASSERT_EQ(make("holey", false), 0);
    ASSERT_EQ(write_at("holey", 70000, pattern("h", 100)), 0);
    std::vector<uint8_t> h(70000, 0);
    std::vector<uint8_t> tail = pattern("h", 100);
    h.insert(h.end(), tail.begin(), tail.end());
    want["holey"] = h;

    ASSERT_EQ(truncate("big", 5000), 0);
    std::vector<uint8_t> big = file_bytes("big", 100000);
    want["big"] = {big.begin(), big.begin() + 5000};
    ASSERT_EQ(truncate("t0", 0), 0);
    want["t0"] = {};
    ASSERT_EQ(truncate("a", 4000), 0);
    std::vector<uint8_t> a = file_bytes("a", 3000);
    a.resize(4000, 0);
    want["a"] = a;

    ASSERT_EQ(link("new", "new_link"), 0);
    want["new_link"] = want["new"];
    ASSERT_EQ(make("nd", true), 0);
    ASSERT_EQ(make("nd/f", false), 0);
    ASSERT_EQ(write_at("nd/f", 0, pattern("nd/f", 10)), 0);
    want["nd/f"] = pattern("nd/f", 10);
    for (int i = 0; i < 40; i++) {
        std::string n = "nd/name_long_enough_to_fill_chunks_" + std::to_string(i);
        ASSERT_EQ(make(n, false), 0) << n;
        want[n] = {};
    }
    ASSERT_EQ(make("new", false), EEXIST);
    ASSERT_EQ(unlink("full", true), ENOTEMPTY);
    ASSERT_EQ(unlink("emptydir", true), 0);
    ASSERT_EQ(unlink("full/x", false), 0);
    ASSERT_EQ(unlink("full", true), 0);
    ASSERT_EQ(unlink("new", false), 0);
    want.erase("new");
    EXPECT_EQ(unlink("new", false), ENOENT);

    std::map<std::string, uint32_t> after = reread();
    std::set<std::string> names;
    for (auto& [p, ino] : after) names.insert(p);
    std::set<std::string> expect_names = {"nd"};
    for (auto& [p, bytes] : want) expect_names.insert(p);
    EXPECT_EQ(names, expect_names);
    for (auto& [p, bytes] : want) {
        if (after.count(p) == 0) continue;
        EXPECT_TRUE(icat(after.at(p)) == bytes) << p;
    }
}

TEST_P(UfsWriteTest, CreatingThenRemovingLeavesTheFreeCountsAsTheyWere) {
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    cg_summary start = fs->fs_cstotal;
    for (int i = 0; i < 6; i++) {
        std::string n = "f" + std::to_string(i);
        ASSERT_EQ(make(n, false), 0);
        ASSERT_EQ(write_at(n, 0, pattern(n, static_cast<size_t>(700 + i * 23000))), 0);
    }
    ASSERT_EQ(make("d", true), 0);
    ASSERT_EQ(make("d/e", true), 0);
    ASSERT_EQ(make("d/e/g", false), 0);
    ASSERT_EQ(write_at("d/e/g", 0, pattern("g", 1)), 0);
    ASSERT_EQ(unlink("d/e/g", false), 0);
    ASSERT_EQ(unlink("d/e", true), 0);
    ASSERT_EQ(unlink("d", true), 0);
    for (int i = 0; i < 6; i++) ASSERT_EQ(unlink("f" + std::to_string(i), false), 0);
    cg_summary end = fs->fs_cstotal;
    EXPECT_EQ(end.cs_nbfree * fs->fs_frag + end.cs_nffree, start.cs_nbfree * fs->fs_frag + start.cs_nffree);
    EXPECT_EQ(end.cs_nifree, start.cs_nifree);
    EXPECT_EQ(end.cs_ndir, start.cs_ndir);
    EXPECT_EQ(reread(), before_);
    ffs_superblock* dfs = reinterpret_cast<ffs_superblock*>(ImageDisk::bytes.data() + FFS_SBOFF);
    EXPECT_EQ(dfs->fs_cstotal.cs_nifree, start.cs_nifree) << "the totals reached the disk";
    EXPECT_EQ(dfs->fs_clean, 1);
}

INSTANTIATE_TEST_SUITE_P(Geometries, UfsWriteTest,
                         ::testing::Values(Geometry{8192, 1024, "4m"}, Geometry{16384, 2048, "4m"},
                                           Geometry{4096, 512, "4m"}),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                             return std::to_string(i.param.bsize) + "_" + std::to_string(i.param.fsize);
                         });

}  // namespace
}  // namespace rk::ufst
