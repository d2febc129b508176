// Reading, setting and slewing the time of day: gettimeofday, settimeofday, adjtime and the
// POSIX clock calls. The adjustment state is read by the clock interrupt, so it changes at
// splclock; settime steps the clock at splclock too.
#include "kern/time/kern_time.h"

#include "kern/time/clock.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "kern/time/timetc.h"
#include "kern/cred/ucred.h"

namespace rk {

timezone_rec tz;
int timedelta;  // adjtime correction still to apply, microseconds
int tickdelta;  // applied per tick, signed
settime_memory settime_mem;

void no_lease_updatetime(int) {}
void (*lease_updatetime)(int) = no_lease_updatetime;

constexpr int32_t US_PER_SEC = 1000000;
constexpr int32_t NS_PER_SEC = 1000000000;

namespace {

// The securelevel rules: back by at most a second from the latest time seen, forward by at
// most a second and once per second. 0 or EPERM; tv may be clamped.
int settime_secure(timeval* tv, const timeval& now, const timeval& delta) {
    timeval& maxtime = settime_mem.maxtime;
    timeval& laststep = settime_mem.laststep;
    if (delta.tv_sec < 0 || delta.tv_usec < 0) {
        if (now.tv_sec > maxtime.tv_sec) maxtime = now;
        timeval behind = *tv;
        timevalsub(&behind, &maxtime);
        if (behind.tv_sec < -1) {
            tv->tv_sec = maxtime.tv_sec - 1;
            printf("Time adjustment clamped to -1 second\n");
        }
        return 0;
    }
    if (now.tv_sec == laststep.tv_sec) return EPERM;
    if (delta.tv_sec > 1) {
        tv->tv_sec = now.tv_sec + 1;
        printf("Time adjustment clamped to +1 second\n");
    }
    laststep = *tv;
    return 0;
}

}  // namespace

int settime(timeval* tv) {
    SplGuard g(splclock);
    timeval now;
    microtime(&now);
    timeval delta = *tv;
    timevalsub(&delta, &now);
    if (securelevel > 1) {
        if (int error = settime_secure(tv, now, delta)) return error;
    }
    const timespec ts = {tv->tv_sec, tv->tv_usec * 1000};
    set_timecounter(&ts);
    {
        intrmask_t s = splsoftclock();
        lease_updatetime(delta.tv_sec);
        splx(s);
    }
    resettodr();
    return 0;
}

int gettimeofday(proc* , gettimeofday_args* a) {
    if (a->tp != nullptr) {
        timeval atv;
        microtime(&atv);
        if (int error = copyout(&atv, a->tp, sizeof atv)) return error;
    }
    if (a->tzp != nullptr) return copyout(&tz, a->tzp, sizeof tz);
    return 0;
}

int settimeofday(proc* p, settimeofday_args* a) {
    if (int error = suser(p)) return error;
    timeval atv;
    timezone_rec atz;
    if (a->tp != nullptr) {
        if (int error = copyin(a->tp, &atv, sizeof atv)) return error;
        // Unsigned: a negative count of microseconds is no more valid than a large one.
        if (static_cast<uint32_t>(atv.tv_usec) >= static_cast<uint32_t>(US_PER_SEC)) return EINVAL;
    }
    if (a->tzp != nullptr) {
        if (int error = copyin(a->tzp, &atz, sizeof atz)) return error;
    }
    if (a->tp != nullptr) {
        if (int error = settime(&atv)) return error;
    }
    if (a->tzp != nullptr) tz = atz;
    return 0;
}

int adjtime(proc* p, adjtime_args* a) {
    if (int error = suser(p)) return error;
    timeval atv;
    if (int error = copyin(a->delta, &atv, sizeof atv)) return error;
    int64_t n = int64_t(atv.tv_sec) * US_PER_SEC + atv.tv_usec;
    int step = (n > bigadj || n < -bigadj) ? 10 * tickadj : tickadj;
    n -= n % step;  // toward zero
    int odelta;
    {
        SplGuard g(splclock);
        odelta = timedelta;
        timedelta = static_cast<int>(n);
        tickdelta = n < 0 ? -step : step;
    }
    if (a->olddelta != nullptr) {
        const timeval old = {odelta / US_PER_SEC, odelta % US_PER_SEC};
        (void)copyout(&old, a->olddelta, sizeof old);
    }
    return 0;
}

int clock_gettime(proc* , clock_gettime_args* a) {
    if (a->clock_id != CLOCK_REALTIME) return EINVAL;
    timespec ats;
    nanotime(&ats);
    return copyout(&ats, a->tp, sizeof ats);
}

int clock_settime(proc* p, clock_settime_args* a) {
    if (int error = suser(p)) return error;
    if (a->clock_id != CLOCK_REALTIME) return EINVAL;
    timespec ats;
    if (int error = copyin(a->tp, &ats, sizeof ats)) return error;
    if (static_cast<uint32_t>(ats.tv_nsec) >= static_cast<uint32_t>(NS_PER_SEC)) return EINVAL;
    timeval atv = {ats.tv_sec, ats.tv_nsec / 1000};
    return settime(&atv);
}

int clock_getres(proc* , clock_getres_args* a) {
    if (a->clock_id != CLOCK_REALTIME) return EINVAL;
    if (a->tp == nullptr) return 0;
    const timespec res = {0, static_cast<int32_t>(uint32_t(NS_PER_SEC) / timecounter->tc_frequency)};
    return copyout(&res, a->tp, sizeof res);
}

}  // namespace rk
