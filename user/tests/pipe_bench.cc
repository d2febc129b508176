// Pipe costs between two processes, by the wall clock: the round trip of one byte through
// a pair of pipes, and the bandwidth of 4 KiB writes (through the buffer) and of 64 KiB
// writes (copied once, straight from the writer's pages).
#include "rk_io.h"
#include "utest.h"

namespace {

constexpr int ROUND_TRIPS = 10000;
constexpr uint32_t TOTAL = 64u << 20;
uint8_t buf[65536];
int ping[2], pong[2], data[2];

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

int echo(void*) {
    char c;
    for (int i = 0; i < ROUND_TRIPS; i++)
        if (read(ping[0], &c, 1) != 1 || write(pong[1], &c, 1) != 1) return 1;
    return 0;
}

void round_trip() {
    make_pipe(ping);
    make_pipe(pong);
    int pid = spawn(echo, nullptr);
    char c = 'x';
    bool ok = true;
    int64_t t0 = now_us();
    for (int i = 0; i < ROUND_TRIPS && ok; i++) ok = write(ping[1], &c, 1) == 1 && read(pong[0], &c, 1) == 1;
    uint32_t us = static_cast<uint32_t>(now_us() - t0);
    ut_check(ok && reap(pid) == 0, "every byte came back");
    report("round trip of 1 byte between two processes", us * 10 / (ROUND_TRIPS / 100), " ns");
    close(ping[0]);
    close(ping[1]);
    close(pong[0]);
    close(pong[1]);
}

int writer(void* arg) {
    uint32_t chunk = *static_cast<uint32_t*>(arg);
    close(data[0]);
    for (uint32_t done = 0; done < TOTAL; done += chunk)
        if (write(data[1], buf, chunk) != static_cast<int>(chunk)) return 1;
    return 0;
}

void bandwidth(uint32_t chunk, const char* what) {
    make_pipe(data);
    int pid = spawn(writer, &chunk);
    close(data[1]);
    uint32_t total = 0;
    int r;
    int64_t t0 = now_us();
    while ((r = read(data[0], buf, sizeof buf)) > 0) total += static_cast<uint32_t>(r);
    uint32_t us = static_cast<uint32_t>(now_us() - t0);
    ut_check(total == TOTAL && reap(pid) == 0, "every byte arrived");
    report(what, us == 0 ? 0 : TOTAL / us, " MB/s");
    close(data[0]);
}

}  // namespace

extern "C" int main() {
    round_trip();
    bandwidth(4096, "bandwidth of 4 KiB writes");
    bandwidth(65536, "bandwidth of 64 KiB writes");
    ut_done();
}
