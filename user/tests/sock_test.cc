// The socket calls from user mode over the routing socket, as the superuser, with one file
// that is not a socket on descriptor 0: creation and its errors, descriptors that are not
// sockets, options, non-blocking receives through fcntl and ioctl, FIONREAD, the iovec limit,
// the calls a routing socket refuses, and the modes fstat reports.
#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int bind(int s, const void* name, unsigned namelen);
int listen(int s, int backlog);
int accept(int s, void* name, int* namelen);
int getsockname(int s, void* name, int* namelen);
int getpeername(int s, void* name, int* namelen);
int setsockopt(int s, int level, int name, const void* val, int size);
int getsockopt(int s, int level, int name, void* val, int* size);
int sendmsg(int s, const void* msg, int flags);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int shutdown(int s, int how);
int fstat(int fd, void* sb);
int ioctl(int fd, unsigned long cmd, ...);
int read(int fd, void* buf, size_t n);
}

namespace {

enum : int {
    EBADF = 9, EFAULT = 14, EINVAL = 22, EAGAIN = 35, ENOTSOCK = 38, EMSGSIZE = 40, EPROTOTYPE = 41,
    EPROTONOSUPPORT = 43, EOPNOTSUPP = 45, ENOTCONN = 57, ENAMETOOLONG = 63,
};
enum : int { AF_INET = 2, AF_ROUTE = 17, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5 };
enum : int { SOL_SOCKET = 0xffff, SO_DEBUG = 1, SO_RCVBUF = 0x1002, SO_TYPE = 0x1008 };
enum : int { F_GETFL = 3, F_SETFL = 4, O_NONBLOCK = 4, MSG_DONTWAIT = 0x80 };
enum : unsigned long { FIONREAD = 0x4004667f, FIONBIO = 0x8004667e, SIOCADDRT = 0x8030720a };
constexpr unsigned KERNEL_ADDR = 0xc0100000;

struct iov {
    void* base;
    unsigned len;
};
struct msghdr {
    void* name;
    unsigned namelen;
    iov* iovs;
    unsigned iovlen;
    void* control;
    unsigned controllen;
    int flags;
};
struct stat_rec {
    unsigned dev, ino;
    unsigned short mode, nlink;
    unsigned char rest[84];
};
static_assert(sizeof(stat_rec) == 96);

bool fails(int r, int error) { return r == -1 && errno == error; }

unsigned short mode_of(int fd) {
    stat_rec sb;
    memset(&sb, 0, sizeof sb);
    return fstat(fd, &sb) == 0 ? sb.mode : 0;
}

void creation() {
    ut_check(fails(socket(AF_ROUTE, SOCK_RAW, 0), EPROTONOSUPPORT), "no raw routing socket: EPROTONOSUPPORT");
    ut_check(fails(socket(AF_INET, SOCK_SEQPACKET, 0), EPROTONOSUPPORT), "an absent protocol: EPROTONOSUPPORT");
    ut_check(fails(socket(99, SOCK_DGRAM, 0), EPROTONOSUPPORT), "an unknown family: EPROTONOSUPPORT");
    ut_check(fails(socket(AF_ROUTE, SOCK_DGRAM, 99), EPROTOTYPE), "the routing entry of another type: EPROTOTYPE");
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s == 1, "a routing socket on the lowest free descriptor");
    ut_check(close(s) == 0 && socket(AF_ROUTE, SOCK_SEQPACKET, 0) == 1, "closed and made again");
    close(1);
}

void not_sockets() {
    char name[16] = {16, AF_ROUTE};
    int len = sizeof name, v = 0;
    ut_check(fails(bind(0, name, sizeof name), ENOTSOCK), "bind on a file: ENOTSOCK");
    ut_check(fails(getsockopt(0, SOL_SOCKET, SO_TYPE, &v, &len), ENOTSOCK), "getsockopt on a file: ENOTSOCK");
    ut_check(fails(listen(0, 1), ENOTSOCK), "listen on a file: ENOTSOCK");
    ut_check(fails(listen(50, 1), EBADF), "listen on a closed descriptor: EBADF");
    ut_check(fails(listen(-1, 1), EBADF), "listen on -1: EBADF");
}

void options(int s) {
    int v = 0, len = 8;
    ut_check(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len) == 0 && v == SOCK_SEQPACKET && len == 4,
             "SO_TYPE with its size written back");
    int size = 8192;
    ut_check(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0, "SO_RCVBUF set");
    len = sizeof v;
    ut_check(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len) == 0 && v == 8192, "and read back");
    ut_check(fails(setsockopt(s, SOL_SOCKET, SO_DEBUG, nullptr, 4), EFAULT), "a null value with a size: EFAULT");
    ut_check(fails(setsockopt(s, SOL_SOCKET, SO_DEBUG, &v, -1), EINVAL), "a negative size: EINVAL");
    ut_check(fails(setsockopt(s, SOL_SOCKET, SO_DEBUG, reinterpret_cast<void*>(KERNEL_ADDR), 4), EFAULT),
             "a kernel address: EFAULT");
    len = -1;
    ut_check(fails(getsockopt(s, SOL_SOCKET, SO_TYPE, &v, &len), EINVAL), "a negative room: EINVAL");
}

void receiving(int s) {
    char buf[8];
    ut_check(fails(recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr), EAGAIN),
             "nothing to read with MSG_DONTWAIT: EAGAIN");
    ut_check(fcntl(s, F_SETFL, O_NONBLOCK) == 0 && (fcntl(s, F_GETFL) & O_NONBLOCK),
             "non-blocking set through fcntl");
    ut_check(fails(recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), EAGAIN), "then a plain receive: EAGAIN");
    int n = -1;
    ut_check(ioctl(s, FIONREAD, &n) == 0 && n == 0, "FIONREAD: nothing buffered");
    ut_check(fails(read(s, buf, sizeof buf), EAGAIN), "read on the socket: EAGAIN too");
    int off = 0;
    ut_check(ioctl(s, FIONBIO, &off) == 0 && !(fcntl(s, F_GETFL) & O_NONBLOCK), "FIONBIO clears it again");
    ut_check(fails(ioctl(s, SIOCADDRT, buf), EINVAL), "a route ioctl on a socket: EINVAL");
    static iov iovs[1024];
    msghdr m = {nullptr, 0, iovs, 1024, nullptr, 0, 0};
    ut_check(fails(sendmsg(s, &m, 0), EMSGSIZE), "1024 iovecs: EMSGSIZE");
    m.iovlen = 0xffffffff;
    ut_check(fails(sendmsg(s, &m, 0), EMSGSIZE), "a negative iovec count: EMSGSIZE");
}

void refusals(int s) {
    char name[16];
    int len = sizeof name;
    ut_check(fails(accept(s, name, &len), EINVAL), "accept without listen: EINVAL");
    len = sizeof name;
    ut_check(getpeername(s, name, &len) == 0 && len == 2 && name[1] == AF_ROUTE,
             "getpeername: a routing socket is connected from the start, to the 2-byte route address");
    ut_check(fails(listen(s, 1), EOPNOTSUPP), "a routing socket does not listen");
    len = 300;
    char big[300] = {};
    ut_check(fails(bind(s, big, sizeof big), ENAMETOOLONG), "a 300-byte name: ENAMETOOLONG");
}

void modes(int s) {
    ut_check(mode_of(s) == 0140666, "fstat: a socket, readable and writable");
    ut_check(shutdown(s, 0) == 0 && mode_of(s) == 0140222, "reads shut down, nothing buffered: write only");
}

}  // namespace

extern "C" int main() {
    creation();
    not_sockets();
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s >= 0, "a routing socket");
    options(s);
    receiving(s);
    refusals(s);
    modes(s);
    ut_check(close(s) == 0, "closed");
    ut_done();
}
