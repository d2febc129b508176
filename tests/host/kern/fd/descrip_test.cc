// Descriptor tables and open files: dup/dup2/fcntl/close semantics, table growth and copies,
// close-on-exec, advisory locks through close, /dev/fd completion, kern.file, signal owners,
// and a model-based random run. Every test leaves the file and table allocations where
// they started.
#include <gtest/gtest.h>

#include <string>

#include <map>
#include <random>

#include "host.h"
#include "fd_fixture.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/sigio.h"
#include "kern/sysctl/sysctl.h"
#include "kern/cred/ucred.h"
#include "vfs/syscalls/stat.h"
#include "memtree_fixture.h"
#include "vfs/vnode/vnode.h"

namespace rk {
namespace {

// flock is the lock record's name here: the call goes through its table entry.
constexpr int kSysFlock = 131;

// What the test object's operations saw.
struct ObjLog {
    int closes;
    int nbio = -1;
    int async = -1;
    int fail_async;
    int owner;
};
ObjLog obj;

int t_rw(file*, uio*, cred*, int, proc*) { return 0; }
int t_ioctl(file*, u_long com, caddr_t data, proc*) {
    int* v = reinterpret_cast<int*>(data);
    switch (com) {
    case FIONBIO:
        obj.nbio = *v;
        return 0;
    case FIOASYNC:
        obj.async = *v;
        return obj.fail_async;
    case FIOGETOWN:
        *v = obj.owner;
        return 0;
    case FIOSETOWN:
        obj.owner = *v;
        return 0;
    default:
        return ENOTTY;
    }
}
int t_poll(file*, int, cred*, proc*) { return 0; }
int t_stat(file*, stat* sb, proc*) {
    sb->st_size = 1234;
    return 0;
}
int t_close(file*, proc*) {
    obj.closes++;
    return 0;
}
const fileops test_ops = {t_rw, t_rw, t_ioctl, t_poll, t_stat, t_close};

class DescripTest : public ::testing::Test {
public:
    void SetUp() override {
        free(malloc(16, M_FILE, M_WAITOK), M_FILE);
        free(malloc(16, M_FILEDESC, M_WAITOK), M_FILEDESC);
        obj = ObjLog{};
        files_inuse_ = M_FILE->ks_inuse;
        tables_inuse_ = M_FILEDESC->ks_inuse;
        nfiles_ = nfiles;
        for (rlimit& r : limits_.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        limits_.pl_rlimit[RLIMIT_NOFILE] = {1000, 1000};
        pcred_.pc_ucred = crget();
        session_.s_leader = &p_;
        group_.pg_session = &session_;
        group_.pg_id = 77;
        p_.p_pid = 77;
        p_.p_pgrp = &group_;
        p_.p_cred = &pcred_;
        p_.p_limit = &limits_;
        p_.p_leader = &p_;
        p_.p_fd = fdinit(&p_);
        curproc = &p_;
    }
    void TearDown() override {
        fdfree(&p_);
        if (vp_ != nullptr) memtree_remove(vp_);
        curproc = nullptr;
        crfree(pcred_.pc_ucred);
        EXPECT_EQ(M_FILE->ks_inuse, files_inuse_) << "file records leaked";
        EXPECT_EQ(M_FILEDESC->ks_inuse, tables_inuse_) << "descriptor tables leaked";
        EXPECT_EQ(nfiles, nfiles_);
    }

    // A new file on the lowest free descriptor.
    int open(int16_t type = DTYPE_PIPE, uint16_t flags = FREAD | FWRITE) {
        int fd = fdt::open_file(&p_, &test_ops, type, flags);
        if (type == DTYPE_VNODE) p_.p_fd->fd_ofiles[fd]->f_data = file_vnode();
        return fd;
    }
    filedesc* fdp() { return p_.p_fd; }
    file* at(int fd) { return fd_getfile(fdp(), static_cast<uint32_t>(fd)); }

    int sys_dup(int fd) {
        dup_args a{static_cast<uint32_t>(fd)};
        return dup(&p_, &a);
    }
    int sys_dup2(int from, int to) {
        dup2_args a{static_cast<uint32_t>(from), static_cast<uint32_t>(to)};
        return dup2(&p_, &a);
    }
    int sys_close(int fd) {
        close_args a{static_cast<uint32_t>(fd)};
        return close(&p_, &a);
    }
    int sys_fcntl(int fd, int cmd, int arg) {
        fcntl_args a{static_cast<uint32_t>(fd), cmd, arg};
        return fcntl(&p_, &a);
    }
    int ret() const { return p_.p_retval[0]; }
    // The lock another owner would run into on the test vnode, F_UNLCK for none.
    int16_t probe_lock(int16_t type, int flags) {
        proc other{};
        struct flock probe = {0, 0, 0, type, SEEK_SET};
        EXPECT_EQ(VOP_ADVLOCK(file_vnode(), &other, F_GETLK_OP, &probe, flags), 0);
        return probe.l_type;
    }

    proc p_{};
    proc_limits limits_{};
    proc_cred pcred_{};
    session session_{};
    pgrp group_{};
    // The test's file: a memory-tree file made on first use.
    vnode* file_vnode() {
        static int files;
        static uint8_t bytes[64];
        if (vp_ == nullptr) {
            std::string path = "/descrip/" + std::to_string(files++);
            vp_ = memtree_add(path.c_str(), bytes, sizeof bytes, sizeof bytes, 0644);
        }
        return vp_;
    }
    vnode* vp_ = nullptr;
    uint32_t files_inuse_ = 0, tables_inuse_ = 0;
    int nfiles_ = 0;
};

TEST_F(DescripTest, TableGrowsTo50Then100) {
    int before = fdexpand;
    for (int i = 0; i < 20; i++) EXPECT_EQ(open(), i);
    EXPECT_EQ(fdp()->fd_nfiles, NDFILE);
    EXPECT_EQ(fdp()->fd_ofiles, fdp()->fd_dfiles);
    EXPECT_EQ(open(), 20);  // the 21st
    EXPECT_EQ(fdp()->fd_nfiles, 50);
    for (int i = 21; i < 50; i++) EXPECT_EQ(open(), i);
    EXPECT_EQ(open(), 50);  // the 51st
    EXPECT_EQ(fdp()->fd_nfiles, 100);
    EXPECT_EQ(fdexpand, before + 2);
    EXPECT_EQ(fdp()->fd_lastfile, 50);
    for (int i = 0; i <= 50; i++) EXPECT_TRUE(at(i) != nullptr);
}

TEST_F(DescripTest, PerProcessLimitGivesEmfileAndSystemLimitEnfile) {
    limits_.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 30;
    for (int i = 0; i < 30; i++) open();
    file* fp;
    int fd;
    EXPECT_EQ(falloc(&p_, &fp, &fd), EMFILE);
    EXPECT_EQ(fdavail(&p_, 1), 0);
    int saved = maxfiles;
    limits_.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 1000;
    EXPECT_EQ(fdavail(&p_, 1), 1);
    maxfiles = nfiles;
    EXPECT_EQ(falloc(&p_, &fp, &fd), ENFILE);
    EXPECT_NE(host::console_take().find("file: table is full"), std::string::npos);
    maxfiles = saved;
}

TEST_F(DescripTest, GetdtablesizeIsTheSmallerLimit) {
    EXPECT_EQ(getdtablesize(&p_, nullptr), 0);
    EXPECT_EQ(ret(), 552);  // maxfilesperproc
    limits_.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 64;
    EXPECT_EQ(getdtablesize(&p_, nullptr), 0);
    EXPECT_EQ(ret(), 64);
    limits_.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 0x100000040LL;  // only the low word counts
    EXPECT_EQ(getdtablesize(&p_, nullptr), 0);
    EXPECT_EQ(ret(), 64);
}

// One row: a call on a table holding a file at 0 and 1 and nothing at 2.
struct CallCase {
    const char* what;
    int (*call)(DescripTest* t);
    int error;
    int result;  // -1: not looked at
};

TEST_F(DescripTest, CallTable) {
    static const CallCase cases[] = {
        {"dup of an empty slot", [](DescripTest* t) { return t->sys_dup(2); }, EBADF, -1},
        {"dup of -1", [](DescripTest* t) { return t->sys_dup(-1); }, EBADF, -1},
        {"dup takes the lowest free", [](DescripTest* t) { return t->sys_dup(1); }, 0, 2},
        {"dup2 onto itself", [](DescripTest* t) { return t->sys_dup2(1, 1); }, 0, 1},
        {"dup2 from empty", [](DescripTest* t) { return t->sys_dup2(2, 3); }, EBADF, -1},
        {"dup2 to -1", [](DescripTest* t) { return t->sys_dup2(0, -1); }, EBADF, -1},
        {"dup2 to the soft limit", [](DescripTest* t) { return t->sys_dup2(0, 1000); }, EBADF, -1},
        {"dup2 to maxfilesperproc", [](DescripTest* t) { return t->sys_dup2(0, 552); }, EBADF, -1},
        {"dup2 past the table", [](DescripTest* t) { return t->sys_dup2(0, 300); }, 0, 300},
        {"close of -1", [](DescripTest* t) { return t->sys_close(-1); }, EBADF, -1},
        {"close of INT_MIN", [](DescripTest* t) { return t->sys_close(INT32_MIN); }, EBADF, -1},
        {"close of an empty slot", [](DescripTest* t) { return t->sys_close(2); }, EBADF, -1},
        {"close past the table", [](DescripTest* t) { return t->sys_close(20); }, EBADF, -1},
        {"fcntl on -1", [](DescripTest* t) { return t->sys_fcntl(-1, F_GETFD, 0); }, EBADF, -1},
        {"fcntl dupfd base", [](DescripTest* t) { return t->sys_fcntl(0, F_DUPFD, 5); }, 0, 5},
        {"fcntl dupfd at the limit", [](DescripTest* t) { return t->sys_fcntl(0, F_DUPFD, 552); }, EINVAL, -1},
        {"fcntl dupfd negative", [](DescripTest* t) { return t->sys_fcntl(0, F_DUPFD, -1); }, EINVAL, -1},
        {"fcntl command 10", [](DescripTest* t) { return t->sys_fcntl(0, 10, 0); }, EINVAL, -1},
        {"fcntl command -1", [](DescripTest* t) { return t->sys_fcntl(0, -1, 0); }, EINVAL, -1},
        {"fcntl get flags", [](DescripTest* t) { return t->sys_fcntl(0, F_GETFL, 0); }, 0, 2},  // O_RDWR
        {"record lock on a pipe", [](DescripTest* t) { return t->sys_fcntl(0, F_GETLK, 0); }, EBADF, -1},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        open();
        p_.p_retval[0] = -1;
        EXPECT_EQ(c.call(this), c.error);
        if (c.result >= 0) EXPECT_EQ(ret(), c.result);
        EXPECT_EQ(obj.closes, 0);
        fdfree(&p_);
        EXPECT_EQ(obj.closes, 2);
        EXPECT_EQ(nfiles, nfiles_);
        obj = ObjLog{};
        p_.p_fd = fdinit(&p_);
    }
}

TEST_F(DescripTest, Dup2OntoAnOpenDescriptorClosesTheOldFileAfterTheCopy) {
    int a = open(), b = open();
    file* fa = at(a);
    EXPECT_EQ(sys_dup2(a, b), 0);
    EXPECT_EQ(at(b), fa);
    EXPECT_EQ(fa->f_count, 2);
    EXPECT_EQ(obj.closes, 1);
    EXPECT_EQ(sys_dup2(a, a), 0);  // changes nothing
    EXPECT_EQ(fa->f_count, 2);
}

TEST_F(DescripTest, DescriptorFlagsAndFileFlags) {
    int fd = open();
    EXPECT_EQ(sys_fcntl(fd, F_SETFD, 3), 0);
    EXPECT_EQ(sys_fcntl(fd, F_GETFD, 0), 0);
    EXPECT_EQ(ret(), FD_CLOEXEC);
    EXPECT_EQ(sys_dup(fd), 0);  // a copy starts without close-on-exec
    EXPECT_EQ(sys_fcntl(ret(), F_GETFD, 0), 0);
    EXPECT_EQ(ret(), 0);

    // Only the changeable flags move; the access mode stays.
    EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0xffff & ~0x3), 0);
    EXPECT_EQ(at(fd)->f_flag, FREAD | FWRITE | FCNTLFLAGS);
    EXPECT_EQ(obj.nbio, 1);
    EXPECT_EQ(obj.async, 1);
    EXPECT_EQ(at(fd)->f_count, 2);  // the hold is dropped again

    // The object refuses asynchronous mode: non-blocking is taken back.
    obj.fail_async = EINVAL;
    EXPECT_EQ(sys_fcntl(fd, F_SETFL, FNONBLOCK | FASYNC), EINVAL);
    EXPECT_EQ(at(fd)->f_flag & FNONBLOCK, 0);
    EXPECT_EQ(obj.nbio, 0);

    EXPECT_EQ(sys_fcntl(fd, F_SETOWN, -77), 0);
    EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), 0);
    EXPECT_EQ(ret(), -77);
}

TEST_F(DescripTest, CloseMovesTheMarks) {
    for (int i = 0; i < 5; i++) open();
    EXPECT_EQ(sys_close(4), 0);
    EXPECT_EQ(sys_close(3), 0);
    EXPECT_EQ(fdp()->fd_lastfile, 2);
    EXPECT_EQ(sys_close(1), 0);
    EXPECT_EQ(fdp()->fd_freefile, 1);
    EXPECT_EQ(open(), 1);
    EXPECT_EQ(sys_close(1), 0);
    EXPECT_EQ(sys_close(1), EBADF);
    EXPECT_EQ(obj.closes, 4);
}

TEST_F(DescripTest, CloseOnExecClosesOnlyMarkedDescriptors) {
    for (int i = 0; i < 25; i++) open();
    for (int fd : {3, 20, 24}) EXPECT_EQ(sys_fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    fdcloseexec(&p_);
    EXPECT_EQ(obj.closes, 3);
    for (int fd = 0; fd < 25; fd++) EXPECT_EQ(at(fd) == nullptr, fd == 3 || fd == 20 || fd == 24) << fd;
    EXPECT_EQ(fdp()->fd_lastfile, 23);
    EXPECT_EQ(fdp()->fd_freefile, 3);
}

TEST_F(DescripTest, SetugidSafetyClosesStandardDescriptorsOnProcfs) {
    vnode procfs_vnode{};
    procfs_vnode.v_tag = VT_PROCFS;
    for (int i = 0; i < 4; i++) open(DTYPE_VNODE);
    at(1)->f_data = &procfs_vnode;
    at(3)->f_data = &procfs_vnode;  // not a standard descriptor
    setugidsafety(&p_);
    EXPECT_EQ(at(1), nullptr);
    EXPECT_NE(at(0), nullptr);
    EXPECT_NE(at(3), nullptr);
    EXPECT_EQ(obj.closes, 1);
}

// The copy's size: built-in slots when the use fits them, else halved while above 100 and
// twice the highest descriptor.
TEST_F(DescripTest, ForkCopySizes) {
    struct {
        int last;
        int want;
    } rows[] = {{5, NDFILE}, {30, 100}, {300, 400}, {199, 200}, {200, 400}};
    for (auto row : rows) {
        SCOPED_TRACE(row.last);
        int fd;
        ASSERT_EQ(fdalloc(&p_, 399, &fd), 0);  // grows to 400
        EXPECT_EQ(fdp()->fd_nfiles, 400);
        fdp()->fd_lastfile = 0;
        fdp()->fd_freefile = 0;
        open();
        EXPECT_EQ(sys_dup2(0, row.last), 0);
        filedesc* copy = fdcopy(&p_);
        EXPECT_EQ(copy->fd_nfiles, row.want);
        EXPECT_EQ(copy->fd_refcnt, 1);
        EXPECT_EQ(copy->fd_ofiles[row.last], at(0));
        EXPECT_EQ(at(0)->f_count, 4);
        proc child{};
        child.p_fd = copy;
        fdfree(&child);
        EXPECT_EQ(at(0)->f_count, 2);
        fdfree(&p_);
        p_.p_fd = fdinit(&p_);
    }
    EXPECT_EQ(obj.closes, 5);
}

TEST_F(DescripTest, SharedTableIsFreedByItsLastSharer) {
    open();
    proc other{};
    other.p_fd = fdshare(&p_);
    EXPECT_EQ(fdp()->fd_refcnt, 2);
    fdfree(&other);
    EXPECT_EQ(obj.closes, 0);
    EXPECT_EQ(fdp()->fd_refcnt, 1);
}

TEST_F(DescripTest, ThousandOpenCloseCyclesLeaveNothing) {
    int32_t memuse = M_FILE->ks_memuse;
    for (int i = 0; i < 1000; i++) {
        int fd = open();
        EXPECT_EQ(sys_dup(fd), 0);
        EXPECT_EQ(sys_close(fd), 0);
        EXPECT_EQ(sys_close(ret()), 0);
    }
    EXPECT_EQ(obj.closes, 1000);
    EXPECT_EQ(M_FILE->ks_memuse, memuse);
    EXPECT_TRUE(filehead.empty());
}

TEST_F(DescripTest, FdropBelowZeroPanics) {
    int fd = open();
    file* fp = at(fd);
    fdp()->fd_ofiles[fd] = nullptr;
    fp->f_count = 0;
    EXPECT_PANIC((void)fdrop(fp, &p_), "fdrop: count < 0");
    fp->f_count = 1;
    EXPECT_EQ(fdrop(fp, &p_), 0);
}

TEST_F(DescripTest, RecordLocksNeedTheAccessModeAndGoAwayOnClose) {
    int ro = open(DTYPE_VNODE, FREAD);
    struct flock fl = {0, 0, 0, F_WRLCK, SEEK_SET};
    auto uaddr = static_cast<int>(reinterpret_cast<uintptr_t>(&fl));
    EXPECT_EQ(sys_fcntl(ro, F_SETLK, uaddr), EBADF);
    EXPECT_EQ(p_.p_flag & P_HASLOCKS, 0u);
    fl.l_type = 9;
    EXPECT_EQ(sys_fcntl(ro, F_GETLK, uaddr), EINVAL);
    fl.l_type = F_RDLCK;
    EXPECT_EQ(sys_fcntl(ro, F_SETLK, uaddr), 0);
    EXPECT_NE(p_.p_flag & P_HASLOCKS, 0u);

    // Another owner sees the lock until the file is closed.
    EXPECT_EQ(probe_lock(F_WRLCK, F_POSIX), F_RDLCK);
    EXPECT_EQ(sys_close(ro), 0);
    EXPECT_EQ(probe_lock(F_WRLCK, F_POSIX), F_UNLCK);
}

// SEEK_CUR adds the file position to the start; a sum past the largest offset is refused
// instead of wrapping to a negative start.
TEST_F(DescripTest, RecordLockFromThePositionMayNotOverflow) {
    int fd = open(DTYPE_VNODE);
    at(fd)->f_offset = 30;
    struct flock fl = {INT64_MAX - 10, 1, 0, F_WRLCK, SEEK_CUR};
    auto uaddr = static_cast<int>(reinterpret_cast<uintptr_t>(&fl));
    EXPECT_EQ(sys_fcntl(fd, F_SETLK, uaddr), EINVAL);
    EXPECT_EQ(sys_fcntl(fd, F_GETLK, uaddr), EINVAL);
    fl = {-30, 1, 0, F_WRLCK, SEEK_CUR};
    EXPECT_EQ(sys_fcntl(fd, F_SETLK, uaddr), 0) << "byte 0, from the position";
    EXPECT_EQ(probe_lock(F_RDLCK, F_POSIX), F_WRLCK);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(probe_lock(F_RDLCK, F_POSIX), F_UNLCK);
}

TEST_F(DescripTest, WholeFileLockIsReleasedWithTheLastReference) {
    int pipe = open();
    int fd = open(DTYPE_VNODE);
    flock_args a{static_cast<uint32_t>(pipe), LOCK_EX};
    EXPECT_EQ(sysent[kSysFlock].sy_call(&p_, &a), EOPNOTSUPP);
    a = {static_cast<uint32_t>(fd), 0};
    EXPECT_EQ(sysent[kSysFlock].sy_call(&p_, &a), EBADF);
    a.how = LOCK_EX | LOCK_NB;
    EXPECT_EQ(sysent[kSysFlock].sy_call(&p_, &a), 0);
    EXPECT_NE(at(fd)->f_flag & FHASLOCK, 0);
    EXPECT_EQ(sys_dup(fd), 0);
    int copy = ret();
    EXPECT_EQ(sys_close(fd), 0);  // one reference left: still locked
    EXPECT_EQ(probe_lock(F_RDLCK, F_FLOCK), F_WRLCK);
    EXPECT_EQ(sys_close(copy), 0);
    EXPECT_EQ(probe_lock(F_RDLCK, F_FLOCK), F_UNLCK);
}

TEST_F(DescripTest, FstatCopiesTheRecordOut) {
    int fd = open();
    struct stat sb = {};
    fstat_args a{static_cast<uint32_t>(fd), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sb))};
    EXPECT_EQ(fstat(&p_, &a), 0);
    EXPECT_EQ(sb.st_size, 1234);
    a.fd = 7;
    EXPECT_EQ(fstat(&p_, &a), EBADF);
}

TEST_F(DescripTest, FpathconfByFileType) {
    struct {
        int16_t type;
        int name;
        int error;
        int value;
    } rows[] = {
        {DTYPE_PIPE, 6, 0, 512}, {DTYPE_SOCKET, 6, 0, 512}, {DTYPE_PIPE, 1, EINVAL, -1},
        {DTYPE_KQUEUE, 6, EOPNOTSUPP, -1},
    };
    for (auto& row : rows) {
        int fd = open(row.type);
        fpathconf_args a{static_cast<uint32_t>(fd), row.name};
        p_.p_retval[0] = -1;
        EXPECT_EQ(fpathconf(&p_, &a), row.error) << row.type << " " << row.name;
        EXPECT_EQ(ret(), row.value);
        EXPECT_EQ(sys_close(fd), 0);
    }
    fpathconf_args bad{99, 6};
    EXPECT_EQ(fpathconf(&p_, &bad), EBADF);
}

TEST_F(DescripTest, DevFdOpenCompletion) {
    int ro = open(DTYPE_VNODE, FREAD);
    int slot;
    ASSERT_EQ(fdalloc(&p_, 0, &slot), 0);
    EXPECT_EQ(dupfdopen(&p_, fdp(), slot, ro, FREAD | FWRITE, ENODEV), EACCES);
    EXPECT_EQ(dupfdopen(&p_, fdp(), slot, 9, FREAD, ENODEV), EBADF);
    EXPECT_EQ(dupfdopen(&p_, fdp(), slot, ro, FREAD, EIO), EIO);
    EXPECT_EQ(dupfdopen(&p_, fdp(), slot, ro, FREAD, ENODEV), 0);
    EXPECT_EQ(at(slot), at(ro));
    EXPECT_EQ(at(ro)->f_count, 2);
    file* fp = at(ro);
    EXPECT_EQ(dupfdopen(&p_, fdp(), 5, ro, FREAD, ENXIO), 0);  // moves
    EXPECT_EQ(at(ro), nullptr);
    EXPECT_EQ(at(5), fp);
    EXPECT_EQ(fdp()->fd_lastfile, 5);
    EXPECT_EQ(fdp()->fd_freefile, ro);
}

TEST_F(DescripTest, KernFileListsEveryRecord) {
    open();
    open();
    sysctl_req req{};
    req.oldfunc = sysctl_old_kernel;
    ASSERT_EQ(sysctl_kern_file(nullptr, nullptr, 0, &req), 0);  // sizing
    EXPECT_EQ(req.oldidx, 4 + static_cast<size_t>(nfiles + 10) * sizeof(file));
    std::vector<char> buf(req.oldidx);
    req = {};
    req.oldfunc = sysctl_old_kernel;
    req.oldptr = buf.data();
    req.oldlen = buf.size();
    ASSERT_EQ(sysctl_kern_file(nullptr, nullptr, 0, &req), 0);
    EXPECT_EQ(req.oldidx, 4 + static_cast<size_t>(nfiles) * sizeof(file));
    file* head;
    memcpy(&head, buf.data(), sizeof head);
    EXPECT_EQ(head, filehead.first());
    file first;
    memcpy(&first, buf.data() + 4, sizeof first);
    EXPECT_EQ(first.f_count, 1);
    EXPECT_EQ(first.f_ops, &test_ops);
}

TEST_F(DescripTest, SignalOwners) {
    sigio* owner = nullptr;
    sigio* owner2 = nullptr;
    int32_t inuse = M_SIGIO->ks_inuse;
    EXPECT_EQ(fsetown(12345, &owner), ESRCH);
    EXPECT_EQ(fsetown(-12345, &owner), ESRCH);
    EXPECT_EQ(fsetown(77, &owner), 0);  // the caller itself
    EXPECT_EQ(fgetown(owner), 77);
    EXPECT_EQ(p_.p_sigiolst, owner);
    EXPECT_EQ(owner->sio_ucred, pcred_.pc_ucred);
    EXPECT_EQ(fsetown(-77, &owner), 0);  // replaces: its group
    EXPECT_EQ(fgetown(owner), -77);
    EXPECT_EQ(p_.p_sigiolst, nullptr);
    EXPECT_EQ(group_.pg_sigiolst, owner);
    EXPECT_EQ(fsetown(-77, &owner2), 0);
    funsetownlst(&group_.pg_sigiolst);  // the group goes away
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(owner2, nullptr);
    EXPECT_EQ(fsetown(77, &owner), 0);
    EXPECT_EQ(fsetown(0, &owner), 0);
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(p_.p_sigiolst, nullptr);
    EXPECT_EQ(static_cast<int32_t>(M_SIGIO->ks_inuse), inuse);
    EXPECT_EQ(pcred_.pc_ucred->cr_ref, 1);
}

// Random operations against a map from descriptor to file; the table must agree after each.
TEST_F(DescripTest, RandomAgainstAModel) {
    std::mt19937 rng(20261214);
    std::map<int, file*> model;
    limits_.pl_rlimit[RLIMIT_NOFILE].rlim_cur = 120;
    for (int step = 0; step < 3000; step++) {
        int fd = static_cast<int>(rng() % 130) - 5;
        int op = static_cast<int>(rng() % 4);
        bool open_fd = model.count(fd) != 0;
        if (op == 0) {
            file* fp;
            int got;
            int error = falloc(&p_, &fp, &got);
            if (error == 0) {
                fp->f_ops = &test_ops;
                ASSERT_EQ(model.count(got), 0u);
                int lowest = 0;
                while (model.count(lowest)) lowest++;
                ASSERT_EQ(got, lowest);
                model[got] = fp;
            } else {
                ASSERT_EQ(error, EMFILE);
                ASSERT_EQ(model.size(), 120u);
            }
        } else if (op == 1) {
            ASSERT_EQ(sys_close(fd), open_fd ? 0 : EBADF);
            model.erase(fd);
        } else if (op == 2) {
            int from = model.empty() ? 0 : model.begin()->first;
            int error = sys_dup2(from, fd);
            bool ok = model.count(from) && fd >= 0 && fd < 120;
            ASSERT_EQ(error, ok ? 0 : EBADF) << from << "->" << fd;
            if (ok) model[fd] = model[from];
        } else {
            int error = sys_dup(fd);
            if (!open_fd) {
                ASSERT_EQ(error, EBADF);
            } else if (error == 0) {
                model[ret()] = model[fd];
            } else {
                ASSERT_EQ(error, EMFILE);
            }
        }
        int last = model.empty() ? 0 : model.rbegin()->first;
        ASSERT_EQ(fdp()->fd_lastfile, last) << "step " << step;
        for (int i = 0; i < fdp()->fd_nfiles; i++) {
            auto it = model.find(i);
            ASSERT_EQ(fdp()->fd_ofiles[i], it == model.end() ? nullptr : it->second) << i;
        }
    }
}

}  // namespace
}  // namespace rk
