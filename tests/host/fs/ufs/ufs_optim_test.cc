// Where a file's last fragment run goes when it cannot grow in place, by the file system's
// optimisation preference (time: a whole block; space: exactly what it needs), how the
// preference turns with the free fragments, and a preference no superblock may hold; with and
// without soft updates. The image stays exact for ufscheck --strict.
#include "ufs_fixture.h"

#include "fs/ufs/ufs_vnops.h"
#include "vfs/vnode/vnode_if.h"

namespace rk::ufst {
namespace {

class FfsOptimTest : public UfsKeepTest {
protected:
    // The fragment address of the file's first block.
    daddr_t first_block(const std::string& name) {
        vnode* vp;
        EXPECT_EQ(walk(name, &vp), 0);
        daddr_t d = 0;
        EXPECT_EQ(ufs_bmaparray(vp, 0, &d, nullptr), 0);
        vput(vp);
        return d;
    }
};

// A fragment run that cannot grow in place moves: to a whole block under the time preference
// (its unused tail freed at once), to exactly its new size under space; the preference turns
// with the free fragments and says so.
TEST_P(FfsOptimTest, AMovingFragmentRunFollowsTheOptimisationPreference) {
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    const int32_t minfree = fs->fs_minfree, fsize = fs->fs_fsize;
    struct {
        const char* what;
        int32_t optim, minfree, after;
        bool whole_block;
        const char* message;
    } cases[] = {
        {"time while fragments are scarce", FS_OPTTIME, 50, FS_OPTTIME, true, ""},
        {"time turns to space once fragments are plentiful", FS_OPTTIME, 2, FS_OPTSPACE, true,
         ": optimization changed from TIME to SPACE\n"},
        {"space with a reserve of 5% stays space", FS_OPTSPACE, 5, FS_OPTSPACE, false, ""},
        {"space turns to time when fragments run short", FS_OPTSPACE, 99, FS_OPTTIME, false,
         ": optimization changed from SPACE to TIME\n"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = "o" + std::to_string(n) + "a", b = "o" + std::to_string(n) + "b";
        n++;
        ASSERT_EQ(make(a, false), 0);
        ASSERT_EQ(make(b, false), 0);
        ASSERT_EQ(write_at(a, 0, std::vector<uint8_t>(static_cast<size_t>(fsize), 'a')), 0);
        ASSERT_EQ(write_at(b, 0, std::vector<uint8_t>(static_cast<size_t>(fsize), 'b')), 0);
        const daddr_t before = first_block(a);
        fs->fs_optim = c.optim;
        fs->fs_minfree = c.minfree;
        (void)host::console_take();
        ASSERT_EQ(write_at(a, fsize, std::vector<uint8_t>(static_cast<size_t>(fsize), 'A')), 0);
        const std::string said = host::console_take();
        fs->fs_minfree = minfree;
        const daddr_t after = first_block(a);
        ASSERT_NE(after, before) << "the neighbour's fragment keeps the run from growing in place";
        if (c.whole_block) EXPECT_EQ(after % fs->fs_frag, 0) << "a whole block was taken";
        EXPECT_EQ(fs->fs_optim, c.after);
        EXPECT_EQ(said, c.message[0] == '\0' ? std::string() : fs->fs_fsmnt + std::string(c.message));
    }
    // Whatever was taken and not used is free again: the image is exact.
    ASSERT_EQ(unmount(false), 0);
    save(img_);
    std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
}

TEST_P(FfsOptimTest, APreferenceTheSuperblockCannotHoldMakesTheMountReadOnly) {
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    const int32_t fsize = fs->fs_fsize;
    ASSERT_EQ(make("x", false), 0);
    ASSERT_EQ(make("y", false), 0);
    ASSERT_EQ(write_at("x", 0, std::vector<uint8_t>(static_cast<size_t>(fsize), 'x')), 0);
    ASSERT_EQ(write_at("y", 0, std::vector<uint8_t>(static_cast<size_t>(fsize), 'y')), 0);
    fs->fs_optim = 7;
    (void)host::console_take();
    EXPECT_EQ(write_at("x", fsize, std::vector<uint8_t>(static_cast<size_t>(fsize), 'X')), EIO);
    EXPECT_NE(host::console_take().find("ffs_realloccg: bad optim"), std::string::npos);
    EXPECT_TRUE(VFSTOUFS(mp_)->um_ronly);
    fs->fs_optim = FS_OPTTIME;
}

INSTANTIATE_TEST_SUITE_P(Cases, FfsOptimTest, geo_cases(), geo_case_name);

}  // namespace
}  // namespace rk::ufst
