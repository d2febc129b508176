// Local stream sockets' cost from user mode between two processes over one socketpair: the
// round trip of a byte to a child that echoes it, and the bandwidth of 4096-byte writes the
// child reads, timed by the time-stamp counter and converted with machdep.tsc_freq. Run by
// init, which gives it a process that can fork.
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

// The child: echoes ROUND_TRIPS bytes, then reads CHUNKS chunks and answers one byte.
[[noreturn]] void child(int s) {
    char byte;
    for (int i = 0; i < ROUND_TRIPS; i++)
        if (recvfrom(s, &byte, 1) != 1 || sendto(s, &byte, 1) != 1) _exit(1);
    for (int left = CHUNKS * CHUNK; left > 0;) {
        int n = recvfrom(s, chunk, CHUNK);
        if (n <= 0) _exit(2);
        left -= n;
    }
    _exit(sendto(s, &byte, 1) == 1 ? 0 : 3);
}

}  // namespace

extern "C" int main() {
    int sv[2];
    ut_check(socketpair(SOCK_STREAM, sv) == 0, "a stream pair");
    int freq = sysctl_int("machdep.tsc_freq");
    uint32_t mhz = freq == -1 ? 0 : static_cast<uint32_t>(freq) / 1000000;
    ut_check(mhz != 0, "the time-stamp counter's rate is known");
    if (mhz == 0) mhz = 1;
    int pid = fork();
    if (pid == 0) {
        close(sv[0]);
        child(sv[1]);
    }
    ut_check(pid > 0, "an echoing child");
    close(sv[1]);
    int s = sv[0];
    char byte = 'x';
    bool ok = true;
    uint64_t t0 = rdtsc();
    for (int i = 0; i < ROUND_TRIPS && ok; i++) ok = sendto(s, &byte, 1) == 1 && recvfrom(s, &byte, 1) == 1;
    uint32_t per_trip = static_cast<uint32_t>((rdtsc() - t0) >> 8) / ROUND_TRIPS;  // in 256-cycle units
    ut_check(ok, "every round trip came back");
    print_num("bench: local stream round trip: ", per_trip * 256 * 1000 / mhz, " ns\n");

    t0 = rdtsc();
    for (int i = 0; i < CHUNKS && ok; i++) ok = sendto(s, chunk, CHUNK) == CHUNK;
    ok = ok && recvfrom(s, &byte, 1) == 1;
    // Milliseconds for the whole run, then KiB per second (no 64-bit division here).
    uint32_t ms = static_cast<uint32_t>((rdtsc() - t0) >> 10) / mhz * 1024 / 1000;
    ut_check(ok, "every chunk went through");
    if (ms == 0) ms = 1;
    uint32_t kib = static_cast<uint32_t>(CHUNKS) * (CHUNK / 1024);
    print_num("bench: local stream bandwidth: ", kib * 1000 / ms, " KiB/s\n");
    int status = -1;
    ut_check(wait4(pid, &status, 0, nullptr) == pid && status == 0, "the child saw every byte");
    close(s);
    ut_done();
}
