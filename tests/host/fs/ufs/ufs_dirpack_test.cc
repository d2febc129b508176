// Directory room: names removed from the middle of chunks leave spare room that longer names
// take again by squeezing a chunk's entries together, the directory does not grow, and the
// chunks past the last name in use are given back. Each run ends with ufscheck --strict and
// sleuthkit's names; the soft-updates case once more beside the plain ones.
#include "ufs_fixture.h"

#include "kern/cred/ucred.h"

namespace rk::ufst {
namespace {

class UfsDirPackTest : public UfsKeepTest {
protected:
    // Unmounts, ufscheck --strict must be content; sleuthkit's names below dir.
    std::set<std::string> reread_names(const std::string& dir) {
        EXPECT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
        std::set<std::string> out;
        for (const auto& [path, ino] : tsk_paths(img_))
            if (path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos)
                out.insert(path.substr(dir.size() + 1));
        return out;
    }

    static std::string name(const char* stem, int i) {
        char b[32];
        snprintf(b, sizeof b, "%s%03d", stem, i);
        return b;
    }
};

// Short names fill three chunks; every other one goes, which leaves 16 spare bytes after each
// name left: too little for a 20-byte entry alone, enough for two run together. Longer names
// made every way a name is made (create, mkdir, link) then fit without a new chunk.
TEST_P(UfsDirPackTest, LongerNamesTakeTheRoomOfRemovedOnes) {
    ASSERT_EQ(make("d", true), 0);
    std::set<std::string> want;
    for (int i = 0; i < 94; i++) {
        ASSERT_EQ(make("d/" + name("s", i), false), 0) << i;  // 16-byte entries
        if (i % 2 == 0) want.insert(name("s", i));
    }
    uint64_t full = dir_size("d");
    ASSERT_EQ(full, 3u * DIRBLKSIZ);
    for (int i = 1; i < 94; i += 2) ASSERT_EQ(unlink("d/" + name("s", i), false), 0) << i;
    for (int i = 0; i < 30; i++) {
        std::string n = name("longer", i);  // 9 characters: 20-byte entries
        int error = i % 3 == 0 ? make("d/" + n, true) : i % 3 == 1 ? link("keep", "d/" + n) : make("d/" + n, false);
        ASSERT_EQ(error, 0) << n;
        want.insert(n);
        ASSERT_EQ(dir_size("d"), full) << "the directory grew at " << n;
    }
    // Every name is still found where compaction moved it.
    for (const std::string& n : want) {
        vnode* vp;
        ASSERT_EQ(walk("d/" + n, &vp), 0) << n;
        vput(vp);
    }
    EXPECT_EQ(reread_names("d"), want);
}

// Whatever lies past the last chunk in use goes back at the next name entered: all the names
// of a grown directory removed, one made again, and the directory is one chunk long.
TEST_P(UfsDirPackTest, TheUnusedTailIsGivenBack) {
    ASSERT_EQ(make("d", true), 0);
    for (int i = 0; i < 80; i++) ASSERT_EQ(make("d/" + name("a_long_file_name_", i), false), 0) << i;
    uint64_t grown = dir_size("d");
    ASSERT_GT(grown, 4u * DIRBLKSIZ);
    // Emptied from the end back to the second chunk: the remaining names sit in the first.
    for (int i = 79; i >= 0; i--) ASSERT_EQ(unlink("d/" + name("a_long_file_name_", i), false), 0) << i;
    ASSERT_EQ(dir_size("d"), grown) << "removal alone does not cut";
    ASSERT_EQ(make("d/back", false), 0);
    EXPECT_EQ(dir_size("d"), static_cast<uint64_t>(DIRBLKSIZ));
    // The room still grows again on demand, and a later cut leaves the names in use.
    for (int i = 0; i < 40; i++) ASSERT_EQ(make("d/" + name("again_", i), false), 0) << i;
    for (int i = 10; i < 40; i++) ASSERT_EQ(unlink("d/" + name("again_", i), false), 0) << i;
    ASSERT_EQ(make("d/last", false), 0);
    std::set<std::string> want = {"back", "last"};
    for (int i = 0; i < 10; i++) want.insert(name("again_", i));
    EXPECT_EQ(dir_size("d"), static_cast<uint64_t>(DIRBLKSIZ));
    EXPECT_EQ(reread_names("d"), want);
}

// A directory of some thirty chunks (large enough for the kept chunk summaries) through a long
// mix of creates, links, removes and lookups of names of two lengths agrees with a model at
// every step: a name made twice is refused, a removed one is gone, a present one is found.
// (Most names are links to "keep": the image has a few hundred inodes.)
TEST_P(UfsDirPackTest, ALargeDirectoryAgreesWithAModelThroughEveryChange) {
    ASSERT_EQ(make("d", true), 0);
    std::set<std::string> model;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto pick = [&](uint32_t i) { return i % 5 == 0 ? name("a_longer_name_", static_cast<int>(i)) : name("n", static_cast<int>(i)); };
    for (uint32_t i = 0; i < 500; i++) {
        ASSERT_EQ(link("keep", "d/" + pick(i)), 0) << i;
        model.insert(pick(i));
    }
    ASSERT_GE(dir_size("d"), 16u * DIRBLKSIZ);
    for (int step = 0; step < 2500; step++) {
        std::string n = pick(next(700));
        bool there = model.count(n) != 0;
        uint32_t op = next(20);
        if (op < 9) {
            int error = op < 2 ? make("d/" + n, false) : link("keep", "d/" + n);
            ASSERT_EQ(error, there ? EEXIST : 0) << "create " << n << " at " << step;
            model.insert(n);
        } else if (op < 16) {
            ASSERT_EQ(unlink("d/" + n, false), there ? 0 : ENOENT) << "remove " << n << " at " << step;
            model.erase(n);
        } else {
            vnode* vp;
            int error = walk("d/" + n, &vp);
            if (error == 0) vput(vp);
            ASSERT_EQ(error, there ? 0 : ENOENT) << "lookup " << n << " at " << step;
        }
    }
    EXPECT_EQ(reread_names("d"), model);
}

// What is kept of a chunk goes with its buffer: a name changed on the disk under a cached
// directory is found once the block is read again, and the old one is gone.
TEST_P(UfsDirPackTest, ABlockReadAgainIsTakenAsItIsNow) {
    ASSERT_EQ(make("d", true), 0);
    for (int i = 0; i < 600; i++) ASSERT_EQ(link("keep", "d/" + name("n", i)), 0) << i;
    vnode* dvp;
    ASSERT_EQ(walk("d", &dvp), 0);
    ASSERT_GE(VTOI(dvp)->i_din.di_size, 16u * DIRBLKSIZ);
    ASSERT_EQ(VOP_FSYNC(dvp, nullptr, MNT_WAIT, nullptr), 0);
    vput(dvp);
    for (int i = 0; i < 600; i++) {  // every chunk summed up
        vnode* vp;
        ASSERT_EQ(walk("d/" + name("n", i), &vp), 0) << i;
        vput(vp);
    }
    vnode* none;
    ASSERT_EQ(walk("d/z300", &none), ENOENT);
    // n300 becomes z300 on the disk.
    ASSERT_EQ(walk("d", &dvp), 0);
    ffs_superblock* fs = VTOI(dvp)->i_fs;
    int64_t size = static_cast<int64_t>(VTOI(dvp)->i_din.di_size);
    bool changed = false;
    for (int32_t lbn = 0; lbn * static_cast<int64_t>(fs->fs_bsize) < size && !changed; lbn++) {
        uint8_t* blk = ImageDisk::bytes.data() + fsbtodb(fs, VTOI(dvp)->i_din.di_db[lbn]) * FFS_SECTOR;
        int64_t len = std::min<int64_t>(fs->fs_bsize, size - lbn * static_cast<int64_t>(fs->fs_bsize));
        for (int64_t off = 0; off < len;) {
            auto* ep = reinterpret_cast<ufs_direct*>(blk + off);
            if (ep->d_ino != 0 && ep->d_namlen == 4 && memcmp(ep->d_name, "n300", 4) == 0) {
                ep->d_name[0] = 'z';
                changed = true;
                break;
            }
            off += ep->d_reclen;
        }
    }
    ASSERT_TRUE(changed);
    ASSERT_EQ(vinvalbuf(dvp, V_SAVE, nullptr, nullptr, 0, 0), 0);
    vput(dvp);
    vnode* vp;
    ASSERT_EQ(walk("d/z300", &vp), 0);
    vput(vp);
    EXPECT_EQ(walk("d/n300", &none), ENOENT);
    EXPECT_EQ(make("d/z300", false), EEXIST);
    EXPECT_EQ(make("d/n300", false), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UfsDirPackTest, geo_cases(), geo_case_name);

}  // namespace
}  // namespace rk::ufst
