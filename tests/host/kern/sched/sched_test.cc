// Run queues, decay priorities, sleep and wakeup, and the pid allocator, with a context
// switch that the test performs itself.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/sig/signalvar.h"
#include "netrtsock/core/rtsock.h"
#include "proc_world.h"

namespace rk {
namespace {

std::function<void(proc*)> on_switch;
void switch_hook(proc* p) { on_switch(p); }

class Sched : public ::testing::Test {
protected:
    void SetUp() override {
        hz = 100;
        tick = 10000;
        rqinit(nullptr);
        sleepinit();
        allproc.init();
        zombproc.init();
        ncallout = 64;
        mem.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(mem.data()));
        callout_tables_setup();
        softticks = ticks;
        spl0();
        cold = 0;
        for (int i = 0; i < N; i++) {
            procs[i] = proc{};
            procs[i].p_pid = 10 + i;
            procs[i].p_rtprio_type = RTP_PRIO_NORMAL;
            procs[i].p_flag = P_RESIDENT;
            procs[i].p_stat = PSTATE_RUN;
            procs[i].p_priority = procs[i].p_usrpri = PUSER;
            allproc.insert_head(&procs[i]);
        }
        curproc = &procs[0];
        curpriority = PUSER;
        host::cpu_switch_hook = switch_hook;
        on_switch = [](proc*) { FAIL() << "unexpected switch"; };
    }
    void TearDown() override {
        host::cpu_switch_hook = nullptr;
        on_switch = nullptr;
        curproc = nullptr;
        cold = 1;
        astpending = 0;
        rts_set_current_request(nullptr);
    }
    static void tick_clock(int n) {
        for (int i = 0; i < n; i++) {
            SplGuard g(splclock);
            callout_tick();
        }
    }
    // p asleep on chan as tsleep leaves it while another process runs.
    void put_to_sleep(proc* p, const void* chan) {
        proc* saved = curproc;
        curproc = p;
        (void)asleep(chan, PWAIT, "test", 0);
        p->p_stat = PSTATE_SLEEP;
        curproc = saved;
    }

    static constexpr int N = 4;
    proc procs[N];
    std::vector<uint32_t> mem;
};

TEST_F(Sched, ChooseProcTakesRealTimeThenLowestQueueThenIdleInFifoOrder) {
    proc &a = procs[0], &b = procs[1], &c = procs[2], &d = procs[3];
    a.p_priority = 60;
    b.p_priority = 61;  // same queue as a, queued later
    c.p_rtprio_type = RTP_PRIO_IDLE;
    c.p_rtprio_prio = 0;
    d.p_rtprio_type = RTP_PRIO_REALTIME;
    d.p_rtprio_prio = 31;
    for (proc* p : {&c, &a, &b, &d}) setrunqueue(p);
    EXPECT_EQ(procrunnable(), 1);
    EXPECT_EQ(chooseproc(), &d);
    EXPECT_EQ(chooseproc(), &a);
    EXPECT_EQ(chooseproc(), &b);
    EXPECT_EQ(chooseproc(), &c);
    EXPECT_EQ(chooseproc(), nullptr);
    EXPECT_EQ(procrunnable(), 0);

    setrunqueue(&a);
    remrunqueue(&a);
    EXPECT_EQ(procrunnable(), 0);
    a.p_rtprio_type = 3;
    EXPECT_PANIC(setrunqueue(&a), "setrunqueue: invalid rtprio type");
}

TEST_F(Sched, UserPriorityFromEstimateAndNiceStaysInTheUserBand) {
    struct {
        uint32_t estcpu;
        int nice;
        int usrpri;
    } cases[] = {
        {0, 0, 50}, {295, 20, 126}, {8, 0, 51}, {295, 0, 86},
        {0, -20, 50},    // nice -20 must not reach the kernel's sleep band (50 - 40 = 10)
        {295, -20, 50},  // 50 + 36 - 40
        {200, -10, 55},
    };
    proc& p = procs[1];
    for (const auto& k : cases) {
        p.p_estcpu = k.estcpu;
        sched_nice(&p, k.nice);
        EXPECT_EQ(p.p_usrpri, k.usrpri) << k.estcpu << " " << k.nice;
        EXPECT_GE(p.p_usrpri, PUSER);
    }
    sched_nice(&p, -100);
    EXPECT_EQ(p.p_nice, NICE_MIN);
    sched_nice(&p, 100);
    EXPECT_EQ(p.p_nice, NICE_MAX);
}

TEST_F(Sched, ReschedulesOnlyForABetterQueue) {
    proc& p = procs[1];
    p.p_priority = 60;  // (60 - 50) / 4 = 2: not better
    EXPECT_EQ(curpriority_cmp(&p), 2);
    maybe_resched(&p);
    EXPECT_FALSE(resched_wanted());
    p.p_priority = 40;
    maybe_resched(&p);
    EXPECT_EQ(astpending, AST_PENDING | AST_RESCHED);
}

TEST_F(Sched, SchedclockRaisesTheEstimateUpToItsCap) {
    proc& p = procs[0];
    for (int i = 0; i < 8; i++) schedclock(&p);
    EXPECT_EQ(p.p_estcpu, 8u);
    EXPECT_EQ(p.p_usrpri, 51);
    EXPECT_EQ(p.p_priority, 51);
    EXPECT_EQ(p.p_cpticks, 8);
    for (int i = 0; i < 1000; i++) schedclock(&p);
    EXPECT_EQ(p.p_estcpu, ESTCPULIM);
}

TEST_F(Sched, QuantumBelowATickOrPastTheHogLimitIsRefused) {
    EXPECT_EQ(sched_quantum, 10);
    EXPECT_EQ(hogticks, 20);
    EXPECT_EQ(sched_quantum_us(), 100000);
    EXPECT_EQ(sched_set_quantum_us(9999), EINVAL);
    EXPECT_EQ(sched_quantum, 10);
    EXPECT_EQ(sched_set_quantum_us(50000), 0);
    EXPECT_EQ(sched_quantum, 5);
    EXPECT_EQ(hogticks, 10);
    tick = 1;  // the largest quantum in ticks: twice it must still be an int
    EXPECT_EQ(sched_set_quantum_us(INT32_MAX), EINVAL);
    EXPECT_EQ(sched_set_quantum_us(INT32_MAX / 2), 0);
    EXPECT_EQ(hogticks, INT32_MAX / 2 * 2);
    EXPECT_GT(hogticks, 0);
}

TEST_F(Sched, WakeupWakesEverySleeperWakeupOneTheFirst) {
    int chan1, chan2;
    for (int i = 1; i < 4; i++) put_to_sleep(&procs[i], &chan1);
    wakeup(&chan1);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(procs[i].p_stat, PSTATE_RUN);
        EXPECT_EQ(procs[i].p_wchan, nullptr);
    }
    EXPECT_EQ(chooseproc(), &procs[1]);
    EXPECT_EQ(chooseproc(), &procs[2]);
    EXPECT_EQ(chooseproc(), &procs[3]);

    for (int i = 1; i < 4; i++) put_to_sleep(&procs[i], &chan2);
    wakeup_one(&chan2);
    EXPECT_EQ(procs[1].p_stat, PSTATE_RUN);
    EXPECT_EQ(procs[2].p_stat, PSTATE_SLEEP);
    EXPECT_EQ(procs[3].p_stat, PSTATE_SLEEP);
    EXPECT_EQ(procs[2].p_wchan, &chan2);
    unsleep(&procs[2]);
    unsleep(&procs[3]);
}

TEST_F(Sched, TsleepReturnsByWakeupByTimeoutOrAtOnceWhileCold) {
    int chan;
    proc* me = &procs[0];
    rtcb* ctx = reinterpret_cast<rtcb*>(&chan);
    rts_set_current_request(ctx);
    on_switch = [&](proc* p) {
        EXPECT_EQ(p, me);
        curproc = &procs[1];  // what runs meanwhile must not see the request context
        EXPECT_EQ(rts_current_request(), nullptr);
        curproc = me;
        EXPECT_EQ(me->p_stat, PSTATE_SLEEP);
        wakeup(&chan);
    };
    EXPECT_EQ(tsleep(&chan, PWAIT, "wake", 0), 0);
    EXPECT_EQ(rts_current_request(), ctx);
    EXPECT_EQ(chooseproc(), me);

    on_switch = [&](proc*) {  // idle: the clock runs at level 0
        intrmask_t saved = getcpl();
        spl0();
        for (int i = 0; i < 100 && me->p_stat == PSTATE_SLEEP; i++) tick_clock(1);
        splx(saved);
    };
    int t0 = ticks;
    EXPECT_EQ(tsleep(&chan, PWAIT, "tmo", 3), EWOULDBLOCK);
    EXPECT_GE(ticks - t0, 3);
    EXPECT_EQ(me->p_flag & P_TIMEDOUT, 0u);
    (void)chooseproc();

    on_switch = [](proc*) { FAIL() << "a cold sleep switched"; };
    cold = 1;
    EXPECT_EQ(tsleep(&chan, PWAIT, "cold", 0), 0);
    rts_set_current_request(nullptr);
}

TEST_F(Sched, InterruptibleSleepWithASignalPendingReturnsAtOnce) {
    int chan;
    psignal(&procs[0], SIGKILL);
    EXPECT_EQ(tsleep(&chan, PWAIT | PCATCH, "sig", 0), EINTR);
    EXPECT_EQ(procs[0].p_wchan, nullptr);
    sigemptyset(&procs[0].p_siglist);
}

TEST_F(Sched, SchedcpuDecaysTheEstimateAndRequeuesByNewPriority) {
    averunnable.ldavg[0] = FSCALE;  // load 1: decay 2/3 a second
    proc& p = procs[1];
    p.p_estcpu = 90;
    p.p_cpticks = 10;
    p.p_priority = 50 + 90 / 8;
    setrunqueue(&p);
    stathz = 0;
    schedcpu(nullptr);
    EXPECT_EQ(p.p_estcpu, 60u);
    EXPECT_EQ(p.p_usrpri, 57);
    EXPECT_EQ(p.p_priority, 57);
    EXPECT_EQ(p.p_rqindex, 57 / 4);
    EXPECT_EQ(p.p_cpticks, 0);
    EXPECT_EQ(chooseproc(), &p);
    averunnable.ldavg[0] = 0;
}

TEST_F(Sched, PidsCountUpWrapAndSkipIdsInUse) {
    proc used[4] = {};
    pgrp pg{};
    session s{};
    pg.pg_session = &s;
    s.s_sid = 102;
    pg.pg_id = 101;
    used[0].p_pid = 99998;
    used[1].p_pid = 100;
    used[2].p_pid = 150;
    used[2].p_pgrp = &pg;  // group 101, session 102
    used[3].p_pid = 104;
    allproc.insert_head(&used[0]);
    allproc.insert_head(&used[1]);
    zombproc.insert_head(&used[2]);  // zombies keep their ids
    zombproc.insert_head(&used[3]);
    nextpid = 99996;
    pidchecked = 0;
    randompid = 0;
    std::vector<pid_t> got;
    for (int i = 0; i < 4; i++) got.push_back(proc_alloc_pid());
    EXPECT_EQ(got, (std::vector<pid_t>{99997, 103, 105, 106}));
    for (proc& u : used) proc_list::remove(&u);
}

TEST_F(Sched, RandomPidStepsStayInTheRange) {
    for (int r : {INT32_MAX, -5, 1000}) {
        randompid = r;
        for (int i = 0; i < 200; i++) {
            nextpid = PID_MAX - 1 - i % 3;
            pidchecked = 0;
            pid_t pid = proc_alloc_pid();
            ASSERT_GE(pid, PID_RECYCLE) << r;
            ASSERT_LT(pid, PID_MAX) << r;
        }
    }
    randompid = -5;  // no random step at all
    nextpid = 500;
    pidchecked = 0;
    EXPECT_EQ(proc_alloc_pid(), 501);
    randompid = 0;
}

}  // namespace
}  // namespace rk
