// FAT volumes made by mkfs.fat mounted over the real buffer cache: files and directories with
// short and long names written, renamed and removed, then the image checked by fsck.fat -n and
// read back through mtools; a FAT32 file past 65,535 clusters; crafted volumes (bad parameter
// blocks, cyclic chains, ".." loops) refused or read without a hang. Tests skip when
// dosfstools or mtools is missing (tools/deps.sh installs them).
#include "../ufs/ufs_fixture.h"
#include "fs/msdosfs/msdosfs.h"
#include "vfs/syscalls/dirent.h"

namespace rk::ufst {
namespace {

class MsdosfsTest : public UfsTest {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        if (!have_tool("mkfs.fat") || !have_tool("fsck.fat") || !have_tool("mcopy"))
            GTEST_SKIP() << "dosfstools or mtools missing";
        msdosfs_start();
    }
    void TearDown() override {
        if (mp_ != nullptr) EXPECT_EQ(unmount_fat(), 0);
        if (devvp_ != nullptr) {
            vrele(devvp_);
            devvp_ = nullptr;
        }
        UfsTest::TearDown();
    }

    std::string img() const { return dir_ + "/fat.img"; }

    // A fresh volume of the kind (12, 16, 32) and size in KiB, loaded as the disk.
    void mkfat(int bits, int kib, const std::string& extra = "") {
        (void)run("rm -f '" + img() + "'");
        std::string out = run("mkfs.fat -F " + std::to_string(bits) + " " + extra + " -C '" + img() + "' " +
                              std::to_string(kib) + " >/dev/null 2>&1 && echo ok");
        ASSERT_NE(out.find("ok"), std::string::npos) << "mkfs.fat failed";
        load(img());
    }

    int mount_fat(bool rdonly = false) {
        mount* mp;
        EXPECT_EQ(vfs_rootmountalloc("msdos", "imgdisk", &mp), 0);
        if (!rdonly) mp->mnt_flag &= ~MNT_RDONLY;
        strlcpy(mp->mnt_stat.f_mntonname, "/mnt", MNAMELEN);
        msdosfs_args args{};
        args.mask = 0755;
        int error = mountmsdosfs(devvp_, mp, nullptr, &args);
        if (error == 0) {
            error = update_mp(mp, &args);
            if (error != 0) (void)msdosfs_unmount(mp, MNT_FORCE, nullptr);
        }
        if (error != 0) {
            mp->mnt_vfc->vfc_refcount--;
            vfs_unbusy(mp, nullptr);
            free(mp, M_MOUNT);
            drop_buffers();
            return error;
        }
        (void)VFS_STATFS(mp, &mp->mnt_stat, nullptr);
        vfs_unbusy(mp, nullptr);
        mountlist.insert_tail(mp);
        mp_ = mp;
        return 0;
    }
    int unmount_fat() {
        (void)msdosfs_sync(mp_, MNT_WAIT, nullptr, nullptr);
        int error = msdosfs_unmount(mp_, 0, nullptr);
        if (error != 0) return error;
        mountlist.remove(mp_);
        mp_->mnt_vfc->vfc_refcount--;
        free(mp_, M_MOUNT);
        mp_ = nullptr;
        devvp_ = nullptr;
        drop_buffers();
        return 0;
    }
    // Unmounts, writes the disk back to the image file and runs fsck.fat -n on it: its exit
    // status and output.
    std::pair<int, std::string> unmount_and_check() {
        EXPECT_EQ(unmount_fat(), 0);
        save(img());
        std::string out = run("fsck.fat -n '" + img() + "' 2>&1; echo \"status $?\"");
        size_t at = out.rfind("status ");
        return {at == std::string::npos ? -1 : std::stoi(out.substr(at + 7)), out};
    }
    std::string mread(const std::string& path) { return run("mtype -i '" + img() + "' '::" + path + "' 2>/dev/null"); }
    std::string mlist(const std::string& path) {
        return run("mdir -i '" + img() + "' -b '::" + path + "' 2>/dev/null | sed 's|^::||' | sort");
    }

    int write_file(const std::string& path, const std::string& data, int ioflag = 0) {
        int error = make(path, false);
        if (error != 0 && error != EEXIST) return error;
        vnode* vp;
        if ((error = walk(path, &vp)) != 0) return error;
        iovec iov = {const_cast<char*>(data.data()), data.size()};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_offset = 0;
        u.uio_resid = static_cast<int>(data.size());
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_WRITE;
        error = VOP_WRITE(vp, &u, ioflag, nullptr);
        vput(vp);
        return error;
    }
    std::string read_file(const std::string& path) {
        vnode* vp;
        if (walk(path, &vp) != 0) return "<missing>";
        auto b = read_all(vp, 7000);
        vput(vp);
        return std::string(b.begin(), b.end());
    }
    std::vector<std::string> listing(const std::string& path) {
        std::vector<std::string> out;
        vnode* vp;
        if (walk(path, &vp) != 0) return out;
        std::vector<char> b(300);
        off_t off = 0;
        for (int rounds = 0; rounds < 100000; rounds++) {
            iovec iov = {b.data(), b.size()};
            uio u{};
            u.uio_iov = &iov;
            u.uio_iovcnt = 1;
            u.uio_offset = off;
            u.uio_resid = static_cast<int>(b.size());
            u.uio_segflg = UIO_SYSSPACE;
            u.uio_rw = UIO_READ;
            int eof = 0;
            if (VOP_READDIR(vp, &u, nullptr, &eof, nullptr, nullptr) != 0) break;
            size_t got = b.size() - static_cast<size_t>(u.uio_resid);
            for (size_t at = 0; at < got;) {
                auto* d = reinterpret_cast<dirent*>(b.data() + at);
                out.emplace_back(d->d_name, d->d_namlen);
                at += d->d_reclen;
            }
            off = u.uio_offset;
            if (eof || got == 0) break;
        }
        vput(vp);
        return out;
    }
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 509 + static_cast<size_t>(seed) * 17) & 0xff);
    return s;
}

class MsdosfsKinds : public MsdosfsTest, public ::testing::WithParamInterface<int> {};

TEST_P(MsdosfsKinds, WrittenVolumesPassFsckAndReadBackThroughMtools) {
    int bits = GetParam();
    mkfat(bits, bits == 12 ? 1440 : bits == 16 ? 16384 : 40960);
    ASSERT_EQ(mount_fat(), 0);
    msdosfsmount* pmp = VFSTOMSDOSFS(mp_);
    ASSERT_TRUE(bits == 12 ? FAT12(pmp) : bits == 16 ? FAT16(pmp) : FAT32(pmp));
    uint32_t free0 = pmp->pm_freeclustercount;
    const uint32_t cl = pmp->pm_bpcluster;
    vnode* rvp;
    ASSERT_EQ(walk("", &rvp), 0);
    const uint32_t rootclusters = VTODE(rvp)->de_FileSize / cl;
    vput(rvp);
    struct File {
        std::string path;
        size_t size;
    } files[] = {
        {"README.TXT", 10},
        {"lower.txt", cl - 1},
        {"A long file name with spaces.text", cl + 1},
        {"exactly13char", 3 * cl},
        {"a name that needs three slots of thirteen", 1},
        {"empty", 0},
        {"Sub Dir/inner file.bin", 5 * cl + 7},
        {"Sub Dir/deeper/leaf", 100},
        {"\xe9t\xe9.txt", 12},
    };
    ASSERT_EQ(make("Sub Dir", true), 0);
    ASSERT_EQ(make("Sub Dir/deeper", true), 0);
    ASSERT_EQ(make("gone", true), 0);
    for (size_t i = 0; i < std::size(files); i++)
        ASSERT_EQ(write_file(files[i].path, pattern(files[i].size, static_cast<int>(i))), 0) << files[i].path;
    // Many entries in a subdirectory: it grows past its first cluster.
    ASSERT_EQ(make("many", true), 0);
    for (int i = 0; i < 70; i++) ASSERT_EQ(write_file("many/file number " + std::to_string(i), "x"), 0);
    EXPECT_EQ(write_file("removed.dat", pattern(2 * cl, 9)), 0);
    EXPECT_EQ(unlink("removed.dat", false), 0);
    EXPECT_EQ(unlink("gone", true), 0);
    EXPECT_EQ(rename("README.TXT", "Sub Dir/moved readme.txt"), 0);
    EXPECT_EQ(rename("Sub Dir/deeper", "deeper moved"), 0);
    EXPECT_EQ(rename("deeper moved", "deeper moved/x"), EINVAL) << "into itself";
    EXPECT_EQ(make("a*b", false), EINVAL);
    vnode* vp;
    EXPECT_EQ(walk("a long file name with spaces.TEXT", &vp), 0) << "long names match without case";
    if (vp != nullptr) vput(vp);
    EXPECT_EQ(walk("ALONGF~1.TEX", &vp), 0) << "the short alias matches";
    if (vp != nullptr) vput(vp);
    // Our own reading.
    EXPECT_EQ(read_file("Sub Dir/moved readme.txt"), pattern(10, 0));
    EXPECT_EQ(read_file("deeper moved/leaf"), pattern(100, 7));
    auto top = listing("");
    std::set<std::string> names(top.begin(), top.end());
    EXPECT_TRUE(names.count(".") && names.count("..")) << "the root lists . and ..";
    EXPECT_TRUE(names.count("A long file name with spaces.text"));
    EXPECT_FALSE(names.count("README.TXT"));
    EXPECT_EQ(listing("many").size(), 72u);

    auto [status, out] = unmount_and_check();
    EXPECT_EQ(status, 0) << out;
    // mtools reads what we wrote.
    files[0].path = "Sub Dir/moved readme.txt";
    files[7].path = "deeper moved/leaf";
    for (size_t i = 0; i < std::size(files); i++) {
        if (files[i].path[0] == '\xe9') continue;  // mtools' code page differs
        EXPECT_EQ(mread(files[i].path), pattern(files[i].size, static_cast<int>(i))) << files[i].path;
    }
    std::string root = mlist("/");
    EXPECT_NE(root.find("A long file name with spaces.text"), std::string::npos) << root;
    EXPECT_EQ(root.find("gone"), std::string::npos);
    EXPECT_EQ(root.find("removed.dat"), std::string::npos);
    // Everything freed comes back: remove it all and the free count is the fresh one.
    load(img());
    ASSERT_EQ(mount_fat(), 0);
    for (const std::string& f : {"Sub Dir/moved readme.txt", "lower.txt", "A long file name with spaces.text",
                                 "exactly13char", "a name that needs three slots of thirteen", "empty",
                                 "Sub Dir/inner file.bin", "deeper moved/leaf", "\xe9t\xe9.txt"})
        EXPECT_EQ(unlink(f, false), 0) << f;
    for (int i = 0; i < 70; i++) EXPECT_EQ(unlink("many/file number " + std::to_string(i), false), 0);
    EXPECT_EQ(unlink("many", true), 0);
    EXPECT_EQ(unlink("deeper moved", true), 0);
    EXPECT_EQ(unlink("Sub Dir", true), 0);
    // Directories never shrink: the FAT32 root keeps the clusters it grew by.
    ASSERT_EQ(walk("", &vp), 0);
    uint32_t rootgrew = FAT32(VFSTOMSDOSFS(mp_)) ? VTODE(vp)->de_FileSize / cl - rootclusters : 0;
    vput(vp);
    EXPECT_EQ(VFSTOMSDOSFS(mp_)->pm_freeclustercount, free0 - rootgrew);
    auto [status2, out2] = unmount_and_check();
    EXPECT_EQ(status2, 0) << out2;
}

INSTANTIATE_TEST_SUITE_P(Fat, MsdosfsKinds, ::testing::Values(12, 16, 32),
                         [](const ::testing::TestParamInfo<int>& i) { return "FAT" + std::to_string(i.param); });

TEST_F(MsdosfsTest, Fat32FilePastSixtyFiveThousandClusters) {
    mkfat(32, 36864, "-s 1");
    ASSERT_EQ(mount_fat(), 0);
    msdosfsmount* pmp = VFSTOMSDOSFS(mp_);
    ASSERT_GT(pmp->pm_maxcluster, 70000u);
    uint32_t free0 = pmp->pm_freeclustercount;
    const size_t size = 65600u * 512 + 100;
    std::string data = pattern(size, 3);
    ASSERT_EQ(write_file("big.bin", data), 0);
    vnode* vp;
    ASSERT_EQ(walk("big.bin", &vp), 0);
    vattr va;
    ASSERT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0);
    EXPECT_EQ(va.va_size, size);
    vput(vp);
    auto [status, out] = unmount_and_check();
    EXPECT_EQ(status, 0) << out;
    std::string want = dir_ + "/big.want";
    std::ofstream(want, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(run("mtype -i '" + img() + "' ::big.bin | md5sum"), run("md5sum < '" + want + "'"));
    // Remounted: a sequential read maps each cluster from the one mapped before it, never by a
    // walk from the chain's start; the chain's end is found by walking all of it; growing and
    // truncating work.
    load(img());
    ASSERT_EQ(mount_fat(), 0);
    ASSERT_EQ(walk("big.bin", &vp), 0);
    uint32_t calls = fc_bmapcalls, far = fc_largedistance;
    auto back = read_all(vp, 65536);
    EXPECT_TRUE(back.size() == data.size() && memcmp(back.data(), data.data(), data.size()) == 0);
    EXPECT_GT(fc_bmapcalls - calls, 100u);
    EXPECT_EQ(fc_largedistance - far, 0u);
    std::string more = "tail";
    iovec iov = {more.data(), more.size()};
    uio u{};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_resid = static_cast<int>(more.size());
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_rw = UIO_WRITE;
    EXPECT_EQ(VOP_WRITE(vp, &u, IO_APPEND, nullptr), 0);
    vattr_null(&va);
    va.va_size = 1;
    EXPECT_EQ(VOP_SETATTR(vp, &va, nullptr, nullptr), 0);
    vput(vp);
    EXPECT_EQ(VFSTOMSDOSFS(mp_)->pm_freeclustercount, free0 - 1);
    auto [status2, out2] = unmount_and_check();
    EXPECT_EQ(status2, 0) << out2;
    EXPECT_EQ(mread("big.bin"), data.substr(0, 1));
}

TEST_F(MsdosfsTest, BadParameterBlocksAreRefused) {
    mkfat(16, 4096, "-s 1");
    const std::vector<uint8_t> clean = ImageDisk::bytes;
    struct Case {
        const char* what;
        int off;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0 sectors per cluster", 13, {0}},
        {"64 sectors per track", 24, {64, 0}},
        {"256 heads", 26, {0, 1}},
        {"16 bytes per sector", 11, {16, 0}},
        {"0 bytes per sector", 11, {0, 0}},
        {"no FAT", 16, {0}},
        {"3 sectors per cluster", 13, {3}},
        {"reserved sectors past the volume", 14, {0xff, 0xff}},
        {"0 root entries with a 16-bit FAT size (bad FAT32)", 17, {0, 0}},
    };
    for (const Case& c : cases) {
        ImageDisk::bytes = clean;
        memcpy(ImageDisk::bytes.data() + c.off, c.bytes.data(), c.bytes.size());
        new_disk_vnode();
        EXPECT_EQ(mount_fat(), EINVAL) << c.what;
        vrele(devvp_);
        devvp_ = nullptr;
    }
    ImageDisk::bytes = clean;
    new_disk_vnode();
    EXPECT_EQ(mount_fat(), 0);
}

TEST_F(MsdosfsTest, CyclicChainsAndDotDotLoopsEnd) {
    mkfat(16, 4096, "-s 1");
    ASSERT_EQ(mount_fat(), 0);
    ASSERT_EQ(write_file("loop.bin", pattern(5000, 1)), 0);
    ASSERT_EQ(make("d1", true), 0);
    ASSERT_EQ(make("d2", true), 0);
    ASSERT_EQ(make("d1/x", true), 0);
    ASSERT_EQ(write_file("d2/f", "f"), 0);
    for (int i = 0; i < 40; i++) ASSERT_EQ(write_file("d2/entry " + std::to_string(i), "y"), 0);
    auto start_of = [&](const std::string& path) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0);
        uint32_t cl = VTODE(vp)->de_StartCluster;
        vput(vp);
        return cl;
    };
    uint32_t fcl = start_of("loop.bin"), d1 = start_of("d1"), d2 = start_of("d2"), x = start_of("d1/x");
    msdosfsmount pm = *VFSTOMSDOSFS(mp_);
    ASSERT_EQ(unmount_fat(), 0);
    auto fat_set = [&](uint32_t cn, uint32_t v) {
        for (uint32_t k = 0; k < pm.pm_FATs; k++) {
            size_t at = (pm.pm_fatblk + k * pm.pm_FATsecs) * 512 + cn * 2;
            ImageDisk::bytes[at] = static_cast<uint8_t>(v);
            ImageDisk::bytes[at + 1] = static_cast<uint8_t>(v >> 8);
        }
    };
    // The file's last cluster points back at its first; d2's second cluster points at its first;
    // d1's ".." names x, a directory inside it.
    uint32_t c = fcl;
    for (int i = 0; i < 20; i++) {
        size_t at = pm.pm_fatblk * 512 + c * 2;
        uint32_t next = ImageDisk::bytes[at] | ImageDisk::bytes[at + 1] << 8;
        if (next >= 0xfff8) break;
        c = next;
    }
    fat_set(c, fcl);
    size_t at = pm.pm_fatblk * 512 + d2 * 2;
    uint32_t d2next = ImageDisk::bytes[at] | ImageDisk::bytes[at + 1] << 8;
    ASSERT_LT(d2next, 0xfff8u) << "d2 has two clusters";
    fat_set(d2next, d2);
    size_t dotdot = (static_cast<size_t>(d1 - 2) * pm.pm_SectPerClust + pm.pm_firstcluster) * 512 + 32 + 26;
    ImageDisk::bytes[dotdot] = static_cast<uint8_t>(x);
    ImageDisk::bytes[dotdot + 1] = static_cast<uint8_t>(x >> 8);
    new_disk_vnode();
    ASSERT_EQ(mount_fat(), 0);
    EXPECT_EQ(read_file("loop.bin").substr(0, 5000), pattern(5000, 1)) << "the file's own bytes read";
    auto l = listing("d2");  // the chain loops: the directory reads as empty, and nothing hangs
    EXPECT_LE(l.size(), 2u);
    vnode* vp;
    EXPECT_NE(walk("d2/entry 39", &vp), 0);
    // Moving d2 under d1/x climbs d1's ".." to x and on: the climb ends.
    int r = rename("d2", "d1/x/d2");
    EXPECT_TRUE(r == 0 || r == ELOOP || r == EINVAL || r == ENOTDIR) << r;
    EXPECT_EQ(walk("d1/..", &vp), 0);
    if (vp != nullptr) vput(vp);
    // Removing the looping file frees each of its clusters once.
    EXPECT_EQ(unlink("loop.bin", false), 0);
}

// A forced reclaim of an open file (revoke, forced unmount) leaves the caller's reference to a
// dead vnode: the reclaim pushes the file's data and entry, and the last release and the
// unmount touch nothing of the freed node.
TEST_F(MsdosfsTest, ReclaimOfAnOpenFile) {
    mkfat(16, 4096, "-s 1");
    ASSERT_EQ(mount_fat(), 0);
    std::string data = pattern(1700, 3);
    ASSERT_EQ(write_file("A.TXT", data), 0);
    vnode* vp;
    ASSERT_EQ(walk("A.TXT", &vp), 0);
    (void)VOP_UNLOCK(vp, 0, nullptr);
    (void)host::console_take();
    prtactive = 1;
    vgone(vp);
    prtactive = 0;
    std::string said = host::console_take();
    EXPECT_NE(said.find("msdosfs_reclaim(): pushing active"), std::string::npos) << said;
    EXPECT_EQ(vp->v_type, VBAD);
    vrele(vp);
    EXPECT_EQ(read_file("A.TXT"), data) << "a fresh node for the name";
    auto [status, out] = unmount_and_check();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(mread("A.TXT"), data);
}

// A crafted FAT32 directory entry naming the root's cluster is the root under another name:
// moving it elsewhere is refused, and the root's second entry is never rewritten as its "..".
TEST_F(MsdosfsTest, RootAliasIsNotMoved) {
    mkfat(32, 40960);
    ASSERT_EQ(mount_fat(), 0);
    ASSERT_EQ(write_file("KEEP1.TXT", pattern(700, 1)), 0);
    ASSERT_EQ(write_file("KEEP2.TXT", pattern(900, 2)), 0);
    ASSERT_EQ(make("sub", true), 0);
    ASSERT_EQ(make("t", true), 0);
    ASSERT_EQ(write_file("sub/X", "x"), 0);
    vnode* vp;
    ASSERT_EQ(walk("sub", &vp), 0);
    uint32_t sub = VTODE(vp)->de_StartCluster;
    vput(vp);
    msdosfsmount pm = *VFSTOMSDOSFS(mp_);
    ASSERT_EQ(unmount_fat(), 0);
    size_t at = (static_cast<size_t>(sub - 2) * pm.pm_SectPerClust + pm.pm_firstcluster) * 512;
    while (memcmp(&ImageDisk::bytes[at], "X          ", 11) != 0) at += 32;
    ImageDisk::bytes[at + 11] = 0x10;
    ImageDisk::bytes[at + 20] = static_cast<uint8_t>(pm.pm_rootdirblk >> 16);
    ImageDisk::bytes[at + 21] = static_cast<uint8_t>(pm.pm_rootdirblk >> 24);
    ImageDisk::bytes[at + 26] = static_cast<uint8_t>(pm.pm_rootdirblk);
    ImageDisk::bytes[at + 27] = static_cast<uint8_t>(pm.pm_rootdirblk >> 8);
    new_disk_vnode();
    ASSERT_EQ(mount_fat(), 0);
    EXPECT_EQ(rename("sub/X", "t/X"), EROFS);  // the lookup for the move finds the root
    EXPECT_EQ(read_file("KEEP2.TXT").substr(0, 900), pattern(900, 2));
    EXPECT_EQ(read_file("KEEP1.TXT").substr(0, 700), pattern(700, 1));
}

// Two files whose chains a crafted volume joins: freeing one's clusters breaks the other's
// chain behind its cached mappings; growing that one then must not panic.
TEST_F(MsdosfsTest, CrossLinkedChainsGrowWithoutPanic) {
    mkfat(16, 4096, "-s 1");
    ASSERT_EQ(mount_fat(), 0);
    ASSERT_EQ(write_file("a.bin", pattern(3 * 512, 1)), 0);
    ASSERT_EQ(write_file("b.bin", "b"), 0);
    vnode* vp;
    ASSERT_EQ(walk("a.bin", &vp), 0);
    uint32_t a0 = VTODE(vp)->de_StartCluster, a1;
    ASSERT_EQ(pcbmap(VTODE(vp), 1, nullptr, &a1, nullptr), 0);
    vput(vp);
    msdosfsmount pm = *VFSTOMSDOSFS(mp_);
    ASSERT_EQ(unmount_fat(), 0);
    // b.bin's entry: the second short entry of the root after a.bin's; its start becomes a.bin's
    // second cluster and its size one cluster.
    size_t root = static_cast<size_t>(pm.pm_rootdirblk) * 512;
    size_t b = root;
    while (memcmp(&ImageDisk::bytes[b], "B       BIN", 11) != 0) b += 32;
    ImageDisk::bytes[b + 26] = static_cast<uint8_t>(a1);
    ImageDisk::bytes[b + 27] = static_cast<uint8_t>(a1 >> 8);
    ImageDisk::bytes[b + 28] = 0;
    ImageDisk::bytes[b + 29] = 2;
    ASSERT_NE(a0, a1);
    new_disk_vnode();
    ASSERT_EQ(mount_fat(), 0);
    vnode* avp;
    ASSERT_EQ(walk("a.bin", &avp), 0);
    vattr va;
    vattr_null(&va);
    va.va_size = 5 * 512;
    EXPECT_EQ(VOP_SETATTR(avp, &va, nullptr, nullptr), 0);
    uint32_t bn;
    EXPECT_EQ(VOP_BMAP(avp, 0, nullptr, reinterpret_cast<daddr_t*>(&bn), nullptr, nullptr), 0);
    vnode* bvp;
    ASSERT_EQ(walk("b.bin", &bvp), 0);
    vattr_null(&va);
    va.va_size = 0;
    EXPECT_EQ(VOP_SETATTR(bvp, &va, nullptr, nullptr), 0);  // frees a.bin's tail as well
    vput(bvp);
    vattr_null(&va);
    va.va_size = 9 * 512;
    (void)VOP_SETATTR(avp, &va, nullptr, nullptr);  // an error or not, but no panic
    std::vector<char> buf(9 * 512);
    iovec iov = {buf.data(), buf.size()};
    uio u{};
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_resid = static_cast<int>(buf.size());
    u.uio_segflg = UIO_SYSSPACE;
    u.uio_rw = UIO_READ;
    (void)VOP_READ(avp, &u, 0, nullptr);  // the broken chain may read as an error
    vput(avp);
}

}  // namespace
}  // namespace rk::ufst
