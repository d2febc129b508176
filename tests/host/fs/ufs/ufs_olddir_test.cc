// The old directory format (no symbolic link kept in its inode; no type byte, the name length
// a u16 at byte 6) on makefs images converted by tools/ufs_olddir: a listing shows the current
// layout with type 0, names made every way go to the disk in the old layout, and each run ends
// with ufscheck --strict and the names listed again after a remount.
#include "ufs_fixture.h"

#include "fs/ufs/ufs_dirops.h"

namespace rk::ufst {
namespace {

struct Dirent {
    uint32_t ino;
    uint8_t type;
    std::string name;
};

class UfsOldDirTest : public UfsTest, public ::testing::WithParamInterface<GeoCase> {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {
            {"a", 'f', 3000, ""}, {"d1", 'd', 0, ""}, {"d1/f", 'f', 10, ""}, {"empty", 'd', 0, ""},
        };
        img_ = make_image(dir_, tree, GetParam().geo);
        ASSERT_FALSE(img_.empty());
        ASSERT_EQ(run(std::string("python3 ") + UFS_OLDDIR_TOOL + " '" + img_ + "' 2>&1; echo rc=$?"), "rc=0\n");
        mount_old();
    }

    void mount_old() {
        load(img_);
        if (GetParam().softdep) ImageDisk::bytes[FFS_SBOFF + 211] |= FS_DOSOFTDEP;
        ASSERT_EQ(mount_disk(false), 0);
        ASSERT_EQ(mp_->mnt_maxsymlinklen, 0);
    }

    // Unmounts, ufscheck --strict must be content, then mounts the image again.
    void recheck() {
        ASSERT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
        mount_old();
    }

    // One directory read of room bytes at *off; entries parsed in the current layout.
    static std::vector<Dirent> read_once(vnode* vp, off_t* off, int room, int* error, int* eof) {
        std::vector<uint8_t> b(static_cast<size_t>(room));
        iovec iov = {b.data(), b.size()};
        uio u = {&iov, 1, *off, room, UIO_SYSSPACE, UIO_READ, nullptr};
        *error = VOP_READDIR(vp, &u, nullptr, eof, nullptr, nullptr);
        std::vector<Dirent> out;
        int got = room - u.uio_resid;
        for (int at = 0; *error == 0 && at + DIRENT_HDR <= got;) {
            uint32_t ino;
            memcpy(&ino, &b[static_cast<size_t>(at)], 4);
            int reclen = b[static_cast<size_t>(at) + 4] | b[static_cast<size_t>(at) + 5] << 8;
            int namlen = b[static_cast<size_t>(at) + 7];
            if (reclen == 0) break;
            if (ino != 0) {
                out.push_back({ino, b[static_cast<size_t>(at) + 6],
                               std::string(reinterpret_cast<char*>(&b[static_cast<size_t>(at) + 8]),
                                           static_cast<size_t>(namlen))});
                EXPECT_EQ(b[static_cast<size_t>(at + 8 + namlen)], 0) << out.back().name;
            }
            at += reclen;
        }
        *off = u.uio_offset;
        return out;
    }

    // Every entry of path, read room bytes at a time.
    std::vector<Dirent> list(const std::string& path, int room = 8192) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        std::vector<Dirent> out;
        if (vp == nullptr) return out;
        off_t off = 0;
        for (int eof = 0; !eof;) {
            int error;
            off_t was = off;
            std::vector<Dirent> part = read_once(vp, &off, room, &error, &eof);
            EXPECT_EQ(error, 0) << path;
            if (error != 0 || off == was) break;
            out.insert(out.end(), part.begin(), part.end());
        }
        vput(vp);
        return out;
    }

    std::set<std::string> names(const std::string& path) {
        std::set<std::string> out;
        for (const Dirent& d : list(path)) {
            EXPECT_EQ(d.type, 0) << path << "/" << d.name << ": the old format has no type";
            out.insert(d.name);
        }
        return out;
    }

    // path's entries as the disk holds them: each must have its name length as a u16 at 6.
    std::vector<Dirent> on_disk(const std::string& path) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        std::vector<Dirent> out;
        if (vp == nullptr) return out;
        std::vector<uint8_t> b = read_all(vp);
        vput(vp);
        for (size_t c = 0; c + DIRBLKSIZ <= b.size(); c += DIRBLKSIZ) {
            for (size_t at = c; at < c + DIRBLKSIZ;) {
                uint32_t ino;
                memcpy(&ino, &b[at], 4);
                int reclen = b[at + 4] | b[at + 5] << 8;
                EXPECT_EQ(b[at + 7], 0) << path << " at " << at << ": the length's high byte";
                if (reclen == 0) return out;
                if (ino != 0) out.push_back({ino, 0, std::string(reinterpret_cast<char*>(&b[at + 8]), b[at + 6])});
                at += static_cast<size_t>(reclen);
            }
        }
        return out;
    }

    uint32_t ino_of(const std::string& path) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        if (vp == nullptr) return 0;
        uint32_t ino = VTOI(vp)->i_number;
        vput(vp);
        return ino;
    }

    static std::string name(const char* stem, int i) {
        char b[32];
        snprintf(b, sizeof b, "%s%03d", stem, i);
        return b;
    }

    std::string img_;
};

// The listing of a directory of many chunks is the same whatever the request's size (one
// chunk, a few, more than the kernel converts at once), matches the names on the disk, and
// gives the numbers lookups give.
TEST_P(UfsOldDirTest, ListingShowsTheCurrentLayout) {
    EXPECT_EQ(names(""), (std::set<std::string>{".", "..", "a", "d1", "empty"}));
    std::set<std::string> want = {".", "..", "f"};
    for (int i = 0; i < 180; i++) {  // 36-byte entries: 13 chunks
        ASSERT_EQ(make("d1/" + name("entry_with_a_longer_name", i), false), 0) << i;
        want.insert(name("entry_with_a_longer_name", i));
    }
    for (int room : {512, 1024, 4096, 8192, 65536, 1 << 20}) {
        std::vector<Dirent> got = list("d1", room);
        std::set<std::string> seen;
        for (const Dirent& d : got) {
            seen.insert(d.name);
            EXPECT_EQ(d.type, 0) << d.name;
        }
        EXPECT_EQ(seen, want) << "room " << room;
        EXPECT_EQ(got.size(), want.size()) << "room " << room;
    }
    std::vector<Dirent> disk = on_disk("d1");
    EXPECT_EQ(disk.size(), want.size());
    for (const Dirent& d : list("d1"))
        if (d.name != "..") EXPECT_EQ(d.ino, ino_of("d1/" + d.name)) << d.name;
    recheck();
    EXPECT_EQ(names("d1"), want);
}

// create, mkdir, link, rename (in place, over a name, a directory to a new parent), rmdir and
// unlink; names squeezed into the room removed ones left. The disk keeps the old layout, the
// image stays clean and a remount lists the same.
TEST_P(UfsOldDirTest, ChangesKeepTheOldLayout) {
    ASSERT_EQ(make("n1", false), 0);
    ASSERT_EQ(make("x", false), 0);
    ASSERT_EQ(make("dnew", true), 0);
    ASSERT_EQ(make("dnew/inner", true), 0);
    ASSERT_EQ(link("a", "d1/alink"), 0);
    ASSERT_EQ(rename("d1/f", "d1/g"), 0);
    ASSERT_EQ(rename("x", "n1"), 0);
    EXPECT_EQ(rename("dnew", "dnew/inner/below"), EINVAL) << "a directory under itself";
    ASSERT_EQ(rename("dnew", "d1/dmoved"), 0);
    ASSERT_EQ(unlink("d1/dmoved/inner", true), 0);
    ASSERT_EQ(make("d1/dmoved/file", false), 0);
    EXPECT_EQ(unlink("d1/dmoved", true), ENOTEMPTY);
    ASSERT_EQ(unlink("d1/dmoved/file", false), 0);
    ASSERT_EQ(unlink("empty", true), 0);
    ASSERT_EQ(unlink("d1/alink", false), 0);

    // A new directory's first chunk: "." then "..", the lengths as u16 where the types would be.
    std::vector<Dirent> dots = on_disk("d1/dmoved");
    ASSERT_EQ(dots.size(), 2u);
    EXPECT_EQ(dots[0].name, ".");
    EXPECT_EQ(dots[0].ino, ino_of("d1/dmoved"));
    EXPECT_EQ(dots[1].name, "..");
    EXPECT_EQ(dots[1].ino, ino_of("d1")) << "the moved directory's parent";

    // 16-byte entries fill "pack"; every other one goes, and 20-byte names fit only by
    // squeezing a chunk's entries together.
    ASSERT_EQ(make("pack", true), 0);
    std::set<std::string> pack = {".", ".."};
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(make("pack/" + name("s", i), false), 0) << i;
        if (i % 2 == 0) pack.insert(name("s", i));
    }
    for (int i = 1; i < 60; i += 2) ASSERT_EQ(unlink("pack/" + name("s", i), false), 0) << i;
    uint64_t size = dir_size("pack");
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(make("pack/" + name("longer", i), i % 2 == 0), 0) << i;
        pack.insert(name("longer", i));
    }
    EXPECT_EQ(dir_size("pack"), size) << "no new chunk";

    std::map<std::string, std::set<std::string>> want = {
        {"", {".", "..", "a", "d1", "n1", "pack"}},
        {"d1", {".", "..", "g", "dmoved"}},
        {"d1/dmoved", {".", ".."}},
        {"pack", pack},
    };
    for (int pass = 0; pass < 2; pass++) {
        for (const auto& [dir, want_names] : want) {
            EXPECT_EQ(names(dir), want_names) << dir << " pass " << pass;
            std::set<std::string> disk;
            for (const Dirent& d : on_disk(dir)) disk.insert(d.name);
            EXPECT_EQ(disk, want_names) << dir << " pass " << pass;
        }
        if (pass == 0) recheck();
    }
    ASSERT_EQ(unlink("d1/dmoved", true), 0);
    ASSERT_EQ(unlink("d1/g", false), 0);
    ASSERT_EQ(unlink("d1", true), 0);
    recheck();
    EXPECT_EQ(names(""), (std::set<std::string>{".", "..", "a", "n1", "pack"}));
}

// A careless or hostile reader: offsets inside entries (the listing starts at the next entry,
// so the sound directory answers them all), requests that reach no chunk's end, a negative
// offset, and a record length of 0 on the disk. Never a read outside the buffers, never a
// record a reader cannot walk.
TEST_P(UfsOldDirTest, HostileReads) {
    for (int i = 0; i < 40; i++) ASSERT_EQ(make("d1/" + name("entry", i), false), 0) << i;
    struct Case {
        off_t off;
        int room;
        int error;
    } cases[] = {
        {0, 100, EINVAL}, {-512, 1024, EINVAL}, {1, 511, 0}, {6, 506, 0}, {13, 1011, 0},
        {509, 3, 0},      {510, 4096, 0},       {1024, 511, EINVAL}, {7, 1 << 16, 0},
    };
    vnode* vp;
    ASSERT_EQ(walk("d1", &vp), 0);
    for (const Case& c : cases) {
        off_t off = c.off;
        std::vector<uint8_t> got;
        EXPECT_EQ(readdir_once(vp, &off, c.room, &got), c.error) << c.off << "+" << c.room;
        EXPECT_EQ(listing_fault(got), "") << c.off << "+" << c.room;
    }
    // A zero record length at the start of the second chunk: the first reads, the second fails.
    auto set_reclen = [&](uint16_t len) {
        buf* bp;
        char* at;
        EXPECT_EQ(ffs_blkatoff(vp, DIRBLKSIZ, &at, &bp), 0);
        auto* ep = reinterpret_cast<ufs_direct*>(at);
        uint16_t was = ep->d_reclen;
        ep->d_reclen = len;
        bdwrite(bp);
        return was;
    };
    uint16_t reclen = set_reclen(0);
    off_t off = 0;
    int error, eof = 0;
    EXPECT_FALSE(read_once(vp, &off, DIRBLKSIZ, &error, &eof).empty());
    EXPECT_EQ(error, 0);
    (void)read_once(vp, &off, DIRBLKSIZ, &error, &eof);
    EXPECT_EQ(error, EIO);
    (void)set_reclen(reclen);
    vput(vp);
    recheck();
}

// An old-format image may hold a symbolic link inside its inode (no sectors held): it reads
// from the inode, and its removal gives back no blocks, whatever the pointer area holds.
TEST_P(UfsOldDirTest, AnInlineLinkIsReadAndRemoved) {
    ASSERT_EQ(make("l", false), 0);
    vnode* vp;
    ASSERT_EQ(walk("l", &vp), 0);
    inode* ip = VTOI(vp);
    const char target[] = "d1/f-but-longer-than-a-pointer";
    ip->i_din.di_mode = IFLNK | 0777;
    ip->i_din.di_size = sizeof target - 1;
    memcpy(ip->i_din.di_db, target, sizeof target - 1);
    ip->i_flag |= IN_CHANGE;
    ASSERT_EQ(ffs_update(vp, true), 0);
    vput(vp);
    recheck();
    ASSERT_EQ(walk("l", &vp), 0);
    std::string got(64, '\0');
    iovec iov = {got.data(), got.size()};
    uio u = {&iov, 1, 0, static_cast<int>(got.size()), UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(VOP_READLINK(vp, &u, nullptr), 0);
    vput(vp);
    got.resize(got.size() - static_cast<size_t>(u.uio_resid));
    EXPECT_EQ(got, target);
    ASSERT_EQ(unlink("l", false), 0);
    recheck();
    EXPECT_EQ(names(""), (std::set<std::string>{".", "..", "a", "d1", "empty"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, UfsOldDirTest, geo_cases(), geo_case_name);

}  // namespace
}  // namespace rk::ufst
