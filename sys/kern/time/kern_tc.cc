// Timecounters: hardware counters converted to uptime and time of day through per-counter
// scales. Each counter has a ring of copies; tco_forward fills a spare and only then swaps
// the `timecounter` pointer, so a reader that took the pointer once needs no lock.
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/time/time.h"
#include "kern/time/timetc.h"

namespace rk {

volatile time_t time_second;
timeval boottime;
int tco_method;
SYSCTL_STRUCT(_kern, OID_AUTO, boottime, CTLFLAG_RD, &boottime, timeval);
SYSCTL_NODE(_kern, OID_AUTO, timecounter, CTLFLAG_RW, nullptr);
SYSCTL_INT(_kern_timecounter, OID_AUTO, method, CTLFLAG_RW, &tco_method, 0);

constexpr int NTIMECOUNTER_COPIES = 5;  // the published one and four spares
constexpr uint64_t NS_PER_SEC = 1000000000;

static uint32_t dummy_get_timecount(struct timecounter*) {
    static uint32_t now;
    return ++now;
}

static struct timecounter dummy_timecounter = {
    dummy_get_timecount, nullptr, 0xffffffff, 1000000, "dummy", nullptr, 0,
    0,                                        // 1 us per count does not fit 0.32
    1000, 0,                                  // 1000 ns per count
    0, 0, 0, 0, {0, 0}, {0, 0}, &dummy_timecounter, &dummy_timecounter, &dummy_timecounter,
};

struct timecounter* volatile timecounter = &dummy_timecounter;

static inline uint32_t tco_delta(struct timecounter* tc) {
    return (tc->tc_get_timecount(tc) - tc->tc_offset_count) & tc->tc_counter_mask;
}

static void tco_setscales(struct timecounter* tc) {
    uint64_t scale = ((NS_PER_SEC << 32) + static_cast<uint64_t>(tc->tc_adjustment)) / tc->tc_tweak->tc_frequency;
    tc->tc_scale_micro = static_cast<uint32_t>(scale / 1000);
    tc->tc_scale_nano_i = static_cast<uint32_t>(scale >> 32);
    tc->tc_scale_nano_f = static_cast<uint32_t>(scale);
}

void microuptime(timeval* tv) {
    struct timecounter* tc = timecounter;
    tv->tv_sec = static_cast<int32_t>(tc->tc_offset_sec);
    uint32_t usec = tc->tc_offset_micro + static_cast<uint32_t>((uint64_t(tco_delta(tc)) * tc->tc_scale_micro) >> 32);
    if (usec > 999999) {
        usec -= 1000000;
        tv->tv_sec++;
    }
    tv->tv_usec = static_cast<int32_t>(usec);
}

void nanouptime(timespec* ts) {
    struct timecounter* tc = timecounter;
    ts->tv_sec = static_cast<int32_t>(tc->tc_offset_sec);
    uint64_t nano = tc->tc_offset_nano + uint64_t(tco_delta(tc)) * tc_scale_nano(tc);
    uint32_t ns = static_cast<uint32_t>(nano >> 32);
    if (ns >= NS_PER_SEC) {
        ns -= NS_PER_SEC;
        ts->tv_sec++;
    }
    ts->tv_nsec = static_cast<int32_t>(ns);
}

void microtime(timeval* tv) {
    microuptime(tv);
    tv->tv_sec += boottime.tv_sec;
    tv->tv_usec += boottime.tv_usec;
    while (tv->tv_usec >= 1000000) {
        tv->tv_usec -= 1000000;
        tv->tv_sec++;
    }
}

void nanotime(timespec* ts) {
    nanouptime(ts);
    ts->tv_sec += boottime.tv_sec;
    ts->tv_nsec += boottime.tv_usec * 1000;
    while (ts->tv_nsec >= static_cast<int32_t>(NS_PER_SEC)) {
        ts->tv_nsec -= NS_PER_SEC;
        ts->tv_sec++;
    }
}

void getmicrotime(timeval* tv) {
    if (tco_method) return microtime(tv);
    *tv = timecounter->tc_microtime;
}

void getnanotime(timespec* ts) {
    if (tco_method) return nanotime(ts);
    *ts = timecounter->tc_nanotime;
}

void getmicrouptime(timeval* tv) {
    if (tco_method) return microuptime(tv);
    struct timecounter* tc = timecounter;
    tv->tv_sec = static_cast<int32_t>(tc->tc_offset_sec);
    tv->tv_usec = static_cast<int32_t>(tc->tc_offset_micro);
}

void getnanouptime(timespec* ts) {
    if (tco_method) return nanouptime(ts);
    struct timecounter* tc = timecounter;
    ts->tv_sec = static_cast<int32_t>(tc->tc_offset_sec);
    ts->tv_nsec = static_cast<int32_t>(tc->tc_offset_nano >> 32);
}

// Starts copy `tc` at the current uptime and count.
static void tco_start(struct timecounter* tc) {
    timespec ts;
    nanouptime(&ts);
    tc->tc_offset_sec = static_cast<uint32_t>(ts.tv_sec);
    tc->tc_offset_nano = static_cast<uint64_t>(ts.tv_nsec) << 32;
    tc->tc_offset_micro = static_cast<uint32_t>(ts.tv_nsec / 1000);
    tc->tc_offset_count = tc->tc_get_timecount(tc);
}

void init_timecounter(struct timecounter* tc) {
    tc->tc_adjustment = 0;
    tc->tc_tweak = tc;
    tco_setscales(tc);
    tc->tc_offset_count = tc->tc_get_timecount(tc);
    if (timecounter == &dummy_timecounter) {
        tc->tc_avail = tc;
    } else {
        struct timecounter* reg = timecounter->tc_tweak;
        tc->tc_avail = reg->tc_avail;
        reg->tc_avail = tc;
    }
    auto* copies = static_cast<struct timecounter*>(
        malloc(NTIMECOUNTER_COPIES * sizeof(struct timecounter), M_TIMECOUNTER, M_WAITOK));
    for (int i = 0; i < NTIMECOUNTER_COPIES; i++) {
        copies[i] = *tc;
        copies[i].tc_other = &copies[(i + 1) % NTIMECOUNTER_COPIES];
    }
    tc->tc_other = &copies[0];
    printf("Timecounter \"%s\"  frequency %lu Hz\n", tc->tc_name, static_cast<u_long>(tc->tc_frequency));
    tco_start(&copies[0]);
    timecounter = &copies[0];
}

void update_timecounter(struct timecounter* tc) {
    // The copies pick the new frequency up at their next second.
    tco_setscales(tc->tc_tweak);
}

void set_timecounter(const timespec* ts) {
    timespec up;
    nanouptime(&up);
    boottime.tv_sec = ts->tv_sec - up.tv_sec;
    boottime.tv_usec = (ts->tv_nsec - up.tv_nsec) / 1000;
    if (boottime.tv_usec < 0) {
        boottime.tv_usec += 1000000;
        boottime.tv_sec--;
    }
    tco_forward(1);
}

void switch_timecounter(struct timecounter* newtc) {
    SplGuard g(splclock);
    struct timecounter* reg = newtc->tc_tweak;
    if (reg == timecounter->tc_tweak) return;
    // A spare of the new counter: none of its copies is being read while another counter is.
    struct timecounter* tc = reg->tc_other;
    struct timecounter* keep = tc->tc_other;
    *tc = *reg;
    tc->tc_other = keep;
    tco_setscales(tc);
    tco_start(tc);
    timecounter = tc;
}

// Advances spare copy `tco` of `tc` to now and publishes it.
void tco_forward(int force) {
    struct timecounter* tc = timecounter;
    struct timecounter* tco = tc->tc_other;
    struct timecounter* keep = tco->tc_other;
    *tco = *tc;
    tco->tc_other = keep;
    uint32_t delta = tco_delta(tco);
    tco->tc_offset_count = (tco->tc_offset_count + delta) & tco->tc_counter_mask;
    tco->tc_offset_nano += uint64_t(delta) * tc_scale_nano(tco);

    if (tco->tc_poll_pps != nullptr) tco->tc_poll_pps(tco);
    if (timedelta != 0) {
        boottime.tv_usec += tickdelta;
        while (boottime.tv_usec >= 1000000) {
            boottime.tv_usec -= 1000000;
            boottime.tv_sec++;
        }
        while (boottime.tv_usec < 0) {
            boottime.tv_usec += 1000000;
            boottime.tv_sec--;
        }
        timedelta -= tickdelta;
    }
    while ((tco->tc_offset_nano >> 32) >= NS_PER_SEC) {
        tco->tc_offset_nano -= NS_PER_SEC << 32;
        tco->tc_offset_sec++;
        ntp_update_second(tco);
        tco_setscales(tco);
        force++;
    }
    if (tco_method && !force) return;

    uint32_t ns = static_cast<uint32_t>(tco->tc_offset_nano >> 32);
    tco->tc_offset_micro = ns / 1000;
    int32_t sec = static_cast<int32_t>(tco->tc_offset_sec) + boottime.tv_sec;
    int32_t nsec = static_cast<int32_t>(ns) + boottime.tv_usec * 1000;
    int32_t usec = static_cast<int32_t>(tco->tc_offset_micro) + boottime.tv_usec;
    if (nsec >= static_cast<int32_t>(NS_PER_SEC)) {
        nsec -= NS_PER_SEC;
        usec -= 1000000;
        sec++;
    }
    tco->tc_nanotime = {sec, nsec};
    tco->tc_microtime = {sec, usec};
    time_second = sec;
    timecounter = tco;
}

int getsystimes(const getsystimes_args* uap) {
    if (uap->uptime != nullptr) {
        timeval up;
        microuptime(&up);
        if (copyout(&up, uap->uptime, sizeof up) != 0) return EFAULT;
    }
    if (uap->boottime != nullptr && copyout(&boottime, uap->boottime, sizeof boottime) != 0) return EFAULT;
    return 0;
}

int getsystimes(proc* , getsystimes_args* uap) { return getsystimes(uap); }

int sysctl_kern_timecounter_hardware(char* old, size_t oldlen, const char* newname) {
    struct timecounter* reg = timecounter->tc_tweak;
    if (old != nullptr) strlcpy(old, reg->tc_name, oldlen < 32 ? oldlen : 32);
    if (newname == nullptr || strcmp(newname, reg->tc_name) == 0) return 0;
    struct timecounter* tc = reg;
    do {
        if (strcmp(tc->tc_name, newname) == 0) {
            (void)tc->tc_get_timecount(tc);
            switch_timecounter(tc);
            return 0;
        }
        tc = tc->tc_avail;
    } while (tc != nullptr && tc != reg);
    return EINVAL;
}

constexpr size_t TC_NAME_MAX = 32;

static int sysctl_kern_timecounter_hardware_req(SYSCTL_HANDLER_ARGS) {
    char name[TC_NAME_MAX];
    (void)sysctl_kern_timecounter_hardware(name, sizeof name, nullptr);
    int error = sysctl_handle_string(oidp, name, sizeof name, req);
    if (error != 0 || req->newptr == nullptr) return error;
    return sysctl_kern_timecounter_hardware(nullptr, 0, name);
}
SYSCTL_PROC(_kern_timecounter, OID_AUTO, hardware, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_kern_timecounter_hardware_req, "A");

}  // namespace rk
