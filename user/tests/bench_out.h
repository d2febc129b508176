// How the benchmark programs print, in both kernels: tools/bench-ratio builds the same source
// for Linux (the host's C library, -m32 -static) and for ours (the test library). Each figure
// is one line "bench: NAME: VALUE UNIT"; nothing is bounded.
#pragma once
#ifdef __linux__
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>
#else
#include "rk_io.h"
#include "utest.h"
#endif

namespace bench {

#ifdef __linux__
inline void out(const char* s) { (void)!write(1, s, strlen(s)); }
inline void fail(const char* what) {
    out("bench: failed: ");
    out(what);
    out("\n");
}
[[noreturn]] inline void finish() { _exit(0); }
inline int64_t now_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}
#else
inline void out(const char* s) { ut_print(s); }
inline void fail(const char* what) { ut_check(false, what); }
[[noreturn]] inline void finish() { ut_done(); }
using ::now_us;
#endif

inline void out_number(uint32_t value) {
    char num[12];
    int n = 0;
    do num[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    char text[12];
    for (int i = 0; i < n; i++) text[i] = num[n - 1 - i];
    text[n] = '\0';
    out(text);
}

inline void report(const char* what, uint32_t value, const char* unit) {
    out("bench: ");
    out(what);
    out(": ");
    out_number(value);
    out(unit);
    out("\n");
}

// Nanoseconds per operation from a time in microseconds (the library has no 64-bit division).
inline uint32_t ns_each(int64_t us, uint32_t ops) {
    auto t = static_cast<uint32_t>(us);
    return t / ops * 1000 + t % ops * 1000 / ops;
}

}  // namespace bench
