// Generic I/O from user mode. The process starts with a writable memory file holding
// "hello, world\n" on descriptor 0, the same file read-only on 1 and a file of another
// kind on 2. read, write, their vector and positioned forms, and ioctl with its generic
// commands and its checks.
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int RW = 0, RO = 1, OTHER = 2;
enum : int { F_GETFD_ = 1, F_GETFL_ = 3, O_NONBLOCK_ = 4 };

bool same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

void reads() {
    char buf[32];
    ut_check(read(RW, buf, 5) == 5 && same(buf, "hello", 5), "read takes the first bytes");
    ut_check(read(RW, buf, 32) == 8 && same(buf, ", world\n", 8), "and moves on to the rest");
    ut_check(read(RW, buf, 32) == 0, "then reads the end of the file");
    ut_check(pread(RW, buf, 4, 7) == 4 && same(buf, "worl", 4), "pread reads at its offset");
    ut_check(read(RW, buf, 1) == 0, "without moving the file's");
    int n = -1;
    ut_check(ioctl(RO, FIONREAD_, &n) == 0 && n == 13, "FIONREAD counts the bytes ahead");
}

void writes() {
    char buf[32];
    ut_check(pwrite(RW, "HELLO", 5, 0) == 5, "pwrite writes at its offset");
    ut_check(write(RW, "!", 1) == 1, "write goes on at the file's offset");
    k_iovec out[3] = {{(void*)"ab", 2}, {(void*)"", 0}, {(void*)"cde", 3}};
    ut_check(writev(RW, out, 3) == 5, "writev gathers its pieces");
    char a[6] = {}, b[20] = {};
    k_iovec in[2] = {{a, 5}, {b, 20}};
    ut_check(readv(RO, in, 2) == 19, "readv scatters the whole file");
    ut_check(same(a, "HELLO", 5) && same(b, ", world\n!abcde", 14), "and the writes are in it");
    ut_check(fails(write(RO, "x", 1), EBADF_), "write on a read-only descriptor: EBADF");
    ut_check(fails(read(7, buf, 1), EBADF_), "read on an empty slot: EBADF");
    ut_check(fails(read(-1, buf, 1), EBADF_), "read on -1: EBADF");
    ut_check(fails(read(RW, buf, 0x80000000u), EINVAL_), "a count above 2^31 - 1: EINVAL");
    ut_check(fails(pread(RO, (void*)0xfffff000, 4, 0), EFAULT_), "a bad buffer: EFAULT");
}

void vectors() {
    static k_iovec iov[1025];
    static char byte;
    for (k_iovec& v : iov) v = {&byte, 0};
    ut_check(fails(readv(RO, iov, 1025), EINVAL_), "readv with 1025 entries: EINVAL");
    ut_check(readv(RO, iov, 1024) == 0, "with 1024 it runs");
    ut_check(fails(readv(RO, iov, -1), EINVAL_), "a negative count: EINVAL");
    ut_check(fails(pread(OTHER, &byte, 1, 0), ESPIPE_), "pread on a file that is not a vnode: ESPIPE");
    ut_check(fails(pwrite(OTHER, &byte, 1, 0), ESPIPE_), "and pwrite too");
}

void ioctls() {
    int on = 1, off = 0;
    ut_check(ioctl(RW, FIONBIO_, &on) == 0 && (fcntl(RW, F_GETFL_) & O_NONBLOCK_), "FIONBIO sets non-blocking");
    ut_check(ioctl(RW, FIONBIO_, &off) == 0 && !(fcntl(RW, F_GETFL_) & O_NONBLOCK_), "and clears it");
    ut_check(ioctl(RW, FIOCLEX_) == 0 && fcntl(RW, F_GETFD_) == 1, "FIOCLEX sets close-on-exec");
    ut_check(ioctl(RW, FIONCLEX_) == 0 && fcntl(RW, F_GETFD_) == 0, "FIONCLEX clears it");
    ut_check(fails(ioctl(RW, 0x40047401), ENOTTY_), "an unknown command: ENOTTY");
    ut_check(fails(ioctl(RW, 0x80000000u | (5000u << 16) | 0x6601), ENOTTY_), "a 5000-byte parameter: ENOTTY");
    ut_check(fails(ioctl(9, FIONBIO_, &on), EBADF_), "ioctl on an empty slot: EBADF");
    ut_check(fails(ioctl(RW, FIONREAD_, (void*)0xfffff000), EFAULT_), "a bad output parameter: EFAULT");
}

}  // namespace

extern "C" int main() {
    reads();
    writes();
    vectors();
    ioctls();
    ut_done();
}
