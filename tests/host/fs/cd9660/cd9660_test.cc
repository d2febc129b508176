// ISO 9660: the name and time tables, Rock Ridge records built here (lying lengths, continuation
// cycles), and volumes made by xorriso and genisoimage mounted over the real buffer cache and
// read back against the tree they were made from. Image tests skip when the tools are missing
// (tools/deps.sh installs them).
#include "../ufs/ufs_fixture.h"
#include "fs/cd9660/iso.h"
#include "kern/conf/conf.h"
#include "vfs/syscalls/dirent.h"

#include <functional>

namespace rk::ufst {
namespace {

using u8s = std::vector<uint8_t>;
const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Cd9660Names, CompareWithVersionsAndCase) {
    struct Case {
        const char* name;
        const char* rec;
        int joliet;
        bool match;
    } cases[] = {
        {"file", "FILE.;1", 0, true},     {"FILE", "FILE.;1", 0, true},   {"FILE", "file;1", 0, false},
        {"file.txt", "FILE.TXT;1", 0, true}, {"file;1", "FILE;1", 0, true}, {"file;2", "FILE;1", 0, false},
        {"fil", "FILE;1", 0, false},      {"files", "FILE;1", 0, false},  {"file", "FILE", 0, true},
        {"file", "FILE.X", 0, false},
        // Versions longer than any number: compared without overflow, and never equal by luck.
        {"file;99999999999999999999", "FILE;1", 0, false},
        {"file;1", "FILE;99999999999999999999", 0, false},
    };
    for (const Case& c : cases) {
        int n = static_cast<int>(strlen(c.rec));
        EXPECT_EQ(isofncmp(U(c.name), static_cast<int>(strlen(c.name)), U(c.rec), n, c.joliet) == 0, c.match)
            << c.name << " against " << c.rec;
    }
    // Joliet: a high byte 0 reads as the low byte, anything else as "?".
    const uint8_t jol[] = {0, 'A', 0, 0xe9, 0x30, 0x42};
    uint8_t out[16];
    uint16_t len;
    isofntrans(jol, sizeof jol, out, &len, 0, 0, 1);
    ASSERT_EQ(len, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), std::string("A\xe9?"));
    EXPECT_EQ(isofncmp(U("A\xe9?"), 3, jol, sizeof jol, 1), 0);
}

TEST(Cd9660Names, TranslateKeepsOrDropsVersion) {
    struct Case {
        const char* rec;
        int original, assoc;
        const char* want;
    } cases[] = {
        {"README.TXT;1", 0, 0, "readme.txt"}, {"README.;1", 0, 0, "readme"}, {"README.;1", 1, 0, "README.;1"},
        {"NOTES;1", 0, 1, "=notes"},          {"A", 0, 0, "a"},
    };
    for (const Case& c : cases) {
        uint8_t out[ISO_NAMEBUF];
        uint16_t len;
        isofntrans(U(c.rec), static_cast<int>(strlen(c.rec)), out, &len, c.original, c.assoc, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.want) << c.rec;
    }
}

TEST(Cd9660Times, SevenAndSeventeenByteForms) {
    struct Case {
        uint8_t b[7];
        int ftype;
        int ok;
        time_t want;
    } cases[] = {
        {{69, 12, 31, 23, 59, 59, 0}, VOLTYPE_DEFAULT, 0, 0},
        {{70, 1, 1, 0, 0, 0, 0}, VOLTYPE_DEFAULT, 1, 0},
        {{100, 3, 1, 12, 0, 0, 0}, VOLTYPE_DEFAULT, 1, 951912000},
        {{100, 3, 1, 12, 0, 0, 4}, VOLTYPE_DEFAULT, 1, 951912000 - 3600},
        {{100, 3, 1, 12, 0, 0, static_cast<uint8_t>(-8)}, VOLTYPE_DEFAULT, 1, 951912000 + 7200},
        {{100, 3, 1, 12, 0, 0, 60}, VOLTYPE_DEFAULT, 1, 951912000},
        {{100, 3, 1, 12, 0, 0, 4}, VOLTYPE_HIGH_SIERRA, 1, 951912000},
    };
    for (const Case& c : cases) {
        timespec ts{-1, -1};
        EXPECT_EQ(cd9660_tstamp_conv7(c.b, &ts, c.ftype), c.ok);
        EXPECT_EQ(ts.tv_sec, c.want) << int(c.b[0]) << " offset " << int(int8_t(c.b[6]));
        EXPECT_EQ(ts.tv_nsec, 0);
    }
    uint8_t l[17];
    memcpy(l, "2000030112000099", 16);
    l[16] = 4;
    timespec ts{};
    EXPECT_EQ(cd9660_tstamp_conv17(l, &ts), 1);
    EXPECT_EQ(ts.tv_sec, 951912000 - 3600);
}

// A directory record with the name and system use area given, padded as the format wants.
u8s record(const std::string& name, const u8s& susp, uint32_t extent = 100) {
    u8s r(33 + name.size() + (name.size() % 2 == 0 ? 1 : 0));
    r[2] = static_cast<uint8_t>(extent);
    r[3] = static_cast<uint8_t>(extent >> 8);
    r[32] = static_cast<uint8_t>(name.size());
    memcpy(r.data() + 33, name.data(), name.size());
    r.insert(r.end(), susp.begin(), susp.end());
    r[0] = static_cast<uint8_t>(r.size());
    return r;
}

u8s entry(const char* sig, const u8s& data, int len_override = -1) {
    u8s e = {static_cast<uint8_t>(sig[0]), static_cast<uint8_t>(sig[1]),
             static_cast<uint8_t>(len_override >= 0 ? len_override : 4 + static_cast<int>(data.size())), 1};
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

u8s nm(const std::string& s, uint8_t flags = 0) {
    u8s d = {flags};
    d.insert(d.end(), s.begin(), s.end());
    return entry("NM", d);
}

u8s le32x2(uint32_t v) {
    u8s d(8);
    for (int i = 0; i < 4; i++) d[i] = d[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    return d;
}

u8s ce(uint32_t blk, uint32_t off, uint32_t len) {
    u8s d = le32x2(blk), o = le32x2(off), l = le32x2(len);
    d.insert(d.end(), o.begin(), o.end());
    d.insert(d.end(), l.begin(), l.end());
    return entry("CE", d);
}

u8s cat(std::initializer_list<u8s> parts) {
    u8s out;
    for (const u8s& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Cd9660Test : public UfsTest {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        cd9660_start();
        imp_ = {};
        imp_.logical_block_size = 2048;
        imp_.im_bshift = 11;
        imp_.im_bmask = 2047;
        imp_.volume_space_size = 16;
        imp_.root_extent = 20;
        imp_.im_mountp = &fake_mp_;
        strlcpy(fake_mp_.mnt_stat.f_mntonname, "/cdrom", MNAMELEN);
    }
    void TearDown() override {
        if (mp_ != nullptr) EXPECT_EQ(unmount_iso(), 0);
        if (devvp_ != nullptr) {
            vrele(devvp_);
            devvp_ = nullptr;
        }
        UfsTest::TearDown();
    }

    std::string getname(const u8s& rec, uint32_t* ino = nullptr) {
        char out[ISO_NAMEBUF];
        uint16_t len = 0;
        uint32_t n = 0;
        (void)cd9660_rrip_getname(reinterpret_cast<const iso_directory_record*>(rec.data()), out, &len,
                                  ino != nullptr ? ino : &n, &imp_);
        return std::string(out, len);
    }
    std::string symname(const u8s& rec, int* ok) {
        std::vector<char> out(1100);
        uint16_t len = 0;
        *ok = cd9660_rrip_getsymname(reinterpret_cast<const iso_directory_record*>(rec.data()), out.data(), &len, &imp_);
        return std::string(out.data(), len);
    }
    // A synthetic disk of 16 blocks of 2048 bytes for continuation areas.
    void synthetic_disk() {
        ImageDisk::bytes.assign(16 * 2048, 0);
        new_disk_vnode();
        imp_.im_devvp = devvp_;
    }
    void put(uint32_t blk, uint32_t off, const u8s& data) {
        memcpy(ImageDisk::bytes.data() + blk * 2048 + off, data.data(), data.size());
    }

    // An image of the tree made by cmd ("xorriso ..." or "genisoimage ..."), IMG and STAGE
    // standing for the paths; empty when the tool fails.
    std::string make_iso(const std::vector<TreeEntry>& tree, const std::string& tool_args) {
        std::string stage = dir_ + "/stage", img = dir_ + "/cd.iso";
        (void)run("rm -rf '" + stage + "' '" + img + "'; mkdir -p '" + stage + "'");
        for (const TreeEntry& e : tree) {
            std::string p = stage + "/" + e.path;
            if (e.kind == 'd') (void)run("mkdir -p '" + p + "'");
            else if (e.kind == 'l') (void)run("ln -s '" + e.target + "' '" + p + "'");
            else write_pattern(p, e.path, e.size);
        }
        (void)run("chmod 0640 '" + stage + "/" + tree[0].path + "' 2>/dev/null");
        std::string cmd = tool_args;
        for (std::string key : {"IMG", "STAGE"}) {
            size_t at;
            while ((at = cmd.find(key)) != std::string::npos) cmd.replace(at, key.size(), key == "IMG" ? img : stage);
        }
        return run(cmd + " >/dev/null 2>&1 && echo ok").find("ok") != std::string::npos ? img : std::string();
    }

    int mount_iso(int flags = 0) {
        mount* mp;
        EXPECT_EQ(vfs_rootmountalloc("cd9660", "imgdisk", &mp), 0);
        strlcpy(mp->mnt_stat.f_mntonname, "/cdrom", MNAMELEN);
        iso_args args{};
        args.flags = flags;
        int error = iso_mountfs(devvp_, mp, nullptr, &args);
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
    int unmount_iso() {
        int error = cd9660_unmount(mp_, 0, nullptr);
        if (error != 0) return error;
        mountlist.remove(mp_);
        mp_->mnt_vfc->vfc_refcount--;
        free(mp_, M_MOUNT);
        mp_ = nullptr;
        devvp_ = nullptr;
        drop_buffers();
        return 0;
    }

    // The names a directory lists, in order.
    // Errors fail the test unless the volume is a damaged one (strict false).
    std::vector<std::string> listing(const std::string& path, size_t chunk = 512, bool strict = true) {
        std::vector<std::string> out;
        vnode* vp;
        int error = walk(path, &vp);
        if (strict) EXPECT_EQ(error, 0);
        if (vp == nullptr) return out;
        std::vector<char> b(chunk);
        off_t off = 0;
        for (int rounds = 0; rounds < 10000; rounds++) {
            iovec iov = {b.data(), chunk};
            uio u{};
            u.uio_iov = &iov;
            u.uio_iovcnt = 1;
            u.uio_offset = off;
            u.uio_resid = static_cast<int>(chunk);
            u.uio_segflg = UIO_SYSSPACE;
            u.uio_rw = UIO_READ;
            int eof = 0;
            error = VOP_READDIR(vp, &u, nullptr, &eof, nullptr, nullptr);
            if (strict) EXPECT_EQ(error, 0);
            if (error != 0) break;
            size_t got = chunk - static_cast<size_t>(u.uio_resid);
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

    iso_mount imp_{};
    mount fake_mp_{};
};

TEST_F(Cd9660Test, RockRidgeNamesAndLinks) {
    struct Case {
        u8s susp;
        const char* want;
    } cases[] = {
        {nm("hello"), "hello"},
        {cat({nm("hel", 1), nm("lo")}), "hello"},
        {cat({nm(std::string(200, 'a'), 1), nm(std::string(100, 'b'))}), "FILE.;1"},  // past 255: the recorded name
        {nm("x", 0x40), "FILE.;1"},                                     // unknown flags
        {entry("NM", {0, 'a', 'b'}, 200), "FILE.;1"},                   // an entry past the area's end
        {cat({entry("NM", {0, 'o', 'k'}), entry("XX", {}, 2), nm("no")}), "ok"},
        {cat({entry("RE", {}), nm("hidden")}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(getname(record("FILE.;1", c.susp)), c.want);
    // "." and ".." keep their names; a CL entry names the relocated directory.
    EXPECT_EQ(getname(record(std::string(1, '\1'), nm("x"))), "..");
    uint32_t ino = 0;
    EXPECT_EQ(getname(record("DEEP", cat({nm("deep"), entry("CL", le32x2(77))})), &ino), "deep");
    EXPECT_EQ(ino, 77u << 11);

    struct Link {
        u8s comps;
        uint8_t flags;
        const char* want;
        int ok;
    } links[] = {
        {{0, 3, 'u', 's', 'r', 0, 3, 'l', 'i', 'b'}, 0, "usr/lib", 4},
        {{8, 0, 0, 3, 'u', 's', 'r', 0, 3, 'l', 'i', 'b'}, 0, "/usr/lib", 4},
        {{4, 0, 2, 0, 0, 1, 'x'}, 0, ".././x", 4},
        {{0, 3, 'u', 's', 'r'}, 1, "usr", 0},        // more SL entries announced, none came
        {{0, 9, 'u', 's', 'r'}, 0, "", 4},           // a component past the entry: dropped
        {{0x10, 0, 0, 1, 'a'}, 0, "/cdrom/a", 4},
    };
    for (const Link& l : links) {
        u8s d = {l.flags};
        d.insert(d.end(), l.comps.begin(), l.comps.end());
        int ok;
        EXPECT_EQ(symname(record("L;1", entry("SL", d)), &ok), l.want);
        EXPECT_EQ(ok, l.ok) << l.want;
    }
}

TEST_F(Cd9660Test, RockRidgeDetectionAtTheRoot) {
    u8s sp = entry("SP", {0xbe, 0xef, 0});
    u8s er = entry("ER", {10, 0, 0, 1, 'R', 'R', 'I', 'P', '_', '1', '9', '9', '1', 'A'});
    u8s er2 = er;
    er2[7] = 2;
    struct Case {
        u8s susp;
        int want, skip0;
    } cases[] = {
        {cat({sp, er}), 0, 0},
        {cat({u8s(15, 0), sp, er}), 0, 15},  // CD-ROM XA: the SP entry 15 bytes on
        {cat({sp, er2}), -1, 0},             // ER of another version: plain ISO 9660
        {sp, -1, 0},
        {er, -1, 0},
    };
    for (const Case& c : cases) {
        u8s rec = record(std::string(1, '\0'), c.susp, imp_.root_extent);
        EXPECT_EQ(cd9660_rrip_offset(reinterpret_cast<const iso_directory_record*>(rec.data()), &imp_), c.want);
        if (c.want == 0) EXPECT_EQ(imp_.rr_skip0, c.skip0);
    }
}

TEST_F(Cd9660Test, ContinuationChainsAreBounded) {
    synthetic_disk();
    // Two areas in a row are followed; a cycle ends at the hop limit; areas outside the volume
    // or past their block are not read.
    put(3, 100, cat({nm("ab", 1), ce(4, 0, 16)}));
    put(4, 0, nm("cd"));
    EXPECT_EQ(getname(record("F;1", ce(3, 100, 36))), "abcd");
    put(5, 0, cat({nm("x", 1), ce(5, 0, 34)}));
    EXPECT_EQ(getname(record("F;1", ce(5, 0, 34))), "F;1");  // never ends: the recorded name
    put(6, 0, ce(6, 0, 28));
    EXPECT_EQ(getname(record("F;1", ce(6, 0, 28))), "F;1");
    EXPECT_EQ(getname(record("F;1", ce(999, 0, 10))), "F;1");
    EXPECT_EQ(getname(record("F;1", ce(3, 2040, 100))), "F;1");
    EXPECT_EQ(getname(record("F;1", ce(3, 0xfffffff0u, 0x20))), "F;1");
    size_t reads = ImageDisk::reads.size();
    put(7, 0, ce(7, 0, 28));
    (void)getname(record("G;1", ce(7, 0, 28)));
    EXPECT_LE(ImageDisk::reads.size() - reads, static_cast<size_t>(RRIP_MAXHOPS) + 1);
}

// A tree with what the listing and reads must show.
const std::vector<TreeEntry> kTree = {
    {"small.txt", 'f', 100, ""},
    {"empty", 'f', 0, ""},
    {"big.bin", 'f', 300000, ""},
    {"Mixed Case Name.data", 'f', 5000, ""},
    {"dir", 'd', 0, ""},
    {"dir/inner", 'f', 4097, ""},
    {"dir/sub", 'd', 0, ""},
    {"dir/sub/leaf", 'f', 2048, ""},
    {"link", 'l', 0, "dir/inner"},
    {"a/b/c/d/e/f/g/h/i/j", 'd', 0, ""},
    {"a/b/c/d/e/f/g/h/i/j/deepfile", 'f', 10, ""},
};

TEST_F(Cd9660Test, RockRidgeVolumesReadBackAsMade) {
    if (!have_tool("xorriso") || !have_tool("genisoimage")) GTEST_SKIP() << "xorriso or genisoimage missing";
    for (const char* tool : {"xorriso -as mkisofs -R -J -o IMG STAGE", "genisoimage -R -J -o IMG STAGE"}) {
        SCOPED_TRACE(tool);
        std::string img = make_iso(kTree, tool);
        ASSERT_FALSE(img.empty());
        load(img);
        ASSERT_EQ(mount_iso(), 0);
        EXPECT_EQ(VFSTOISOFS(mp_)->iso_ftype, VOLTYPE_ROCKRIDGE);
        for (const TreeEntry& e : kTree) {
            vnode* vp;
            ASSERT_EQ(walk(e.path, &vp), 0) << e.path;
            vattr va;
            ASSERT_EQ(VOP_GETATTR(vp, &va, nullptr, nullptr), 0);
            struct ::stat st;
            ASSERT_EQ(lstat((dir_ + "/stage/" + e.path).c_str(), &st), 0);
            EXPECT_EQ(va.va_mode, st.st_mode & 07777u) << e.path;
            if (e.kind == 'f') {
                EXPECT_EQ(va.va_type, VREG);
                EXPECT_EQ(compare_file(vp, e.path), static_cast<int64_t>(e.size)) << e.path;
                EXPECT_EQ(va.va_size, e.size);
            } else if (e.kind == 'l') {
                EXPECT_EQ(va.va_type, VLNK);
                char target[1024];
                iovec iov = {target, sizeof target};
                uio u{};
                u.uio_iov = &iov;
                u.uio_iovcnt = 1;
                u.uio_resid = sizeof target;
                u.uio_segflg = UIO_SYSSPACE;
                u.uio_rw = UIO_READ;
                ASSERT_EQ(VOP_READLINK(vp, &u, nullptr), 0);
                EXPECT_EQ(std::string(target, sizeof target - static_cast<size_t>(u.uio_resid)), e.target);
                EXPECT_EQ(va.va_size, e.target.size());
            } else {
                EXPECT_EQ(va.va_type, VDIR);
            }
            vput(vp);
        }
        // The deep directory was relocated (genisoimage) or not (xorriso): either way it reads
        // at its place, and no placeholder shows.
        auto top = listing("");
        std::set<std::string> names;
        for (const std::string& n : top)
            if (n.find("rr_moved") == std::string::npos) names.insert(n);
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "small.txt", "empty", "big.bin", "Mixed Case Name.data", "dir",
                                                "link", "a"}));
        auto inner = listing("dir", 64);  // small transfers resume where they stopped
        EXPECT_EQ(std::set<std::string>(inner.begin(), inner.end()), (std::set<std::string>{".", "..", "inner", "sub"}));
        vnode* vp;
        EXPECT_EQ(walk("nothere", &vp), ENOENT);
        EXPECT_EQ(walk("dir/sub/../../dir/inner", &vp), 0);
        if (vp != nullptr) vput(vp);
        // Nothing is ever written, by anyone.
        EXPECT_EQ(walk("small.txt", &vp), 0);
        EXPECT_EQ(VOP_ACCESS(vp, VWRITE, nullptr, nullptr), EROFS);
        vattr va;
        vattr_null(&va);
        va.va_size = 0;
        EXPECT_EQ(VOP_SETATTR(vp, &va, nullptr, nullptr), EROFS);
        // Revoked while open: the holder's release and the unmount come after its node is
        // gone, and the name gets a fresh one.
        (void)VOP_UNLOCK(vp, 0, nullptr);
        vgone(vp);
        EXPECT_EQ(vp->v_type, VBAD);
        vrele(vp);
        ASSERT_EQ(walk("small.txt", &vp), 0);
        EXPECT_EQ(compare_file(vp, "small.txt"), 100);
        vput(vp);
        EXPECT_TRUE(ImageDisk::writes.empty());
        ASSERT_EQ(unmount_iso(), 0);
    }
}

TEST_F(Cd9660Test, PlainAndJolietNames) {
    if (!have_tool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
    std::string img = make_iso({{"readme.txt", 'f', 10, ""}, {"Long Joliet Name.text", 'f', 20, ""}},
                               "genisoimage -J -o IMG STAGE");  // xorriso always adds Rock Ridge
    ASSERT_FALSE(img.empty());
    load(img);
    ASSERT_EQ(mount_iso(ISO_MNT_NO_JOLIET), 0);
    EXPECT_EQ(VFSTOISOFS(mp_)->iso_ftype, VOLTYPE_DEFAULT);
    auto names = listing("");
    EXPECT_NE(std::find(names.begin(), names.end(), "readme.txt"), names.end());
    vnode* vp;
    EXPECT_EQ(walk("README.TXT", &vp), 0);
    if (vp != nullptr) {
        EXPECT_EQ(compare_file(vp, "readme.txt"), 10);
        vput(vp);
    }
    ASSERT_EQ(unmount_iso(), 0);
    new_disk_vnode();
    ASSERT_EQ(mount_iso(), 0);
    EXPECT_EQ(VFSTOISOFS(mp_)->joliet_level, 3);
    auto jnames = listing("");
    EXPECT_NE(std::find(jnames.begin(), jnames.end(), "Long Joliet Name.text"), jnames.end()) << jnames.size();
    EXPECT_EQ(walk("Long Joliet Name.text", &vp), 0);
    if (vp != nullptr) {
        EXPECT_EQ(compare_file(vp, "Long Joliet Name.text"), 20);
        vput(vp);
    }
}

TEST_F(Cd9660Test, SequentialReadsWithoutClusteringReadAhead) {
    if (!have_tool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
    std::string img = make_iso({{"big.bin", 'f', 300000, ""}}, "genisoimage -R -o IMG STAGE");
    ASSERT_FALSE(img.empty());
    load(img);
    ASSERT_EQ(mount_iso(), 0);
    mp_->mnt_flag |= MNT_NOCLUSTERR;
    vnode* vp;
    ASSERT_EQ(walk("big.bin", &vp), 0);
    const int64_t first = static_cast<int64_t>(VTOI_ISO(vp)->iso_start) * 4;
    // {offset, sequential count in the I/O flags, blocks the read brings from the disk}
    struct Case {
        off_t off;
        int seq;
        std::set<int64_t> want;
    } cases[] = {
        {0, 0, {first}},                       // a random reader: the block alone
        {4 * 2048, 2, {first + 16, first + 20}},  // a sequential one: the next block as well
        {5 * 2048, 2, {first + 24}},              // ... which is then in the cache: only the one after
        {146 * 2048, 2, {first + 4 * 146}},    // the file's last block: nothing after it
    };
    for (const Case& c : cases) {
        ImageDisk::reads.clear();
        char b[2048];
        iovec iov = {b, sizeof b};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_offset = c.off;
        u.uio_resid = sizeof b;
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = UIO_READ;
        ASSERT_EQ(VOP_READ(vp, &u, c.seq << 16, nullptr), 0);
        std::set<int64_t> got;
        for (auto [sec, n] : ImageDisk::reads) got.insert(sec);
        EXPECT_EQ(got, c.want) << c.off;
    }
    vput(vp);
}

// A drive's table of contents: tracks 1..n as {control nibble, first sector}.
struct Toc {
    static inline std::vector<std::pair<uint8_t, uint32_t>> tracks;
    static inline int fail_at = -1;  // the request (counted from 0) that fails
    static inline int calls = 0;
    static int ioctl(specinfo*, u_long cmd, caddr_t data, int, proc*) {
        if (calls++ == fail_at) return EIO;
        auto* d = reinterpret_cast<uint8_t*>(data);
        if (cmd == 0x40046304) {
            d[2] = 1;
            d[3] = static_cast<uint8_t>(tracks.size());
            return 0;
        }
        if (cmd != 0xc00c6306) return ENOTTY;
        if (d[0] != 1 || d[1] < 1 || d[1] > tracks.size()) return EINVAL;  // LBA form, a real track
        auto [control, lba] = tracks[d[1] - 1];
        d[5] = static_cast<uint8_t>(0x10 | control);
        d[6] = d[1];
        for (int i = 0; i < 4; i++) d[8 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
        return 0;
    }
};
cdevsw toc_sw = {nullopen, nullclose, noread, nowrite, Toc::ioctl, seltrue, nommap, nostrategy,
                 "tcd", 150, nodump, nopsize, D_DISK, -1};
cdevsw no_toc_sw = {nullopen, nullclose, noread, nowrite, noioctl, seltrue, nommap, nostrategy,
                    "ncd", 151, nodump, nopsize, D_DISK, -1};

TEST_F(Cd9660Test, LastSessionFromTheTableOfContents) {
    static bool added;
    if (!added) {
        ASSERT_EQ(cdevsw_add(&toc_sw), 0);
        ASSERT_EQ(cdevsw_add(&no_toc_sw), 0);
        added = true;
    }
    specinfo* dev = make_dev(&toc_sw, 0, 0, 0, 0640, "tcd0");
    specinfo* plain = make_dev(&no_toc_sw, 0, 0, 0, 0640, "ncd0");
    constexpr uint8_t DATA = 4, AUDIO = 0;
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, uint32_t>> tracks;
        int fail_at;
        uint32_t want;
    } cases[] = {
        {"the last of two data tracks", {{DATA, 0}, {AUDIO, 5000}, {DATA, 0x12345}}, -1, 0x12345},
        {"audio after the data", {{DATA, 0}, {DATA, 700}, {AUDIO, 9000}}, -1, 700},
        {"no data track", {{AUDIO, 0}, {AUDIO, 100}}, -1, 0},
        {"the header cannot be read", {{DATA, 700}}, 0, 0},
        {"an entry cannot be read", {{DATA, 0}, {DATA, 700}}, 1, 0},
        {"no tracks", {}, -1, 0},
    };
    for (const Case& c : cases) {
        Toc::tracks = c.tracks;
        Toc::fail_at = c.fail_at;
        Toc::calls = 0;
        EXPECT_EQ(iso_get_ssector(dev, nullptr), c.want) << c.what;
    }
    EXPECT_EQ(iso_get_ssector(plain, nullptr), 0u) << "a drive without the requests";
    destroy_dev(dev);
    destroy_dev(plain);

    // A disc of two sessions: the second, made to start at sector 1000, is what a mount at the
    // last session's start shows; the first stays what sector 0 shows.
    if (!have_tool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
    std::string first = make_iso({{"old.txt", 'f', 30, ""}}, "genisoimage -R -o IMG STAGE");
    ASSERT_FALSE(first.empty());
    std::ifstream f1(first, std::ios::binary);
    u8s disc((std::istreambuf_iterator<char>(f1)), std::istreambuf_iterator<char>());
    ASSERT_LE(disc.size(), 1000u * 2048);
    disc.resize(1000 * 2048);
    std::string second = make_iso({{"new.txt", 'f', 40, ""}, {"dir", 'd', 0, ""}, {"dir/in", 'f', 5000, ""}},
                                  "genisoimage -R -C 0,1000 -o IMG STAGE");
    ASSERT_FALSE(second.empty());
    std::ifstream f2(second, std::ios::binary);
    disc.insert(disc.end(), std::istreambuf_iterator<char>(f2), std::istreambuf_iterator<char>());
    for (int ssector : {1000, 0}) {
        SCOPED_TRACE(ssector);
        ImageDisk::bytes = disc;
        new_disk_vnode();
        mount* mp;
        ASSERT_EQ(vfs_rootmountalloc("cd9660", "imgdisk", &mp), 0);
        iso_args args{};
        args.ssector = ssector;
        ASSERT_EQ(iso_mountfs(devvp_, mp, nullptr, &args), 0);
        (void)VFS_STATFS(mp, &mp->mnt_stat, nullptr);
        vfs_unbusy(mp, nullptr);
        mountlist.insert_tail(mp);
        mp_ = mp;
        auto names = listing("");
        std::set<std::string> got(names.begin(), names.end());
        if (ssector == 1000) {
            EXPECT_EQ(got, (std::set<std::string>{".", "..", "new.txt", "dir"}));
            vnode* vp;
            ASSERT_EQ(walk("dir/in", &vp), 0);
            EXPECT_EQ(compare_file(vp, "dir/in"), 5000);
            vput(vp);
        } else {
            EXPECT_EQ(got, (std::set<std::string>{".", "..", "old.txt"}));
        }
        ASSERT_EQ(unmount_iso(), 0);
    }
}

TEST_F(Cd9660Test, CraftedVolumesAreRefusedOrReadSafely) {
    if (!have_tool("xorriso")) GTEST_SKIP() << "xorriso missing";
    std::string img = make_iso(kTree, "xorriso -as mkisofs -R -o IMG STAGE");
    ASSERT_FALSE(img.empty());
    std::ifstream f(img, std::ios::binary);
    const u8s clean((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t pvd = 16 * 2048;
    auto with = [&](std::function<void(u8s&)> change) {
        u8s b = clean;
        change(b);
        return b;
    };
    auto bsize = [&](uint16_t n) {
        return [n](u8s& b) { b[pvd + 128] = static_cast<uint8_t>(n); b[pvd + 129] = static_cast<uint8_t>(n >> 8); };
    };
    struct Case {
        const char* what;
        u8s bytes;
        int want;  // -1: anything but a crash or hang
    } cases[] = {
        {"no CD001", with([&](u8s& b) { b[pvd + 1] = 'X'; }), EINVAL},
        {"block size 0", with(bsize(0)), EINVAL},
        {"block size 256", with(bsize(256)), EINVAL},
        {"block size 1536", with(bsize(1536)), EINVAL},
        {"block size 32768", with(bsize(32768)), -1},
        {"root beyond the volume", with([&](u8s& b) { b[pvd + 156 + 2] = 0xff; b[pvd + 156 + 5] = 0x7f; }), -1},
        {"volume of 2^32 blocks", with([&](u8s& b) { memset(&b[pvd + 80], 0xff, 4); }), EINVAL},
        {"root record length 0", with([&](u8s& b) { b[pvd + 156] = 0; }), -1},
        {"root data length huge", with([&](u8s& b) { memset(&b[pvd + 156 + 10], 0xff, 4); }), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageDisk::bytes = c.bytes;
        new_disk_vnode();
        int error = mount_iso();
        if (c.want >= 0) EXPECT_EQ(error, c.want);
        if (error != 0) {
            vrele(devvp_);
            devvp_ = nullptr;
            continue;
        }
        (void)listing("", 512, false);
        vnode* vp;
        if (walk("dir/inner", &vp) == 0) vput(vp);
        ASSERT_EQ(unmount_iso(), 0);
    }
    // Every directory record damaged in turn: the root's listing and a lookup stay safe.
    u8s root = clean;
    uint32_t rext = isonum_733(&root[pvd + 156 + 2]);
    for (int off = 0; off < 200; off += 7) {
        u8s b = clean;
        b[rext * 2048 + static_cast<size_t>(off)] ^= 0xa5;
        ImageDisk::bytes = b;
        new_disk_vnode();
        if (mount_iso() != 0) {
            vrele(devvp_);
            devvp_ = nullptr;
            continue;
        }
        (void)listing("", 512, false);
        vnode* vp;
        if (walk("big.bin", &vp) == 0) vput(vp);
        ASSERT_EQ(unmount_iso(), 0);
    }
}

}  // namespace
}  // namespace rk::ufst
