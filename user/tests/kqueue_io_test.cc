// Event queues on pipes from user mode: the read filter's data is the bytes queued, EV_CLEAR
// reports again only after more arrive, the write filter's data is the room left, and the
// reader sees EV_EOF once the writer has gone.
#include "rk_event.h"
#include "rk_io.h"

namespace {

enum : int16_t { EVFILT_READ = -1, EVFILT_WRITE = -2 };
enum : uint16_t { EV_ADD = 0x1, EV_CLEAR = 0x20, EV_EOF = 0x8000 };

int add(int kq, int fd, int16_t filter, uint16_t flags) {
    struct kevent c = {static_cast<uint32_t>(fd), filter, static_cast<uint16_t>(EV_ADD | flags), 0, 0, nullptr};
    return kevent(kq, &c, 1, nullptr, 0, nullptr);
}

// The one pending event of fd and filter, with a zero time-out; false when there is none.
bool pending(int kq, int fd, int16_t filter, struct kevent* out) {
    struct kevent ev[4];
    timespec zero = {0, 0};
    int n = kevent(kq, nullptr, 0, ev, 4, &zero);
    for (int i = 0; i < n; i++)
        if (ev[i].ident == static_cast<uint32_t>(fd) && ev[i].filter == filter) {
            *out = ev[i];
            return true;
        }
    return false;
}

// rd and wr are the two ends of a byte stream.
void stream(const char* what, int rd, int wr) {
    char text[96];
    auto check = [&](bool ok, const char* line) {
        size_t n = strlen(what);
        memcpy(text, what, n);
        text[n] = ':';
        text[n + 1] = ' ';
        memcpy(text + n + 2, line, strlen(line) + 1);
        ut_check(ok, text);
    };
    int kq = kqueue();
    struct kevent ev;
    check(add(kq, rd, EVFILT_READ, 0) == 0 && !pending(kq, rd, EVFILT_READ, &ev), "nothing to read, no event");
    write(wr, "0123456789", 10);
    check(pending(kq, rd, EVFILT_READ, &ev) && ev.data == 10, "the read filter counts 10 bytes");
    check(pending(kq, rd, EVFILT_READ, &ev) && ev.data == 10, "reported again while the bytes wait");
    char buf[32];
    read(rd, buf, sizeof buf);
    check(!pending(kq, rd, EVFILT_READ, &ev), "drained, no event");
    int ckq = kqueue();
    check(add(ckq, rd, EVFILT_READ, EV_CLEAR) == 0, "EV_CLEAR registration");
    write(wr, "abcde", 5);
    check(pending(ckq, rd, EVFILT_READ, &ev) && ev.data == 5, "EV_CLEAR: 5 bytes");
    check(!pending(ckq, rd, EVFILT_READ, &ev), "EV_CLEAR: not again without new data");
    write(wr, "fgh", 3);
    check(pending(ckq, rd, EVFILT_READ, &ev) && ev.data == 8, "EV_CLEAR: again after new data, 8 bytes");
    check(add(kq, wr, EVFILT_WRITE, 0) == 0 && pending(kq, wr, EVFILT_WRITE, &ev) && ev.data > 0,
          "the write filter reports room");
    close(wr);
    check(pending(kq, rd, EVFILT_READ, &ev) && (ev.flags & EV_EOF), "the writer gone: EV_EOF");
    close(ckq);
    close(kq);
    close(rd);
}

}  // namespace

extern "C" int main() {
    int p[2];
    ut_check(make_pipe(p) == 0, "pipe");
    stream("pipe", p[0], p[1]);
    ut_done();
}
