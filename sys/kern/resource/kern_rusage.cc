// Usage accounting: the split of a process's run time into user, system and interrupt time,
// the sum of usage records and getrusage. The tick counters change under the statistics
// clock, so they are read at splstatclock.
#include "kern/resource/resourcevar.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "machine/globaldata.h"

namespace rk {

constexpr uint64_t USEC_PER_SEC = 1000000;

// a * b / c through a 128-bit product: a daemon's run time in microseconds times its tick
// count passes 64 bits within days. The result is exact when b <= c, and saturates when the
// quotient would not fit.
uint64_t muldiv64(uint64_t a, uint64_t b, uint64_t c) {
    constexpr uint64_t LO = 0xffffffffu;
    uint64_t p0 = (a & LO) * (b & LO), p1 = (a & LO) * (b >> 32);
    uint64_t p2 = (a >> 32) * (b & LO), p3 = (a >> 32) * (b >> 32);
    uint64_t mid = (p0 >> 32) + (p1 & LO) + (p2 & LO);
    uint64_t lo = (p0 & LO) | (mid << 32);
    uint64_t hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
    if (hi >= c) return ~0ull;
    uint64_t q = 0, r = hi;
    for (int i = 63; i >= 0; i--) {
        bool carry = (r >> 63) != 0;
        r = (r << 1) | ((lo >> i) & 1);
        q <<= 1;
        if (carry || r >= c) {
            r -= c;
            q |= 1;
        }
    }
    return q;
}

static int64_t tv_usec(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

static timeval usec_tv(uint64_t usec) {
    return {static_cast<int32_t>(usec / USEC_PER_SEC), static_cast<int32_t>(usec % USEC_PER_SEC)};
}

// The run time, with the running process's time since the last switch.
static uint64_t run_time(proc* p) {
    uint64_t tu = p->p_runtime;
    if (p != curproc) return tu;
    timeval now;
    microuptime(&now);
    if (tv_usec(now) < tv_usec(switchtime)) {
        uptime_went_backwards(switchtime, now);
        return tu;
    }
    return tu + static_cast<uint64_t>(tv_usec(now) - tv_usec(switchtime));
}

struct cpu_split {
    uint64_t uu, su, iu;
};

// Keeps every part at or above what was reported before, within the run time tu.
static void keep_monotonic(const proc* p, cpu_split* s, uint64_t tu, uint64_t st, uint64_t it) {
    if (s->uu >= p->p_uu && s->su >= p->p_su && s->iu >= p->p_iu) return;
    if (s->uu < p->p_uu)
        s->uu = p->p_uu;
    else if (s->uu + p->p_su + p->p_iu > tu)
        s->uu = tu - p->p_su - p->p_iu;
    if (st == 0) {
        s->su = p->p_su;
    } else {
        s->su = muldiv64(tu - s->uu, st, st + it);
        if (s->su < p->p_su)
            s->su = p->p_su;
        else if (s->uu + s->su + p->p_iu > tu)
            s->su = tu - s->uu - p->p_iu;
    }
    s->iu = tu - s->uu - s->su;
}

void calcru(proc* p, timeval* up, timeval* sp, timeval* ip) {
    uint64_t ut, st, it;
    {
        SplGuard g(splstatclock);
        ut = p->p_uticks;
        st = p->p_sticks;
        it = p->p_iticks;
    }
    uint64_t tt = ut + st + it;
    if (tt == 0) st = tt = 1;
    uint64_t tu = run_time(p);
    uint64_t ptu = p->p_uu + p->p_su + p->p_iu;
    if (tu < ptu || static_cast<int64_t>(tu) < 0) {
        printf("calcru: negative time of %ld usec for pid %d (%s)\n", static_cast<long>(tu), p->p_pid, p->p_comm);
        tu = ptu;
    }
    cpu_split s;
    s.uu = muldiv64(tu, ut, tt);
    s.su = muldiv64(tu, st, tt);
    s.iu = tu - s.uu - s.su;
    keep_monotonic(p, &s, tu, st, it);
    p->p_uu = s.uu;
    p->p_su = s.su;
    p->p_iu = s.iu;
    *up = usec_tv(s.uu);
    *sp = usec_tv(s.su);
    if (ip != nullptr) *ip = usec_tv(s.iu);
}

static void timeval_add(timeval* t, const timeval& add) {
    t->tv_sec += add.tv_sec;
    t->tv_usec += add.tv_usec;
    if (t->tv_usec >= static_cast<int32_t>(USEC_PER_SEC)) {
        t->tv_usec -= static_cast<int32_t>(USEC_PER_SEC);
        t->tv_sec++;
    }
}

static constexpr int32_t rusage::*rusage_counters[RUSAGE_COUNTERS] = {
    &rusage::ru_ixrss,  &rusage::ru_idrss,  &rusage::ru_isrss,    &rusage::ru_minflt, &rusage::ru_majflt,
    &rusage::ru_nswap,  &rusage::ru_inblock, &rusage::ru_oublock, &rusage::ru_msgsnd, &rusage::ru_msgrcv,
    &rusage::ru_nsignals, &rusage::ru_nvcsw, &rusage::ru_nivcsw,
};

void ruadd(rusage* total, const rusage* add) {
    timeval_add(&total->ru_utime, add->ru_utime);
    timeval_add(&total->ru_stime, add->ru_stime);
    if (add->ru_maxrss > total->ru_maxrss) total->ru_maxrss = add->ru_maxrss;
    for (int32_t rusage::*counter : rusage_counters) total->*counter += add->*counter;
}

int getrusage(proc* p, getrusage_args* a) {
    rusage* rup;
    switch (a->who) {
    case RUSAGE_SELF:
        rup = &p->p_stats->p_ru;
        calcru(p, &rup->ru_utime, &rup->ru_stime, nullptr);
        break;
    case RUSAGE_CHILDREN:
        rup = &p->p_stats->p_cru;
        break;
    default:
        return EINVAL;
    }
    return copyout(rup, a->rusage, sizeof(rusage));
}

}  // namespace rk
