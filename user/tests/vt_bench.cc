// Characters per second written to the VGA text console's shown screen, every line scrolling
// the screen: plain text, and text with colour and erase-to-end-of-line sequences. The same
// source runs in Linux (tools/bench-ratio vt_bench), there on its first virtual terminal, whose
// text console draws into the same QEMU VGA. Each writer goes through its terminal's output
// processing (newline to carriage return and newline). Lines "bench: NAME: VALUE UNIT";
// nothing is bounded.
#ifdef __linux__
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif
#include "bench_out.h"

namespace {

using namespace bench;

constexpr uint32_t TOTAL = 256u << 10;
char text[TOTAL + 128];

#ifdef __linux__
// Linux's first virtual terminal; the bench's initramfs has no node for it.
int open_screen() {
    int fd = open("/dev/tty1", O_WRONLY);
    if (fd < 0 && mknod("/dev/tty1", S_IFCHR | 0600, makedev(4, 1)) == 0) fd = open("/dev/tty1", O_WRONLY);
    return fd;
}
#else
// The console screen, the one shown after boot.
int open_screen() { return syscall(SYS_open, "/dev/ttyv0", 1, 0); }
#endif

void append(uint32_t& n, const char* s) {
    while (*s != '\0' && n < TOTAL) text[n++] = *s++;
}

// Lines of 50-odd characters; with sequences each carries a colour, a reset and an erase.
uint32_t make_text(bool sequences) {
    uint32_t n = 0;
    char num[] = "line 00000: ";
    for (uint32_t line = 0; n < TOTAL; line++) {
        for (uint32_t v = line, i = 9; i >= 5; i--, v /= 10) num[i] = static_cast<char>('0' + v % 10);
        if (sequences) {
            char colour[] = "\x1b[1;30m";
            colour[5] = static_cast<char>('0' + line % 8);
            append(n, colour);
        }
        append(n, num);
        append(n, "the quick brown fox jumps over the lazy dog");
        if (sequences) append(n, "\x1b[0m\x1b[K");
        append(n, "\n");
    }
    return n;
}

void run(int fd, bool sequences, const char* what) {
    uint32_t n = make_text(sequences);
    int64_t t0 = now_us();
    for (uint32_t at = 0; at < n;) {
        uint32_t piece = n - at < 4096 ? n - at : 4096;
        int w = static_cast<int>(write(fd, text + at, piece));
        if (w <= 0) return fail("a write to the console screen");
        at += static_cast<uint32_t>(w);
    }
    int64_t us = now_us() - t0;
    if (us <= 0) us = 1;
    // n * 1e6 / us without 64-bit division: n is below 2^19.
    auto u = static_cast<uint32_t>(us);
    report(what, n / u * 1000000 + (n % u) * 1000 / u * 1000, " chars/s");
}

}  // namespace

extern "C" int main() {
    int fd = open_screen();
    if (fd < 0) {
        fail("the console screen opens");
        finish();
    }
    run(fd, false, "VGA console: text, scrolling every line");
    run(fd, true, "VGA console: text with colour and erase sequences, scrolling");
    close(fd);
    finish();
}
