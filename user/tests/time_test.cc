// The time calls from user mode: the time of day advances, nanosleep sleeps at least the time
// asked (the time it took is printed, not bounded above), the real interval timer counts
// down, and the calls' errors.
#include "proc_calls.h"

using uproc::itimerval;
using uproc::timespec;
using uproc::timeval;

extern "C" {
int gettimeofday(timeval* tv, void* tz);
int clock_gettime(int id, timespec* ts);
int clock_getres(int id, timespec* ts);
int nanosleep(const timespec* rq, timespec* rm);
int setitimer(int which, const itimerval* value, itimerval* old);
int getitimer(int which, itimerval* value);
}

namespace {

enum : int { EFAULT = 14, EINVAL = 22, ITIMER_REAL = 0 };
constexpr uint32_t KERNEL_ADDR = 0xc0100000;
constexpr int64_t TICK_US = 10000;

bool fails(int r, int error) { return r == -1 && errno == error; }

int64_t us(const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

void print_us(const char* what, int64_t v) {
    char buf[12];
    utoa(static_cast<unsigned>(v), buf);
    ut_print(what);
    ut_print(buf);
    ut_print(" us\n");
}

timeval now() {
    timeval tv = {0, 0};
    gettimeofday(&tv, nullptr);
    return tv;
}

void time_of_day() {
    timeval a = now();
    ut_check(a.tv_usec >= 0 && a.tv_usec < 1000000, "gettimeofday: microseconds in range");
    timeval b = a;
    for (int i = 0; i < 1000000 && us(b) == us(a); i++) b = now();
    ut_check(us(b) > us(a), "gettimeofday advances");
    timespec ts = {0, 0};
    ut_check(clock_gettime(0, &ts) == 0 && ts.tv_sec >= a.tv_sec, "clock_gettime of the real-time clock");
    ut_check(fails(clock_gettime(1, &ts), EINVAL), "clock_gettime of another clock: EINVAL");
    ut_check(clock_getres(0, &ts) == 0 && ts.tv_sec == 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000,
             "clock_getres: under a second");
    ut_check(fails(gettimeofday(reinterpret_cast<timeval*>(KERNEL_ADDR), nullptr), EFAULT),
             "gettimeofday into the kernel: EFAULT");
}

void sleeps() {
    static const int32_t asked_ms[] = {20, 150};
    for (int32_t ms : asked_ms) {
        timespec rq = {0, ms * 1000000}, rm = {0, 0};
        timeval a = now();
        int r = nanosleep(&rq, &rm);
        timeval b = now();
        ut_check(r == 0, "nanosleep returns 0");
        print_us("nanosleep slept ", us(b) - us(a));
        // The kernel measures the sleep on the clock as of the last tick, up to a tick (10 ms)
        // behind the precise reading here.
        ut_check(us(b) - us(a) >= ms * 1000 - TICK_US, "nanosleep sleeps at least the time asked");
    }
    timespec bad = {0, 1000000000}, none = {0, 0};
    ut_check(fails(nanosleep(&bad, nullptr), EINVAL), "nanosleep of 1000000000 ns: EINVAL");
    // A refused request hands back no time left: never what the kernel's stack held.
    static const timespec refused[] = {{0, 1000000000}, {0, -1}, {5, 0x7fffffff}, {-1, -1}};
    bool clean = true;
    for (const timespec& rq : refused) {
        timespec rm = {0x5a5a5a5a, 0x5a5a5a5a};
        clean = clean && fails(nanosleep(&rq, &rm), EINVAL) && rm.tv_sec == 0 && rm.tv_nsec == 0;
    }
    ut_check(clean, "EINVAL for bad nanoseconds copies out a zero remainder");
    ut_check(nanosleep(&none, nullptr) == 0, "nanosleep of nothing returns at once");
    ut_check(fails(nanosleep(&none, reinterpret_cast<timespec*>(KERNEL_ADDR)), EFAULT),
             "a remainder in the kernel: EFAULT");
}

void real_timer() {
    itimerval set = {{0, 0}, {5, 0}}, got = {{0, 0}, {0, 0}};
    ut_check(setitimer(ITIMER_REAL, &set, nullptr) == 0, "setitimer of the real timer");
    ut_check(getitimer(ITIMER_REAL, &got) == 0, "getitimer of the real timer");
    int64_t first = us(got.it_value);
    ut_check(first > 4000000 && first <= 5000000, "the real timer has up to 5 s left");
    timespec rq = {0, 100000000};
    (void)nanosleep(&rq, nullptr);
    ut_check(getitimer(ITIMER_REAL, &got) == 0, "getitimer again");
    print_us("real timer counted down by ", first - us(got.it_value));
    ut_check(first - us(got.it_value) >= 100000, "it counted down while the program slept");
    itimerval off = {{0, 0}, {0, 0}}, old = {{0, 0}, {0, 0}};
    ut_check(setitimer(ITIMER_REAL, &off, &old) == 0 && us(old.it_value) > 0, "clearing hands the time left back");
    ut_check(getitimer(ITIMER_REAL, &got) == 0 && us(got.it_value) == 0, "and the timer is off");
    ut_check(fails(getitimer(3, &got), EINVAL), "getitimer of timer 3: EINVAL");
    ut_check(fails(setitimer(-1, &set, nullptr), EINVAL), "setitimer of timer -1: EINVAL");
    itimerval huge = {{0, 0}, {100000001, 0}};
    ut_check(fails(setitimer(ITIMER_REAL, &huge, nullptr), EINVAL), "a value past 100000000 s: EINVAL");
}

}  // namespace

extern "C" int main() {
    time_of_day();
    sleeps();
    real_timer();
    ut_done();
}
