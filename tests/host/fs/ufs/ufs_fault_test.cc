// A disk is outside input: damaged superblocks are refused at mount, damaged pointers and
// directory entries give EIO (or are skipped on a read-only mount), never a panic; a writable
// mount that cannot mark the disk in use fails; an unclean disk is not mounted writable.
#include <algorithm>

#include "ufs_fixture.h"
#include "fs/ufs/ufs_dirops.h"
#include "fs/ufs/ufs_inode.h"
#include "kern/sched/kern_synch.h"
#include "kern/sysctl/sysctl.h"
#include "proc_world.h"

SET_DECLARE(sysctl_set);

namespace rk::ufst {
namespace {

static uint32_t paths_ino;

class UfsFaultTest : public UfsTest {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {{"a", 'f', 3000, ""}, {"b", 'f', 20000, ""}, {"d", 'd', 0, ""},
                                       {"d/c", 'f', 10, ""},
                                       {"d/e", 'd', 0, ""}, {"x", 'd', 0, ""}};
        img_ = make_image(dir_, tree, {8192, 1024, "4m"});
        ASSERT_FALSE(img_.empty());
        paths_ = tsk_paths(img_);
        load(img_);
    }

    ffs_superblock* sb() { return reinterpret_cast<ffs_superblock*>(ImageDisk::bytes.data() + FFS_SBOFF); }

    ufs_dinode* dinode(uint32_t ino) {
        ffs_superblock* fs = sb();
        int64_t off = fsbtodb(fs, ino_to_fsba(fs, ino)) * FFS_SECTOR + ino_to_fsbo(fs, ino) * FFS_DINODE_SIZE;
        return reinterpret_cast<ufs_dinode*>(ImageDisk::bytes.data() + off);
    }

    // The root directory's entry named name, in the disk's bytes.
    ufs_direct* root_entry(const char* name) {
        ffs_superblock* fs = sb();
        uint8_t* blk = ImageDisk::bytes.data() + fsbtodb(fs, dinode(FFS_ROOTINO)->di_db[0]) * FFS_SECTOR;
        for (int off = 0; off < DIRBLKSIZ;) {
            auto* ep = reinterpret_cast<ufs_direct*>(blk + off);
            if (ep->d_namlen == strlen(name) && memcmp(ep->d_name, name, ep->d_namlen) == 0) return ep;
            if (ep->d_reclen == 0) break;
            off += ep->d_reclen;
        }
        ADD_FAILURE() << name << " not in the root directory";
        return nullptr;
    }

    int lookup_name(const char* name) {
        vnode* vp;
        int error = walk(name, &vp);
        if (error == 0) vput(vp);
        return error;
    }

    std::string img_;
    std::map<std::string, uint32_t> paths_;
};

TEST_F(UfsFaultTest, DamagedSuperblocksAreRefused) {
    struct Case {
        const char* name;
        int offset;
        int32_t value;
    };
    const Case cases[] = {
        {"fragments per block 3", 56, 3},   {"fragments per block 16", 56, 16}, {"no inodes per group", 184, 0},
        {"no fragments per group", 188, 0}, {"no inodes per block", 120, 0},    {"superblock size 8193", 104, 8193},
        {"block size 65537", 48, 65537},    {"block size 131072", 48, 131072},
    };
    std::vector<uint8_t> good = ImageDisk::bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool rdonly : {true, false}) {
            ImageDisk::bytes = good;
            memcpy(ImageDisk::bytes.data() + FFS_SBOFF + c.offset, &c.value, sizeof c.value);
            if (devvp_ == nullptr) new_disk_vnode();
            host::console_take();
            EXPECT_EQ(mount_disk(rdonly), EINVAL);
            EXPECT_NE(host::console_take().find("superblock refused"), std::string::npos);
            EXPECT_EQ(ImageDisk::opens, 0) << "the device was left open";
            EXPECT_TRUE(ImageDisk::writes.empty());
        }
    }
}

TEST_F(UfsFaultTest, AWritableMountThatCannotMarkTheDiskInUseFails) {
    ImageDisk::fail_all_writes = true;
    host::console_take();
    EXPECT_EQ(mount_disk(false), EIO);
    EXPECT_NE(host::console_take().find("cannot mark"), std::string::npos);
    EXPECT_EQ(sb()->fs_clean, 1) << "the disk still says clean, and nothing runs on it";
    EXPECT_EQ(ImageDisk::opens, 0);
    // Read-only needs no write.
    new_disk_vnode();
    EXPECT_EQ(mount_disk(true), 0);
    EXPECT_EQ(lookup_name("a"), 0);
}

TEST_F(UfsFaultTest, AWritableMountMarksTheDiskAndUnmountCleansIt) {
    ASSERT_EQ(mount_disk(false), 0);
    EXPECT_EQ(sb()->fs_clean, 0) << "in use on disk while mounted";
    EXPECT_FALSE(ImageDisk::writes.empty());
    EXPECT_EQ(unmount(false), 0);
    EXPECT_EQ(sb()->fs_clean, 1);
    EXPECT_EQ(sb()->fs_fmod, 0);
    save(img_);
    EXPECT_EQ(tsk_paths(img_), paths_) << "the independent reader still reads the disk";
}

TEST_F(UfsFaultTest, AnUncleanDiskMountsReadOnlyOnly) {
    sb()->fs_clean = 0;
    host::console_take();
    EXPECT_EQ(mount_disk(false), EPERM);
    EXPECT_NE(host::console_take().find("Filesystem is not clean"), std::string::npos);
    new_disk_vnode();
    EXPECT_EQ(mount_disk(true), 0);
    EXPECT_NE(host::console_take().find("not properly dismounted"), std::string::npos);
}

TEST_F(UfsFaultTest, PointersOutsideTheFileSystemGiveEio) {
    dinode(paths_.at("a"))->di_db[0] = sb()->fs_size + 100;
    dinode(paths_.at("b"))->di_db[1] = -5;
    ASSERT_EQ(mount_disk(true), 0);
    host::console_take();
    for (const char* name : {"a", "b"}) {
        vnode* vp;
        ASSERT_EQ(walk(name, &vp), 0);
        std::vector<uint8_t> b(20000);
        iovec iov = {b.data(), b.size()};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_resid = static_cast<int>(b.size());
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_READ;
        EXPECT_EQ(VOP_READ(vp, &u, 0, nullptr), EIO) << name;
        vput(vp);
    }
    EXPECT_NE(host::console_take().find("block pointer outside"), std::string::npos);
}

TEST_F(UfsFaultTest, DirectoryEntriesNamingNoInodeGiveEio) {
    root_entry("a")->d_ino = static_cast<uint32_t>(sb()->fs_ipg * sb()->fs_ncg);
    root_entry("b")->d_ino = 0xffffffffu;
    ASSERT_EQ(mount_disk(true), 0);
    EXPECT_EQ(lookup_name("a"), EIO);
    EXPECT_EQ(lookup_name("b"), EIO);
    EXPECT_EQ(lookup_name("d/c"), 0);
}

TEST_F(UfsFaultTest, AMangledEntryFailsOnAWritableMountAndIsSkippedReadOnly) {
    // The entry of the three that comes last in the chunk gets a length of 0.
    std::vector<std::pair<ufs_direct*, std::string>> order;
    for (const char* n : {"a", "b", "d"}) order.emplace_back(root_entry(n), n);
    std::sort(order.begin(), order.end());
    std::string victim = order.back().second;
    order.back().first->d_reclen = 0;
    ASSERT_EQ(mount_disk(false), 0);
    host::console_take();
    EXPECT_EQ(lookup_name(victim.c_str()), EIO);
    EXPECT_NE(host::console_take().find("bad dir"), std::string::npos);
    ASSERT_EQ(unmount(false), 0);
    new_disk_vnode();
    ASSERT_EQ(mount_disk(true), 0);
    EXPECT_EQ(lookup_name(victim.c_str()), ENOENT) << "the rest of the chunk is skipped";
    for (size_t i = 0; i + 1 < order.size(); i++)
        EXPECT_EQ(lookup_name(order[i].second.c_str()), 0) << "entries before the damage are found";
}

// A block is checked whole once while it stays in the cache: damage on the disk still shows
// when the block is read again, whatever the entry's fault.
TEST_F(UfsFaultTest, DamageIsCaughtInABlockReadAgainAfterItWasChecked) {
    struct Damage {
        const char* what;
        void (*apply)(ufs_direct*);
    };
    const Damage cases[] = {
        {"record length 0", [](ufs_direct* ep) { ep->d_reclen = 0; }},
        {"record length not a multiple of 4", [](ufs_direct* ep) { ep->d_reclen += 2; }},
        {"record length past the chunk", [](ufs_direct* ep) { ep->d_reclen = DIRBLKSIZ + 4; }},
        {"name longer than its record", [](ufs_direct* ep) { ep->d_namlen = 255; }},
        {"a NUL inside the name", [](ufs_direct* ep) {
             ep->d_namlen = 2;
             ep->d_name[1] = '\0';
         }},
        {"no NUL after the name", [](ufs_direct* ep) { ep->d_name[1] = 'x'; }},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        if (i != 0) load(img_);
        ASSERT_EQ(mount_disk(false), 0);
        ASSERT_EQ(lookup_name("a"), 0);
        ASSERT_EQ(lookup_name("b"), 0);
        cases[i].apply(root_entry("b"));
        drop_buffers();
        host::console_take();
        EXPECT_EQ(lookup_name("b"), EIO);
        EXPECT_NE(host::console_take().find("mangled entry"), std::string::npos);
        ASSERT_EQ(unmount(false), 0);
    }
}

// Writes an integer sysctl by name.
int set_sysctl_int(const char* name, int val) {
    static bool registered;
    if (!registered) sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
    registered = true;
    int meta[2] = {CTL_SYSCTL, SYSCTL_META_NAME2OID}, oid[CTL_MAXNAME];
    size_t len = sizeof oid;
    if (int error = kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len)) return error;
    return kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), nullptr, nullptr, &val, sizeof val,
                         nullptr);
}

// A block checked once stays trusted while it is in the cache; with debug.dircheck set every
// lookup checks each entry again, and damage made in memory meanwhile is answered as damage on
// the disk is: EIO on a writable mount, the rest of the chunk skipped on a read-only one.
TEST_F(UfsFaultTest, DircheckCatchesDamageToABlockAlreadyInTheCache) {
    struct ResetDircheck {
        ~ResetDircheck() { EXPECT_EQ(set_sysctl_int("debug.dircheck", 0), 0); }
    } reset;
    for (bool rdonly : {false, true}) {
        SCOPED_TRACE(rdonly ? "read-only" : "writable");
        ASSERT_EQ(set_sysctl_int("debug.dircheck", 0), 0);
        if (rdonly) load(img_);
        ASSERT_EQ(mount_disk(rdonly), 0);
        ASSERT_EQ(lookup_name("b"), 0);
        vnode* rvp;
        ASSERT_EQ(VFS_ROOT(mp_, &rvp), 0);
        buf* bp;
        char* base;
        ASSERT_EQ(ffs_blkatoff(rvp, 0, &base, &bp), 0);
        ufs_direct* ep = nullptr;
        for (int off = 0; off < DIRBLKSIZ && ep == nullptr;) {
            auto* at = reinterpret_cast<ufs_direct*>(base + off);
            if (at->d_ino != 0 && at->d_namlen == 1 && at->d_name[0] == 'b') ep = at;
            off += at->d_reclen;
        }
        ASSERT_NE(ep, nullptr);
        ep->d_name[1] = 'x';  // no NUL after the name: harmless to a lookup that trusts the block
        brelse(bp);
        vput(rvp);
        EXPECT_EQ(lookup_name("b"), 0) << "the checked block is trusted";
        ASSERT_EQ(set_sysctl_int("debug.dircheck", 1), 0);
        host::console_take();
        EXPECT_EQ(lookup_name("b"), rdonly ? ENOENT : EIO);
        EXPECT_NE(host::console_take().find("mangled entry"), std::string::npos);
        ASSERT_EQ(set_sysctl_int("debug.dircheck", 0), 0);
        ASSERT_EQ(unmount(false), 0);
        drop_buffers();
    }
}

// On a read-only mount a damaged chunk in the middle of a block loses only its entries from
// the damage on; the sound chunks before and after it in the same block are still read.
TEST_F(UfsFaultTest, ADamagedChunkAmongSoundOnesLosesOnlyItsOwnTail) {
    ASSERT_EQ(mount_disk(false), 0);
    ASSERT_EQ(make("m", true), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 90; i++) {  // 16-byte entries: a little over two chunks and a half
        names.push_back("n" + std::to_string(100 + i));
        ASSERT_EQ(make("m/" + names.back(), false), 0) << i;
    }
    vnode* vp;
    ASSERT_EQ(walk("m", &vp), 0);
    uint32_t ino = VTOI(vp)->i_number;
    ASSERT_EQ(VTOI(vp)->i_din.di_size, 3u * DIRBLKSIZ);
    vput(vp);
    ASSERT_EQ(unmount(false), 0);
    // The sixth entry of the second chunk gets a NUL in its name.
    uint8_t* blk = ImageDisk::bytes.data() + fsbtodb(sb(), dinode(ino)->di_db[0]) * FFS_SECTOR;
    auto* ep = reinterpret_cast<ufs_direct*>(blk + DIRBLKSIZ);
    for (int k = 0; k < 5; k++) ep = reinterpret_cast<ufs_direct*>(reinterpret_cast<uint8_t*>(ep) + ep->d_reclen);
    std::set<std::string> lost;
    for (auto* at = ep; reinterpret_cast<uint8_t*>(at) < blk + 2 * DIRBLKSIZ;
         at = reinterpret_cast<ufs_direct*>(reinterpret_cast<uint8_t*>(at) + at->d_reclen))
        lost.insert(std::string(at->d_name, at->d_namlen));
    ASSERT_GT(lost.size(), 10u);
    ep->d_name[1] = '\0';
    new_disk_vnode();
    ASSERT_EQ(mount_disk(true), 0);
    host::console_take();
    // Twice, the second time from a block already in the cache.
    for (int pass = 0; pass < 2; pass++) {
        for (const std::string& n : names)
            EXPECT_EQ(lookup_name(("m/" + n).c_str()), lost.count(n) != 0 ? ENOENT : 0) << n << " pass " << pass;
    }
    EXPECT_NE(host::console_take().find("mangled entry"), std::string::npos);
}

// Directory "m" of 90 names (16-byte entries: a little over two chunks and a half) on the
// fixture's image, in the current format or the old one; the disk's bytes after the unmount.
struct ListedDir {
    std::vector<uint8_t> bytes;
    int64_t at = 0;  // the directory's first block, in the disk's bytes
    uint64_t size = 0;
    std::vector<std::vector<std::pair<int, std::string>>> chunks;  // each chunk's (offset, name) in use
};

class UfsListingTest : public UfsFaultTest {
protected:
    ListedDir make_listed_dir(bool old) {
        ListedDir out;
        if (old) {
            std::string copy = dir_ + "/old.img";
            std::filesystem::copy_file(img_, copy, std::filesystem::copy_options::overwrite_existing);
            EXPECT_EQ(run(std::string("python3 ") + UFS_OLDDIR_TOOL + " '" + copy + "' 2>&1; echo rc=$?"), "rc=0\n");
            load(copy);
        }
        EXPECT_EQ(mount_disk(false), 0);
        EXPECT_EQ(make("m", true), 0);
        for (int i = 0; i < 90; i++) EXPECT_EQ(make("m/n" + std::to_string(100 + i), false), 0) << i;
        vnode* vp;
        EXPECT_EQ(walk("m", &vp), 0);
        if (vp == nullptr) return out;
        out.size = VTOI(vp)->i_din.di_size;
        uint32_t ino = VTOI(vp)->i_number;
        vput(vp);
        EXPECT_EQ(unmount(false), 0);
        out.bytes = ImageDisk::bytes;
        out.at = fsbtodb(sb(), dinode(ino)->di_db[0]) * FFS_SECTOR;
        for (uint64_t c = 0; c < out.size; c += DIRBLKSIZ) {
            out.chunks.emplace_back();
            for (int off = 0; off < DIRBLKSIZ;) {
                const uint8_t* e = &out.bytes[static_cast<size_t>(out.at + static_cast<int64_t>(c) + off)];
                int reclen = e[4] | e[5] << 8;
                if (reclen == 0) break;
                if (e[0] | e[1] | e[2] | e[3])
                    out.chunks.back().emplace_back(static_cast<int>(c) + off,
                                                   std::string(reinterpret_cast<const char*>(e + 8), e[old ? 6 : 7]));
                off += reclen;
            }
        }
        return out;
    }

    // Mounts the disk holding bytes, on the fixture's disk vnode while it has one.
    int mount_bytes(const std::vector<uint8_t>& bytes, bool rdonly) {
        ImageDisk::bytes = bytes;
        if (devvp_ == nullptr) new_disk_vnode();
        return mount_disk(rdonly);
    }

    // Lists m from the start in requests of room bytes until the end, an error or no progress;
    // every request's records must be walkable.
    int list_m(int room, std::vector<std::string>* names) {
        vnode* vp;
        if (int error = walk("m", &vp); error != 0) return error;
        off_t off = 0;
        int error = 0;
        for (int eof = 0; !eof;) {
            std::vector<uint8_t> got;
            off_t was = off;
            if ((error = readdir_once(vp, &off, room, &got, &eof)) != 0) break;
            EXPECT_EQ(listing_fault(got, names), "") << "request at " << was << " of " << room;
            if (off == was) break;
        }
        vput(vp);
        return error;
    }
};

// A listing checks each chunk it hands out as lookups check entries, in both directory formats:
// on a writable mount the sound chunks go out and the damaged one is EIO; on a read-only one it
// loses its entries from the damage on and lists the names lookups find. Every record handed
// out can be walked by its length.
TEST_F(UfsListingTest, ADamagedChunkIsEioWritableAndLosesItsTailReadOnly) {
    struct Damage {
        const char* what;
        void (*apply)(uint8_t* e, bool old);
    };
    const Damage damages[] = {
        {"record length 0", [](uint8_t* e, bool) { e[4] = e[5] = 0; }},
        {"record length not a multiple of 4", [](uint8_t* e, bool) { e[4] = static_cast<uint8_t>(e[4] + 2); }},
        {"record length past the chunk", [](uint8_t* e, bool) {
             e[4] = (DIRBLKSIZ + 4) & 0xff;
             e[5] = (DIRBLKSIZ + 4) >> 8;
         }},
        {"name longer than its record", [](uint8_t* e, bool old) { e[old ? 6 : 7] = 255; }},
        {"a NUL inside the name", [](uint8_t* e, bool) { e[9] = 0; }},
        {"no NUL after the name", [](uint8_t* e, bool old) { e[8 + e[old ? 6 : 7]] = 'x'; }},
    };
    for (bool old : {false, true}) {
        SCOPED_TRACE(old ? "old format" : "current format");
        ListedDir m = make_listed_dir(old);
        ASSERT_EQ(m.size, 3u * DIRBLKSIZ);
        std::set<std::string> all, first_chunk, lost;
        for (size_t c = 0; c < m.chunks.size(); c++)
            for (size_t k = 0; k < m.chunks[c].size(); k++) {
                all.insert(m.chunks[c][k].second);
                if (c == 0) first_chunk.insert(m.chunks[c][k].second);
                if (c == 1 && k >= 5) lost.insert(m.chunks[c][k].second);
            }
        ASSERT_GT(lost.size(), 10u);
        size_t victim = static_cast<size_t>(m.at + m.chunks[1][5].first);
        for (const Damage& d : damages) {
            for (bool rdonly : {false, true}) {
                SCOPED_TRACE(std::string(d.what) + (rdonly ? ", read-only" : ", writable"));
                std::vector<uint8_t> bytes = m.bytes;
                d.apply(&bytes[victim], old);
                ASSERT_EQ(mount_bytes(bytes, rdonly), 0);
                for (int room : {DIRBLKSIZ, 8192}) {
                    host::console_take();
                    std::vector<std::string> listed;
                    int error = list_m(room, &listed);
                    EXPECT_NE(host::console_take().find("mangled entry"), std::string::npos) << room;
                    std::set<std::string> names(listed.begin(), listed.end());
                    EXPECT_EQ(names.size(), listed.size()) << room << ": a name listed twice";
                    if (!rdonly) {
                        EXPECT_EQ(error, EIO) << room;
                        EXPECT_EQ(names, first_chunk) << room << ": the sound chunk before the damaged one";
                        continue;
                    }
                    EXPECT_EQ(error, 0) << room;
                    std::set<std::string> found;
                    for (const std::string& n : all)
                        if (n == "." || n == ".." || lookup_name(("m/" + n).c_str()) == 0) found.insert(n);
                    EXPECT_EQ(names, found) << room << ": the names lookups find";
                    for (const std::string& n : lost) EXPECT_EQ(found.count(n), 0u) << n;
                    EXPECT_EQ(found.size(), all.size() - lost.size()) << room;
                }
                ASSERT_EQ(unmount(false), 0);
            }
        }
    }
}

// A careless reader's offsets, every one from the start to the end of a sound directory in
// both formats, each request reaching the end of the next chunk: the listing starts at the
// first entry at or after the offset and hands out exactly the entries up to the request's end.
TEST_F(UfsListingTest, EveryOffsetStartsAtTheNextEntry) {
    for (bool old : {false, true}) {
        SCOPED_TRACE(old ? "old format" : "current format");
        ListedDir m = make_listed_dir(old);
        ASSERT_EQ(mount_bytes(m.bytes, false), 0);
        std::vector<std::pair<int, std::string>> entries;
        for (const auto& c : m.chunks) entries.insert(entries.end(), c.begin(), c.end());
        vnode* vp;
        ASSERT_EQ(walk("m", &vp), 0);
        for (int off = 0; off < static_cast<int>(m.size); off++) {
            int end = (off / DIRBLKSIZ + 2) * DIRBLKSIZ;
            std::vector<std::string> want, got;
            for (const auto& [at, name] : entries)
                if (at >= off && at < end) want.push_back(name);
            off_t o = off;
            std::vector<uint8_t> bytes;
            ASSERT_EQ(readdir_once(vp, &o, end - off, &bytes), 0) << off;
            ASSERT_EQ(listing_fault(bytes, &got), "") << off;
            EXPECT_EQ(got, want) << off;
            EXPECT_EQ(o, std::min<off_t>(end, static_cast<off_t>(m.size))) << off;
        }
        vput(vp);
        ASSERT_EQ(unmount(false), 0);
    }
}

// A directory whose size ends before its last entry: the lookup still finds the entry in the
// last chunk, reports it and mends the size to the entry's end.
TEST_F(UfsFaultTest, ADirectorySizeBelowItsLastEntryIsMended) {
    ffs_superblock* fs = sb();
    uint32_t d = paths_.at("d");
    uint8_t* blk = ImageDisk::bytes.data() + fsbtodb(fs, dinode(d)->di_db[0]) * FFS_SECTOR;
    int last = 0;
    for (int off = 0; off < DIRBLKSIZ;) {
        auto* ep = reinterpret_cast<ufs_direct*>(blk + off);
        if (ep->d_ino != 0) last = off;
        off += ep->d_reclen;
    }
    auto* ep = reinterpret_cast<ufs_direct*>(blk + last);
    std::string name(ep->d_name, ep->d_namlen);
    ASSERT_TRUE(name == "c" || name == "e") << name;
    dinode(d)->di_size = static_cast<uint64_t>(last);  // the entry lies wholly past the end
    ASSERT_EQ(mount_disk(true), 0);
    host::console_take();
    vnode* vp;
    ASSERT_EQ(walk("d/" + name, &vp), 0);
    vput(vp);
    EXPECT_NE(host::console_take().find("bad dir ino " + std::to_string(d) + " at offset " + std::to_string(last) +
                                        ": i_size too small"),
              std::string::npos);
    ASSERT_EQ(walk("d", &vp), 0);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, static_cast<uint64_t>(last + ufs_dirsiz(ep->d_namlen)));
    vput(vp);
}

TEST_F(UfsFaultTest, AFreeMapThatContradictsItsCountsMakesTheMountReadOnly) {
    ffs_superblock* fs = sb();
    auto* cgp = reinterpret_cast<cg*>(ImageDisk::bytes.data() + fsbtodb(fs, cgtod(fs, 0)) * FFS_SECTOR);
    cg_maps m;
    ASSERT_TRUE(cg_getmaps(fs, cgp, fs->fs_cgsize, &m));
    memset(m.blksfree, 0, static_cast<size_t>(fs->fs_fpg / 8));  // every fragment taken, the counts unchanged
    ASSERT_EQ(mount_disk(false), 0);
    host::console_take();
    ASSERT_EQ(make("n", false), 0);
    EXPECT_EQ(write_at("n", 0, std::vector<uint8_t>(100, 7)), EIO);
    EXPECT_NE(host::console_take().find("map corrupted"), std::string::npos);
    EXPECT_TRUE(mp_->mnt_flag & MNT_RDONLY);
    EXPECT_EQ(make("m", false), EROFS);
    EXPECT_EQ(lookup_name("a"), 0) << "reads go on";
}

TEST_F(UfsFaultTest, FreeingABlockTheMapCallsFreeMakesTheMountReadOnly) {
    ffs_superblock* fs = sb();
    auto* cgp = reinterpret_cast<cg*>(ImageDisk::bytes.data() + fsbtodb(fs, cgtod(fs, 0)) * FFS_SECTOR);
    cg_maps m;
    ASSERT_TRUE(cg_getmaps(fs, cgp, fs->fs_cgsize, &m));
    int32_t b0 = dinode(paths_.at("b"))->di_db[0];
    for (int i = 0; i < fs->fs_frag; i++) m.blksfree[(b0 + i) / 8] |= static_cast<uint8_t>(1 << ((b0 + i) % 8));
    ASSERT_EQ(mount_disk(false), 0);
    host::console_take();
    EXPECT_EQ(unlink("b", false), 0);
    EXPECT_NE(host::console_take().find("freeing free block"), std::string::npos);
    EXPECT_TRUE(mp_->mnt_flag & MNT_RDONLY);
    EXPECT_EQ(unmount(false), 0);
    EXPECT_EQ(sb()->fs_clean, 0) << "a damaged disk is not marked clean";
}

// Damage found halfway through freeing a file leaves the rest of its blocks to free; those frees
// are dropped on the read-only mount, so the syncer finds nothing to write and writers get EROFS.
TEST_F(UfsFaultTest, FreesAfterDamageAreDroppedAndTheSyncerGoesOn) {
    struct Case {
        const char* damage;
        const char* message;
    } cases[] = {{"pointer", "bad block"}, {"map", "freeing free block"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        if (&c != cases) load(img_);
        ffs_superblock* fs = sb();
        ufs_dinode* dp = dinode(paths_.at("b"));
        if (strcmp(c.damage, "pointer") == 0) {
            dp->di_db[1] = fs->fs_size + 100;
        } else {
            auto* cgp = reinterpret_cast<cg*>(ImageDisk::bytes.data() + fsbtodb(fs, cgtod(fs, 0)) * FFS_SECTOR);
            cg_maps m;
            ASSERT_TRUE(cg_getmaps(fs, cgp, fs->fs_cgsize, &m));
            int32_t b1 = dp->di_db[1];
            for (int i = 0; i < fs->fs_frag; i++) m.blksfree[(b1 + i) / 8] |= static_cast<uint8_t>(1 << ((b1 + i) % 8));
        }
        ASSERT_EQ(mount_disk(false), 0);
        host::console_take();
        EXPECT_EQ(unlink("b", false), 0);
        EXPECT_NE(host::console_take().find(c.message), std::string::npos);
        EXPECT_TRUE(mp_->mnt_flag & MNT_RDONLY);
        EXPECT_EQ(VFSTOUFS(mp_)->um_fs->fs_fmod, 0);
        EXPECT_EQ(VFS_SYNC(mp_, MNT_WAIT, nullptr, nullptr), 0);
        EXPECT_EQ(make("m", false), EROFS);
        EXPECT_EQ(write_at("a", 0, std::vector<uint8_t>(100, 7)), EROFS);
        EXPECT_EQ(unmount(false), 0);
    }
}

TEST_F(UfsFaultTest, CheckpathStopsOnADotDotCycle) {
    // d/.. names d/e, whose .. names d: a cycle that never reaches the root.
    ufs_dinode* d = dinode(paths_.at("d"));
    auto* dot = reinterpret_cast<ufs_direct*>(ImageDisk::bytes.data() + fsbtodb(sb(), d->di_db[0]) * FFS_SECTOR);
    auto* dotdot = reinterpret_cast<ufs_direct*>(reinterpret_cast<char*>(dot) + dot->d_reclen);
    ASSERT_EQ(std::string(dotdot->d_name, dotdot->d_namlen), "..");
    dotdot->d_ino = paths_.at("d/e");
    ASSERT_EQ(mount_disk(false), 0);
    vnode *src, *tgt;
    ASSERT_EQ(walk("x", &src), 0);
    ASSERT_EQ(VFS_VGET(mp_, paths_.at("d/e"), &tgt), 0);
    host::console_take();
    EXPECT_EQ(ufs_checkpath(VTOI(src), VTOI(tgt)), EIO);
    EXPECT_NE(host::console_take().find("does not reach the root"), std::string::npos);
    vput(src);
    // A sound chain: x may not move under itself, and may move under d/e's real parent chain.
    ASSERT_EQ(walk("x", &src), 0);
    (void)VOP_UNLOCK(src, 0, nullptr);
    ASSERT_EQ(VFS_VGET(mp_, paths_.at("x"), &tgt), 0);
    EXPECT_EQ(ufs_checkpath(VTOI(src), VTOI(tgt)), EEXIST);
    vrele(src);
}

// Two finders of one inode (two hard links, say): the second, arriving while the first sleeps
// between its hash miss and the insertion, waits and takes the first one's vnode rather than
// making another.
TEST_F(UfsFaultTest, ASecondFinderWaitsForTheInodesCreator) {
    ASSERT_EQ(mount_disk(false), 0);
    uint32_t ino = paths_.at("b");
    host::process_world_reset();
    proc me{};
    me.p_pid = 42;
    me.p_stat = PSTATE_RUN;
    me.p_flag = P_RESIDENT;
    me.p_priority = me.p_usrpri = PUSER;
    static proc creator{};
    creator.p_pid = 43;
    creator.p_stat = PSTATE_RUN;
    creator.p_flag = P_RESIDENT;
    static vnode* made;
    static mount* mp;
    static int waits;
    made = nullptr;
    mp = mp_;
    waits = 0;
    // While we sleep, the first creator finishes: its vnode is hashed, it unlocks it and wakes
    // whoever waits for the guard.
    host::cpu_switch_hook = [](proc* q) {
        EXPECT_STREQ(q->p_wmesg, "ffsvgt");
        EXPECT_EQ(ffs_inode_hash_lock, -1);
        waits++;
        ffs_inode_hash_lock = 0;
        curproc = &creator;
        ASSERT_EQ(VFS_VGET(mp, paths_ino, &made), 0);
        (void)VOP_UNLOCK(made, 0, &creator);
        curproc = q;
        wakeup(&ffs_inode_hash_lock);
    };
    paths_ino = ino;
    curproc = &me;
    ffs_inode_hash_lock = 1;  // a creator is asleep in its allocation
    vnode* vp = nullptr;
    EXPECT_EQ(VFS_VGET(mp_, ino, &vp), 0);
    host::cpu_switch_hook = nullptr;
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(vp, made) << "one inode, one vnode";
    EXPECT_EQ(ffs_inode_hash_lock, 0);
    if (vp != nullptr) vput(vp);
    if (made != nullptr) vrele(made);
    curproc = nullptr;
    host::process_world_reset();
}

}  // namespace
}  // namespace rk::ufst
