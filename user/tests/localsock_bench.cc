// Local stream sockets' cost from user mode over one socketpair: within one process (a send
// and a receive of one byte; 4096-byte transfers) and between two (the round trip of a byte
// to a child that echoes it; 4096-byte writes the child reads), timed by the time-stamp
// counter and converted with machdep.tsc_freq. Run by init, which gives it a process that
// can fork.
#include "localsock.h"

using namespace lsock;

namespace {

constexpr int ROUND_TRIPS = 5000;
constexpr int CHUNK = 4096;
constexpr int CHUNKS = 2048;  // 8 MiB

uint64_t rdtsc() {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return uint64_t(hi) << 32 | lo;
}

void print_num(const char* before, uint32_t v, const char* after) {
    char num[12];
    utoa(v, num);
    ut_print(before);
    ut_print(num);
    ut_print(after);
}

char chunk[CHUNK];
uint32_t mhz = 1;

// Nanoseconds per operation and KiB per second of a run that began at t0 (no 64-bit
// division in this library: the cycle counts are scaled down first).
void report_ns(const char* what, uint64_t t0, uint32_t ops) {
    uint32_t units = static_cast<uint32_t>((rdtsc() - t0) >> 8) / ops;  // 256-cycle units
    ut_print("bench: local stream ");
    print_num(what, units * 256 * 1000 / mhz, " ns\n");
}
void report_bandwidth(const char* what, uint64_t t0) {
    uint32_t ms = static_cast<uint32_t>((rdtsc() - t0) >> 10) / mhz * 1024 / 1000;
    if (ms == 0) ms = 1;
    uint32_t kib = static_cast<uint32_t>(CHUNKS) * (CHUNK / 1024);
    ut_print("bench: local stream ");
    print_num(what, kib * 1000 / ms, " KiB/s\n");
}

// Reads n bytes from s.
bool read_all(int s, int n) {
    for (int got = 0; got < n;) {
        int r = recvfrom(s, chunk, static_cast<size_t>(n - got));
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

// The child: echoes ROUND_TRIPS bytes, then reads CHUNKS chunks and answers one byte.
[[noreturn]] void child(int s) {
    char byte;
    for (int i = 0; i < ROUND_TRIPS; i++)
        if (recvfrom(s, &byte, 1) != 1 || sendto(s, &byte, 1) != 1) _exit(1);
    for (int i = 0; i < CHUNKS; i++)
        if (!read_all(s, CHUNK)) _exit(2);
    _exit(sendto(s, &byte, 1) == 1 ? 0 : 3);
}

bool one_process(int a, int b) {
    char byte = 'x';
    bool ok = true;
    uint64_t t0 = rdtsc();
    for (int i = 0; i < ROUND_TRIPS && ok; i++) ok = sendto(a, &byte, 1) == 1 && recvfrom(b, &byte, 1) == 1;
    report_ns("1-byte send and receive (one process): ", t0, ROUND_TRIPS);
    t0 = rdtsc();
    for (int i = 0; i < CHUNKS && ok; i++) ok = sendto(a, chunk, CHUNK) == CHUNK && read_all(b, CHUNK);
    report_bandwidth("4 KiB send and receive bandwidth (one process): ", t0);
    return ok;
}

bool two_processes(int s) {
    char byte = 'x';
    bool ok = true;
    uint64_t t0 = rdtsc();
    for (int i = 0; i < ROUND_TRIPS && ok; i++) ok = sendto(s, &byte, 1) == 1 && recvfrom(s, &byte, 1) == 1;
    report_ns("round trip (two processes): ", t0, ROUND_TRIPS);
    t0 = rdtsc();
    for (int i = 0; i < CHUNKS && ok; i++) ok = sendto(s, chunk, CHUNK) == CHUNK;
    ok = ok && recvfrom(s, &byte, 1) == 1;
    report_bandwidth("bandwidth (two processes): ", t0);
    return ok;
}

}  // namespace

extern "C" int main() {
    int sv[2];
    ut_check(socketpair(SOCK_STREAM, sv) == 0, "a stream pair");
    int freq = sysctl_int("machdep.tsc_freq");
    mhz = freq == -1 ? 0 : static_cast<uint32_t>(freq) / 1000000;
    ut_check(mhz != 0, "the time-stamp counter's rate is known");
    if (mhz == 0) mhz = 1;
    ut_check(one_process(sv[0], sv[1]), "every byte went through in one process");
    int pid = fork();
    if (pid == 0) {
        close(sv[0]);
        child(sv[1]);
    }
    ut_check(pid > 0, "an echoing child");
    close(sv[1]);
    ut_check(two_processes(sv[0]), "every byte went through to the child and back");
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the child saw every byte");
    close(sv[0]);
    ut_done();
}
