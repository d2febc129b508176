// The three interval timers of a process and the time-value arithmetic they share. The real
// timer runs on a callout and keeps its value as an absolute uptime; the virtual and
// profiling timers count down from hardclock. All of them change at splclock.
#include "kern/time/clock.h"
#include "kern/time/kern_time.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

constexpr int32_t US_PER_SEC = 1000000;
constexpr uint32_t ITIMER_MAX_SEC = 100000000;

void timevalfix(timeval* t) {
    if (t->tv_usec < 0) {
        t->tv_sec--;
        t->tv_usec += US_PER_SEC;
    }
    if (t->tv_usec >= US_PER_SEC) {
        t->tv_sec++;
        t->tv_usec -= US_PER_SEC;
    }
}

void timevaladd(timeval* t1, const timeval* t2) {
    t1->tv_sec += t2->tv_sec;
    t1->tv_usec += t2->tv_usec;
    timevalfix(t1);
}

void timevalsub(timeval* t1, const timeval* t2) {
    t1->tv_sec -= t2->tv_sec;
    t1->tv_usec -= t2->tv_usec;
    timevalfix(t1);
}

static bool timerisset(const timeval& t) { return t.tv_sec != 0 || t.tv_usec != 0; }
static bool timercmp_gt(const timeval& a, const timeval& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

int itimerfix(timeval* tv) {
    if (static_cast<uint32_t>(tv->tv_sec) > ITIMER_MAX_SEC || tv->tv_usec < 0 || tv->tv_usec >= US_PER_SEC)
        return EINVAL;
    if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick) tv->tv_usec = tick;
    return 0;
}

int itimerdecr(itimerval* itp, int usec) {
    timeval& v = itp->it_value;
    int overshoot = 0;
    if (v.tv_usec < usec && v.tv_sec == 0) {
        overshoot = usec - v.tv_usec;
    } else {
        if (v.tv_usec < usec) {
            v.tv_usec += US_PER_SEC;
            v.tv_sec--;
        }
        v.tv_usec -= usec;
        if (timerisset(v)) return 1;
    }
    if (timerisset(itp->it_interval)) {
        v = itp->it_interval;
        v.tv_usec -= overshoot;
        if (v.tv_usec < 0) {
            v.tv_usec += US_PER_SEC;
            v.tv_sec--;
        }
    } else {
        v = {0, 0};
    }
    return 0;
}

void hardclock_itimers(proc* p, bool usermode) {
    proc_stats* pstats = p->p_stats;
    if (pstats == nullptr) return;
    itimerval& virt = pstats->p_timer[ITIMER_VIRTUAL];
    if (usermode && timerisset(virt.it_value) && itimerdecr(&virt, tick) == 0) psignal(p, SIGVTALRM);
    itimerval& prof = pstats->p_timer[ITIMER_PROF];
    if (timerisset(prof.it_value) && itimerdecr(&prof, tick) == 0) psignal(p, SIGPROF);
}

void realitexpire(void* arg) {
    auto* p = static_cast<proc*>(arg);
    psignal(p, SIGALRM);
    itimerval& rt = p->p_realtimer;
    if (!timerisset(rt.it_interval)) {
        rt.it_value = {0, 0};
        return;
    }
    for (;;) {
        SplGuard g(splclock);
        timevaladd(&rt.it_value, &rt.it_interval);
        timeval now;
        getmicrouptime(&now);
        if (timercmp_gt(rt.it_value, now)) {
            timeval left = rt.it_value;
            timevalsub(&left, &now);
            p->p_ithandle = timeout(realitexpire, p, tvtohz(&left) - 1);
            return;
        }
    }
}

namespace {

// The timer as getitimer shows it: the real timer's absolute uptime turned into time left.
itimerval itimer_get(proc* p, u_int which) {
    SplGuard g(splclock);
    if (which != ITIMER_REAL) return p->p_stats->p_timer[which];
    itimerval aitv = p->p_realtimer;
    if (timerisset(aitv.it_value)) {
        timeval now;
        getmicrouptime(&now);
        if (timercmp_gt(aitv.it_value, now)) timevalsub(&aitv.it_value, &now);
        else aitv.it_value = {0, 0};
    }
    return aitv;
}

}  // namespace

int getitimer(proc* p, getitimer_args* a) {
    if (a->which > ITIMER_PROF) return EINVAL;
    const itimerval aitv = itimer_get(p, a->which);
    return copyout(&aitv, a->itv, sizeof aitv);
}

int setitimer(proc* p, setitimer_args* a) {
    if (a->which > ITIMER_PROF) return EINVAL;
    itimerval aitv;
    if (a->itv != nullptr) {
        if (int error = copyin(a->itv, &aitv, sizeof aitv)) return error;
    }
    if (a->oitv != nullptr) {
        getitimer_args g = {a->which, a->oitv};
        if (int error = getitimer(p, &g)) return error;
    }
    if (a->itv == nullptr) return 0;
    if (itimerfix(&aitv.it_value) != 0) return EINVAL;
    if (!timerisset(aitv.it_value)) aitv.it_interval = {0, 0};
    else if (itimerfix(&aitv.it_interval) != 0) return EINVAL;
    SplGuard g(splclock);
    if (a->which != ITIMER_REAL) {
        p->p_stats->p_timer[a->which] = aitv;
        return 0;
    }
    if (timerisset(p->p_realtimer.it_value)) untimeout(realitexpire, p, p->p_ithandle);
    if (timerisset(aitv.it_value)) {
        p->p_ithandle = timeout(realitexpire, p, tvtohz(&aitv.it_value));
        timeval now;
        getmicrouptime(&now);
        timevaladd(&aitv.it_value, &now);
    }
    p->p_realtimer = aitv;
    return 0;
}

}  // namespace rk
