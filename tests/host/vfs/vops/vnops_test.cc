// Open files over vnodes: the I/O flags the read and write operations receive (sequential
// count, append, synchronous writes, non-blocking), offsets the transfer refuses, FIONREAD,
// the stat record, vn_rdwr's residual, the vnode filters, and vn_open's checks over the root
// stand-in without reference leaks.
#include "fd_fixture.h"
#include "vfs_fixture.h"

#include <optional>

#include "kern/event/event.h"
#include "kern/fd/filio.h"
#include "kern/fd/sys_generic.h"
#include "vfs/syscalls/stat.h"
#include "vfs/syscalls/vfs_open.h"

namespace rk::vfst {
namespace {

// A node that records what its read and write operations were asked.
struct Probe {
    uint64_t size = 0;
    int32_t fsid = VNOVAL;
    uint64_t bytes = 0;
    uint32_t gen = 77;
    int calls = 0;
    int ioflag = -1;
    off_t offset = -1;
    int short_by = 0;  // bytes a transfer leaves undone
};

vop_t** probe_vnodeop_p;

int probe_rw(void* v) {
    auto* ap = static_cast<vop_read_args*>(v);
    auto* pr = static_cast<Probe*>(ap->a_vp->v_data);
    pr->calls++;
    pr->ioflag = ap->a_ioflag;
    pr->offset = ap->a_uio->uio_offset;
    int n = ap->a_uio->uio_resid - pr->short_by;
    ap->a_uio->uio_offset += n;
    ap->a_uio->uio_resid -= n;
    return 0;
}

int probe_getattr(void* v) {
    auto* ap = static_cast<vop_getattr_args*>(v);
    auto* pr = static_cast<Probe*>(ap->a_vp->v_data);
    vattr_null(ap->a_vap);
    ap->a_vap->va_type = ap->a_vp->v_type;
    ap->a_vap->va_mode = 0644;
    ap->a_vap->va_nlink = 1;
    ap->a_vap->va_size = pr->size;
    ap->a_vap->va_fsid = static_cast<uint32_t>(pr->fsid);
    ap->a_vap->va_bytes = pr->bytes;
    ap->a_vap->va_gen = pr->gen;
    ap->a_vap->va_blocksize = 8192;
    return 0;
}

const vnodeopv_entry_desc probe_entries[] = {
    {&vop_default_desc, vop_defaultop},
    {&vop_read_desc, probe_rw},
    {&vop_write_desc, probe_rw},
    {&vop_getattr_desc, probe_getattr},
    {&vop_reclaim_desc, vop_null},
    {nullptr, nullptr},
};
vnodeopv_desc probe_opv = {&probe_vnodeop_p, probe_entries};

class Vnops : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        if (probe_vnodeop_p == nullptr) vfs_add_vnodeops(&probe_opv);
        proc_.emplace(p_, 10, std::initializer_list<malloc_type*>{M_VNODE});
        ASSERT_EQ(getnewvnode(VT_UFS, mp_, probe_vnodeop_p, &vp_), 0);
        vp_->v_type = VREG;
        vp_->v_data = &probe_;
        fp_ = file{};
        fp_.f_data = vp_;
        fp_.f_ops = &vnops;
        fp_.f_type = DTYPE_VNODE;
        fp_.f_flag = FREAD | FWRITE;
        fp_.f_cred = proc_ucred(&p_);
    }
    void TearDown() override {
        vrele(vp_);
        proc_.reset();
        VfsTest::TearDown();
    }

    // One transfer of len bytes through the file: at its offset, or at off with FOF_OFFSET.
    int rw(uio_rw dir, int len, off_t off = -1) {
        static char buf[1];
        iovec iov = {buf, static_cast<size_t>(len)};
        uio u = {&iov, 1, off < 0 ? 0 : off, len, UIO_SYSSPACE, dir, &p_};
        int flags = off < 0 ? 0 : FOF_OFFSET;
        return dir == UIO_READ ? vnops.fo_read(&fp_, &u, fp_.f_cred, flags, &p_)
                               : vnops.fo_write(&fp_, &u, fp_.f_cred, flags, &p_);
    }

    proc p_{};
    std::optional<fdt::FdProc> proc_;
    vnode* vp_ = nullptr;
    Probe probe_;
    file fp_{};
};

TEST_F(Vnops, SequentialCountGrowsWithTransfersThatFollowOnAndDecays) {
    struct Step {
        int len;
        off_t at;  // -1: the file's offset
        int count;  // the count the transfer carries in the flags
        int32_t after;
    } steps[] = {
        {16384, -1, 1, 1},      // from 0, where the next access was expected
        {16384, -1, 2, 2},
        {16385, -1, 4, 4},      // rounds up: 2 more
        {100, 100000, 0, 1},    // elsewhere: drops to 1
        {100, 500000, 0, 0},    // and to 0
        {16384 * 200, 500100, 127, 127},  // where the last ended: capped
    };
    for (const Step& s : steps) {
        ASSERT_EQ(rw(UIO_READ, s.len, s.at), 0);
        EXPECT_EQ(probe_.ioflag >> 16, s.count) << "read of " << s.len << " at " << s.at;
        EXPECT_EQ(fp_.f_seqcount, s.after);
    }
    EXPECT_EQ(fp_.f_offset, 16384u * 2 + 16385) << "FOF_OFFSET transfers leave the file offset";
    EXPECT_EQ(fp_.f_nextoff, 500100u + 16384 * 200) << "but move the next expected offset";
}

TEST_F(Vnops, WriteFlagsFromTheFileTheVnodeAndTheMount) {
    struct Case {
        uint16_t fflag;
        vtype type;
        uint32_t mntflag;
        int want;
        const char* what;
    } cases[] = {
        {FWRITE, VREG, 0, IO_UNIT, "a plain write is all or nothing"},
        {FWRITE | FAPPEND, VREG, 0, IO_UNIT | IO_APPEND, "append on a regular file"},
        {FWRITE | FAPPEND, VCHR, 0, IO_UNIT, "append means nothing to a device"},
        {FWRITE | FFSYNC, VREG, 0, IO_UNIT | IO_SYNC, "the file's synchronous flag"},
        {FWRITE, VREG, MNT_SYNCHRONOUS, IO_UNIT | IO_SYNC, "a synchronous mount without the flag"},
        {FWRITE | FNONBLOCK, VREG, 0, IO_UNIT | IO_NDELAY, "non-blocking"},
    };
    uint32_t saved = mp_->mnt_flag;
    for (const Case& c : cases) {
        fp_.f_flag = c.fflag;
        vp_->v_type = c.type;
        mp_->mnt_flag = saved | c.mntflag;
        fp_.f_seqcount = 0;
        fp_.f_nextoff = 1;  // never sequential: no count in the flags
        fp_.f_offset = 0;
        ASSERT_EQ(rw(UIO_WRITE, 10), 0) << c.what;
        EXPECT_EQ(probe_.ioflag, c.want) << c.what;
    }
    mp_->mnt_flag = saved;
    vp_->v_type = VREG;
}

TEST_F(Vnops, NegativeOffsetsAreRefusedBeforeTheFileSystem) {
    fp_.f_offset = static_cast<uint64_t>(-5LL);
    EXPECT_EQ(rw(UIO_READ, 10), EINVAL);
    EXPECT_EQ(rw(UIO_WRITE, 10), EINVAL);
    EXPECT_EQ(rw(UIO_READ, 10, 0x7fffffffffff0000LL), 0) << "a large offset is one";
    EXPECT_EQ(probe_.calls, 1);
    fp_.f_flag = FWRITE | FAPPEND;
    EXPECT_EQ(rw(UIO_WRITE, 10), 0) << "an append write does not start at the offset";
}

TEST_F(Vnops, FionreadIsClampedAndDeviceTypeAsksForADevice) {
    struct Case {
        uint64_t size, offset;
        int want;
    } cases[] = {{40, 10, 30}, {40, 100, 0}, {5ULL << 30, 0, 0x7fffffff}, {40, 40, 0}};
    for (const Case& c : cases) {
        probe_.size = c.size;
        fp_.f_offset = c.offset;
        int n = -1;
        ASSERT_EQ(vnops.fo_ioctl(&fp_, FIONREAD, reinterpret_cast<caddr_t>(&n), &p_), 0);
        EXPECT_EQ(n, c.want) << c.size << " bytes at " << c.offset;
    }
    int n = 0;
    EXPECT_EQ(vnops.fo_ioctl(&fp_, FIONBIO, reinterpret_cast<caddr_t>(&n), &p_), 0);
    EXPECT_EQ(vnops.fo_ioctl(&fp_, 0x4004667a, reinterpret_cast<caddr_t>(&n), &p_), ENOTTY) << "FIODTYPE";
}

TEST_F(Vnops, StatRecordByVnodeType) {
    struct Case {
        vtype type;
        uint32_t mntflag;
        int error;
        uint16_t mode;
    } cases[] = {
        {VREG, 0, 0, 0100644}, {VDIR, 0, 0, 040644}, {VBLK, 0, 0, 060644}, {VCHR, 0, 0, 020644},
        {VLNK, 0, 0, 0120777}, {VLNK, MNT_NOSYMFOLLOW, 0, 0120000}, {VSOCK, 0, 0, 0140644},
        {VFIFO, 0, 0, 010644}, {VBAD, 0, EBADF, 0}, {VNON, 0, EBADF, 0},
    };
    uint32_t saved = mp_->mnt_flag;
    for (const Case& c : cases) {
        vp_->v_type = c.type;
        mp_->mnt_flag = saved | c.mntflag;
        stat sb{};
        ASSERT_EQ(vn_stat(vp_, &sb, &p_), c.error) << c.type;
        if (c.error == 0) EXPECT_EQ(sb.st_mode, c.mode) << c.type;
    }
    mp_->mnt_flag = saved;
    vp_->v_type = VREG;
    probe_.bytes = 4096;
    stat sb{};
    ASSERT_EQ(vn_stat(vp_, &sb, &p_), 0);
    EXPECT_EQ(sb.st_dev, mp_->mnt_stat.f_fsid.val[0]) << "no fsid attribute: the mount's";
    EXPECT_EQ(sb.st_blocks, 8);
    EXPECT_EQ(sb.st_blksize, 8192u);
    EXPECT_EQ(sb.st_gen, 77u) << "the superuser sees the generation";
    proc_ucred(&p_)->cr_uid = 1000;
    ASSERT_EQ(vn_stat(vp_, &sb, &p_), 0);
    EXPECT_EQ(sb.st_gen, 0u) << "others do not";
    proc_ucred(&p_)->cr_uid = 0;
}

TEST_F(Vnops, RdwrResidualOrEio) {
    char buf[64];
    int resid = -1;
    probe_.short_by = 4;
    EXPECT_EQ(vn_rdwr(UIO_READ, vp_, buf, 64, 0, UIO_SYSSPACE, 0, nullptr, &resid, &p_), 0);
    EXPECT_EQ(resid, 4);
    EXPECT_EQ(vn_rdwr(UIO_READ, vp_, buf, 64, 0, UIO_SYSSPACE, 0, nullptr, nullptr, &p_), EIO);
    EXPECT_EQ(vn_rdwr(UIO_READ, vp_, buf, -1, 0, UIO_SYSSPACE, 0, nullptr, &resid, &p_), EINVAL);
    EXPECT_EQ(vn_rdwr(UIO_WRITE, vp_, buf, 8, -1, UIO_SYSSPACE, 0, nullptr, &resid, &p_), EINVAL);
}

TEST_F(Vnops, FiltersAttachToVnodesOfFileSystemsThatPostHints) {
    knote_entry kn{};
    kn.kn_fp = &fp_;
    kn.kn_fop = &vn_filtops;
    EXPECT_EQ(vn_rwfiltops.write.f_attach(&kn), ENXIO) << "no write filter on vnode files";
    kn.kn_sfflags = 0x2 | 0x4;
    ASSERT_EQ(vn_filtops.f_attach(&kn), 0);
    EXPECT_EQ(vp_->v_pollinfo.vpi_selinfo.sel_note, &kn);
    EXPECT_EQ(vn_filtops.f_event(&kn, 0x1), 0) << "a hint not asked for";
    EXPECT_EQ(vn_filtops.f_event(&kn, 0x4), 1);
    EXPECT_EQ(kn.kn_kevent.fflags, 0x4u);
    vn_filtops.f_detach(&kn);
    EXPECT_EQ(vp_->v_pollinfo.vpi_selinfo.sel_note, nullptr);
    vp_->v_tag = VT_MFS;
    EXPECT_EQ(vn_filtops.f_attach(&kn), EOPNOTSUPP) << "a file system that posts no hints";
    vp_->v_tag = VT_UFS;
    fp_.f_type = DTYPE_PIPE;
    EXPECT_EQ(vn_filtops.f_attach(&kn), EBADF);
    fp_.f_type = DTYPE_VNODE;
    probe_.size = 50;
    fp_.f_offset = 20;
    EXPECT_EQ(vn_rwfiltops.read.f_event(&kn, 0), 1);
    EXPECT_EQ(kn.kn_kevent.data, 30);
}

// vn_open over the memory tree's names: the create and exclusive rules, a running program
// refused to writers, and every reference given back.
TEST_F(Vnops, OpenChecksAndReferences) {
    static char bytes[64];
    vnode* held = memtree_add("/vnops_test.file", bytes, 0, sizeof bytes, 0666);
    ASSERT_NE(held, nullptr);
    int32_t base = held->v_usecount;
    struct Case {
        const char* path;
        int fmode;
        int error;
        const char* what;
    } cases[] = {
        {"/vnops_test.file", FREAD | O_CREAT | O_EXCL, EEXIST, "exclusive create of an existing name"},
        {"/vnops_test.file", FREAD | FWRITE | O_CREAT, 0, "create of an existing name opens it"},
        {"/vnops_test.file", FREAD, 0, "a plain open"},
        {"/vnops_test.none", FREAD, ENOENT, "no such name"},
    };
    for (const Case& c : cases) {
        nameidata nd;
        NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, c.path, &p_);
        int error = vn_open(&nd, c.fmode, 0644);
        EXPECT_EQ(error, c.error) << c.what;
        if (error == 0) {
            EXPECT_EQ(nd.ni_vp, held) << c.what;
            EXPECT_EQ(held->v_writecount, (c.fmode & FWRITE) ? 1 : 0);
            VOP_UNLOCK(nd.ni_vp, 0, &p_);
            EXPECT_EQ(vn_close(nd.ni_vp, c.fmode & FMASK, proc_ucred(&p_), &p_), 0);
        }
        EXPECT_EQ(held->v_usecount, base) << c.what << ": references given back";
        EXPECT_EQ(held->v_writecount, 0);
        EXPECT_EQ(rootvnode->v_usecount >= 1, true);
    }
    held->v_flag |= VTEXT;
    nameidata nd;
    NDINIT(&nd, LOOKUP, FOLLOW, UIO_SYSSPACE, "/vnops_test.file", &p_);
    EXPECT_EQ(vn_open(&nd, FWRITE, 0), ETXTBSY) << "a running program";
    held->v_flag &= ~VTEXT;
    EXPECT_EQ(held->v_usecount, base);
    memtree_remove(held);
}

}  // namespace
}  // namespace rk::vfst
