// The socket calls' own behaviour over local sockets (run by init, which gives it a process
// that can fork): datagram pairs both ways, accept and the name calls, EISCONN, recvfrom
// cutting both the datagram and the address, MSG_PEEK, MSG_WAITALL across two writes,
// MSG_OOB and the mark, EPIPE, the iovec limit, the fstat modes after a shutdown, and
// sendfile of the program's own preloaded file.
#include "localsock.h"
#include "rk_io.h"
#include "utest.h"

extern "C" {
int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int sv[2]);
int bind(int s, const void* name, unsigned namelen);
int listen(int s, int backlog);
int accept(int s, void* name, int* namelen);
int connect(int s, const void* name, unsigned namelen);
int getsockname(int s, void* name, int* namelen);
int getpeername(int s, void* name, int* namelen);
int sendto(int s, const void* buf, unsigned len, int flags, const void* to, unsigned tolen);
int recvfrom(int s, void* buf, unsigned len, int flags, void* from, int* fromlen);
int sendmsg(int s, const void* msg, int flags);
int recvmsg(int s, void* msg, int flags);
int shutdown(int s, int how);
int open(const char* path, int flags, ...);
int sendfile(int fd, int s, long long offset, unsigned nbytes, const void* hdtr, long long* sbytes, int flags);
}

namespace {

enum : int { AF_LOCAL = 1, SOCK_STREAM = 1, SOCK_DGRAM = 2 };
enum : int { MSG_OOB = 0x1, MSG_PEEK = 0x2, MSG_TRUNC = 0x10, MSG_WAITALL = 0x40 };
enum : int { EWOULDBLOCK_ = 35, EMSGSIZE_ = 40, EOPNOTSUPP_ = 45, EISCONN_ = 56, ENOTSOCK_ = 38 };
enum : unsigned long { SIOCATMARK = 0x40047307, SIOCGPGRP = 0x40047309 };
enum : int { F_GETOWN = 5, F_SETOWN = 6 };

using lsock::sockaddr_un;
struct msghdr {
    void* name;
    unsigned namelen;
    k_iovec* iov;
    unsigned iovlen;
    void* control;
    unsigned controllen;
    int flags;
};

sockaddr_un local(const char* path) { return lsock::local_addr(path); }

bool same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

void datagram_pair() {
    int sv[2];
    char buf[8];
    ut_check(socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) == 0, "a datagram pair");
    ut_check(sendto(sv[0], "ab", 2, 0, nullptr, 0) == 2 && recvfrom(sv[1], buf, 8, 0, nullptr, nullptr) == 2,
             "first to second");
    ut_check(sendto(sv[1], "cd", 2, 0, nullptr, 0) == 2 && recvfrom(sv[0], buf, 8, 0, nullptr, nullptr) == 2 &&
                 same(buf, "cd", 2),
             "and second to first: both are connected");
    // The iovec limit: 1023 regions go, 1024 do not.
    static k_iovec iov[1024];
    static char bytes[1024];
    for (int i = 0; i < 1024; i++) iov[i] = {&bytes[i], 1};
    msghdr m = {nullptr, 0, iov, 1023, nullptr, 0, 0};
    ut_check(sendmsg(sv[0], &m, 0) == 1023, "1023 iovecs: one datagram of 1023 bytes");
    m.iovlen = 1024;
    ut_check(fails(sendmsg(sv[0], &m, 0), EMSGSIZE_), "1024 iovecs: EMSGSIZE");
    close(sv[0]);
    close(sv[1]);
}

void accept_and_names() {
    sockaddr_un la = local("/tmp/sc.listen");
    int l = socket(AF_LOCAL, SOCK_STREAM, 0);
    ut_check(bind(l, &la, la.sun_len) == 0 && listen(l, 2) == 0, "a bound listener");
    ut_check(fcntl(l, F_SETFL_, O_NONBLOCK_) == 0 && fails(accept(l, nullptr, nullptr), EWOULDBLOCK_),
             "non-blocking accept with nothing queued: EWOULDBLOCK");
    int c = socket(AF_LOCAL, SOCK_STREAM, 0);
    ut_check(connect(c, &la, la.sun_len) == 0, "connected to it");
    ut_check(fails(connect(c, &la, la.sun_len), EISCONN_), "connecting again: EISCONN");
    sockaddr_un name;
    int len = 4;
    memset(&name, 0, sizeof name);
    int a = accept(l, &name, &len);
    ut_check(a >= 0, "accepted");
    len = sizeof name;
    ut_check(getpeername(c, &name, &len) == 0 && len == la.sun_len && same(name.sun_path, "/tmp/sc.listen", 14),
             "the client's peer is the listener's path");
    len = sizeof name;
    ut_check(getsockname(l, &name, &len) == 0 && len == la.sun_len, "getsockname gives the bound path");
    len = 3;
    memset(&name, 0xee, sizeof name);
    ut_check(getsockname(l, &name, &len) == 0 && len == 3 && static_cast<uint8_t>(name.sun_path[1]) == 0xee,
             "cut to the room given");
    close(a);
    close(c);
    close(l);
}

void datagram_truncation() {
    sockaddr_un ra = local("/tmp/sc.r"), sa = local("/tmp/sc.s");
    int r = socket(AF_LOCAL, SOCK_DGRAM, 0), s = socket(AF_LOCAL, SOCK_DGRAM, 0);
    ut_check(bind(r, &ra, ra.sun_len) == 0 && bind(s, &sa, sa.sun_len) == 0, "two bound datagram sockets");
    ut_check(sendto(s, "hello world", 11, 0, &ra, ra.sun_len) == 11, "a datagram sent to a path");
    char buf[5];
    sockaddr_un from;
    memset(&from, 0xee, sizeof from);
    int fromlen = 4;
    ut_check(recvfrom(r, buf, sizeof buf, 0, &from, &fromlen) == 5 && same(buf, "hello", 5),
             "received cut to the buffer");
    ut_check(fromlen == 4 && from.sun_family == AF_LOCAL && static_cast<uint8_t>(from.sun_path[2]) == 0xee,
             "and the sender's address cut to 4 bytes");
    ut_check(fails(recvfrom(r, buf, sizeof buf, 0x80, nullptr, nullptr), EWOULDBLOCK_),
             "the rest of the datagram is gone");
    k_iovec iov = {buf, sizeof buf};
    msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    ut_check(sendto(s, "0123456789", 10, 0, &ra, ra.sun_len) == 10 && recvmsg(r, &m, 0) == 5 && (m.flags & MSG_TRUNC),
             "recvmsg reports the cut with MSG_TRUNC");
    close(r);
    close(s);
}

int write_in_two(void* arg) {
    int s = *static_cast<int*>(arg);
    if (write(s, "12345", 5) != 5) return 1;
    sleep_ms(50);
    return write(s, "67890", 5) == 5 ? 0 : 2;
}

void stream_flags() {
    int sv[2];
    ut_check(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0, "a stream pair");
    char buf[16];
    ut_check(write(sv[0], "abcdef", 6) == 6, "six bytes written");
    ut_check(recvfrom(sv[1], buf, 3, MSG_PEEK, nullptr, nullptr) == 3 && same(buf, "abc", 3), "peeked at three");
    int n = -1;
    ut_check(ioctl(sv[1], FIONREAD_, &n) == 0 && n == 6, "FIONREAD: a peek takes nothing");
    ut_check(read(sv[1], buf, sizeof buf) == 6 && same(buf, "abcdef", 6), "all six read after the peek");
    ut_check(fails(sendto(sv[0], "!", 1, MSG_OOB, nullptr, 0), EOPNOTSUPP_), "no out-of-band data on local streams");
    ut_check(fails(recvfrom(sv[1], buf, 1, MSG_OOB, nullptr, nullptr), EOPNOTSUPP_), "nor out-of-band reads");
    int mark = -1;
    ut_check(ioctl(sv[1], SIOCATMARK, &mark) == 0 && mark == 0, "and never a mark");
    int owner = 0;
    ut_check(fcntl(sv[1], F_SETOWN, getpid()) == 0 && fcntl(sv[1], F_GETOWN) == getpid(),
             "the signal owner set and read through fcntl");
    ut_check(ioctl(sv[1], SIOCGPGRP, &owner) == 0 && owner == -getpid(), "SIOCGPGRP gives it negated");
    int pid = spawn(write_in_two, &sv[0]);
    ut_check(recvfrom(sv[1], buf, 10, MSG_WAITALL, nullptr, nullptr) == 10 && same(buf, "1234567890", 10),
             "MSG_WAITALL waits for both writes");
    ut_check(reap(pid) == 0, "the writer ended well");
    // The peer stops writing: the reader's end shows write permission only once it is empty.
    ut_check(write(sv[0], "z", 1) == 1 && shutdown(sv[0], 1) == 0, "one byte, then the writer shuts down");
    k_stat sb;
    ut_check(fstat(sv[1], &sb) == 0 && sb.mode == 0140666 && sb.size == 1, "readable while a byte is left");
    ut_check(read(sv[1], buf, 1) == 1 && read(sv[1], buf, 1) == 0, "then end of file");
    ut_check(fstat(sv[1], &sb) == 0 && sb.mode == 0140222, "fstat: write permission only");
    k_sigaction_io ign = {reinterpret_cast<void (*)(int)>(1), 0, {}}, old;
    sigaction(SIGPIPE_, &ign, &old);
    ut_check(fails(sendto(sv[0], "x", 1, 0, nullptr, 0), EPIPE_), "sending after shutdown: EPIPE");
    sigaction(SIGPIPE_, &old, nullptr);
    close(sv[0]);
    close(sv[1]);
}

struct sf_hdtr {
    k_iovec* headers;
    int hdr_cnt;
    k_iovec* trailers;
    int trl_cnt;
};

// The child reads the whole file from the socket and compares it with the file itself.
int read_whole(void* arg) {
    int* a = static_cast<int*>(arg);  // socket, file, file size
    static char got[65536], want[65536];
    if (a[2] > static_cast<int>(sizeof got)) return 3;
    int n = 0, r;
    while (n < a[2] && (r = read(a[0], got + n, sizeof got - n)) > 0) n += r;
    if (n != a[2] || pread(a[1], want, sizeof want, 0) != a[2]) return 1;
    return same(got, want, static_cast<size_t>(n)) ? 0 : 2;
}

// The program's own file, as the loader preloaded it, over a local stream.
void sendfile_of_this_program() {
    int fd = open("/bin/sockcalls_test", 0);
    int sv[2], dg[2];
    ut_check(fd >= 0 && socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0 &&
                 socketpair(AF_LOCAL, SOCK_DGRAM, 0, dg) == 0,
             "the program's file and two socket pairs");
    k_stat sb;
    fstat(fd, &sb);
    int size = static_cast<int>(sb.size);
    long long sbytes = -1;
    char hdr[] = "HDR", trl[] = "TRAILER";
    k_iovec h = {hdr, 3}, t = {trl, 7};
    sf_hdtr ht = {&h, 1, &t, 1};
    ut_check(sendfile(fd, sv[0], 4000, 3000, &ht, &sbytes, 0) == 0 && sbytes == 3 + 3000 + 7,
             "3000 bytes across a page boundary, with header and trailer");
    static char got[3010], want[3000];
    int n = 0, r;
    while (n < 3010 && (r = read(sv[1], got + n, 3010 - n)) > 0) n += r;
    ut_check(n == 3010 && pread(fd, want, 3000, 4000) == 3000 && same(got, "HDR", 3) &&
                 same(got + 3, want, 3000) && same(got + 3003, "TRAILER", 7),
             "and they arrive in order, the file's bytes as read");
    ut_check(sendfile(fd, sv[0], size + 10, 0, nullptr, &sbytes, 0) == 0 && sbytes == 0,
             "from past the end: nothing sent");
    ut_check(fails(sendfile(fd, dg[0], 0, 0, nullptr, &sbytes, 0), EINVAL_) && sbytes == 0,
             "to a datagram socket: EINVAL");
    ut_check(fails(sendfile(fd, fd, 0, 0, nullptr, nullptr, 0), ENOTSOCK_), "to a file: ENOTSOCK");
    ut_check(fails(sendfile(sv[0], sv[1], 0, 0, nullptr, nullptr, 0), EINVAL_), "from a socket: EINVAL");
    ut_check(fails(sendfile(60, sv[0], 0, 0, nullptr, nullptr, 0), EBADF_), "from a closed descriptor: EBADF");
    int args[3] = {sv[1], fd, size};
    int pid = spawn(read_whole, args);
    ut_check(sendfile(fd, sv[0], 0, 0, nullptr, &sbytes, 0) == 0 && sbytes == size,
             "the whole file, more than the buffer holds, while a child reads");
    ut_check(reap(pid) == 0, "the child read the file's bytes");
    close(dg[0]);
    close(dg[1]);
    close(sv[0]);
    close(sv[1]);
    close(fd);
}

}  // namespace

extern "C" int main() {
    datagram_pair();
    accept_and_names();
    datagram_truncation();
    stream_flags();
    sendfile_of_this_program();
    ut_done();
}
