// Gathering a file's scattered blocks into one contiguous run: directly through the
// reallocblks operation and through the write path's clustering, with and without soft
// updates; the image stays clean for ufscheck --strict and reads back the same through
// sleuthkit. Every way the operation declines leaves the file as it was.
#include "ufs_fixture.h"

#include <functional>

#include "fs/ufs/ufs_vnops.h"
#include "vfs/bio/cluster_save.h"
#include "vfs/vnode/vnode_if.h"

namespace rk::ufst {
namespace {

class FfsReallocTest : public UfsTest, public ::testing::WithParamInterface<GeoCase> {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        img_ = mount_keep_image(GetParam().geo, GetParam().softdep);
        ASSERT_FALSE(img_.empty());
        saved_ = doreallocblks;
    }

    void TearDown() override {
        doreallocblks = saved_;
        UfsTest::TearDown();
    }

    int bsize() { return VFSTOUFS(mp_)->um_fs->fs_bsize; }
    // The longest run the clustering gathers: one transfer's worth, less the block that ends it.
    int run_len() { return std::min(6, static_cast<int>(mp_->mnt_iosize_max) / bsize() - 1); }

    // Writes n whole blocks to each of the names in turn, a block at a time, so that their
    // blocks alternate on the disk unless the writes gather them.
    void interleave(const std::vector<std::string>& names, int n) {
        for (const std::string& name : names) ASSERT_EQ(make(name, false), 0);
        for (int b = 0; b < n; b++)
            for (const std::string& name : names) {
                std::vector<uint8_t> all = file_bytes(name, static_cast<size_t>(n * bsize()));
                std::vector<uint8_t> blk(all.begin() + b * bsize(), all.begin() + (b + 1) * bsize());
                ASSERT_EQ(write_at(name, static_cast<off_t>(b) * bsize(), blk), 0);
            }
    }

    std::vector<daddr_t> block_addrs(const std::string& name, int n) {
        vnode* vp;
        EXPECT_EQ(walk(name, &vp), 0);
        std::vector<daddr_t> out;
        for (int lbn = 0; lbn < n; lbn++) {
            daddr_t d = 0;
            EXPECT_EQ(ufs_bmaparray(vp, lbn, &d, nullptr), 0);
            out.push_back(d);
        }
        vput(vp);
        return out;
    }

    bool contiguous(const std::vector<daddr_t>& a) {
        int frag = VFSTOUFS(mp_)->um_fs->fs_frag;
        for (size_t i = 1; i < a.size(); i++)
            if (a[i] != a[i - 1] + frag) return false;
        return true;
    }

    // Blocks first..first+n-1 of name offered as one cluster; each buffer delay-written on
    // success and released on refusal, as the clustering code does. spoil may change the list.
    int offer(const std::string& name, int first, int n, const std::function<void(cluster_save*)>& spoil = {}) {
        vnode* vp;
        EXPECT_EQ(walk(name, &vp), 0);
        std::vector<buf*> kids(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(bread(vp, first + i, bsize(), nullptr, &kids[static_cast<size_t>(i)]), 0);
            buf* bp = kids[static_cast<size_t>(i)];
            daddr_t d;
            EXPECT_EQ(ufs_bmaparray(vp, first + i, &d, nullptr), 0);
            bp->b_blkno = fsbtodb(VTOI(vp)->i_fs, d);
        }
        cluster_save list{};
        list.bs_nchildren = n;
        list.bs_children = kids.data();
        // What the spoiler changes is put back on refusal, so the cache stays true.
        std::vector<buf*> orig = kids;
        std::vector<std::pair<int64_t, long>> saved;
        for (buf* bp : orig) saved.emplace_back(bp->b_blkno, bp->b_bcount);
        if (spoil) spoil(&list);
        int error = VOP_REALLOCBLKS(vp, &list);
        for (size_t i = 0; i < orig.size(); i++) {
            if (error == 0) {
                bdwrite(orig[i]);
                continue;
            }
            orig[i]->b_blkno = saved[i].first;
            orig[i]->b_bcount = saved[i].second;
            brelse(orig[i]);
        }
        vput(vp);
        return error;
    }

    // Unmounts; ufscheck --strict must be clean, and sleuthkit must show name's bytes.
    void check_image(const std::string& name, int n) {
        ASSERT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
        uint32_t ino = tsk_paths(img_).at(name);
        std::string got = run("icat -f ufs '" + img_ + "' " + std::to_string(ino) + " 2>/dev/null");
        std::vector<uint8_t> want = file_bytes(name, static_cast<size_t>(n * blocksize_));
        EXPECT_TRUE(std::vector<uint8_t>(got.begin(), got.end()) == want) << name;
    }

    std::string img_;
    int saved_ = 1;
    int blocksize_ = 0;
};

TEST_P(FfsReallocTest, ScatteredBlocksBecomeOneRun) {
    doreallocblks = 0;
    const int n = run_len();
    interleave({"f", "g"}, n);
    ASSERT_FALSE(contiguous(block_addrs("f", n)));
    doreallocblks = 1;
    ASSERT_EQ(offer("f", 0, n), 0);
    std::vector<daddr_t> after = block_addrs("f", n);
    EXPECT_TRUE(contiguous(after)) << "first block " << after[0];
    blocksize_ = bsize();
    check_image("f", n);
}

TEST_P(FfsReallocTest, SequentialWritesAreGatheredByTheWritePath) {
    // Each file of the pair is written in step with the other; the clustering code moves
    // each run as it grows, so the file ends up in one piece only when reallocation is on.
    for (int on : {0, 1}) {
        doreallocblks = on;
        const int n = run_len();
        std::string a = "a" + std::to_string(on), b = "b" + std::to_string(on);
        interleave({a, b}, n);
        EXPECT_EQ(contiguous(block_addrs(a, n)), on == 1) << "doreallocblks " << on;
    }
    blocksize_ = bsize();
    check_image("a1", run_len());
}

TEST_P(FfsReallocTest, RefusalsLeaveTheFileAsItWas) {
    doreallocblks = 0;
    const int n = 4;
    interleave({"f", "g"}, n);
    std::vector<daddr_t> before = block_addrs("f", n);
    doreallocblks = 1;
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    struct Case {
        const char* what;
        std::function<void()> set, undo;
        std::function<void(cluster_save*)> spoil;
        int first, count;
    };
    int32_t contig = fs->fs_contigsumsize, minfree = fs->fs_minfree;
    const Case cases[] = {
        {"switched off", [] { doreallocblks = 0; }, [] { doreallocblks = 1; }, {}, 0, n},
        {"no cluster summary", [fs] { fs->fs_contigsumsize = 0; }, [fs, contig] { fs->fs_contigsumsize = contig; }, {}, 0, n},
        {"one block", {}, {}, {}, 0, 1},
        {"blocks out of order", {}, {},
         [](cluster_save* l) { std::swap(l->bs_children[1], l->bs_children[2]); }, 0, n},
        {"device block not the file's", {}, {},
         [fs](cluster_save* l) { l->bs_children[n - 1]->b_blkno = fsbtodb(fs, cgbase(fs, fs->fs_ncg - 1) + fs->fs_frag); },
         0, n},
        {"negative device block", {}, {}, [](cluster_save* l) { l->bs_children[1]->b_blkno = -5; }, 0, n},
        {"short buffer", {}, {}, [](cluster_save* l) { l->bs_children[0]->b_bcount -= 512; }, 0, n},
        {"no children", {}, {}, [](cluster_save* l) { l->bs_nchildren = 0; }, 0, n},
        {"the free-space reserve would be used", [fs] { fs->fs_minfree = 99; }, [fs, minfree] { fs->fs_minfree = minfree; }, {}, 0, n},
        {"read-only mount", [this] { VFSTOUFS(mp_)->um_ronly = true; }, [this] { VFSTOUFS(mp_)->um_ronly = false; },
         {}, 0, n},
    };
    for (const Case& c : cases) {
        if (c.set) c.set();
        int error = offer("f", c.first, c.count, c.spoil);
        if (c.undo) c.undo();
        EXPECT_EQ(error, ENOSPC) << c.what;
        EXPECT_EQ(block_addrs("f", n), before) << c.what;
    }
    blocksize_ = bsize();
    check_image("f", n);
}

INSTANTIATE_TEST_SUITE_P(Cases, FfsReallocTest, geo_cases(), geo_case_name);

}  // namespace
}  // namespace rk::ufst
