// Decay-usage scheduling: the CPU estimate grows with statistics ticks and decays once a
// second by the load; the user priority follows from it and nice. schedcpu and roundrobin
// re-arm themselves from the callout wheel.
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

int sched_quantum;
int hogticks;
u_char curpriority;
const uint32_t ccpu = 1948;  // exp(-1/20) in 11-bit fixed point: percent CPU decay per second
int lbolt;
loadavg averunnable = {{0, 0, 0}, FSCALE};

void vmmeter();

static int curclass(const proc* p) { return p->p_rtprio_type & ~RTP_PRIO_FIFO; }

int curpriority_cmp(proc* p) {
    proc* cur = curproc;
    int c_class = curclass(cur), p_class = curclass(p);
    if (p_class != c_class) return p_class - c_class;
    if (p_class == RTP_PRIO_NORMAL) return (static_cast<int>(p->p_priority) - curpriority) / PPQ;
    return static_cast<int>(p->p_rtprio_prio) - cur->p_rtprio_prio;
}

void maybe_resched(proc* p) {
    if (curproc == nullptr) return;
    int cmp = curpriority_cmp(p);
    if (p == curproc ? cmp > 0 : cmp < 0) need_resched();
}

// Nice below zero lowers the priority number but never into the kernel's sleep band.
void resetpriority(proc* p) {
    if (p->p_rtprio_type == RTP_PRIO_NORMAL) {
        int pri = PUSER + static_cast<int>(p->p_estcpu / INVERSE_ESTCPU_WEIGHT) + NICE_WEIGHT * p->p_nice;
        if (pri < PUSER) pri = PUSER;
        if (pri > MAXPRI) pri = MAXPRI;
        p->p_usrpri = static_cast<uint8_t>(pri);
    }
    maybe_resched(p);
}

void sched_nice(proc* p, int nice) {
    if (nice < NICE_MIN) nice = NICE_MIN;
    if (nice > NICE_MAX) nice = NICE_MAX;
    p->p_nice = static_cast<int8_t>(nice);
    resetpriority(p);
}

// The per-second decay of the CPU estimate: L / (L + 1) with L twice the load.
static uint32_t decay_cpu(uint32_t loadfac, uint32_t cpu) {
    return static_cast<uint32_t>(static_cast<uint64_t>(loadfac) * cpu / (loadfac + FSCALE));
}

void schedclock(proc* p) {
    p->p_cpticks++;
    uint32_t est = p->p_estcpu + 1;
    if (est > ESTCPULIM) est = ESTCPULIM;
    p->p_estcpu = est;
    if (est % INVERSE_ESTCPU_WEIGHT == 0) {
        resetpriority(p);
        if (p->p_priority >= PUSER) p->p_priority = p->p_usrpri;
    }
}

static void schedcpu_proc(proc* p, uint32_t loadfac, int rate) {
    SplGuard g(splhigh);
    auto ticks_ = static_cast<uint32_t>(p->p_cpticks);
    p->p_pctcpu += rate == 100 ? ticks_ : ticks_ * 100 / static_cast<uint32_t>(rate);
    p->p_cpticks = 0;
    p->p_estcpu = decay_cpu(loadfac, p->p_estcpu);
    resetpriority(p);
    if (p->p_priority < PUSER) return;
    if (on_runqueue(p) && p->p_priority / PPQ != p->p_usrpri / PPQ) {
        remrunqueue(p);
        p->p_priority = p->p_usrpri;
        setrunqueue(p);
    } else {
        p->p_priority = p->p_usrpri;
    }
}

void schedcpu(void*) {
    uint32_t loadfac = 2 * averunnable.ldavg[0];
    int rate = stathz != 0 ? stathz : hz;
    for (proc* p : allproc) {
        p->p_swtime++;
        if (p->p_stat == PSTATE_SLEEP || p->p_stat == PSTATE_STOP) p->p_slptime++;
        p->p_pctcpu = (p->p_pctcpu * ccpu) >> FSHIFT;
        if (p->p_slptime > 1) continue;
        schedcpu_proc(p, loadfac, rate);
    }
    vmmeter();
    wakeup(&lbolt);
    (void)timeout(schedcpu, nullptr, hz);
}

void updatepri(proc* p) {
    uint32_t loadfac = 2 * averunnable.ldavg[0];
    if (p->p_slptime > 5 * loadfac) {
        p->p_estcpu = 0;
    } else {
        p->p_slptime--;  // the first second's decay was applied while asleep
        while (p->p_estcpu != 0 && --p->p_slptime != 0) p->p_estcpu = decay_cpu(loadfac, p->p_estcpu);
    }
    resetpriority(p);
}

void roundrobin(void*) {
    if (curproc == nullptr || curproc->p_rtprio_type != RTP_PRIO_FIFO) need_resched();
    (void)timeout(roundrobin, nullptr, sched_quantum);
}

int roundrobin_interval() { return sched_quantum; }

void sched_setup(void*) {
    roundrobin(nullptr);
    schedcpu(nullptr);
}
SYSINIT(sched_setup, STARTUP_SCHED, STARTUP_ORDER_FIRST, sched_setup, nullptr);
SYSINIT(runqueue, STARTUP_RUNQUEUE, STARTUP_ORDER_FIRST, rqinit, nullptr);

int sched_quantum_us() { return sched_quantum * tick; }

// hogticks is twice the quantum: a quantum above half the integer range is refused.
int sched_set_quantum_us(int usec) {
    if (usec < tick) return EINVAL;
    int q = usec / tick;
    if (q > INT32_MAX / 2) return EINVAL;
    sched_quantum = q;
    hogticks = 2 * q;
    return 0;
}

}  // namespace rk

namespace rk {

static int sysctl_kern_quantum(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, sched_quantum_us(), req, [](int v) { return sched_set_quantum_us(v); });
}
SYSCTL_PROC(_kern, OID_AUTO, quantum, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_quantum, "I");
SYSCTL_INT(_kern, OID_AUTO, ccpu, CTLFLAG_RD, nullptr, ccpu);
SYSCTL_INT(_kern, OID_AUTO, fscale, CTLFLAG_RD, nullptr, FSCALE);

}  // namespace rk
