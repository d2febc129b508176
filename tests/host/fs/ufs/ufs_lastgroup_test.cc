// A file system whose last cylinder group is shorter than the others: that group's blocks are
// allocated once the first group is full, not refused as damage (which left the disk "full"
// with free space).
#include "ufs_fixture.h"
#include "fs/ufs/ffs_cg.h"

namespace rk::ufst {
namespace {

class UfsLastGroupTest : public UfsTest {};

TEST_F(UfsLastGroupTest, TheShortLastGroupIsUsed) {
    std::string img = dir_ + "/two.img";
    (void)run("mkdir -p '" + dir_ + "/st' && makefs -t ffs -s 16m -f 2000 -o version=1,bsize=4096,fsize=512 '" +
              img + "' '" + dir_ + "/st' >/dev/null 2>&1");
    load(img);
    ASSERT_EQ(mount_disk(false), 0);
    ufsmount* ump = VFSTOUFS(mp_);
    ffs_superblock* fs = ump->um_fs;
    ASSERT_EQ(fs->fs_ncg, 2) << "the image must have a short second group";
    for (int32_t c = 0; c < fs->fs_ncg; c++) {
        CgBuf g;
        ASSERT_TRUE(cg_read(ump, c, &g)) << "group " << c;
        g.release();
    }
    // Fill the first group's blocks and more: the rest come from the second.
    int32_t blocks = ump->um_csp[0].cs_nbfree + 8;
    ASSERT_EQ(make("big", false), 0);
    std::vector<uint8_t> chunk(static_cast<size_t>(fs->fs_bsize) * 64, 0x77);
    int error = 0;
    for (int32_t done = 0; done < blocks && error == 0; done += 64) {
        error = write_at("big", static_cast<off_t>(done) * fs->fs_bsize, chunk);
        vnode* vp;
        ASSERT_EQ(walk("big", &vp), 0);
        EXPECT_EQ(VOP_FSYNC(vp, nullptr, MNT_WAIT, nullptr), 0);
        vput(vp);
    }
    EXPECT_EQ(error, 0);
    EXPECT_LT(ump->um_csp[1].cs_nbfree, ump->um_fs->fs_fpg / fs->fs_frag) << "the second group gave blocks";
    ASSERT_EQ(unmount(false), 0);
    save(img);
    std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img + "' 2>&1; echo rc=$?");
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
}

}  // namespace
}  // namespace rk::ufst
