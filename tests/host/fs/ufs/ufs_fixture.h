// Host harness of the fast file system: a file-backed block device under the real buffer cache
// (every read and write logged, reads and writes failing on request), images made by makefs from a table
// of files, mounts through ffs_mountfs, path walks through the lookup operation, and the
// independent reader (sleuthkit's fls and istat) to compare with. Tests skip with a message
// when makefs or sleuthkit is missing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bufcache_host.h"
#include "fs/ufs/ffs_softdep.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_dir.h"
#include "fs/ufs/ufs_inode.h"
#include "host.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/support/malloc.h"
#include "memtree_fixture.h"
#include "pbuf_host.h"
#include "vfs/bio/buf.h"
#include "vfs/lookup/namei.h"
#include "vfs/mount/mount.h"
#include "vfs/vnode/vnode.h"
#include "vm/map/vm_map.h"
#include "vm/vm_kern.h"

namespace rk::ufst {

constexpr int kNbuf = 256;

// The disk: an image file's bytes, the writes that reached it, and injected failures.
struct ImageDisk {
    static inline std::vector<uint8_t> bytes;
    static inline std::vector<std::pair<int64_t, long>> writes;  // (sector, bytes)
    static inline std::vector<std::pair<int64_t, long>> reads;   // (sector, bytes)
    static inline bool keep_data;                                // also keep what each write wrote
    static inline std::vector<std::vector<uint8_t>> write_data;
    static inline std::set<int64_t> bad_read, bad_write;          // sectors that fail
    static inline bool fail_all_writes;
    static inline int opens;
    static inline int fsyncs;  // flushes of the whole device
    // Runs while a write is on its way (its data taken, not yet done): other writes finishing first.
    static inline std::function<void(buf*)> in_flight;
    // Runs at every transfer before it completes, where a real disk's caller would sleep: other
    // processes may run meanwhile.
    static inline std::function<void(buf*)> each_transfer;

    static void reset() {
        bytes.clear();
        writes.clear();
        reads.clear();
        keep_data = false;
        write_data.clear();
        bad_read.clear();
        bad_write.clear();
        fail_all_writes = false;
        opens = 0;
        fsyncs = 0;
        in_flight = nullptr;
        each_transfer = nullptr;
    }
    static bool hits(const std::set<int64_t>& bad, int64_t sec, long count) {
        auto it = bad.lower_bound(sec);
        return it != bad.end() && *it < sec + (count + FFS_SECTOR - 1) / FFS_SECTOR;
    }
    static int strategy(void* v) {
        buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
        bool read = (bp->b_flags & B_READ) != 0;
        int64_t off = bp->b_blkno * FFS_SECTOR;
        // As the disk drivers do: soft updates take unsafe changes out of the data here.
        if (!read && bp->b_dep != nullptr && bioops.io_start != nullptr) bioops.io_start(bp);
        bool fail = read ? hits(bad_read, bp->b_blkno, bp->b_bcount)
                         : fail_all_writes || hits(bad_write, bp->b_blkno, bp->b_bcount);
        if (off < 0 || off + bp->b_bcount > static_cast<int64_t>(bytes.size())) fail = true;
        if (fail) {
            bp->b_flags |= B_ERROR;
            bp->b_error = EIO;
            bp->b_resid = bp->b_bcount;
        } else if (read && (bp->b_flags & B_CLUSTER)) {
            // The host maps no pages into a cluster's window: its bytes go to the members here.
            int64_t at = off;
            for (buf* t = bp->b_cluster.head; t != nullptr; t = t->b_cluster.next) {
                memcpy(t->b_data, bytes.data() + at, static_cast<size_t>(t->b_bcount));
                at += t->b_bcount;
            }
            reads.emplace_back(bp->b_blkno, bp->b_bcount);
            bp->b_resid = 0;
        } else if (read) {
            memcpy(bp->b_data, bytes.data() + off, static_cast<size_t>(bp->b_bcount));
            reads.emplace_back(bp->b_blkno, bp->b_bcount);
            bp->b_resid = 0;
        } else {
            memcpy(bytes.data() + off, bp->b_data, static_cast<size_t>(bp->b_bcount));
            writes.emplace_back(bp->b_blkno, bp->b_bcount);
            if (keep_data) write_data.emplace_back(bp->b_data, bp->b_data + bp->b_bcount);
            bp->b_resid = 0;
            if (in_flight) std::exchange(in_flight, nullptr)(bp);
        }
        if (each_transfer) each_transfer(bp);
        biodone(bp);
        return 0;
    }
    static int open(void*) {
        opens++;
        return 0;
    }
    static int close(void*) {
        opens--;
        return 0;
    }
    // Every dirty buffer written; a buffer whose write fails stays dirty and is not retried.
    static int fsync(void* v) {
        vnode* vp = static_cast<vop_fsync_args*>(v)->a_vp;
        fsyncs++;
        int error = 0;
        std::set<buf*> tried;
        for (bool again = true; again;) {
            again = false;
            for (buf* bp = vp->v_dirtyblkhd.first(); bp != nullptr; bp = decltype(vp->v_dirtyblkhd)::next(bp)) {
                if (tried.count(bp) != 0) continue;
                if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, curproc) != 0) continue;
                tried.insert(bp);
                bremfree(bp);
                if (int e = bwrite(bp); e != 0) error = e;
                again = true;
                break;
            }
        }
        return error;
    }
    static int bmap(void* v) {
        auto* ap = static_cast<vop_bmap_args*>(v);
        if (ap->a_vpp != nullptr) *ap->a_vpp = ap->a_vp;
        if (ap->a_bnp != nullptr) *ap->a_bnp = ap->a_bn;
        if (ap->a_runp != nullptr) *ap->a_runp = 0;
        if (ap->a_runb != nullptr) *ap->a_runb = 0;
        return 0;
    }
    static int inactive(void* v) {
        (void)VOP_UNLOCK(static_cast<vop_inactive_args*>(v)->a_vp, 0, nullptr);
        return 0;
    }
};

inline vop_t** imgdisk_vnodeop_p;
inline const vnodeopv_entry_desc imgdisk_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_strategy_desc, ImageDisk::strategy},
    {&vop_open_desc, ImageDisk::open},
    {&vop_close_desc, ImageDisk::close},
    {&vop_fsync_desc, ImageDisk::fsync},
    {&vop_bmap_desc, ImageDisk::bmap},
    {&vop_inactive_desc, ImageDisk::inactive},
    {&vop_reclaim_desc, vop_null},
    {&vop_lock_desc, vop_nolock},
    {&vop_unlock_desc, vop_nounlock},
    {&vop_islocked_desc, vop_noislocked},
    {nullptr, nullptr},
};
inline vnodeopv_desc imgdisk_opv = {&imgdisk_vnodeop_p, imgdisk_entries};

// Asked once per binary: every shell a test process starts forks the whole emulated process.
inline bool have_tool(const char* name) {
    static std::map<std::string, bool> known;
    auto it = known.find(name);
    if (it != known.end()) return it->second;
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return known[name] = system(cmd.c_str()) == 0;
}

inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    pclose(f);
    return out;
}

// A file of the staging tree: path, kind ('f' file, 'd' directory, 'l' link) and size or target.
struct TreeEntry {
    std::string path;
    char kind;
    size_t size;
    std::string target;
};

// Byte i of a staged file: a pattern that differs per file and per offset, made on the fly so
// that large files need no copy in memory.
struct FilePattern {
    uint32_t h = 2166136261u;
    explicit FilePattern(const std::string& path) {
        for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    uint8_t operator()(size_t i) const { return static_cast<uint8_t>((h >> ((i % 4) * 8)) + i / 4 + i * 7); }
};

inline std::vector<uint8_t> file_bytes(const std::string& path, size_t size) {
    FilePattern pat(path);
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i++) out[i] = pat(i);
    return out;
}

inline void write_pattern(const std::string& file, const std::string& path, size_t size) {
    FilePattern pat(path);
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(65536);
    for (size_t off = 0; off < size; off += chunk.size()) {
        size_t n = std::min(chunk.size(), size - off);
        for (size_t i = 0; i < n; i++) chunk[i] = static_cast<char>(pat(off + i));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
}

struct Geometry {
    int bsize, fsize;
    const char* image_size;
};

// The block and fragment sizes parameterised tests run over, the first once more with soft updates.
struct GeoCase {
    Geometry geo;
    bool softdep;
};
inline auto geo_cases() {
    return ::testing::Values(GeoCase{{8192, 1024, "4m"}, false}, GeoCase{{16384, 2048, "4m"}, false},
                             GeoCase{{4096, 512, "4m"}, false}, GeoCase{{8192, 1024, "4m"}, true});
}
inline std::string geo_case_name(const ::testing::TestParamInfo<GeoCase>& i) {
    return std::to_string(i.param.geo.bsize) + "_" + std::to_string(i.param.geo.fsize) +
           (i.param.softdep ? "_softdep" : "");
}

// An image of the tree made by makefs in dir; empty when makefs fails.
inline std::string makefs_image(const std::string& dir, const std::vector<TreeEntry>& tree, Geometry g) {
    std::string stage = dir + "/stage", img = dir + "/fs.img";
    (void)run("rm -rf '" + stage + "' '" + img + "'; mkdir -p '" + stage + "'");
    for (const TreeEntry& e : tree) {
        std::string p = stage + "/" + e.path;
        if (e.kind == 'd') {
            (void)run("mkdir -p '" + p + "'");
        } else if (e.kind == 'l') {
            (void)run("ln -s '" + e.target + "' '" + p + "'");
        } else {
            write_pattern(p, e.path, e.size);
        }
    }
    std::string cmd = "makefs -t ffs -f 200 -s " + std::string(g.image_size) + " -o version=1,bsize=" +
                      std::to_string(g.bsize) + ",fsize=" + std::to_string(g.fsize) + " '" + img + "' '" + stage +
                      "' >/dev/null 2>&1 && echo ok";
    return run(cmd).find("ok") != std::string::npos ? img : std::string();
}

// Where a test binary keeps the images it made, removed when it exits (a plain array: the
// exit handler runs after static strings are gone).
inline std::string image_cache_dir() {
    static char dir[32];
    if (dir[0] == '\0') {
        char tmpl[] = "/tmp/ufs_images_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return std::string();
        memcpy(dir, tmpl, sizeof tmpl);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir;
}

// The same, but makefs runs once per tree and geometry in a test binary: later cases get a
// copy of the first image (makefs and its staging are most of such a case's time).
inline std::string make_image(const std::string& dir, const std::vector<TreeEntry>& tree, Geometry g) {
    static std::map<std::string, std::string> made;
    std::string key = std::to_string(g.bsize) + "/" + std::to_string(g.fsize) + "/" + g.image_size;
    for (const TreeEntry& e : tree) key += "|" + e.path + ":" + e.kind + ":" + std::to_string(e.size) + ":" + e.target;
    std::error_code ec;
    if (auto it = made.find(key); it != made.end()) {
        std::string img = dir + "/fs.img";
        std::filesystem::copy_file(it->second, img, std::filesystem::copy_options::overwrite_existing, ec);
        return ec ? std::string() : img;
    }
    std::string img = makefs_image(dir, tree, g);
    if (img.empty() || image_cache_dir().empty()) return img;
    std::string kept = image_cache_dir() + "/" + std::to_string(made.size()) + ".img";
    std::filesystem::copy_file(img, kept, ec);
    if (!ec) made.emplace(key, kept);
    return img;
}

// What a reader walking a listing's bytes by their record lengths would trip on (empty when
// nothing): every record holds its header, its name and a NUL, has a length that is a multiple
// of 4 and ends inside the bytes returned. The names of the records in use go to names.
inline std::string listing_fault(const std::vector<uint8_t>& b, std::vector<std::string>* names = nullptr) {
    for (size_t at = 0; at < b.size();) {
        std::string where = "record at " + std::to_string(at) + ": ";
        if (b.size() - at < DIRENT_HDR) return where + "its header runs past the bytes returned";
        uint32_t ino;
        memcpy(&ino, &b[at], 4);
        size_t reclen = b[at + 4] | b[at + 5] << 8, namlen = b[at + 7];
        if (reclen % 4 != 0 || reclen < dirent_reclen(namlen))
            return where + "length " + std::to_string(reclen) + " for a name of " + std::to_string(namlen);
        if (at + reclen > b.size()) return where + "length " + std::to_string(reclen) + " runs past the bytes returned";
        const char* name = reinterpret_cast<const char*>(&b[at + DIRENT_HDR]);
        if (ino != 0 && (memchr(name, 0, namlen) != nullptr || name[namlen] != '\0'))
            return where + "its name is not one NUL-terminated string";
        if (ino != 0 && names != nullptr) names->emplace_back(name, namlen);
        at += reclen;
    }
    return "";
}

// What sleuthkit says: every path with its inode number, and an inode's fragments.
inline std::map<std::string, uint32_t> tsk_paths(const std::string& img) {
    std::map<std::string, uint32_t> out;
    std::istringstream in(run("fls -f ufs -r -u -p '" + img + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(":\t");
        if (colon == std::string::npos || line.find("$OrphanFiles") != std::string::npos) continue;
        size_t sp = line.rfind(' ', colon);
        out[line.substr(colon + 2)] = static_cast<uint32_t>(std::stoul(line.substr(sp + 1, colon - sp - 1)));
    }
    return out;
}

struct BlockList {
    std::vector<int32_t> direct;    // data fragments in file order
    std::set<int32_t> indirect;     // fragments of indirect blocks
};

inline BlockList tsk_blocks(const std::string& img, uint32_t ino) {
    BlockList out;
    std::istringstream in(run("istat -f ufs '" + img + "' " + std::to_string(ino) + " 2>/dev/null"));
    std::string line;
    int section = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Direct Blocks:", 0) == 0) { section = 1; continue; }
        if (line.rfind("Indirect Blocks:", 0) == 0) { section = 2; continue; }
        if (section == 0) continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            if (w.find_first_not_of("0123456789") != std::string::npos) { section = 0; break; }
            if (section == 1) out.direct.push_back(std::stoi(w));
            else out.indirect.insert(std::stoi(w));
        }
    }
    return out;
}

class UfsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::pbuf_setup_once<16>();
        memtree_start();
        ffs_start();
        if (imgdisk_vnodeop_p == nullptr) vfs_add_vnodeops(&imgdisk_opv);
        if (host::bufcache_setup_once<kNbuf>()) bufinit();
    }

    void SetUp() override {
        ImageDisk::reset();
        if (!have_tool("makefs") || !have_tool("fls") || !have_tool("istat"))
            GTEST_SKIP() << "makefs or sleuthkit missing: apt-get install makefs sleuthkit";
        char tmpl[] = "/tmp/ufs_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        release_held();
        if (mp_ != nullptr) unmount(false);
        std::vector<uint8_t>().swap(ImageDisk::bytes);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        EXPECT_EQ(numdirtybuffers, 0);
        for (int i = 0; i < nbuf; i++) EXPECT_EQ(lockcount(&bufarray[i].b_lock), 0) << "buffer " << i << " locked";
    }

    // Loads the image as the disk; the disk's vnode gets a fresh reference.
    // A fresh image holding only "keep" (3000 bytes) in dir_, loaded and mounted read-write,
    // with soft updates when asked; its path, or empty when it could not be made.
    std::string mount_keep_image(Geometry geo, bool softdep) {
        std::string img = make_image(dir_, {{"keep", 'f', 3000, ""}}, geo);
        if (img.empty()) return img;
        load(img);
        if (softdep) ImageDisk::bytes[FFS_SBOFF + 211] |= FS_DOSOFTDEP;
        EXPECT_EQ(mount_disk(false), 0);
        return img;
    }

    void load(const std::string& img) {
        // One allocation of the image's size: a 32-bit test has little address space to spare.
        std::ifstream f(img, std::ios::binary | std::ios::ate);
        auto size = static_cast<size_t>(f.tellg());
        f.seekg(0);
        std::vector<uint8_t>().swap(ImageDisk::bytes);
        ImageDisk::bytes.resize(size);
        f.read(reinterpret_cast<char*>(ImageDisk::bytes.data()), static_cast<std::streamsize>(size));
        ASSERT_FALSE(ImageDisk::bytes.empty());
        new_disk_vnode();
    }

    // A vnode for the disk, as a failed mount leaves none.
    void new_disk_vnode() {
        ASSERT_EQ(getnewvnode(VT_NON, nullptr, imgdisk_vnodeop_p, &devvp_), 0);
        devvp_->v_type = VBLK;
    }

    void save(const std::string& img) {
        std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(ImageDisk::bytes.data()),
                                                  static_cast<std::streamsize>(ImageDisk::bytes.size()));
    }

    // Mounts the loaded disk; on failure the disk's vnode is released here.
    int mount_disk(bool rdonly) {
        mount* mp;
        EXPECT_EQ(vfs_rootmountalloc("ufs", "imgdisk", &mp), 0);
        if (!rdonly) mp->mnt_flag &= ~MNT_RDONLY;
        strlcpy(mp->mnt_stat.f_mntonname, "/mnt", MNAMELEN);
        int error = ffs_mountfs(devvp_, mp, nullptr);
        if (error != 0) {
            mp->mnt_vfc->vfc_refcount--;
            vfs_unbusy(mp, nullptr);
            free(mp, M_MOUNT);
            vrele(devvp_);
            devvp_ = nullptr;
            drop_buffers();
            return error;
        }
        (void)VFS_STATFS(mp, &mp->mnt_stat, nullptr);  // as the mount call does: the I/O size
        vfs_unbusy(mp, nullptr);
        mountlist.insert_tail(mp);
        mp_ = mp;
        return 0;
    }

    int unmount(bool force) {
        int error = ffs_unmount(mp_, force ? MNT_FORCE : 0, nullptr);
        if (error != 0) return error;
        mountlist.remove(mp_);
        mp_->mnt_vfc->vfc_refcount--;
        free(mp_, M_MOUNT);
        mp_ = nullptr;
        devvp_ = nullptr;
        drop_buffers();
        return 0;
    }

    // Every buffer invalidated and given back, so the next mount reads the disk again.
    static void drop_buffers() {
        for (int i = 0; i < nbuf; i++) {
            buf* bp = &bufarray[i];
            if (bp->b_qindex == QUEUE_NONE || (bp->b_bufsize == 0 && bp->b_vp == nullptr)) continue;
            if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, &buftimelock, nullptr) != 0) continue;
            bremfree(bp);
            bp->b_flags |= B_INVAL | B_NOCACHE;
            bp->b_flags &= ~B_ASYNC;
            if (bp->b_flags & B_DELWRI) bundirty(bp);
            brelse(bp);
        }
    }

    // The locked vnode of path (from the root), or an error; flags go on every component
    // (MAKEENTRY: the lookups namei makes, each entered in the name cache).
    int walk(const std::string& path, vnode** vpp, uint32_t flags = 0) {
        *vpp = nullptr;
        vnode* dvp;
        if (int error = VFS_ROOT(mp_, &dvp); error != 0) return error;
        std::vector<std::string> parts;
        std::istringstream in(path);
        for (std::string s; std::getline(in, s, '/');)
            if (!s.empty()) parts.push_back(s);
        for (size_t i = 0; i < parts.size(); i++) {
            componentname cn{};
            cn.cn_nameiop = LOOKUP;
            cn.cn_proc = curproc;
            cn.cn_flags = flags | (i + 1 == parts.size() ? ISLASTCN : 0) | (parts[i] == ".." ? ISDOTDOT : 0);
            cn.cn_nameptr = parts[i].c_str();
            cn.cn_namelen = static_cast<int32_t>(parts[i].size());
            vnode* vp = nullptr;
            int error = VOP_LOOKUP(dvp, &vp, &cn);
            if (cn.cn_flags & PDIRUNLOCK) vrele(dvp);
            else if (vp == dvp) vrele(dvp);
            else vput(dvp);
            if (error != 0) return error;
            dvp = vp;
        }
        *vpp = dvp;
        return 0;
    }

    // The locked directory of path's parent and the last component.
    vnode* parent(const std::string& path, std::string* last) {
        vnode* dvp = nullptr;
        EXPECT_EQ(parent_of(path, last, &dvp), 0);
        return dvp;
    }

    // The same, or the error of the walk (another process may have moved the parent away).
    int parent_of(const std::string& path, std::string* last, vnode** dvpp) {
        size_t slash = path.rfind('/');
        *last = slash == std::string::npos ? path : path.substr(slash + 1);
        return walk(slash == std::string::npos ? "" : path.substr(0, slash), dvpp);
    }

    static componentname cn_for(const std::string& name, uint32_t op) {
        componentname cn{};
        cn.cn_nameiop = op;
        cn.cn_proc = curproc;
        cn.cn_flags = ISLASTCN | LOCKPARENT;
        cn.cn_nameptr = name.c_str();
        cn.cn_namelen = static_cast<int32_t>(name.size());
        return cn;
    }

    int make(const std::string& path, bool dir, vnode** vpp = nullptr) {
        std::string name;
        vnode* dvp = parent(path, &name);
        componentname cn = cn_for(name, CREATE);
        vnode* vp = nullptr;
        int error = VOP_LOOKUP(dvp, &vp, &cn);
        if (error == 0) {
            vput(vp);
            vput(dvp);
            return EEXIST;
        }
        if (error != EJUSTRETURN) {
            vput(dvp);
            return error;
        }
        vattr va;
        vattr_null(&va);
        va.va_type = dir ? VDIR : VREG;
        va.va_mode = 0644;
        error = dir ? VOP_MKDIR(dvp, &vp, &cn, &va) : VOP_CREATE(dvp, &vp, &cn, &va);
        vput(dvp);
        if (error == 0) {
            if (vpp != nullptr) *vpp = vp;
            else vput(vp);
        }
        return error;
    }

    int unlink(const std::string& path, bool dir) {
        std::string name;
        vnode* dvp = parent(path, &name);
        componentname cn = cn_for(name, DELETE);
        vnode* vp = nullptr;
        int error = VOP_LOOKUP(dvp, &vp, &cn);
        if (error == 0) {
            error = dir ? VOP_RMDIR(dvp, vp, &cn) : VOP_REMOVE(dvp, vp, &cn);
            if (vp == dvp) vrele(vp);
            else vput(vp);
        }
        vput(dvp);
        return error;
    }

    int link(const std::string& from, const std::string& to) {
        vnode* vp;
        if (int error = walk(from, &vp); error != 0) return error;
        (void)VOP_UNLOCK(vp, 0, curproc);
        std::string name;
        vnode* dvp = parent(to, &name);
        componentname cn = cn_for(name, CREATE);
        vnode* found = nullptr;
        int error = VOP_LOOKUP(dvp, &found, &cn);
        if (error == EJUSTRETURN) error = VOP_LINK(dvp, vp, &cn);
        else if (error == 0) {
            vput(found);
            error = EEXIST;
        }
        vput(dvp);
        vrele(vp);
        return error;
    }

    // The vnode layer's rename: the from-side looked up for deletion and left unlocked, the
    // to-side locked; the file system releases all four.
    // meanwhile runs between the source's lookup and the rename, as another process might;
    // at_rename once both sides are looked up, just before the rename itself.
    int rename(const std::string& from, const std::string& to, cred* cr = nullptr,
               const std::function<int()>& meanwhile = nullptr, const std::function<void()>& at_rename = nullptr) {
        std::string fname, tname;
        vnode* fdvp = nullptr;
        if (int error = parent_of(from, &fname, &fdvp); error != 0) return error;
        componentname fcn = cn_for(fname, DELETE);
        fcn.cn_cred = cr;
        fcn.cn_flags |= SAVESTART;
        vnode* fvp = nullptr;
        if (int error = VOP_LOOKUP(fdvp, &fvp, &fcn); error != 0) {
            vput(fdvp);
            return error;
        }
        if (fvp != fdvp) (void)VOP_UNLOCK(fvp, 0, curproc);
        (void)VOP_UNLOCK(fdvp, 0, curproc);
        if (meanwhile) EXPECT_EQ(meanwhile(), 0) << from << ": what happens meanwhile";
        vnode* tdvp = nullptr;
        if (int error = parent_of(to, &tname, &tdvp); error != 0) {
            vrele(fdvp);
            vrele(fvp);
            return error;
        }
        componentname tcn = cn_for(tname, RENAME);
        tcn.cn_cred = cr;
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
        if (at_rename) at_rename();
        return VOP_RENAME(fdvp, fvp, &fcn, tdvp, tvp, &tcn);
    }

    int write_at(const std::string& path, off_t off, const std::vector<uint8_t>& data) {
        vnode* vp;
        if (int error = walk(path, &vp); error != 0) return error;
        int got = rw_locked(vp, off, const_cast<uint8_t*>(data.data()), data.size(), UIO_WRITE);
        vput(vp);
        return got < 0 ? -got : 0;
    }

    // One read or write of n bytes at off on a vnode the caller has locked: the bytes moved,
    // or the error negated.
    static int rw_locked(vnode* vp, off_t off, void* data, size_t n, uio_rw rw, int ioflag = 0) {
        iovec iov = {data, n};
        uio u{};
        u.uio_iov = &iov;
        u.uio_iovcnt = 1;
        u.uio_offset = off;
        u.uio_resid = static_cast<int>(n);
        u.uio_segflg = UIO_SYSSPACE;
        u.uio_rw = rw;
        int error = rw == UIO_WRITE ? VOP_WRITE(vp, &u, ioflag, nullptr) : VOP_READ(vp, &u, ioflag, nullptr);
        return error != 0 ? -error : static_cast<int>(n) - u.uio_resid;
    }

    // The same on an unlocked vnode, locked around the call.
    static int io(vnode* vp, off_t off, void* data, size_t n, uio_rw rw, int ioflag = 0) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
        int got = rw_locked(vp, off, data, n, rw, ioflag);
        (void)VOP_UNLOCK(vp, 0, curproc);
        return got;
    }

    static int pwrite(vnode* vp, off_t off, const std::vector<uint8_t>& data) {
        return io(vp, off, const_cast<uint8_t*>(data.data()), data.size(), UIO_WRITE);
    }

    // As ftruncate does it: the size through the attribute call.
    static int ftruncate(vnode* vp, off_t len) {
        vattr va;
        vattr_null(&va);
        va.va_size = static_cast<uint64_t>(len);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curproc);
        int error = VOP_SETATTR(vp, &va, nullptr, curproc);
        (void)VOP_UNLOCK(vp, 0, curproc);
        return error;
    }

    // A file held open (referenced, unlocked) with its VM object, as a descriptor holds it,
    // until release_held() or the end of the test.
    vnode* open_new(const std::string& path) {
        vnode* vp = nullptr;
        EXPECT_EQ(make(path, false, &vp), 0) << path;
        return hold(vp);
    }

    vnode* open_existing(const std::string& path) {
        vnode* vp = nullptr;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        return hold(vp);
    }

    void release_held() {
        for (vnode* vp : held_) vrele(vp);
        held_.clear();
    }

    // One listing request of room bytes at *off on a locked directory: the bytes handed out go
    // to *out, and *off to where the request left the offset.
    static int readdir_once(vnode* vp, off_t* off, int room, std::vector<uint8_t>* out, int* eof = nullptr) {
        out->assign(static_cast<size_t>(room), 0);
        iovec iov = {out->data(), out->size()};
        uio u = {&iov, 1, *off, room, UIO_SYSSPACE, UIO_READ, nullptr};
        int ignored = 0;
        int error = VOP_READDIR(vp, &u, nullptr, eof != nullptr ? eof : &ignored, nullptr, nullptr);
        EXPECT_GE(u.uio_resid, 0);
        EXPECT_LE(u.uio_resid, room);
        out->resize(static_cast<size_t>(room - std::clamp(u.uio_resid, 0, room)));
        *off = u.uio_offset;
        return error;
    }

    uint64_t dir_size(const std::string& path) {
        vnode* vp;
        EXPECT_EQ(walk(path, &vp), 0) << path;
        if (vp == nullptr) return 0;
        uint64_t size = VTOI(vp)->i_din.di_size;
        vput(vp);
        return size;
    }

    // Our view of a file's fragments, in sleuthkit's terms: data fragments covering the size.
    BlockList our_blocks(vnode* vp) {
        inode* ip = VTOI(vp);
        ffs_superblock* fs = ip->i_fs;
        BlockList out;
        uint64_t size = ip->i_din.di_size;
        if (vp->v_type == VLNK && size < static_cast<uint64_t>(fs->fs_maxsymlinklen)) return out;
        for (int32_t lbn = 0; lblktosize(fs, lbn) < static_cast<off_t>(size); lbn++) {
            daddr_t d;
            EXPECT_EQ(ufs_bmaparray(vp, lbn, &d, nullptr), 0);
            uint64_t left = size - static_cast<uint64_t>(lblktosize(fs, lbn));
            int frags = static_cast<int>(min<uint64_t>(fs->fs_bsize, left) + fs->fs_fsize - 1) / fs->fs_fsize;
            for (int k = 0; k < frags; k++) out.direct.push_back(d + k);
            indir a[FFS_NIADDR + 1];
            int num;
            EXPECT_EQ(ufs_getlbns(fs, lbn, a, &num), 0);
            for (int i = 0; i < num; i++) {
                daddr_t ib = indirect_addr(vp, a, i, num);
                for (int k = 0; k < fs->fs_frag; k++) out.indirect.insert(ib + k);
            }
        }
        return out;
    }

    // The fragment address of the i-th indirect block on the path a.
    daddr_t indirect_addr(vnode* vp, const indir* a, int i, int num) {
        inode* ip = VTOI(vp);
        daddr_t d = ip->i_din.di_ib[num - 1];
        for (int k = 0; k < i; k++) {
            buf* bp;
            EXPECT_EQ(bread(vp, a[k].in_lbn, ip->i_fs->fs_bsize, nullptr, &bp), 0);
            d = reinterpret_cast<int32_t*>(bp->b_data)[a[k].in_off];
            brelse(bp);
        }
        return d;
    }

    // Reads the file through the read operation in chunks of `chunk` bytes and compares it
    // with the staged pattern; the number of bytes read, or -1 at the first difference.
    int64_t compare_file(vnode* vp, const std::string& path, size_t chunk = 5000) {
        FilePattern pat(path);
        std::vector<uint8_t> b(chunk);
        int64_t off = 0;
        for (;;) {
            iovec iov = {b.data(), chunk};
            uio u{};
            u.uio_iov = &iov;
            u.uio_iovcnt = 1;
            u.uio_offset = off;
            u.uio_resid = static_cast<int>(chunk);
            u.uio_segflg = UIO_SYSSPACE;
            u.uio_rw = UIO_READ;
            if (VOP_READ(vp, &u, 0, nullptr) != 0) return -1;
            size_t got = chunk - static_cast<size_t>(u.uio_resid);
            if (got == 0) return off;
            for (size_t i = 0; i < got; i++)
                if (b[i] != pat(static_cast<size_t>(off) + i)) return -1;
            off += static_cast<int64_t>(got);
        }
    }

    // The whole file read through the read operation in chunks of `chunk` bytes.
    std::vector<uint8_t> read_all(vnode* vp, size_t chunk = 5000) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> b(chunk);
        for (off_t off = 0;;) {
            iovec iov = {b.data(), chunk};
            uio u{};
            u.uio_iov = &iov;
            u.uio_iovcnt = 1;
            u.uio_offset = off;
            u.uio_resid = static_cast<int>(chunk);
            u.uio_segflg = UIO_SYSSPACE;
            u.uio_rw = UIO_READ;
            EXPECT_EQ(VOP_READ(vp, &u, 0, nullptr), 0);
            size_t got = chunk - static_cast<size_t>(u.uio_resid);
            if (got == 0) break;
            out.insert(out.end(), b.begin(), b.begin() + static_cast<long>(got));
            off += static_cast<off_t>(got);
        }
        return out;
    }

    std::string dir_;
    vnode* devvp_ = nullptr;
    mount* mp_ = nullptr;
    std::vector<vnode*> held_;

private:
    vnode* hold(vnode* vp) {
        if (vp == nullptr) return nullptr;
        EXPECT_EQ(vfs_object_create(vp, curproc, nullptr), 0);
        (void)VOP_UNLOCK(vp, 0, curproc);
        held_.push_back(vp);
        return vp;
    }
};

// A fresh "keep" image for each geometry case, mounted read-write (soft updates when the case
// says); its path in img_.
class UfsKeepTest : public UfsTest, public ::testing::WithParamInterface<GeoCase> {
protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        img_ = mount_keep_image(GetParam().geo, GetParam().softdep);
        ASSERT_FALSE(img_.empty());
        ASSERT_NE(mp_, nullptr);
    }

    std::string img_;
};

#ifdef UFSCHECK_TOOL  // the ufs tests' targets name the checker
// A fresh image of 8 KB blocks holding only the directory "d", mounted read-write with soft
// updates when the parameter says; its path in img_.
class UfsDirImageTest : public UfsTest, public ::testing::WithParamInterface<bool> {
public:
    static constexpr int kBsize = 8192;

protected:
    void SetUp() override {
        UfsTest::SetUp();
        if (IsSkipped()) return;
        img_ = make_image(dir_, {{"d", 'd', 0, ""}}, {kBsize, 1024, "4m"});
        ASSERT_FALSE(img_.empty());
        load(img_);
        if (GetParam()) ImageDisk::bytes[FFS_SBOFF + 211] |= FS_DOSOFTDEP;
        ASSERT_EQ(mount_disk(false), 0);
        (void)host::console_take();
    }

    // The held files let go and the image unmounted; ufscheck --strict must be content.
    void unmount_and_check() {
        if (GetParam()) ASSERT_EQ(softdep_flush_all(mp_), 0);
        release_held();
        ASSERT_EQ(unmount(false), 0);
        save(img_);
        std::string check = run(std::string("python3 ") + UFSCHECK_TOOL + " --strict '" + img_ + "' 2>&1; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    }

    std::string img_;
};
#endif

}  // namespace rk::ufst
