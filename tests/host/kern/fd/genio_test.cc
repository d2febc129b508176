// Generic I/O calls over a test file kind: the success rules of a partial transfer, access
// and count checks, vector limits, the positioned forms, and ioctl's parameter handling.
// Every test leaves the file, table and buffer allocations where they started.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fd_fixture.h"
#include "host.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/filio.h"
#include "kern/proc/proc.h"
#include "kern/fd/sys_generic.h"
#include "kern/fd/uio.h"

namespace rk {
namespace {

// What the test file's operations do and saw.
struct ObjState {
    int move;        // bytes a read or write moves
    int error;       // and the error it returns
    int flags;       // the flags it was called with
    off_t offset;    // the request's offset
    int iovcnt;
    u_long com;      // the last ioctl
    char param[256];  // its parameter as the file saw it
    int fill;        // bytes an ioctl writes into the parameter
};
ObjState obj;

int t_rw(file*, uio* uio, cred*, int flags, proc*) {
    obj.flags = flags;
    obj.offset = uio->uio_offset;
    obj.iovcnt = uio->uio_iovcnt;
    std::vector<char> buf(static_cast<size_t>(obj.move), 'x');
    if (int error = uiomove(buf.data(), obj.move, uio)) return error;
    return obj.error;
}
int t_ioctl(file*, u_long com, caddr_t data, proc*) {
    obj.com = com;
    uint32_t len = iocparm_len(com);
    memcpy(obj.param, data, len != 0 ? min<uint32_t>(len, sizeof obj.param) : sizeof(void*));
    memset(data, 'o', static_cast<size_t>(obj.fill));
    return obj.error;
}
int t_poll(file*, int, cred*, proc*) { return 0; }
int t_stat(file*, stat*, proc*) { return 0; }
int t_close(file*, proc*) { return 0; }
const fileops test_ops = {t_rw, t_rw, t_ioctl, t_poll, t_stat, t_close};

int fault_copy(const void*, void*, size_t, bool) { return EFAULT; }

class GenioTest : public ::testing::Test {
public:
    void SetUp() override {
        obj = ObjState{};
        fp_.emplace(p_, 5, std::initializer_list<malloc_type*>{M_FILE, M_FILEDESC, M_IOV, M_IOCTLOPS});
    }
    void TearDown() override {
        host::copy_hook = nullptr;
        fp_.reset();
    }
    int open(uint16_t flags = FREAD | FWRITE, int16_t type = DTYPE_SOCKET) {
        return fdt::open_file(&p_, &test_ops, type, flags);
    }
    static uint32_t u(const void* a) { return fdt::uaddr(a); }
    template <typename A>
    int sys_rw(int (*call)(proc*, A*), int fd, void* buf, uint32_t n) {
        A a{static_cast<uint32_t>(fd), u(buf), n};
        return call(&p_, &a);
    }
    template <typename A>
    int sys_rwv(int (*call)(proc*, A*), int fd, const iovec* iov, uint32_t n) {
        A a{static_cast<uint32_t>(fd), u(iov), n};
        return call(&p_, &a);
    }
    int sys_ioctl(int fd, u_long com, void* data) {
        ioctl_args a{static_cast<uint32_t>(fd), static_cast<uint32_t>(com), u(data)};
        return ioctl(&p_, &a);
    }
    file* at(int fd) { return fd_getfile(p_.p_fd, static_cast<uint32_t>(fd)); }
    int ret() const { return p_.p_retval[0]; }

    proc p_{};
    std::optional<fdt::FdProc> fp_;
    char buf_[64] = {};
};

// A signal or would-block after some bytes moved is success with the count; before any,
// or any other error, stays an error.
TEST_F(GenioTest, PartialTransferRules) {
    struct Case { int move, error, want_error; } cases[] = {
        {0, EINTR, EINTR}, {5, EINTR, 0}, {5, ERESTART, 0}, {5, EWOULDBLOCK, 0},
        {0, EWOULDBLOCK, EWOULDBLOCK}, {5, EIO, EIO}, {0, ERESTART, ERESTART}, {7, 0, 0},
    };
    int fd = open();
    for (bool reading : {true, false}) {
        for (const Case& c : cases) {
            obj.move = c.move;
            obj.error = c.error;
            int error = reading ? sys_rw(read, fd, buf_, sizeof buf_) : sys_rw(write, fd, buf_, sizeof buf_);
            EXPECT_EQ(error, c.want_error) << c.move << " " << c.error;
            EXPECT_EQ(ret(), c.move) << "the count moved is reported";
            EXPECT_EQ(obj.flags, 0);
        }
    }
}

TEST_F(GenioTest, AccessAndCountChecks) {
    int ro = open(FREAD), wo = open(FWRITE), none = open(0);
    EXPECT_EQ(sys_rw(write, ro, buf_, 1), EBADF);
    EXPECT_EQ(sys_rw(read, wo, buf_, 1), EBADF);
    EXPECT_EQ(sys_rw(read, -1, buf_, 1), EBADF) << "descriptors are unsigned";
    EXPECT_EQ(sys_rw(read, 19, buf_, 1), EBADF) << "an empty slot";
    EXPECT_EQ(sys_rw(read, ro, buf_, 0x80000000u), EINVAL) << "a negative count";
    EXPECT_EQ(sys_ioctl(none, FIONBIO, buf_), EBADF) << "ioctl needs read or write access";
    EXPECT_EQ(at(ro)->f_count, 1) << "no hold is left behind";
}

TEST_F(GenioTest, VectorLimits) {
    int fd = open();
    std::vector<iovec> iov(1025, iovec{buf_, 1});
    obj.move = 1024;
    EXPECT_EQ(sys_rwv(writev, fd, iov.data(), 1025), EINVAL);
    EXPECT_EQ(sys_rwv(writev, fd, iov.data(), 1024), 0);
    EXPECT_EQ(obj.iovcnt, 1024);
    EXPECT_EQ(ret(), 1024);
    obj.move = 3;
    EXPECT_EQ(sys_rwv(readv, fd, iov.data(), 3), 0) << "a short vector stays on the stack";
    EXPECT_EQ(ret(), 3);
    EXPECT_EQ(sys_rwv(readv, fd, iov.data(), 0xffffffffu), EINVAL) << "the count is unsigned";
    iovec big[3] = {{buf_, 0x40000000}, {buf_, 0x3fffffff}, {buf_, 1}};
    EXPECT_EQ(sys_rwv(readv, fd, big, 2), 0) << "a total of 2^31 - 1 is allowed";
    EXPECT_EQ(sys_rwv(readv, fd, big, 3), EINVAL) << "one more byte is not";
    iovec neg[2] = {{buf_, 0x80000000u}, {buf_, 0x80000000u}};
    EXPECT_EQ(sys_rwv(readv, fd, neg, 2), EINVAL) << "lengths that wrap to a small total";
    host::copy_hook = fault_copy;
    EXPECT_EQ(sys_rwv(readv, fd, iov.data(), 20), EFAULT);
}

TEST_F(GenioTest, PositionedOnlyOnVnodes) {
    int sock = open(FREAD | FWRITE, DTYPE_SOCKET), vn = open(FREAD | FWRITE, DTYPE_VNODE);
    uint64_t off = 0x100000002ull;
    for (sy_call_t* call : {sy_bind<pread_args, pread>, sy_bind<pwrite_args, pwrite>}) {
        // The words as the user stack holds them: the offset is the last two.
        uint32_t a[6] = {static_cast<uint32_t>(sock), u(buf_), 4, 0, static_cast<uint32_t>(off), static_cast<uint32_t>(off >> 32)};
        EXPECT_EQ(call(&p_, a), ESPIPE);
        a[0] = static_cast<uint32_t>(vn);
        obj.move = 4;
        EXPECT_EQ(call(&p_, a), 0);
        EXPECT_EQ(obj.flags, FOF_OFFSET);
        EXPECT_EQ(obj.offset, static_cast<off_t>(off)) << "the 64-bit offset reached the file";
    }
}

constexpr u_long ioc(u_long dir, uint32_t len, int num) { return dir | (len & IOCPARM_MASK) << 16 | 'f' << 8 | static_cast<u_long>(num); }

// The parameter the file sees and what the caller gets back, by direction.
TEST_F(GenioTest, IoctlParameters) {
    int fd = open();
    char user[300];
    memset(user, 'u', sizeof user);
    EXPECT_EQ(sys_ioctl(fd, ioc(IOC_IN, 5000, 1), user), ENOTTY) << "a parameter above 4096 bytes";
    EXPECT_EQ(obj.com, 0u) << "never reaches the file";

    EXPECT_EQ(sys_ioctl(fd, ioc(IOC_IN, 200, 2), user), 0) << "an allocated parameter";
    EXPECT_EQ(obj.param[0], 'u');
    EXPECT_EQ(obj.param[199], 'u');

    EXPECT_EQ(sys_ioctl(fd, ioc(IOC_OUT, 8, 3), user), 0);
    EXPECT_EQ(obj.param[0], 0) << "an output parameter starts zeroed";
    EXPECT_EQ(user[0], 0) << "and is copied out";

    memset(user, 'u', sizeof user);
    obj.fill = 4;
    EXPECT_EQ(sys_ioctl(fd, ioc(IOC_IN | IOC_OUT, 8, 4), user), 0);
    EXPECT_EQ(std::string(user, 8), "oooouuuu") << "in and out";

    for (u_long dir : {IOC_VOID, IOC_IN}) {
        EXPECT_EQ(sys_ioctl(fd, ioc(dir, 0, 5), user), 0);
        void* seen;
        memcpy(&seen, obj.param, sizeof seen);
        EXPECT_EQ(seen, user) << "without a size the file gets the data word";
    }

    memset(user, 'u', sizeof user);
    obj.error = ENOTTY;
    EXPECT_EQ(sys_ioctl(fd, ioc(IOC_OUT, 8, 6), user), ENOTTY);
    EXPECT_EQ(user[0], 'u') << "a failed command copies nothing out";
    obj.error = 0;
    host::copy_hook = fault_copy;
    obj.com = 0;
    EXPECT_EQ(sys_ioctl(fd, ioc(IOC_IN, 8, 7), user), EFAULT);
    EXPECT_EQ(obj.com, 0u) << "a failed copy-in ends the call";
}

TEST_F(GenioTest, IoctlGenericCommands) {
    int fd = open();
    int on = 1, off = 0;
    EXPECT_EQ(sys_ioctl(fd, FIONBIO, &on), 0);
    EXPECT_TRUE(at(fd)->f_flag & FNONBLOCK);
    EXPECT_EQ(obj.com, FIONBIO) << "the file hears of it too";
    EXPECT_EQ(sys_ioctl(fd, FIOASYNC, &on), 0);
    EXPECT_TRUE(at(fd)->f_flag & FASYNC);
    EXPECT_EQ(sys_ioctl(fd, FIONBIO, &off), 0);
    EXPECT_EQ(sys_ioctl(fd, FIOASYNC, &off), 0);
    EXPECT_EQ(at(fd)->f_flag & (FNONBLOCK | FASYNC), 0);
    obj.com = 0;
    EXPECT_EQ(sys_ioctl(fd, FIOCLEX, nullptr), 0);
    EXPECT_EQ(p_.p_fd->fd_ofileflags[fd] & UF_EXCLOSE, UF_EXCLOSE);
    EXPECT_EQ(sys_ioctl(fd, FIONCLEX, nullptr), 0);
    EXPECT_EQ(p_.p_fd->fd_ofileflags[fd] & UF_EXCLOSE, 0);
    EXPECT_EQ(obj.com, 0u) << "close-on-exec is the slot's, not the file's";
}

}  // namespace
}  // namespace rk
