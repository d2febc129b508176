// Soft updates on makefs images marked for them: workloads of creates, removes, renames,
// truncations and growth with dirty buffers written in random order in between, every write
// of the device logged; ufscheck --relaxed must accept the image after every prefix of that
// log, and the image after unmount must be clean. Plus the failures: a read error while an
// inode is freed, a write error under dependencies, a removal that cannot get its inode.
#include "ufs_fixture.h"

#include "spl_intr.h"

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "fs/specfs/specfs.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_vnops.h"
#include "kern/spl.h"
#include "kern/support/eventhandler.h"
#include "kern/time/callout.h"
#include "vfs/bio/vfs_syncer.h"
#include "vfs/mount/vfs_sync.h"

namespace rk::ufst {
namespace {

class UfsSoftdepTest : public UfsTest, public ::testing::WithParamInterface<Geometry> {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        std::vector<TreeEntry> tree = {
            {"keep", 'f', 3000, ""}, {"old", 'f', 700, ""}, {"d", 'd', 0, ""}, {"d/f", 'f', 10, ""},
            {"big", 'f', 70000, ""}, {"e", 'd', 0, ""},
        };
        img_ = make_image(dir_, tree, GetParam());
        ASSERT_FALSE(img_.empty());
        load(img_);
        ImageDisk::bytes[FFS_SBOFF + 211] |= FS_DOSOFTDEP;  // the superblock's soft-updates flag
        initial_ = ImageDisk::bytes;
        ImageDisk::keep_data = true;
        ASSERT_EQ(mount_disk(false), 0);
        ASSERT_NE(mp_->mnt_flag & MNT_SOFTDEP, 0u);
    }

    // What a syncer pass might do: some dirty buffers written (chosen by rng), then the work
    // list run. Each write runs the roll-backs and completions of its dependencies. The dirty
    // buffers are taken in the order of what they hold (file, then block), not of their slots
    // in the cache, so that a seed makes the same writes whatever ran before it.
    void write_some(std::mt19937& rng, int one_in, bool work = true) {
        for (buf* bp : dirty_buffers()) {
            if ((bp->b_flags & B_DELWRI) == 0 || static_cast<int>(rng() % static_cast<unsigned>(one_in)) != 0) continue;
            if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc) != 0) continue;
            if ((bp->b_flags & B_DELWRI) == 0) {
                (void)lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curproc);
                continue;
            }
            bremfree(bp);
            (void)bwrite(bp);
        }
        if (work) (void)softdep_process_worklist(mp_);
    }

    // The delayed-write buffers by (inode number, or 0 for the device, logical block).
    static std::vector<buf*> dirty_buffers() {
        auto key = [](const buf* bp) {
            vnode* vp = bp->b_vp;
            uint32_t ino = vp != nullptr && vp->v_tag == VT_UFS ? VTOI(vp)->i_number : 0;
            return std::make_pair(ino, bp->b_lblkno);
        };
        std::vector<buf*> out;
        for (int i = 0; i < nbuf; i++)
            if (bufarray[i].b_flags & B_DELWRI) out.push_back(&bufarray[i]);
        std::sort(out.begin(), out.end(), [&](const buf* a, const buf* b) { return key(a) < key(b); });
        return out;
    }

    // Every dirty buffer written (twice: roll-backs leave some dirty), the work list not run.
    void write_all() {
        std::mt19937 rng(1);
        write_some(rng, 1, false);
        write_some(rng, 1, false);
    }

    uint32_t inumber(const std::string& path) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        if (vp == nullptr) return 0;
        uint32_t n = VTOI(vp)->i_number;
        vput(vp);
        return n;
    }

    // The device sector of the inode block holding ino, and the block dropped from the cache.
    int64_t evict_inode_block(uint32_t ino) {
        ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
        auto sec = static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, ino)));
        if (incore(devvp_, sec) != nullptr) {
            buf* bp = getblk(devvp_, sec, fs->fs_bsize, 0, 0);
            EXPECT_EQ(bp->b_dep, nullptr);
            EXPECT_EQ(bp->b_flags & B_DELWRI, 0u);
            bp->b_flags |= B_INVAL | B_NOCACHE;
            brelse(bp);
        }
        return sec;
    }

    ufs_dinode disk_inode(uint32_t ino) {
        ffs_superblock* fs = VFSTOUFS(mp_ != nullptr ? mp_ : nullptr)->um_fs;
        ufs_dinode d;
        memcpy(&d, ImageDisk::bytes.data() + fsbtodb(fs, ino_to_fsba(fs, ino)) * FFS_SECTOR + ino_to_fsbo(fs, ino) * FFS_DINODE_SIZE,
               sizeof d);
        return d;
    }

    int truncate(const std::string& path, off_t len) {
        vnode* vp;
        if (int error = walk(path, &vp); error != 0) return error;
        int error = ffs_truncate(vp, len, 0, nullptr);
        vput(vp);
        return error;
    }

    int put(const std::string& path, size_t size, off_t at = 0) {
        if (int error = make(path, false); error != 0 && error != EEXIST) return error;
        return write_at(path, at, file_bytes(path, size));
    }

    std::string ufscheck(const std::string& args) {
        return run(std::string("python3 ") + UFSCHECK_TOOL + " " + args + " 2>&1; echo rc=$?");
    }

    // The log of every write since the image was loaded, in ufscheck's --log format.
    std::string save_log() {
        std::string path = dir_ + "/writes.log";
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < ImageDisk::writes.size(); i++) {
            int64_t off = ImageDisk::writes[i].first * FFS_SECTOR;
            auto len = static_cast<int32_t>(ImageDisk::write_data[i].size());
            out.write(reinterpret_cast<const char*>(&off), 8);
            out.write(reinterpret_cast<const char*>(&len), 4);
            out.write(reinterpret_cast<const char*>(ImageDisk::write_data[i].data()), len);
        }
        return path;
    }

    void save_initial(const std::string& path) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(initial_.data()), static_cast<std::streamsize>(initial_.size()));
    }

    // Every prefix of the log relaxed-clean, the final image strictly clean.
    void check_log_and_final() {
        std::string start = dir_ + "/start.img";
        save_initial(start);
        std::string log = save_log();
        std::string out = ufscheck("--relaxed --log '" + log + "' '" + start + "'");
        EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
        save(img_);
        out = ufscheck("--strict '" + img_ + "'");
        EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    }

    std::string img_;
    std::vector<uint8_t> initial_;
};

// Creates, growth (fragments to blocks, into the indirect range), renames over names and
// across directories, removals, truncations and rmdir, with random partial syncs in between.
TEST_P(UfsSoftdepTest, EveryPrefixOfTheWriteLogIsConsistent) {
    std::mt19937 rng(25);
    struct Step {
        const char* what;
        std::function<int()> op;
    };
    std::vector<Step> steps = {
        {"create a1", [&] { return put("a1", 100); }},
        {"create a2", [&] { return put("a2", 5000); }},
        {"mkdir n", [&] { return make("n", true); }},
        {"create n/x", [&] { return put("n/x", 300); }},
        {"grow a1 to blocks", [&] { return put("a1", 40000); }},
        {"grow a2 into indirect", [&] { return put("a2", 30000, 90000); }},
        {"rename a1 over old", [&] { return rename("a1", "old"); }},
        {"rename n/x to e/x", [&] { return rename("n/x", "e/x"); }},
        {"rename dir n into e", [&] { return rename("n", "e/n"); }},
        {"remove keep", [&] { return unlink("keep", false); }},
        {"truncate big to 0", [&] { return truncate("big", 0); }},
        {"truncate a2 to 2000", [&] { return truncate("a2", 2000); }},
        {"create then remove t", [&] { return put("t", 50) ?: unlink("t", false); }},
        {"link e/x as y", [&] { return link("e/x", "y"); }},
        {"remove d/f", [&] { return unlink("d/f", false); }},
        {"rmdir d", [&] { return unlink("d", true); }},
        {"mkdir m, file in it", [&] { return make("m", true) ?: put("m/z", 2500); }},
        {"rmdir e/n", [&] { return unlink("e/n", true); }},
    };
    for (Step& s : steps) {
        ASSERT_EQ(s.op(), 0) << s.what;
        write_some(rng, 3);
    }
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    std::map<std::string, uint32_t> names = tsk_paths(img_);
    for (const char* p : {"old", "a2", "e/x", "y", "m/z", "e"}) EXPECT_EQ(names.count(p), 1u) << p;
    for (const char* p : {"a1", "keep", "d", "d/f", "n", "e/n", "t"}) EXPECT_EQ(names.count(p), 0u) << p;
    EXPECT_EQ(names["e/x"], names["y"]);
    std::vector<uint8_t> want = file_bytes("a1", 40000);
    std::string got = run("icat -f ufs '" + img_ + "' " + std::to_string(names["old"]));
    EXPECT_TRUE(got == std::string(want.begin(), want.end())) << "old holds " << got.size() << " bytes";
}

// A directory grown over several chunks and blocks by many names, then thinned out by
// removals and renames over names, with every other dirty buffer written in between.
TEST_P(UfsSoftdepTest, ManyNamesInOneDirectory) {
    std::mt19937 rng(7);
    ASSERT_EQ(make("many", true), 0);
    for (int i = 0; i < 70; i++) {
        std::string name = "many/file_with_a_long_name_" + std::to_string(i);
        ASSERT_EQ(put(name, static_cast<size_t>(100 + (i * 397) % 5000)), 0) << name;
        if (i % 5 == 0) write_some(rng, 2);
    }
    for (int i = 0; i < 70; i += 2) {
        std::string name = "many/file_with_a_long_name_" + std::to_string(i);
        if (i % 6 == 0) ASSERT_EQ(rename(name, "many/file_with_a_long_name_" + std::to_string(i + 1)), 0) << name;
        else ASSERT_EQ(unlink(name, false), 0) << name;
        if (i % 4 == 0) write_some(rng, 2);
    }
    ASSERT_EQ(make("many/sub", true), 0);
    ASSERT_EQ(rename("many/sub", "e/sub"), 0);
    write_some(rng, 2);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    std::map<std::string, uint32_t> names = tsk_paths(img_);
    EXPECT_EQ(names.count("many/file_with_a_long_name_1"), 1u);
    EXPECT_EQ(names.count("many/file_with_a_long_name_2"), 0u);
    EXPECT_EQ(names.count("e/sub"), 1u);
}

// Names entered by squeezing a chunk together move entries whose own records may still wait
// for their inodes; the write log must stay consistent at every prefix all the same. Every
// way a name is entered takes part: create, mkdir, rename from elsewhere and within.
TEST_P(UfsSoftdepTest, SqueezedChunksKeepEveryPrefixConsistent) {
    std::mt19937 rng(11);
    auto shortname = [](int i) { return "pack/s" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    ASSERT_EQ(make("pack", true), 0);
    for (int i = 0; i < 82; i++) {  // 12-byte entries: two full chunks
        ASSERT_EQ(put(shortname(i), 10), 0) << i;
        if (i % 9 == 0) write_some(rng, 2);
    }
    uint64_t full = 0;
    {
        vnode* vp;
        ASSERT_EQ(walk("pack", &vp), 0);
        full = VTOI(vp)->i_din.di_size;
        vput(vp);
    }
    ASSERT_EQ(full, 2u * DIRBLKSIZ);
    for (int i = 1; i < 82; i += 2) {
        ASSERT_EQ(unlink(shortname(i), false), 0) << i;
        if (i % 7 == 0) write_some(rng, 3);
    }
    std::set<std::string> want;
    for (int i = 0; i < 82; i += 2) want.insert(shortname(i).substr(5));
    for (int i = 0; i < 24; i++) {
        std::string n = "pack/long_" + std::string(i < 10 ? "0" : "") + std::to_string(i);  // 16-byte entries
        int error = 0;
        switch (i % 4) {
        case 0: error = put(n, 100); break;
        case 1: error = make(n, true); break;
        case 2: error = put("e/r" + std::to_string(i), 50) ?: rename("e/r" + std::to_string(i), n); break;
        case 3:
            error = rename(shortname(i * 2), n);
            want.erase(shortname(i * 2).substr(5));
            break;
        }
        ASSERT_EQ(error, 0) << n;
        want.insert(n.substr(5));
        write_some(rng, 3);
    }
    vnode* vp;
    ASSERT_EQ(walk("pack", &vp), 0);
    EXPECT_EQ(VTOI(vp)->i_din.di_size, full) << "the directory grew";
    vput(vp);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    std::set<std::string> got;
    for (const auto& [path, ino] : tsk_paths(img_))
        if (path.rfind("pack/", 0) == 0 && path.find('/', 5) == std::string::npos) got.insert(path.substr(5));
    EXPECT_EQ(got, want);
}

// Directories moved to another parent and removed there at once, with room and on a full disk
// (where a new directory finds no block): the removal's parent is written before the moved
// name's old parent, so the removed directory's truncation could reach the disk while its old
// name is still there. Every prefix must stay consistent.
TEST_P(UfsSoftdepTest, DirectoriesMovedAndRemovedBeforeTheirOldNameIsWritten) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(make("e/m" + std::to_string(i), true), 0) << i;
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    vnode* from = nullptr;
    vnode* to = nullptr;
    ASSERT_EQ(walk("e", &from), 0);
    (void)VOP_UNLOCK(from, 0, nullptr);
    ASSERT_EQ(walk("d", &to), 0);
    (void)VOP_UNLOCK(to, 0, nullptr);
    auto write_bufs = [&](bool of_vp, vnode* vp) {
        for (int pass = 0; pass < 2; pass++)
            for (int i = 0; i < nbuf; i++) {
                buf* bp = &bufarray[i];
                if ((bp->b_flags & B_DELWRI) == 0 || (bp->b_vp == vp) != of_vp) continue;
                if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc) != 0) continue;
                bremfree(bp);
                (void)bwrite(bp);
            }
    };
    auto move_and_remove = [&](const std::string& name) {
        ASSERT_EQ(rename("e/" + name, "d/" + name), 0) << name;
        ASSERT_EQ(unlink("d/" + name, true), 0) << name;
        write_bufs(true, to);
        (void)softdep_process_worklist(mp_);
        write_bufs(false, from);  // the truncated directory's inode and maps, not its old name
        (void)softdep_process_worklist(mp_);
    };
    move_and_remove("m0");
    move_and_remove("m1");
    int error = 0;
    for (off_t at = 0; error == 0; at += 65536) error = put("fill", 65536, at);
    ASSERT_EQ(error, ENOSPC);
    // New directories until one finds no block: those made are moved and removed as well.
    int made = 0;
    while (made < 64 && (error = make("e/full" + std::to_string(made), true)) == 0) made++;
    ASSERT_EQ(error, ENOSPC);
    move_and_remove("m2");
    for (int i = 0; i < made; i++) move_and_remove("full" + std::to_string(i));
    move_and_remove("m3");
    vrele(from);
    vrele(to);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    std::map<std::string, uint32_t> names = tsk_paths(img_);
    for (const std::string& p : {std::string("e/m0"), std::string("d/m3"), "e/full" + std::to_string(made)})
        EXPECT_EQ(names.count(p), 0u) << p;
}

// A directory whose name another process renames or removes between rename's lookup of it and
// the rename itself: the rename must fail, not give the directory a second name (with a ".."
// for one parent only) or a name with no inode behind it, and the syncer must cope with the
// names that did change.
TEST_P(UfsSoftdepTest, DirectoryRenamedWhoseNameWentMeanwhile) {
    std::mt19937 rng(3);
    struct Case {
        const char* from;
        const char* to;
        std::function<int()> meanwhile;
    };
    const Case cases[] = {
        {"e/m0", "d/q0", [&] { return rename("e/m0", "d/m0"); }},  // moved to another parent
        {"e/m1", "e/q1", [&] { return rename("e/m1", "e/n1"); }},  // renamed in its parent
        {"e/m2", "d/q2", [&] { return unlink("e/m2", true); }},    // removed
        {"e/m3", "d/q3", [&] { return rename("e/y3", "e/m3"); }},  // another directory over it
        {"e/m4", "d/t4", [&] { return rename("e/m4", "m4"); }},    // moved; the target exists
    };
    for (int i = 0; i < 5; i++) {
        std::string n = std::to_string(i);
        ASSERT_EQ(make("e/m" + n, true), 0);
        ASSERT_EQ(make("e/y" + n, true), 0);
        ASSERT_EQ(make("d/t" + n, true), 0);
    }
    write_some(rng, 2);
    for (const Case& c : cases) {
        EXPECT_EQ(rename(c.from, c.to, nullptr, c.meanwhile), ENOENT) << c.from << " -> " << c.to;
        write_some(rng, 2);
    }
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    std::map<std::string, uint32_t> names = tsk_paths(img_);
    for (const char* p : {"d/m0", "e/n1", "e/m3", "m4", "d/t4"}) EXPECT_EQ(names.count(p), 1u) << p;
    for (const char* p : {"d/q0", "e/q1", "d/q2", "d/q3", "e/m0", "e/m1", "e/m2", "e/y3", "e/m4"})
        EXPECT_EQ(names.count(p), 0u) << p;
    EXPECT_NE(names["d/t4"], names["m4"]);
}

// A new directory moved to another parent: its name there waits for its first block, then for
// a write of its inode. When the block and its map reach the disk while a write of the inode
// is on its way, that write completes the pointer but cannot name the directory yet: the next
// write of the inode block must, as an fsync of the new parent makes just that write.
TEST_P(UfsSoftdepTest, MovedNewDirectoryWhoseBlockLandsDuringItsInodeWrite) {
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(make("e/n", true), 0);
    ASSERT_EQ(rename("e/n", "d/n"), 0);
    auto sec = static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, inumber("d/n"))));
    buf* ibp = incore(devvp_, sec);
    ASSERT_NE(ibp, nullptr);
    ASSERT_NE(ibp->b_flags & B_DELWRI, 0u);
    // The maps first, then the directories' blocks while the inode block is on its way.
    auto write_others = [&](bool maps) {
        for (int k = 0; k < nbuf; k++) {
            buf* o = &bufarray[k];
            if ((o->b_flags & B_DELWRI) == 0 || o == ibp || (o->b_vp == devvp_) != maps) continue;
            if (lockmgr(&o->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc) != 0) continue;
            bremfree(o);
            (void)bwrite(o);
        }
    };
    write_others(true);
    ImageDisk::in_flight = [&](buf* bp) {
        EXPECT_EQ(bp, ibp);
        write_others(false);
    };
    ASSERT_EQ(lockmgr(&ibp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc), 0);
    bremfree(ibp);
    (void)bwrite(ibp);
    EXPECT_FALSE(ImageDisk::in_flight);
    vnode* dvp;
    ASSERT_EQ(walk("d", &dvp), 0);
    EXPECT_EQ(VOP_FSYNC(dvp, nullptr, MNT_WAIT, curproc), 0);
    vput(dvp);
    save(img_);
    EXPECT_EQ(tsk_paths(img_).count("d/n"), 1u) << "named on disk after the fsync";
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
}

// A file's fragment moved to a full block: the old fragment is freed only after a write of the
// inode that carries the new pointer. When the block and its map reach the disk while a write
// of the inode (with the old pointer rolled back) is on its way, that write completes the
// pointer and releases the fragment to the next write of the inode block: that write must
// come, and at unmount no record may be left (nor the fragment claimed).
TEST_P(UfsSoftdepTest, FragmentFreedAfterAPointerCompletedDuringItsInodeWrite) {
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    auto records = [] {
        long n = 0;
        for (int k = 0; k <= D_LAST; k++) n += memtype[k]->ks_inuse;
        return n;
    };
    ASSERT_EQ(put("x", 100), 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    long before = records();
    ASSERT_EQ(put("x", fs->fs_bsize + 100), 0);
    ASSERT_NE(memtype[D_FREEFRAG]->ks_inuse, 0u) << "the old fragment waits";
    auto sec = static_cast<daddr_t>(fsbtodb(fs, ino_to_fsba(fs, inumber("x"))));
    buf* ibp = incore(devvp_, sec);
    ASSERT_NE(ibp, nullptr);
    ASSERT_NE(ibp->b_flags & B_DELWRI, 0u);
    ImageDisk::in_flight = [&](buf* bp) {
        EXPECT_EQ(bp, ibp);
        for (int pass = 0; pass < 2; pass++)
            for (int k = 0; k < nbuf; k++) {
                buf* o = &bufarray[k];
                if ((o->b_flags & B_DELWRI) == 0 || o == ibp) continue;
                if (lockmgr(&o->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc) != 0) continue;
                bremfree(o);
                (void)bwrite(o);
            }
    };
    ASSERT_EQ(lockmgr(&ibp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc), 0);
    bremfree(ibp);
    (void)bwrite(ibp);
    EXPECT_FALSE(ImageDisk::in_flight);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    EXPECT_EQ(records(), before);
    check_log_and_final();
}

// Another process holds the source directory's lock when a rename comes to take it (a
// lookup walking down through it, an fsync of it flushing a new directory below it): the
// rename must wait for it with nothing of the target side held, since the target may lie
// under the source (a move under itself, refused only later) and the holder be waiting for
// it. Each case ends as it would without the wait.
TEST_P(UfsSoftdepTest, RenameWaitsForTheSourceWithTheTargetLetGo) {
    struct Case {
        const char* from;
        const char* to;
        int error;
    };
    const Case cases[] = {
        {"e/a", "e/a/b/x", EINVAL},  // under itself
        {"e/a", "d/y", 0},           // to another parent
        {"d/y", "e/t", 0},           // onto an empty directory in another parent
        {"e/t", "e/u", 0},           // within its parent
    };
    ASSERT_EQ(make("e/a", true), 0);
    ASSERT_EQ(make("e/a/b", true), 0);
    ASSERT_EQ(make("e/t", true), 0);
    proc other{};
    other.p_pid = 4242;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        vnode* fvp;
        ASSERT_EQ(walk(c.from, &fvp), 0);
        (void)VOP_UNLOCK(fvp, 0, nullptr);
        std::string to = c.to;
        vnode* tdvp;
        ASSERT_EQ(walk(to.substr(0, to.rfind('/')), &tdvp), 0);
        (void)VOP_UNLOCK(tdvp, 0, nullptr);
        lock* held = &VTOI(fvp)->i_lock;
        int waits = 0;
        bool target_held = false;
        {
            host::PendingInterrupt holder(SWI_VM, [&] {
                if (held->lk_waitcount == 0 || held->lk_lockholder != other.p_pid) return;
                waits++;
                target_held = target_held || VOP_ISLOCKED(tdvp, nullptr) != 0;
                (void)lockmgr(held, LK_RELEASE, nullptr, &other);
            }, SWI_MASK(SWI_VM));
            auto take = [&] { ASSERT_EQ(lockmgr(held, LK_EXCLUSIVE, nullptr, &other), 0); };
            EXPECT_EQ(rename(c.from, c.to, nullptr, nullptr, take), c.error);
        }
        EXPECT_EQ(waits, 1);
        EXPECT_FALSE(target_held) << "the rename waited for the source holding the target directory";
        vrele(tdvp);
        vrele(fvp);
    }
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    std::map<std::string, uint32_t> names = tsk_paths(img_);
    EXPECT_EQ(names.count("e/u/b"), 1u);
    for (const char* p : {"e/a", "d/y", "e/t", "e/a/b/x"}) EXPECT_EQ(names.count(p), 0u) << p;
}

// fsync of a file whose name is still to be written lets the file go, writes its directory's
// block and takes the file again. That directory may by then lie under the file (a directory
// moved since) and its holder wait for it: the file's lock must be waited for with the
// directory let go.
TEST_P(UfsSoftdepTest, FsyncWaitsForItsFileWithTheNamingDirectoryLetGo) {
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(put("e/f", 100), 0);
    vnode* dvp;
    ASSERT_EQ(walk("e", &dvp), 0);
    (void)VOP_UNLOCK(dvp, 0, nullptr);
    vnode* vp;
    ASSERT_EQ(walk("e/f", &vp), 0);
    ASSERT_EQ(VOP_FSYNC(vp, nullptr, MNT_WAIT, curproc), 0);  // the file; its name still waits
    lock* file = &VTOI(vp)->i_lock;
    proc other{};
    other.p_pid = 4242;
    bool taken = false, dir_held = false;
    int waits = 0;
    {
        host::PendingInterrupt holder(SWI_VM, [&] {
            if (!taken && lockstatus(file, nullptr) == LK_UNLOCKED) {
                taken = lockmgr(file, LK_EXCLUSIVE | LK_NOWAIT, nullptr, &other) == 0;
            } else if (taken && file->lk_waitcount > 0 && file->lk_lockholder == other.p_pid) {
                waits++;
                dir_held = dir_held || VOP_ISLOCKED(dvp, nullptr) != 0;
                (void)lockmgr(file, LK_RELEASE, nullptr, &other);
            }
        }, 0);  // unmasked: each buffer's splbio ends in the handler
        EXPECT_EQ(softdep_fsync(vp), 0);
    }
    EXPECT_TRUE(taken) << "the file was never let go";
    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(dir_held) << "the fsync waited for its file holding the directory";
    vput(vp);
    vrele(dvp);
    save(img_);
    EXPECT_EQ(tsk_paths(img_).count("e/f"), 1u) << "named on disk after the fsync";
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
}

// fsync of a directory whose new subdirectory another process holds: the holder may be
// waiting for the directory (the subdirectory, made in it, can have taken it below itself
// since), so the fsync must wait for it with the directory let go, and still put the name out.
TEST_P(UfsSoftdepTest, DirectoryFsyncWaitsForANewDirectoryWithItselfLetGo) {
    proc me{};
    me.p_pid = 4241;
    curproc = &me;  // whose locks are whose
    struct Restore {
        ~Restore() { curproc = nullptr; }
    } restore;
    ASSERT_EQ(make("y", true), 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(make("y/x", true), 0);
    vnode* xvp;
    ASSERT_EQ(walk("y/x", &xvp), 0);
    (void)VOP_UNLOCK(xvp, 0, curproc);
    vnode* yvp;
    ASSERT_EQ(walk("y", &yvp), 0);
    lock* held = &VTOI(xvp)->i_lock;
    proc other{};
    other.p_pid = 4242;
    ASSERT_EQ(lockmgr(held, LK_EXCLUSIVE, nullptr, &other), 0);
    int waits = 0;
    bool dir_held = false;
    {
        host::PendingInterrupt holder(SWI_VM, [&] {
            if (held->lk_waitcount == 0 || held->lk_lockholder != other.p_pid) return;
            waits++;
            dir_held = dir_held || VOP_ISLOCKED(yvp, nullptr) != 0;
            (void)lockmgr(held, LK_RELEASE, nullptr, &other);
        }, SWI_MASK(SWI_VM));
        EXPECT_EQ(VOP_FSYNC(yvp, nullptr, MNT_WAIT, curproc), 0);
    }
    if (held->lk_lockholder == other.p_pid) (void)lockmgr(held, LK_RELEASE, nullptr, &other);
    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(dir_held) << "the fsync waited for the new directory holding its own";
    vput(yvp);
    vrele(xvp);
    save(img_);
    EXPECT_EQ(tsk_paths(img_).count("y/x"), 1u) << "named on disk after the fsync";
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    curproc = nullptr;  // the fixture's own locks at unmount are taken as nobody's
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
}

// Random directory moves against a model of the tree: mkdir, moves across parents, into
// deeper and shallower places and onto empty directories, rmdir, with random partial syncs in
// between. Every prefix of the write log must stay consistent (a link count on disk never
// below the names and ".." entries that reach it). Seed 77 renames a directory twice before
// either old name is removed on disk, which leaves it three names.
TEST_P(UfsSoftdepTest, RandomDirectoryMovesKeepEveryPrefixConsistent) {
    std::string pristine = dir_ + "/pristine.img";
    save_initial(pristine);
    for (uint32_t seed : {1u, 4u, 7u, 18u, 25u, 15u, 28u, 31u, 34u, 77u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        if (mp_ == nullptr) {
            load(pristine);
            ImageDisk::writes.clear();
            ImageDisk::write_data.clear();
            ASSERT_EQ(mount_disk(false), 0);
        }
        std::mt19937 rng(seed);
        std::set<std::string> dirs = {"d", "e"};
        auto under = [](const std::string& p, const std::string& a) { return p.compare(0, a.size() + 1, a + "/") == 0; };
        auto empty = [&](const std::string& a) {
            return std::none_of(dirs.begin(), dirs.end(), [&](const std::string& p) { return under(p, a); }) &&
                   a != "d";  // d holds a file
        };
        auto pick = [&](auto keep) {
            std::vector<std::string> v;
            for (const std::string& p : dirs)
                if (keep(p)) v.push_back(p);
            return v.empty() ? std::string() : v[rng() % v.size()];
        };
        auto fresh = [&](const std::string& within) {
            std::string p = within + "/" + std::string(1, static_cast<char>('p' + rng() % 3));
            return dirs.count(p) != 0 || std::count(p.begin(), p.end(), '/') > 3 ? std::string() : p;
        };
        for (int step = 0; step < 60; step++) {
            std::string what;
            int error = 0;
            uint32_t op = rng() % 100;
            std::string a = pick([](const std::string&) { return true; });
            if (op < 35) {
                std::string p = fresh(a);
                if (p.empty()) continue;
                what = "mkdir " + p;
                error = make(p, true);
                dirs.insert(p);
            } else if (op < 85) {
                std::string from = pick([](const std::string& p) { return p != "d" && p != "e"; });
                if (from.empty()) continue;
                // A new name in a directory outside the moved one, or an empty directory there.
                auto outside = [&](const std::string& p) { return p != from && !under(p, from); };
                std::string to = op < 60 ? fresh(pick(outside)) : pick([&](const std::string& p) {
                    return outside(p) && empty(p) && !under(from, p) && p != "e";
                });
                if (to.empty() || to == from) continue;
                what = "rename " + from + " " + to;
                error = rename(from, to);
                std::set<std::string> moved;
                for (const std::string& p : dirs)
                    moved.insert(p == from || under(p, from) ? to + p.substr(from.size()) : p);
                dirs = moved;
            } else {
                std::string p = pick([&](const std::string& q) { return q != "e" && empty(q); });
                if (p.empty()) continue;
                what = "rmdir " + p;
                error = unlink(p, true);
                dirs.erase(p);
            }
            ASSERT_EQ(error, 0) << "step " << step << ": " << what;
            write_some(rng, 3);
        }
        ASSERT_EQ(softdep_flush_all(mp_), 0);
        ASSERT_EQ(unmount(false), 0);
        check_log_and_final();
        if (HasFailure()) return;
        std::map<std::string, uint32_t> names = tsk_paths(img_);
        for (const std::string& p : dirs) EXPECT_EQ(names.count(p), 1u) << p;
    }
}

// Under soft updates a removal's blocks and inode come back only after writes and work-list
// runs, not at once: at most two rounds of a sync(2) followed by a syncer pass once the last
// reference is gone, two more per level of directories removed below a directory (the bound
// docs/subsystems.md states). Cases: a removed file, a cut one, a removed directory with a
// file in it, a file removed while open (its last close counts), three nested directories.
TEST_P(UfsSoftdepTest, FreesComeBackWithinTwoSyncRoundsAndTwoMorePerLevelBelow) {
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    auto counts = [&] { return std::make_pair(fs->fs_cstotal.cs_nbfree * fs->fs_frag + fs->fs_cstotal.cs_nffree,
                                               fs->fs_cstotal.cs_nifree); };
    auto round = [&] {
        (void)VFS_SYNC(mp_, MNT_NOWAIT, nullptr, nullptr);
        (void)softdep_process_worklist(nullptr);
    };
    struct Case {
        const char* what;
        std::function<int()> make;
        std::function<int()> free;
        int bound = 2;
    };
    vnode* open_vp = nullptr;
    const Case cases[] = {
        {"removed file", [&] { return put("e/r", 40000); }, [&] { return unlink("e/r", false); }},
        {"cut file", [&] { return put("e/c", 40000); }, [&] { return truncate("e/c", 0) ?: unlink("e/c", false); }},
        {"removed directory", [&] { return make("e/d", true) ?: put("e/d/f", 9000); },
         [&] { return unlink("e/d/f", false) ?: unlink("e/d", true); }},
        {"removed while open",
         [&] {
             int error = put("e/o", 40000) ?: walk("e/o", &open_vp);
             if (error == 0) (void)VOP_UNLOCK(open_vp, 0, nullptr);
             return error ?: unlink("e/o", false);
         },
         [&] {
             vrele(open_vp);
             return 0;
         }},
        // A directory's link count covers its subdirectories' "..": it reaches zero only once
        // their removals are written, two more rounds per level below it.
        {"nested directories removed from the bottom",
         [&] { return make("e/n", true) ?: make("e/n/m", true) ?: make("e/n/m/l", true); },
         [&] { return unlink("e/n/m/l", true) ?: unlink("e/n/m", true) ?: unlink("e/n", true); }, 6},
    };
    for (const Case& c : cases) {
        round();
        round();
        auto before = counts();
        ASSERT_EQ(c.make(), 0) << c.what;
        round();
        ASSERT_EQ(c.free(), 0) << c.what;
        int rounds = 0;
        while (counts() != before && rounds < 8) {
            round();
            rounds++;
        }
        EXPECT_EQ(counts(), before) << c.what;
        EXPECT_LE(rounds, c.bound) << c.what;
    }
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
}

class UfsSoftdepFaultTest : public UfsSoftdepTest {};

// A panic's final sync: its shutdown hooks run, then sync. A panic taken while soft updates
// hold their lock must leave the soft-updates file system as it is, not panic again on the
// lock; any other panic still syncs it.
TEST_P(UfsSoftdepFaultTest, PanicUnderTheLockLeavesTheFileSystemToTheCrash) {
    for (bool held : {true, false}) {
        ASSERT_EQ(put(held ? "p1" : "p2", 5000), 0);
        size_t writes = ImageDisk::writes.size();
        if (held) acquire_lock(&lk);
        panicstr = "the first panic";
        bool again = false;
        try {
            eventhandler_invoke("shutdown_pre_sync", 0);
            (void)sync(nullptr, nullptr);
        } catch (const host::Panic& p) {
            again = true;
            ADD_FAILURE() << "held " << held << ": " << p.what();
        }
        panicstr = nullptr;
        if (held && lk.lkt_held != -1) free_lock(&lk);
        EXPECT_FALSE(again);
        EXPECT_EQ(ImageDisk::writes.size() == writes, held) << "held " << held;
        EXPECT_EQ((mp_->mnt_flag & MNT_RDONLY) != 0, held) << "held " << held;
        mp_->mnt_flag &= ~MNT_RDONLY;
    }
}

// Freeing an inode whose block cannot be read: the block is not written back, so the other
// inodes in it survive; the freed file's blocks stay allocated (leaked, not lost).
TEST_P(UfsSoftdepFaultTest, ReadErrorWhileFreeingLeavesTheOtherInodes) {
    ASSERT_EQ(put("v1", 3000), 0);
    ASSERT_EQ(put("v2", 3000), 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    uint32_t n1 = inumber("v1"), n2 = inumber("v2");
    ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
    ASSERT_EQ(ino_to_fsba(fs, n1), ino_to_fsba(fs, n2));
    ufs_dinode before = disk_inode(n2);
    vnode* vp1;
    ASSERT_EQ(walk("v1", &vp1), 0);
    (void)VOP_UNLOCK(vp1, 0, nullptr);  // held: the inode is freed when it is let go
    ASSERT_EQ(unlink("v1", false), 0);
    write_all();
    (void)softdep_process_worklist(mp_);  // the link goes; the inode stays while held
    write_all();
    ImageDisk::bad_read.insert(evict_inode_block(n1));
    (void)host::console_take();
    vrele(vp1);
    EXPECT_NE(host::console_take().find("softdep_setup_freeblocks: got error 5"), std::string::npos);
    ImageDisk::bad_read.clear();
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ufs_dinode after = disk_inode(n2);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "the neighbour's inode was overwritten";
    ASSERT_EQ(unmount(false), 0);
    save(img_);
    std::string out = ufscheck("--relaxed '" + img_ + "'");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    std::vector<uint8_t> want = file_bytes("v2", 3000);
    EXPECT_TRUE(run("icat -f ufs '" + img_ + "' " + std::to_string(n2)) == std::string(want.begin(), want.end()));
}

// A device that stops taking writes while buffers carry dependencies: the failure is said on
// the console and the file system turns read-only; nothing stops the system.
TEST_P(UfsSoftdepFaultTest, WriteErrorUnderDependenciesMakesTheMountReadOnly) {
    ASSERT_EQ(put("w1", 2000), 0);
    ASSERT_EQ(make("wd", true), 0);
    (void)host::console_take();
    ImageDisk::fail_all_writes = true;
    std::mt19937 rng(3);
    for (int i = 0; i <= kWriteRetries + 1; i++) write_some(rng, 1, false);
    std::string said = host::console_take();
    EXPECT_NE(said.find("got error 5 while accessing filesystem"), std::string::npos) << said;
    EXPECT_NE(said.find("file system made read-only"), std::string::npos) << said;
    EXPECT_NE(mp_->mnt_flag & MNT_RDONLY, 0u);
    EXPECT_EQ(make("w2", false), EROFS);
    ImageDisk::fail_all_writes = false;
    ASSERT_EQ(unmount(true), 0);
    save(img_);
    std::string out = ufscheck("--relaxed '" + img_ + "'");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// Writes that keep failing on one block while uid 1000's creates and fsyncs go on: the inode
// block holding a directory and its new files (a buffer of the disk's own vnode) or the
// directory's block. Either turns the file system read-only at the first failed fsync, whether
// the disk is a block node or a character node living in the device file system's mount, as
// every disk node the kernel makes does.
TEST_P(UfsSoftdepFaultTest, AFailingBlockUnderDependenciesMakesTheMountReadOnly) {
    struct Case {
        bool inode_block;
        bool chr;
    };
    const Case cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    static mount devfs_like{};  // stands for the device file system's mount; outlives the vnode
    ASSERT_EQ(unmount(false), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inode_block ? "inode block" : "directory block") + (c.chr ? ", character node" : ", block node"));
        ImageDisk::bytes = initial_;
        new_disk_vnode();
        if (c.chr) {
            devvp_->v_type = VCHR;
            insmntque(devvp_, &devfs_like);
        }
        ASSERT_EQ(mount_disk(false), 0);
        ASSERT_EQ(make("w", true), 0);
        ASSERT_EQ(softdep_flush_all(mp_), 0);
        vnode* wvp;
        ASSERT_EQ(walk("w", &wvp), 0);
        ffs_superblock* fs = VFSTOUFS(mp_)->um_fs;
        uint32_t wino = VTOI(wvp)->i_number;
        auto sector = static_cast<int64_t>(
            fsbtodb(fs, c.inode_block ? ino_to_fsba(fs, wino) : VTOI(wvp)->i_din.di_db[0]));
        vput(wvp);
        ImageDisk::bad_write.insert(sector);
        (void)host::console_take();
        int failed_at = -1;
        for (int i = 0; i < 8 && failed_at < 0; i++) {
            vnode* vp = nullptr;
            ASSERT_EQ(make("w/f" + std::to_string(i), false, &vp), 0) << i;
            EXPECT_EQ(ino_to_fsba(fs, VTOI(vp)->i_number), ino_to_fsba(fs, wino)) << "one inode block";
            int error = VOP_FSYNC(vp, nullptr, MNT_WAIT, curproc);
            if (error == 0) error = softdep_fsync(vp);
            vput(vp);
            if (error != 0) {
                EXPECT_EQ(error, EIO);
                failed_at = i;
            }
        }
        EXPECT_EQ(failed_at, 0) << "the first fsync meets the failing block";
        std::string said = host::console_take();
        EXPECT_NE(said.find("got error 5 while accessing filesystem"), std::string::npos) << said;
        EXPECT_NE(said.find("file system made read-only"), std::string::npos) << said;
        EXPECT_NE(mp_->mnt_flag & MNT_RDONLY, 0u);
        EXPECT_EQ(make("w/after", false), EROFS);
        ImageDisk::bad_write.clear();
        if (c.chr) insmntque(devvp_, nullptr);
        ASSERT_EQ(unmount(true), 0);
        EXPECT_TRUE(devfs_like.mnt_vnodelist.empty());
    }
}

// A removal whose inode cannot be read any more is reported by name, not dropped in silence;
// the name is gone and the inode keeps its link (leaked, which a check tolerates).
TEST_P(UfsSoftdepFaultTest, RemovalThatCannotGetItsInodeIsReported) {
    ASSERT_EQ(put("r1", 700), 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    uint32_t n = inumber("r1");
    ASSERT_EQ(unlink("r1", false), 0);
    write_all();
    vnode* vp = ufs_ihashlookup(devvp_, n);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vrecycle(vp, nullptr, curproc), 1);
    write_all();
    ImageDisk::bad_read.insert(evict_inode_block(n));
    (void)host::console_take();
    (void)softdep_process_worklist(mp_);
    std::string said = host::console_take();
    EXPECT_NE(said.find("handle_workitem_remove: vget: got error 5"), std::string::npos) << said;
    ImageDisk::bad_read.clear();
    ASSERT_EQ(unmount(false), 0);
    save(img_);
    std::string out = ufscheck("--relaxed '" + img_ + "'");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    EXPECT_EQ(tsk_paths(img_).count("r1"), 0u);
}

// Far more dependency records than the limit allows: writers ask for cleanups, and one that
// finds a long work list runs two items itself. Nobody is left waiting, and every prefix of
// the write log stays consistent.
TEST_P(UfsSoftdepFaultTest, WritersOverTheLimitsAskForCleanupOrHelp) {
    static std::vector<uint32_t> callouts;
    if (callouts.empty()) {
        callouts.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(callouts.data())));
        callout_tables_setup();
    }
    softticks = ticks;
    int saved_max = max_softdeps, saved_rush = rushjob;
    int pushes = stat_ino_limit_push + stat_blk_limit_push, helped = stat_worklist_push;
    max_softdeps = 12;
    std::mt19937 rng(3);
    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(put("e/f" + std::to_string(i), 700), 0) << i;
        if (i % 8 == 7) write_some(rng, 2, false);
    }
    for (int i = 0; i < 40; i++) ASSERT_EQ(unlink("e/f" + std::to_string(i), false), 0) << i;
    EXPECT_GT(stat_ino_limit_push + stat_blk_limit_push, pushes);
    EXPECT_GT(stat_worklist_push, helped) << "a long work list is worked off by the writer";
    EXPECT_EQ(proc_waiting, 0);
    // The pending timer runs out with nobody left to wake.
    for (int i = 0; i < 4; i++) {
        {
            SplGuard g(splclock);
            callout_tick();
        }
        softclock();
    }
    max_softdeps = saved_max;
    rushjob = saved_rush;
    req_clear_inodedeps = req_clear_remove = 0;
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
}

// Every inode taken, the names written, all removed, and created again with no syncer run in
// between: the allocator frees the removed inodes itself instead of answering ENOSPC, in the
// same directory and in another; with nothing pending a full file system still says ENOSPC.
TEST_P(UfsSoftdepFaultTest, CreatesAfterRemovalsDoNotWaitForTheSyncer) {
    int n = 0;
    for (int error = 0; n < 5000; n++) {
        std::string name = "e/c" + std::to_string(n);
        error = n % 16 == 0 ? put(name, 1500) : make(name, false);
        if (error != 0) {
            ASSERT_EQ(error, ENOSPC) << name;
            break;
        }
    }
    ASSERT_GT(n, 16);
    ASSERT_LT(n, 5000);
    EXPECT_EQ(make("e/over", true), ENOSPC);
    ASSERT_EQ(softdep_flush_all(mp_), 0);  // the names on disk: their removals must wait
    ASSERT_EQ(VFSTOUFS(mp_)->um_fs->fs_cstotal.cs_nifree, 0);
    for (int i = 0; i < n; i++) ASSERT_EQ(unlink("e/c" + std::to_string(i), false), 0) << i;
    ASSERT_EQ(VFSTOUFS(mp_)->um_fs->fs_cstotal.cs_nifree, 0) << "removed inodes were freed at once";
    (void)host::console_take();
    ASSERT_EQ(make("r0", false), 0) << "removals in another directory";
    ASSERT_EQ(make("e/sub", true), 0) << "removals in the caller's own directory";
    for (int i = 2; i < n; i++) ASSERT_EQ(make("e/sub/r" + std::to_string(i), false), 0) << i;
    EXPECT_EQ(host::console_take().find("out of inodes"), std::string::npos);
    EXPECT_EQ(make("e/sub/one_more", false), ENOSPC);
    EXPECT_EQ(make("one_more_dir", true), ENOSPC);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    std::map<std::string, uint32_t> names = tsk_paths(img_);
    EXPECT_EQ(names.count("e/sub/r" + std::to_string(n - 1)), 1u);
    EXPECT_EQ(names.count("e/c0"), 0u);
}

// A write that finds a full disk under soft updates works off the waiting frees first, one
// device flush a round: only while removals or frees that could give room wait, and no
// further once room came. An inode that merely changed gives no room: no flush for it (a
// program retrying its writes must not make a flush storm).
TEST_P(UfsSoftdepFaultTest, FullDiskCleanupFlushesOnlyWhileRoomCanComeFree) {
    ASSERT_EQ(put("e/victim", 65536), 0);
    off_t at = 0;
    auto fill = [&] {
        int error = 0;
        for (; error == 0; at += 8192) error = put("fill", 8192, at);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_EQ(softdep_flush_all(mp_), 0);
    };
    struct Case {
        const char* what;
        std::function<int()> before;
        int error;
        int flushes;  // at most
    };
    const Case cases[] = {
        {"nothing waits", [] { return 0; }, ENOSPC, 0},
        {"new inodes, no room waits", [&] { return make("e/i0", false) ?: make("e/i1", true); }, ENOSPC, 0},
        {"a cut file's blocks wait", [&] { return truncate("big", 0); }, 0, 1},
        {"a removed file's blocks wait", [&] { return unlink("e/victim", false); }, 0, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        fill();
        ASSERT_EQ(c.before(), 0) << c.what;
        int flushes = ImageDisk::fsyncs;
        EXPECT_EQ(put("e/w" + std::to_string(n++), 8192), c.error) << c.what;
        EXPECT_LE(ImageDisk::fsyncs - flushes, c.flushes) << c.what;
    }
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
}

// A waiting flush of the disk while an inode block can only go out with a pointer rolled back
// (the file's new block is not written yet): the block is dirty again after each write, and
// the flush must end after a few passes, quietly, not rewrite it thousands of times and then
// call the disk failed. The pointer reaches the disk once the file's block does.
TEST_P(UfsSoftdepFaultTest, DiskFlushLeavesBlocksThatWaitForOthers) {
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(put("e/late", 5000), 0);
    (void)host::console_take();
    size_t writes = ImageDisk::writes.size();
    EXPECT_EQ(spec_flush_dirty(devvp_, MNT_WAIT), 0);
    EXPECT_LE(ImageDisk::writes.size() - writes, 3u * SPEC_ROLLED_BACK_PASSES);
    EXPECT_NE(devvp_->v_dirtyblkhd.first(), nullptr) << "the inode block waits for the file's block";
    EXPECT_EQ(host::console_take().find("giving up"), std::string::npos);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    EXPECT_EQ(tsk_paths(img_).count("e/late"), 1u);
}

// The cleanups soft updates run for whoever is short of records (a writer, under its
// directory locks) pass over an inode that very process holds locked instead of locking it
// a second time: clear_remove over the directory whose removal waits, the work list over the
// removed file. Once the caller lets go, both removals complete.
TEST_P(UfsSoftdepFaultTest, CleanupsPassOverInodesTheCallerHolds) {
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    vnode* vp = nullptr;
    ASSERT_EQ(walk("d/f", &vp), 0);
    uint32_t ino = VTOI(vp)->i_number;
    vput(vp);
    ASSERT_EQ(unlink("d/f", false), 0);
    ASSERT_EQ(walk("d", &vp), 0);
    clear_remove(curproc);
    EXPECT_NE(vp->v_dirtyblkhd.first(), nullptr) << "the held directory was written";
    vput(vp);
    clear_remove(curproc);  // now it is written and the removal queued
    EXPECT_EQ(num_dirrem, 1);
    ASSERT_GT(num_on_worklist, 0);
    ASSERT_EQ(VFS_VGET(mp_, ino, &vp), 0);
    int queued = num_on_worklist;
    while (queued-- > 0) (void)process_worklist_item(nullptr, 0);
    EXPECT_EQ(num_dirrem, 1) << "the removal of the held file went ahead";
    EXPECT_EQ(VTOI(vp)->i_din.di_nlink, 1);
    vput(vp);
    (void)softdep_process_worklist(mp_);
    EXPECT_EQ(num_dirrem, 0);
    ASSERT_EQ(softdep_flush_all(mp_), 0);
    ASSERT_EQ(unmount(false), 0);
    check_log_and_final();
    EXPECT_EQ(tsk_paths(img_).count("d/f"), 0u);
}

// The cleanups' inode lookup passes over an inode only its caller holds (EDEADLK); one held by
// another process is waited for, also when no process calls, whose own locks are those taken
// with none.
TEST_P(UfsSoftdepFaultTest, CleanupLookupPassesOverOnlyTheCallersOwnLock) {
    proc me{}, other{};
    me.p_pid = 4241;
    other.p_pid = 4242;
    struct Case {
        const char* what;
        proc* caller;
        proc* holder;
        int error;
    };
    const Case cases[] = {
        {"no process; another holds it", nullptr, &other, 0},
        {"no process; taken with none", nullptr, nullptr, EDEADLK},
        {"a process; it holds it", &me, &me, EDEADLK},
        {"a process; another holds it", &me, &other, 0},
    };
    vnode* dvp = nullptr;
    ASSERT_EQ(walk("d", &dvp), 0);
    uint32_t ino = VTOI(dvp)->i_number;
    (void)VOP_UNLOCK(dvp, 0, nullptr);
    lock* lk = &VTOI(dvp)->i_lock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(lockmgr(lk, LK_EXCLUSIVE, nullptr, c.holder), 0);
        curproc = c.caller;
        int waits = 0;
        vnode* vp = nullptr;
        int error;
        {
            host::PendingInterrupt releaser(SWI_VM, [&] {
                if (lk->lk_waitcount == 0 || lk->lk_lockholder != other.p_pid) return;
                waits++;
                (void)lockmgr(lk, LK_RELEASE, nullptr, &other);
            }, SWI_MASK(SWI_VM));
            error = softdep_vget(mp_, ino, &vp);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(waits, c.error == 0 ? 1 : 0);
        if (vp != nullptr) vput(vp);
        else (void)lockmgr(lk, LK_RELEASE, nullptr, c.holder);
        curproc = nullptr;
    }
    vrele(dvp);
}

INSTANTIATE_TEST_SUITE_P(OneGeometry, UfsSoftdepFaultTest, ::testing::Values(Geometry{8192, 1024, "4m"}));

INSTANTIATE_TEST_SUITE_P(Geometries, UfsSoftdepTest,
                         ::testing::Values(Geometry{8192, 1024, "4m"}, Geometry{4096, 512, "4m"}));

}  // namespace
}  // namespace rk::ufst
