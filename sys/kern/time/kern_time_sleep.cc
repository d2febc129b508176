// nanosleep: a sleep on an address nothing wakes, so only the timeout or a signal ends it.
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"
#include "kern/time/clock.h"
#include "kern/time/kern_time.h"
#include "vm/map/vm_map.h"

namespace rk {

namespace {

constexpr int32_t NS_PER_SEC = 1000000000;
constexpr int PSLEEP_NANO = 32;  // sleep priority
char nanowait;

void timespecadd(timespec* t, const timespec& d) {
    t->tv_sec += d.tv_sec;
    t->tv_nsec += d.tv_nsec;
    if (t->tv_nsec >= NS_PER_SEC) {
        t->tv_sec++;
        t->tv_nsec -= NS_PER_SEC;
    }
}

void timespecsub(timespec* t, const timespec& d) {
    t->tv_sec -= d.tv_sec;
    t->tv_nsec -= d.tv_nsec;
    if (t->tv_nsec < 0) {
        t->tv_sec--;
        t->tv_nsec += NS_PER_SEC;
    }
}

bool timespec_ge(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

}  // namespace

int nanosleep1(proc*, const timespec* rqt, timespec* rmt) {
    if (rqt->tv_nsec < 0 || rqt->tv_nsec >= NS_PER_SEC) return EINVAL;
    if (rqt->tv_sec < 0 || (rqt->tv_sec == 0 && rqt->tv_nsec == 0)) return 0;
    timespec end, now;
    getnanouptime(&now);
    end = now;
    timespecadd(&end, *rqt);
    timespec left = *rqt;
    int error;
    for (;;) {
        timeval tv = {left.tv_sec, left.tv_nsec / 1000};
        error = tsleep(&nanowait, PSLEEP_NANO | PCATCH, "nanslp", tvtohz(&tv));
        getnanouptime(&now);
        if (error != EWOULDBLOCK) break;
        if (timespec_ge(now, end)) return 0;
        left = end;
        timespecsub(&left, now);
    }
    if (rmt != nullptr) {
        *rmt = end;
        timespecsub(rmt, now);
        if (rmt->tv_sec < 0) *rmt = {0, 0};
    }
    return error == ERESTART ? EINTR : error;
}

int nanosleep(proc* p, nanosleep_args* a) {
    timespec rqt, rmt = {0, 0};  // an invalid request copies out no time left, not stack bytes
    if (int error = copyin(a->rqtp, &rqt, sizeof rqt)) return error;
    if (a->rmtp != nullptr && !useracc(a->rmtp, sizeof rmt, VM_PROT_WRITE)) return EFAULT;
    int error = nanosleep1(p, &rqt, &rmt);
    if (error != 0 && a->rmtp != nullptr) {
        if (int error2 = copyout(&rmt, a->rmtp, sizeof rmt)) error = error2;
    }
    return error;
}

}  // namespace rk
