// Sequential reads of the memory disk over a preloaded image, by the wall clock: the whole of
// /dev/rmd0 in 64 KiB reads, several passes (tests/kernel/md_image.py preloads the image).
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int O_RDONLY = 0;
constexpr int PASSES = 4;
constexpr uint32_t CHUNK = 64 * 1024;
uint8_t buf[CHUNK];

}  // namespace

extern "C" int main() {
    int fd = syscall(SYS_open, "/dev/rmd0", O_RDONLY, 0);
    ut_check(fd >= 0, "root opens /dev/rmd0");
    uint32_t total_kb = 0;
    int64_t t0 = now_us();
    for (int pass = 0; pass < PASSES && fd >= 0; pass++) {
        int r;
        long long off = 0;
        while ((r = pread(fd, buf, CHUNK, off)) > 0) {
            total_kb += static_cast<uint32_t>(r) / 1024;
            off += r;
        }
        ut_check(r == 0, "the pass reads to the end");
    }
    uint32_t us = static_cast<uint32_t>(now_us() - t0);
    char num[12];
    // KiB per millisecond is within 2.4 % of MB/s; 32-bit arithmetic only (no 64-bit division).
    uint32_t ms = us / 1000;
    utoa(ms == 0 ? 0 : total_kb / ms, num);
    ut_print("bench: md0 sequential read in 64 KiB reads: ");
    ut_print(num);
    ut_print(" MB/s\n");
    ut_done();
}
