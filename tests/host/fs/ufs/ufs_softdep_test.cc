// Soft updates on makefs images marked for them: workloads of creates, removes, renames,
// truncations and growth with dirty buffers written in random order in between, every write
// of the device logged; ufscheck --relaxed must accept the image after every prefix of that
// log, and the image after unmount must be clean. Plus the failures: a read error while an
// inode is freed, a write error under dependencies, a removal that cannot get its inode.
#include "ufs_fixture.h"

#include <functional>
#include <random>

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
    // list run. Each write runs the roll-backs and completions of its dependencies.
    void write_some(std::mt19937& rng, int one_in, bool work = true) {
        for (int i = 0; i < nbuf; i++) {
            buf* bp = &bufarray[i];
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

    // meanwhile runs between the source's lookup and the rename, as another process might.
    int rename(const std::string& from, const std::string& to, const std::function<int()>& meanwhile = nullptr) {
        std::string fname, tname;
        vnode* fdvp = parent(from, &fname);
        componentname fcn = cn_for(fname, DELETE);
        fcn.cn_flags |= SAVESTART;
        vnode* fvp = nullptr;
        if (int error = VOP_LOOKUP(fdvp, &fvp, &fcn); error != 0) {
            vput(fdvp);
            return error;
        }
        if (fvp != fdvp) (void)VOP_UNLOCK(fvp, 0, nullptr);
        (void)VOP_UNLOCK(fdvp, 0, nullptr);
        if (meanwhile) EXPECT_EQ(meanwhile(), 0) << from << ": what happens meanwhile";
        vnode* tdvp = parent(to, &tname);
        componentname tcn = cn_for(tname, RENAME);
        tcn.cn_flags |= LOCKLEAF | SAVESTART;
        vnode* tvp = nullptr;
        int error = VOP_LOOKUP(tdvp, &tvp, &tcn);
        if (error == EJUSTRETURN) error = 0;
        if (error != 0) {
            vput(tdvp);
            vrele(fdvp);
            vrele(fvp);
            return error;
        }
        return VOP_RENAME(fdvp, fvp, &fcn, tdvp, tvp, &tcn);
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
        EXPECT_EQ(rename(c.from, c.to, c.meanwhile), ENOENT) << c.from << " -> " << c.to;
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

INSTANTIATE_TEST_SUITE_P(OneGeometry, UfsSoftdepFaultTest, ::testing::Values(Geometry{8192, 1024, "4m"}));

INSTANTIATE_TEST_SUITE_P(Geometries, UfsSoftdepTest,
                         ::testing::Values(Geometry{8192, 1024, "4m"}, Geometry{4096, 512, "4m"}));

}  // namespace
}  // namespace rk::ufst
