// The ^T status line: the load, then the most interesting member of the foreground group with
// its state, times, CPU share and size. Called at spltty.
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sched/kern_synch.h"
#include "kern/systm.h"
#include "tty/tty.h"

namespace rk {

namespace {

bool runnable(const proc* p) { return p->p_stat == PSTATE_RUN || p->p_stat == PSTATE_NEW; }

}  // namespace

// 1 when p2 is the better pick.
int proc_compare(const proc* p1, const proc* p2) {
    if (p1 == nullptr) return 1;
    const bool r1 = runnable(p1), r2 = runnable(p2);
    if (r1 != r2) return r2 ? 1 : 0;
    if (r1) {
        if (p2->p_estcpu != p1->p_estcpu) return p2->p_estcpu > p1->p_estcpu ? 1 : 0;
        return p2->p_pid > p1->p_pid ? 1 : 0;
    }
    const bool z1 = p1->p_stat == PSTATE_ZOMBIE, z2 = p2->p_stat == PSTATE_ZOMBIE;
    if (z1 != z2) return z1 ? 1 : 0;
    if (z1) return p2->p_pid > p1->p_pid ? 1 : 0;
    if (p2->p_slptime != p1->p_slptime) return p2->p_slptime > p1->p_slptime ? 0 : 1;
    const bool i1 = (p1->p_flag & P_INTRSLEEP) != 0, i2 = (p2->p_flag & P_INTRSLEEP) != 0;
    if (i1 != i2) return i1 ? 1 : 0;
    return p2->p_pid > p1->p_pid ? 1 : 0;
}

void ttyinfo(tty* tp) {
    if (ttycheckoutq(tp, 0) == 0) return;
    int v = static_cast<int>((averunnable.ldavg[0] * 100 + FSCALE / 2) >> FSHIFT);
    ttyprintf(tp, "load: %d.%02d ", v / 100, v % 100);
    if (tp->t_session == nullptr) {
        ttyprintf(tp, "not a controlling terminal\n");
    } else if (tp->t_pgrp == nullptr) {
        ttyprintf(tp, "no foreground process group\n");
    } else if (tp->t_pgrp->pg_members.empty()) {
        ttyprintf(tp, "empty foreground process group\n");
    } else {
        proc* pick = nullptr;
        for (proc* p : tp->t_pgrp->pg_members)
            if (proc_compare(pick, p)) pick = p;
        const char* state = pick->p_stat == PSTATE_RUN ? "running"
                            : pick->p_wmesg != nullptr ? pick->p_wmesg
                                                       : "iowait";
        ttyprintf(tp, " cmd: %s %d [%s] ", pick->p_comm, pick->p_pid, state);
        if (pick->p_flag & P_RESIDENT) {
            timeval ut, st;
            calcru(pick, &ut, &st, nullptr);
            ttyprintf(tp, "%ld.%02ldu ", static_cast<long>(ut.tv_sec), static_cast<long>(ut.tv_usec / 10000));
            ttyprintf(tp, "%ld.%02lds ", static_cast<long>(st.tv_sec), static_cast<long>(st.tv_usec / 10000));
        } else {
            ttyprintf(tp, "?.??u ?.??s ");
        }
        long rss = 0;
        if (pick->p_stat != PSTATE_NEW && pick->p_stat != PSTATE_ZOMBIE) rss = static_cast<long>(proc_resident_pages(pick)) * 4;
        int pct = static_cast<int>(((pick->p_pctcpu * 10000 + FSCALE / 2) >> FSHIFT) / 100);
        ttyprintf(tp, "%d%% %ldk\n", pct, rss);
    }
    tp->t_rocount = 0;
}

}  // namespace rk
