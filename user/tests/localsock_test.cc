// Local sockets from user mode (run by init, which gives it a process that can fork): a stream
// pair both ways, a descriptor passed to another process, the sender's credentials filled in
// by the kernel, a cycle of sockets in flight that the collector frees (net.local.inflight
// back to 0), a receiver without room for passed descriptors, datagrams between bound paths,
// and connecting to a path nobody listens on or that is no socket. As uid 1000: descriptors
// passed to a receiver that reads with no control buffer or too short a one are not lost.
#include "localsock.h"
#include "rk_io.h"

using namespace lsock;

namespace {

bool same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

void pair_both_ways() {
    int sv[2];
    ut_check(socketpair(SOCK_STREAM, sv) == 0, "socketpair of a stream");
    char buf[8];
    ut_check(sendto(sv[0], "ping", 4) == 4 && recvfrom(sv[1], buf, sizeof buf) == 4 && same(buf, "ping", 4),
             "data from the first end reaches the second");
    ut_check(sendto(sv[1], "pong", 4) == 4 && recvfrom(sv[0], buf, sizeof buf) == 4 && same(buf, "pong", 4),
             "and back");
    close(sv[0]);
    close(sv[1]);
}

// One byte with a control message of `len` data bytes.
int send_control(int s, int type, const void* data, uint32_t len) {
    char cbuf[sizeof(cmsghdr) + sizeof(cmsgcred)] = {};
    cmsghdr cm = {static_cast<uint32_t>(sizeof cm) + len, SOL_SOCKET, type};
    memcpy(cbuf, &cm, sizeof cm);
    memcpy(cbuf + sizeof cm, data, len);
    char byte = 'c';
    iovec iov = {&byte, 1};
    msghdr m = {nullptr, 0, &iov, 1, cbuf, cm.len, 0};
    return sendmsg(s, &m);
}

// Receives one byte and its control message into cbuf; the control length.
int recv_control(int s, char* cbuf, uint32_t room) {
    char byte;
    iovec iov = {&byte, 1};
    msghdr m = {nullptr, 0, &iov, 1, cbuf, room, 0};
    if (recvmsg(s, &m) != 1) return -1;
    return static_cast<int>(m.controllen);
}

// The child takes a descriptor from the pair and answers through it.
[[noreturn]] void child_answers(int s) {
    char cbuf[32];
    int clen = recv_control(s, cbuf, sizeof cbuf);
    cmsghdr cm;
    memcpy(&cm, cbuf, sizeof cm);
    int fd = -1;
    memcpy(&fd, cbuf + sizeof cm, sizeof fd);
    bool ok = clen == 16 && cm.type == SCM_RIGHTS && fd >= 0 && sendto(fd, "via", 3) == 3;
    _exit(ok ? 0 : 1);
}

void descriptor_passing() {
    int sv[2], tv[2];
    ut_check(socketpair(SOCK_STREAM, sv) == 0 && socketpair(SOCK_DGRAM, tv) == 0, "two pairs");
    int pid = fork();
    if (pid == 0) child_answers(sv[1]);
    ut_check(pid > 0, "a child to receive it");
    ut_check(send_control(sv[0], SCM_RIGHTS, &tv[0], 4) == 1, "one end of a pair sent as a descriptor");
    close(tv[0]);
    char buf[8];
    ut_check(recvfrom(tv[1], buf, sizeof buf) == 3 && same(buf, "via", 3),
             "the child received it as a new descriptor and answered through it");
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the child saw a rights message");
    ut_check(fails(send_control(sv[0], SCM_RIGHTS, &tv[0], 4), EBADF), "a closed descriptor: EBADF");
    close(tv[1]);
    close(sv[0]);
    close(sv[1]);
}

void credential_passing() {
    int sv[2];
    ut_check(socketpair(SOCK_DGRAM, sv) == 0, "a datagram pair");
    cmsgcred forged;
    memset(&forged, 0x7f, sizeof forged);
    ut_check(send_control(sv[0], SCM_CREDS, &forged, sizeof forged) == 1, "credentials sent");
    char cbuf[sizeof(cmsghdr) + sizeof(cmsgcred)];
    int clen = recv_control(sv[1], cbuf, sizeof cbuf);
    cmsgcred cc;
    memcpy(&cc, cbuf + sizeof(cmsghdr), sizeof cc);
    ut_check(clen == static_cast<int>(sizeof cbuf), "they arrive whole");
    ut_check(cc.pid == syscall(SYS_getpid) && cc.uid == syscall(SYS_getuid) && cc.euid == syscall(SYS_geteuid) &&
                 cc.gid == syscall(SYS_getgid),
             "filled in by the kernel, not by the sender");
    ut_check(fails(send_control(sv[0], SCM_CREDS, &forged, 20), EINVAL), "shorter than the record: EINVAL");
    close(sv[0]);
    close(sv[1]);
}

// A receiver whose table is full gets EMSGSIZE, and the files it could not take are closed.
void receiver_without_room() {
    int sv[2], tv[2];
    ut_check(socketpair(SOCK_DGRAM, sv) == 0 && socketpair(SOCK_DGRAM, tv) == 0, "pairs for a full table");
    ut_check(send_control(sv[0], SCM_RIGHTS, &tv[0], 4) == 1, "a descriptor in flight");
    close(tv[0]);
    int first = dup(sv[1]), last = first;
    for (int fd = first; fd >= 0; fd = dup(sv[1])) last = fd;
    char cbuf[32];
    ut_check(first >= 0 && fails(recv_control(sv[1], cbuf, sizeof cbuf), EMSGSIZE), "a full table: EMSGSIZE");
    ut_check(sysctl_int("net.local.inflight") == 0, "the descriptor is no longer in flight");
    ut_check(fails(sendto(tv[1], "x", 1), ECONNRESET), "its socket was closed: the other end is reset");
    for (int fd = first; fd <= last; fd++) close(fd);
    close(tv[1]);
    close(sv[0]);
    close(sv[1]);
}

void cycle_in_flight() {
    int before = sysctl_int("net.local.inflight");
    int sv[2];
    ut_check(socketpair(SOCK_STREAM, sv) == 0, "a pair for the cycle");
    ut_check(send_control(sv[0], SCM_RIGHTS, &sv[0], 4) == 1 && send_control(sv[1], SCM_RIGHTS, &sv[1], 4) == 1,
             "each end sent to the other");
    ut_check(sysctl_int("net.local.inflight") == before + 2, "net.local.inflight counts both");
    close(sv[0]);
    close(sv[1]);
    // Only the cycle holds them now; the next close of a local socket collects them.
    int s = socket(AF_LOCAL, SOCK_DGRAM);
    close(s);
    ut_check(sysctl_int("net.local.inflight") == 0, "the collector freed the cycle: net.local.inflight 0");
}

// A pipe whose write end is to be passed: {read end (non-blocking), write end}.
bool passable_pipe(int fds[2]) { return make_pipe(fds) == 0 && fcntl(fds[0], F_SETFL_, O_NONBLOCK_) == 0; }

// Whether the write end behind read end r is closed everywhere: the read sees end of file.
bool writer_gone(int r) {
    char c;
    return read(r, &c, 1) == 0;
}

// Sends the write ends of the pipes (n of them) with one byte, closing them here.
bool send_writers(int s, int (*pipes)[2], int n) {
    int32_t fds[2];
    for (int i = 0; i < n; i++) fds[i] = pipes[i][1];
    bool ok = send_control(s, SCM_RIGHTS, fds, static_cast<uint32_t>(n) * 4) == 1;
    for (int i = 0; i < n; i++) close(pipes[i][1]);
    return ok;
}

// Passing a descriptor, then a receive that asks for no control: the file leaves flight
// and is closed, whichever call reads it.
void passed_then_plain_reads() {
    struct Form {
        const char* what;
        int (*receive)(int s, char* buf);
    } forms[] = {
        {"read", [](int s, char* buf) { return read(s, buf, 1); }},
        {"recvfrom", [](int s, char* buf) { return recvfrom(s, buf, 1); }},
        {"recvmsg without a control buffer", [](int s, char* buf) {
             iovec iov = {buf, 1};
             msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
             return recvmsg(s, &m);
         }},
    };
    const int types[] = {SOCK_STREAM, SOCK_DGRAM};
    for (int type : types) {
        for (const Form& f : forms) {
            int sv[2], pp[1][2];
            char c = 0;
            bool ok = socketpair(type, sv) == 0 && passable_pipe(pp[0]) && send_writers(sv[0], pp, 1) &&
                      f.receive(sv[1], &c) == 1 && c == 'c';
            ut_check(ok, f.what);
            ut_check(sysctl_int("net.local.inflight") == 0, "  net.local.inflight back to 0");
            ut_check(writer_gone(pp[0][0]), "  the passed file is closed");
            close(sv[0]);
            close(sv[1]);
            close(pp[0][0]);
        }
    }
}

// Two descriptors into room for one: the first arrives, the one cut off is closed, not left
// in the receiver's table with a number nobody was told.
void short_control_buffer() {
    int sv[2], pp[2][2];
    ut_check(socketpair(SOCK_DGRAM, sv) == 0 && passable_pipe(pp[0]) && passable_pipe(pp[1]) &&
                 send_writers(sv[0], pp, 2),
             "two descriptors in one message");
    char cbuf[sizeof(cmsghdr) + 4], byte;
    iovec iov = {&byte, 1};
    msghdr m = {nullptr, 0, &iov, 1, cbuf, sizeof cbuf, 0};
    constexpr int MSG_CTRUNC = 0x20;
    ut_check(recvmsg(sv[1], &m) == 1 && m.controllen == sizeof cbuf && (m.flags & MSG_CTRUNC) != 0,
             "room for one: the message is cut (MSG_CTRUNC)");
    int32_t got = -1;
    memcpy(&got, cbuf + sizeof(cmsghdr), sizeof got);
    ut_check(sysctl_int("net.local.inflight") == 0, "neither is in flight any more");
    ut_check(writer_gone(pp[1][0]), "the one cut off is closed");
    ut_check(!writer_gone(pp[0][0]) && got >= 0 && write(got, "w", 1) == 1, "the one shown works");
    close(got);
    ut_check(read(pp[0][0], &byte, 1) == 1 && writer_gone(pp[0][0]), "and closes like any other");
    const int all[] = {sv[0], sv[1], pp[0][0], pp[1][0]};
    for (int fd : all) close(fd);
}

// The descriptor checks above, as an unprivileged user.
void as_user() {
    int pid = fork();
    if (pid == 0) {
        if (syscall(SYS_setuid, 1000) != 0) _exit(100);
        passed_then_plain_reads();
        short_control_buffer();
        _exit(ut_failed());
    }
    ut_check(reap(pid) == 0, "uid 1000: passed descriptors are never lost");
}

void datagrams_on_paths() {
    sockaddr_un ra = local_addr("/tmp/lsock.r"), sa = local_addr("/tmp/lsock.s"), from{};
    int r = socket(AF_LOCAL, SOCK_DGRAM), s = socket(AF_LOCAL, SOCK_DGRAM);
    ut_check(bind(r, &ra) == 0 && bind(s, &sa) == 0, "two datagram sockets bound to paths");
    int other = socket(AF_LOCAL, SOCK_DGRAM);
    ut_check(fails(bind(other, &ra), EADDRINUSE), "a taken path: EADDRINUSE");
    close(other);
    char buf[16];
    ut_check(sendto(s, "hello", 5, &ra) == 5, "sendto a path");
    ut_check(recvfrom(r, buf, sizeof buf, &from) == 5 && same(buf, "hello", 5), "recvfrom gets the datagram");
    ut_check(from.sun_len == sa.sun_len && same(from.sun_path, "/tmp/lsock.s", 12), "with the sender's path");
    ut_check(connect(s, &ra) == 0 && fails(sendto(s, "x", 1, &ra), EISCONN), "connected: an address is EISCONN");
    close(r);
    close(s);
}

void refused_connections() {
    sockaddr_un la = local_addr("/tmp/lsock.l");
    int l = socket(AF_LOCAL, SOCK_STREAM), c = socket(AF_LOCAL, SOCK_STREAM);
    ut_check(bind(l, &la) == 0, "a stream socket bound");
    ut_check(fails(connect(c, &la), ECONNREFUSED), "nobody listens: ECONNREFUSED");
    sockaddr_un prog = local_addr("/bin/localsock_test");
    ut_check(fails(connect(c, &prog), ENOTSOCK), "a program's file: ENOTSOCK");
    ut_check(listen(l, 5) == 0 && connect(c, &la) == 0, "once it listens the connection is made");
    int a = accept(l);
    char buf[4];
    ut_check(a >= 0 && sendto(c, "abc", 3) == 3 && recvfrom(a, buf, sizeof buf) == 3, "and accepted carries data");
    close(a);
    close(c);
    close(l);
    c = socket(AF_LOCAL, SOCK_STREAM);
    ut_check(fails(connect(c, &la), ECONNREFUSED), "the name outlives the listener, unanswered");
    close(c);
}

}  // namespace

extern "C" int main() {
    pair_both_ways();
    descriptor_passing();
    credential_passing();
    receiver_without_room();
    cycle_in_flight();
    as_user();
    datagrams_on_paths();
    refused_connections();
    ut_done();
}
