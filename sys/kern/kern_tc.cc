// Stand-in clock until the timecounter code lands: uptime is whatever was last set, the
// current counter is the dummy one, and the cheap readers equal the precise ones.
#include "kern/time.h"
#include "kern/timetc.h"

namespace rk {

volatile time_t time_second;
timeval boottime;

static timeval standin_uptime;

static uint32_t dummy_get_timecount(struct timecounter*) {
    static uint32_t now;
    return ++now;
}

static struct timecounter dummy_timecounter = {
    dummy_get_timecount, nullptr, 0xffffffff, 1000000, "dummy", nullptr,
    0, 0, 0, 0, 0, 0, 0, 0, {0, 0}, {0, 0}, nullptr, nullptr, nullptr,
};

struct timecounter* volatile timecounter = &dummy_timecounter;

void tc_standin_set_uptime(const timeval& uptime) {
    standin_uptime = uptime;
    time_second = boottime.tv_sec + uptime.tv_sec;
}

void microuptime(timeval* tv) { *tv = standin_uptime; }

void nanouptime(timespec* ts) {
    ts->tv_sec = standin_uptime.tv_sec;
    ts->tv_nsec = standin_uptime.tv_usec * 1000;
}

void microtime(timeval* tv) {
    tv->tv_sec = boottime.tv_sec + standin_uptime.tv_sec;
    tv->tv_usec = boottime.tv_usec + standin_uptime.tv_usec;
    while (tv->tv_usec >= 1000000) {
        tv->tv_usec -= 1000000;
        tv->tv_sec++;
    }
}

void nanotime(timespec* ts) {
    timeval tv;
    microtime(&tv);
    ts->tv_sec = tv.tv_sec;
    ts->tv_nsec = tv.tv_usec * 1000;
}

void getmicrotime(timeval* tv) { microtime(tv); }
void getnanotime(timespec* ts) { nanotime(ts); }
void getmicrouptime(timeval* tv) { microuptime(tv); }
void getnanouptime(timespec* ts) { nanouptime(ts); }

}  // namespace rk
