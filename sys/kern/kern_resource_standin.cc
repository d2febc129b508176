// Stand-in until resource limits land: limit records are copied or shared by reference,
// usage is added field by field and the run time is split by the statistics ticks.
#include "kern/malloc.h"
#include "kern/proc.h"
#include "kern/resourcevar.h"

namespace rk {

proc_limits* limcopy(proc_limits* lim) {
    auto* copy = static_cast<proc_limits*>(malloc(sizeof(proc_limits), M_SUBPROC, M_WAITOK));
    *copy = *lim;
    copy->p_lflags = 0;
    copy->p_refcnt = 1;
    return copy;
}

void limfree(proc_limits* lim) {
    if (--lim->p_refcnt == 0) free(lim, M_SUBPROC);
}

static void timeval_add(timeval* a, const timeval& b) {
    a->tv_sec += b.tv_sec;
    a->tv_usec += b.tv_usec;
    if (a->tv_usec >= 1000000) {
        a->tv_usec -= 1000000;
        a->tv_sec++;
    }
}

void ruadd(rusage* to, const rusage* from) {
    timeval_add(&to->ru_utime, from->ru_utime);
    timeval_add(&to->ru_stime, from->ru_stime);
    if (from->ru_maxrss > to->ru_maxrss) to->ru_maxrss = from->ru_maxrss;
    const int32_t* src = &from->ru_ixrss;
    int32_t* dst = &to->ru_ixrss;
    for (int i = 0; i < 13; i++) dst[i] += src[i];
}

void calcru(proc* p, timeval* up, timeval* sp) {
    uint64_t ut = p->p_uticks, st = p->p_sticks + p->p_iticks, tt = ut + st;
    uint64_t usec = p->p_runtime, uu = tt != 0 ? usec * ut / tt : 0, su = usec - uu;
    if (tt == 0) su = usec;
    *up = {static_cast<int32_t>(uu / 1000000), static_cast<int32_t>(uu % 1000000)};
    *sp = {static_cast<int32_t>(su / 1000000), static_cast<int32_t>(su % 1000000)};
}

}  // namespace rk
