// The memory disk over the loader's preloaded image: root ("md_test root") reads the whole of
// /dev/rmd0 and prints its size and SHA-256 (the host compares them with the image's), and
// hostile reads are errors; an unprivileged process ("md_test user") cannot open it. Over an MBR
// image ("md_test slices") each slice node is read whole and its digest printed, or "absent".
#include "sha256.h"
#include "utest.h"

namespace {

enum : int { EACCES = 13, EFAULT = 14, EINVAL = 22 };
constexpr int MAX_SLICE = 8;
enum : int { O_RDONLY = 0 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
constexpr uint32_t CHUNK = 64 * 1024;

bool fails(int r, int error) { return r == -1 && errno == error; }
int open(const char* path, int flags) { return syscall(SYS_open, path, flags, 0); }
int read(int fd, void* buf, uint32_t n) { return syscall(SYS_read, fd, buf, n); }

uint8_t data[CHUNK];

// Reads fd to its end and prints "NAME: bytes N sha256 HEX".
bool print_digest(int fd, const char* name) {
    sha256 sum;
    uint32_t total = 0;
    int n;
    while ((n = read(fd, data, CHUNK)) > 0) {
        sum.update(data, static_cast<uint32_t>(n));
        total += static_cast<uint32_t>(n);
    }
    char line[128];
    line[0] = 0;
    memcpy(line, name, strlen(name) + 1);
    memcpy(line + strlen(line), ": bytes ", 9);
    char num[16];
    utoa(total, num);
    memcpy(line + strlen(line), num, strlen(num) + 1);
    memcpy(line + strlen(line), " sha256 ", 9);
    sum.final(line + strlen(line));
    ut_print(line);
    ut_print("\n");
    return n == 0;
}

// The slice nodes appear when the whole disk is first opened and its MBR read.
void slices() {
    int whole = open("/dev/rmd0", O_RDONLY);
    ut_check(whole >= 0, "root opens /dev/rmd0");
    for (int s = 1; s <= MAX_SLICE; s++) {
        char path[32] = "/dev/rmd0s";
        char name[16] = "md0s";
        char num[4];
        utoa(static_cast<uint32_t>(s), num);
        memcpy(path + strlen(path), num, strlen(num) + 1);
        memcpy(name + strlen(name), num, strlen(num) + 1);
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            ut_print(name);
            ut_print(": absent\n");
            continue;
        }
        ut_check(print_digest(fd, name), "a slice reads to its end without an error");
        close(fd);
    }
    close(whole);
}

}  // namespace

extern "C" int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "user") == 0) {
        ut_check(fails(open("/dev/rmd0", O_RDONLY), EACCES), "uid 1000 cannot open the disk");
        ut_done();
    }
    if (argc > 1 && strcmp(argv[1], "slices") == 0) {
        slices();
        ut_done();
    }
    int fd = open("/dev/rmd0", O_RDONLY);
    ut_check(fd >= 0, "root opens /dev/rmd0");
    ut_check(print_digest(fd, "md0"), "the device reads to its end without an error");

    // Raw-device rules: whole sectors into mapped user memory only.
    int again = open("/dev/rmd0", O_RDONLY);
    ut_check(again >= 0 && read(again, data, 100) == -1, "a partial-sector read is an error");
    ut_check(fails(read(again, reinterpret_cast<void*>(KERNEL_ADDR), 512), EFAULT), "a kernel-address buffer: EFAULT");
    ut_check(fails(read(again, reinterpret_cast<void*>(0x1000), 512), EFAULT), "an unmapped buffer: EFAULT");
    ut_check(read(again, data, 0x80000000u) == -1, "a huge length is an error");
    close(again);
    close(fd);
    ut_done();
}
