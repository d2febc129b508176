// The null system call's cost through both entries, in processor cycles per call.
#include "rawcall.h"
#include "utest.h"

namespace {

constexpr int CALLS = 20000;

uint64_t rdtsc() {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return uint64_t(hi) << 32 | lo;
}

void report(const char* name, uint64_t cycles) {
    char num[12];
    utoa(static_cast<uint32_t>(cycles) / CALLS, num);  // no 64-bit division in this library
    ut_print("bench: null system call (");
    ut_print(name);
    ut_print("): ");
    ut_print(num);
    ut_print(" cycles\n");
}

}  // namespace

extern "C" int main() {
    for (const raw_entry& e : raw_entries) {
        e.call(KT_ECHO, 0, 0, 0);
        uint64_t t0 = rdtsc();
        for (int i = 0; i < CALLS; i++) e.call(KT_ECHO, 0, 0, 0);
        report(e.name, rdtsc() - t0);
    }
    ut_done();
}
