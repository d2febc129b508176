// Directory room: names removed from the middle of chunks leave spare room that longer names
// take again by squeezing a chunk's entries together, the directory does not grow, and the
// chunks past the last name in use are given back. Each run ends with ufscheck --strict and
// sleuthkit's names; the soft-updates case once more beside the plain ones.
#include "ufs_fixture.h"

#include "kern/proc/ucred.h"

namespace rk::ufst {
namespace {

class UfsDirPackTest : public UfsKeepTest {
protected:
    uint64_t dir_size(const std::string& path) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        if (vp == nullptr) return 0;
        uint64_t size = VTOI(vp)->i_din.di_size;
        vput(vp);
        return size;
    }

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

INSTANTIATE_TEST_SUITE_P(Cases, UfsDirPackTest, geo_cases(), geo_case_name);

}  // namespace
}  // namespace rk::ufst
