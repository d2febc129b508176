// Read-only mounts of makefs images at three geometries, checked against sleuthkit: every path
// resolves to the inode fls names, every file maps to the fragments istat lists (direct data
// in order, indirect blocks as a set), and reads give the staged bytes.
#include "ufs_fixture.h"

namespace rk::ufst {
namespace {

std::vector<TreeEntry> sample_tree() {
    std::vector<TreeEntry> t = {
        {"empty", 'f', 0, ""},
        {"one", 'f', 1, ""},
        {"frag", 'f', 1025, ""},
        {"d1", 'd', 0, ""},
        {"d1/block", 'f', 8193, ""},
        {"d1/tail", 'f', 91137, ""},
        {"d1/d2", 'd', 0, ""},
        {"d1/d2/indirect", 'f', 100000, ""},
        {"d1/d2/double", 'f', 4400000, ""},
        {"short_link", 'l', 0, "d1/tail"},
        {"long_link", 'l', 0, std::string(70, 'x') + "/target"},
        {"many", 'd', 0, ""},
    };
    // Enough names to fill several directory chunks.
    for (int i = 0; i < 30; i++)
        t.push_back({"many/entry_with_a_long_name_" + std::to_string(i), 'f', static_cast<size_t>(i * 37), ""});
    return t;
}

class UfsReadTest : public UfsTest, public ::testing::WithParamInterface<Geometry> {};

TEST_P(UfsReadTest, PathsBlocksAndBytesMatchTheIndependentReader) {
    std::vector<TreeEntry> tree = sample_tree();
    std::string img = make_image(dir_, tree, GetParam());
    ASSERT_FALSE(img.empty()) << "makefs failed";
    std::map<std::string, uint32_t> paths = tsk_paths(img);
    ASSERT_EQ(paths.size(), tree.size());
    load(img);
    ASSERT_EQ(mount_disk(true), 0);
    for (const TreeEntry& e : tree) {
        SCOPED_TRACE(e.path);
        vnode* vp;
        ASSERT_EQ(walk(e.path, &vp), 0);
        EXPECT_EQ(VTOI(vp)->i_number, paths.at(e.path));
        // A link kept in the inode has no blocks (sleuthkit shows its text as pointers).
        if (!(e.kind == 'l' && e.target.size() < static_cast<size_t>(VFSTOUFS(mp_)->um_fs->fs_maxsymlinklen))) {
            BlockList theirs = tsk_blocks(img, paths.at(e.path)), ours = our_blocks(vp);
            EXPECT_EQ(ours.direct, theirs.direct);
            EXPECT_EQ(ours.indirect, theirs.indirect);
        }
        if (e.kind == 'f') {
            EXPECT_EQ(vp->v_type, VREG);
            EXPECT_EQ(compare_file(vp, e.path), static_cast<int64_t>(e.size));
        } else if (e.kind == 'l') {
            std::vector<char> b(200);
            iovec iov = {b.data(), b.size()};
            uio u{};
            u.uio_iov = &iov;
            u.uio_iovcnt = 1;
            u.uio_resid = static_cast<int>(b.size());
            u.uio_segflg = UIO_SYSSPACE;
            u.uio_rw = UIO_READ;
            EXPECT_EQ(VOP_READLINK(vp, &u, nullptr), 0);
            EXPECT_EQ(std::string(b.data(), b.size() - static_cast<size_t>(u.uio_resid)), e.target);
        } else {
            EXPECT_EQ(vp->v_type, VDIR);
        }
        vput(vp);
    }
    vnode* vp;
    EXPECT_EQ(walk("d1/d2/../../one", &vp), 0);
    EXPECT_EQ(VTOI(vp)->i_number, paths.at("one"));
    vput(vp);
    EXPECT_EQ(walk("d1/nothing", &vp), ENOENT);
    EXPECT_EQ(walk("one/below", &vp), ENOTDIR);
    EXPECT_TRUE(ImageDisk::writes.empty()) << "a read-only mount wrote";
}

// A cold sequential read through the single-indirect range (and the double at the smallest
// block size) fetches each indirect block from the disk once, however many blocks it maps.
TEST_P(UfsReadTest, ColdReadFetchesEachIndirectBlockOnce) {
    std::vector<TreeEntry> tree = {{"double", 'f', 4400000, ""}};
    std::string img = make_image(dir_, tree, GetParam());
    ASSERT_FALSE(img.empty()) << "makefs failed";
    load(img);
    ASSERT_EQ(mount_disk(true), 0);
    vnode* vp;
    ASSERT_EQ(walk("double", &vp), 0);
    ffs_superblock* fs = VTOI(vp)->i_fs;
    std::vector<int32_t> indirect;  // the indirect blocks' first fragments
    for (int32_t f : our_blocks(vp).indirect)
        if (f % fs->fs_frag == 0) indirect.push_back(f);
    ASSERT_FALSE(indirect.empty()) << "the file does not reach the single-indirect range";
    drop_buffers();
    ImageDisk::reads.clear();
    EXPECT_EQ(read_all(vp).size(), 4400000u);
    int64_t block_sectors = fsbtodb(fs, fs->fs_frag);
    for (int32_t f : indirect) {
        SCOPED_TRACE(f);
        int64_t first = fsbtodb(fs, f);
        int fetched = 0;
        for (const auto& [sec, bytes] : ImageDisk::reads)
            if (sec < first + block_sectors && first < sec + bytes / FFS_SECTOR) fetched++;
        EXPECT_EQ(fetched, 1);
    }
    vput(vp);
}

// A cold sequential read as read(2) makes it (64 KB at a time, the sequential count growing):
// the blocks arrive in clustered transfers with read-ahead, or one block at a time with a
// one-block read-ahead on a mount that turns clustering off; either way every byte of the file
// comes from the disk once, and the bytes are the file's.
TEST_P(UfsReadTest, SequentialColdReadsClusterAndFetchEachByteOnce) {
    const size_t kSize = 1536 * 1024 + 3000;
    std::string img = make_image(dir_, {{"clustered", 'f', kSize, ""}, {"plain", 'f', kSize, ""}}, GetParam());
    ASSERT_FALSE(img.empty()) << "makefs failed";
    load(img);
    ASSERT_EQ(mount_disk(true), 0);
    for (const char* name : {"clustered", "plain"}) {
        SCOPED_TRACE(name);
        bool cluster = name[0] == 'c';
        if (cluster) mp_->mnt_flag &= ~MNT_NOCLUSTERR;
        else mp_->mnt_flag |= MNT_NOCLUSTERR;
        vnode* vp;
        ASSERT_EQ(walk(name, &vp), 0);
        ASSERT_EQ(vfs_object_create(vp, curproc, nullptr), 0);
        ffs_superblock* fs = VTOI(vp)->i_fs;
        std::map<int64_t, int> data;  // sector of the file's data -> times read
        for (int32_t f : our_blocks(vp).direct)
            for (int64_t s = fsbtodb(fs, f); s < fsbtodb(fs, f + 1); s++) data[s] = 0;
        const int nblocks = static_cast<int>((kSize + fs->fs_bsize - 1) / fs->fs_bsize);
        ImageDisk::reads.clear();
        FilePattern pat(name);
        std::vector<uint8_t> b(65536);
        int seq = 0;
        for (off_t off = 0;;) {
            seq = min(seq + 4, 127);
            iovec iov = {b.data(), b.size()};
            uio u{};
            u.uio_iov = &iov;
            u.uio_iovcnt = 1;
            u.uio_offset = off;
            u.uio_resid = static_cast<int>(b.size());
            u.uio_segflg = UIO_SYSSPACE;
            u.uio_rw = UIO_READ;
            ASSERT_EQ(VOP_READ(vp, &u, seq << 16, nullptr), 0);
            size_t got = b.size() - static_cast<size_t>(u.uio_resid);
            if (got == 0) break;
            for (size_t i = 0; i < got; i++)
                ASSERT_EQ(b[i], pat(static_cast<size_t>(off) + i)) << "byte " << off + static_cast<off_t>(i);
            off += static_cast<off_t>(got);
        }
        vput(vp);
        int transfers = 0;
        for (const auto& [sec, bytes] : ImageDisk::reads) {
            bool hit = false;
            for (int64_t s = sec; s < sec + bytes / FFS_SECTOR; s++) {
                auto it = data.find(s);
                if (it == data.end()) continue;
                it->second++;
                hit = true;
            }
            transfers += hit;
        }
        for (const auto& [s, n] : data) ASSERT_EQ(n, 1) << "sector " << s;
        // Clustered, the transfers average at least half the mount's largest one (64 KB).
        if (cluster) EXPECT_LE(transfers, static_cast<int>(kSize / 32768) + 2) << nblocks << " blocks";
        else EXPECT_GE(transfers, nblocks);
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, UfsReadTest,
                         ::testing::Values(Geometry{8192, 1024, "8m"}, Geometry{16384, 2048, "8m"},
                                           Geometry{4096, 512, "8m"}),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                             return std::to_string(i.param.bsize) + "_" + std::to_string(i.param.fsize);
                         });

}  // namespace
}  // namespace rk::ufst
