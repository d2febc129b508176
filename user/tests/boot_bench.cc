// Process 1 of the boot benchmark (tools/bench-boot names it in init_path): its first act is
// one line with the time stamp counter, which under QEMU's instruction counting is the guest's
// time since the machine started in nanoseconds. Then it sleeps until the machine is ended.
#include "rk_libc.h"

namespace {

constexpr int O_WRONLY = 1;

void put_hex(char* at, uint32_t v) {
    for (int i = 7; i >= 0; i--, v >>= 4) at[i] = "0123456789abcdef"[v & 15];
}

}  // namespace

extern "C" int main() {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    char line[] = "boot: tsc 0000000000000000\n";
    put_hex(line + 10, hi);
    put_hex(line + 18, lo);
    int fd = syscall(SYS_open, "/dev/console", O_WRONLY);
    syscall(SYS_write, fd, line, sizeof line - 1);
    struct {
        long sec, nsec;
    } nap = {3600, 0};
    for (;;) syscall(SYS_nanosleep, &nap, nullptr);
}
