// Pipe costs in one process: a 1-byte write and read pair, and the bandwidth of 4 KiB
// writes each read back at once, by the wall clock. In one process every write must stay
// buffered: a blocking write of 8 KiB or more would wait for a reader to copy it directly.
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int PAIRS = 20000;
constexpr int CHUNK = 4096;
constexpr int CHUNKS = 16384;  // 64 MiB
uint8_t buf[CHUNK];

void report(const char* what, uint32_t value, const char* unit) {
    char num[12];
    utoa(value, num);
    ut_print("bench: pipe ");
    ut_print(what);
    ut_print(": ");
    ut_print(num);
    ut_print(unit);
    ut_print("\n");
}

}  // namespace

extern "C" int main() {
    int fds[2];
    ut_check(make_pipe(fds) == 0, "a pipe");
    char c = 'x';
    bool ok = true;
    int64_t t0 = now_us();
    for (int i = 0; i < PAIRS; i++) ok = ok && write(fds[1], &c, 1) == 1 && read(fds[0], &c, 1) == 1;
    int64_t t1 = now_us();
    ut_check(ok, "every byte came back");
    report("1-byte write and read", static_cast<uint32_t>(t1 - t0) * 1000u / PAIRS, " ns");
    ok = true;
    t0 = now_us();
    for (int i = 0; i < CHUNKS; i++) ok = ok && write(fds[1], buf, CHUNK) == CHUNK && read(fds[0], buf, CHUNK) == CHUNK;
    t1 = now_us();
    ut_check(ok, "every chunk came back");
    uint32_t us = static_cast<uint32_t>(t1 - t0);
    report("4 KiB write and read bandwidth", us == 0 ? 0 : uint32_t(CHUNK) * CHUNKS / us, " MB/s");
    close(fds[0]);
    close(fds[1]);
    ut_done();
}
