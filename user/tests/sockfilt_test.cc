// Event queues on local sockets, run as a child of init: read entries counting bytes, edge
// (EV_CLEAR) and one-shot entries, end of file on both filters after the peer closes, the
// write entry's room, a listener reporting connections waiting for accept, and a pipe beside
// them on one queue.
#include "localsock.h"
#include "rk_event.h"
#include "rk_io.h"

namespace {

using namespace lsock;

enum : int { ENOENT = 2 };
enum : int16_t { EVFILT_READ = -1, EVFILT_WRITE = -2 };
enum : uint16_t { EV_ADD = 0x1, EV_DELETE = 0x2, EV_ONESHOT = 0x10, EV_CLEAR = 0x20, EV_EOF = 0x8000 };

int watch(int kq, int fd, int16_t filter, uint16_t flags) {
    struct kevent c = {static_cast<uint32_t>(fd), filter, flags, 0, 0, nullptr};
    return kevent(kq, &c, 1, nullptr, 0, nullptr);
}

// Pending events without waiting; the first one in *ev.
int poll_kq(int kq, struct kevent* ev) {
    struct kevent evs[4];
    timespec zero = {0, 0};
    int n = kevent(kq, nullptr, 0, evs, 4, &zero);
    if (n > 0) *ev = evs[0];
    return n;
}

void read_counts_bytes_until_the_peer_closes() {
    int sv[2], kq = kqueue();
    ut_check(socketpair(SOCK_STREAM, sv) == 0 && kq >= 0, "read: a socket pair and a queue");
    ut_check(watch(kq, sv[0], EVFILT_READ, EV_ADD) == 0, "read: registered");
    struct kevent ev{};
    ut_check(poll_kq(kq, &ev) == 0, "read: nothing to read, no event");
    write(sv[1], "hello", 5);
    ut_check(poll_kq(kq, &ev) == 1 && ev.data == 5 && !(ev.flags & EV_EOF), "read: data is the bytes waiting");
    write(sv[1], "!!!", 3);
    ut_check(poll_kq(kq, &ev) == 1 && ev.data == 8, "read: level-triggered, the count grows");
    char buf[16];
    ut_check(read(sv[0], buf, sizeof buf) == 8 && poll_kq(kq, &ev) == 0, "read: drained, no event");
    ut_check(watch(kq, sv[0], EVFILT_WRITE, EV_ADD) == 0 && poll_kq(kq, &ev) == 1 && ev.filter == EVFILT_WRITE &&
                 ev.data > 0 && !(ev.flags & EV_EOF),
             "write: room to write on a connected pair");
    write(sv[1], "ab", 2);
    close(sv[1]);
    struct kevent evs[4];
    timespec zero = {0, 0};
    int n = kevent(kq, nullptr, 0, evs, 4, &zero);
    bool read_eof = false, write_eof = false;
    for (int i = 0; i < n; i++) {
        if (evs[i].filter == EVFILT_READ) read_eof = (evs[i].flags & EV_EOF) && evs[i].data == 2;
        if (evs[i].filter == EVFILT_WRITE) write_eof = (evs[i].flags & EV_EOF) != 0;
    }
    ut_check(n == 2 && read_eof, "peer closed: read reports EV_EOF with the bytes left");
    ut_check(write_eof, "peer closed: write reports EV_EOF");
    close(sv[0]);
    ut_check(poll_kq(kq, &ev) == 0, "close: the socket's entries are gone");
    close(kq);
}

void clear_and_oneshot_entries() {
    int sv[2], kq = kqueue();
    ut_check(socketpair(SOCK_STREAM, sv) == 0 && kq >= 0, "clear/oneshot: a socket pair and a queue");
    ut_check(watch(kq, sv[0], EVFILT_READ, EV_ADD | EV_CLEAR) == 0, "EV_CLEAR: registered");
    ut_check(watch(kq, sv[1], EVFILT_READ, EV_ADD | EV_ONESHOT) == 0, "EV_ONESHOT: registered");
    struct kevent ev{};
    write(sv[1], "abc", 3);
    ut_check(poll_kq(kq, &ev) == 1 && ev.ident == static_cast<uint32_t>(sv[0]) && ev.data == 3,
             "EV_CLEAR: reported on new data");
    ut_check(poll_kq(kq, &ev) == 0, "EV_CLEAR: not again without new data");
    write(sv[1], "de", 2);
    ut_check(poll_kq(kq, &ev) == 1 && ev.data == 5, "EV_CLEAR: again after more data");
    write(sv[0], "x", 1);
    ut_check(poll_kq(kq, &ev) == 1 && ev.ident == static_cast<uint32_t>(sv[1]) && ev.data == 1,
             "EV_ONESHOT: reported");
    write(sv[0], "y", 1);
    ut_check(poll_kq(kq, &ev) == 0, "EV_ONESHOT: reported once");
    ut_check(watch(kq, sv[1], EVFILT_READ, EV_DELETE) == -1 && errno == ENOENT, "EV_ONESHOT: the entry is gone");
    close(sv[0]);
    close(sv[1]);
    close(kq);
}

void listener_reports_waiting_connections() {
    int l = socket(AF_LOCAL, SOCK_STREAM), kq = kqueue();
    sockaddr_un a = local_addr("/tmp/sockfilt.l");
    ut_check(l >= 0 && bind(l, &a) == 0 && listen(l, 5) == 0, "listen: a bound local socket listens");
    ut_check(watch(kq, l, EVFILT_READ, EV_ADD) == 0, "listen: registered");
    struct kevent ev{};
    ut_check(poll_kq(kq, &ev) == 0, "listen: nobody connecting, no event");
    int c1 = socket(AF_LOCAL, SOCK_STREAM), c2 = socket(AF_LOCAL, SOCK_STREAM);
    ut_check(connect(c1, &a) == 0 && poll_kq(kq, &ev) == 1 && ev.data == 1, "listen: one connection waits");
    ut_check(connect(c2, &a) == 0 && poll_kq(kq, &ev) == 1 && ev.data == 2, "listen: two connections wait");
    int s = accept(l);
    ut_check(s >= 0 && poll_kq(kq, &ev) == 1 && ev.data == 1, "listen: accept takes one");
    close(s);
    s = accept(l);
    ut_check(s >= 0 && poll_kq(kq, &ev) == 0, "listen: none left, no event");
    close(s);
    close(c1);
    close(c2);
    close(l);
    close(kq);
}

void pipe_beside_a_socket() {
    int fds[2], sv[2], kq = kqueue();
    ut_check(make_pipe(fds) == 0 && socketpair(SOCK_STREAM, sv) == 0 && kq >= 0, "pipe: a pipe, a pair, a queue");
    ut_check(watch(kq, fds[0], EVFILT_READ, EV_ADD) == 0 && watch(kq, sv[0], EVFILT_READ, EV_ADD) == 0,
             "pipe: both read ends registered");
    struct kevent ev{};
    write(fds[1], "pipe", 4);
    ut_check(poll_kq(kq, &ev) == 1 && ev.ident == static_cast<uint32_t>(fds[0]) && ev.data == 4,
             "pipe: only the pipe is ready, with its bytes");
    char buf[8];
    ut_check(read(fds[0], buf, sizeof buf) == 4 && poll_kq(kq, &ev) == 0, "pipe: drained, no event");
    close(fds[1]);
    ut_check(poll_kq(kq, &ev) == 1 && (ev.flags & EV_EOF), "pipe: EV_EOF after the writer closes");
    close(fds[0]);
    close(sv[0]);
    close(sv[1]);
    close(kq);
}

}  // namespace

extern "C" int main() {
    read_counts_bytes_until_the_peer_closes();
    clear_and_oneshot_entries();
    listener_reports_waiting_connections();
    pipe_beside_a_socket();
    ut_done();
}
