// Nice values and real-time priorities: selection by process, group and user, the
// permission rules, the clamps, and jails.
#include "cred_fixture.h"
#include "kern/sched/kern_synch.h"

namespace rk {
namespace {

// rtprio is the priority record's name here: the call goes through its table entry.
constexpr int kSysRtprio = 166;

using credt::Ids;
using credt::TestProc;

constexpr Ids ROOT = {0, 0, 0};

// Processes entered in the process tables for the length of a test.
class Priority : public credt::CredFixture {
protected:
    void SetUp() override {
        CredFixture::SetUp();
        if (pidhashtbl == nullptr) {
            pidhashtbl = static_cast<pid_list*>(hashinit(maxproc / 4, M_PROC, &pidhash));
            pgrphashtbl = static_cast<pgrp_list*>(hashinit(maxproc / 4, M_PROC, &pgrphash));
        }
        allproc.init();
        grp_.pg_members.init();
        grp_.pg_session = &sess_;
        grp_.pg_id = 77;
        pgrphashhead(grp_.pg_id)->insert_head(&grp_);
    }
    TestProc* make(Ids uids, pid_t pid, pgrp* pg = nullptr) {
        procs_.push_back(std::make_unique<TestProc>(uids, Ids{}));
        TestProc* t = procs_.back().get();
        t->p.p_pid = pid;
        t->p.p_stat = PSTATE_RUN;
        t->p.p_rtprio_type = RTP_PRIO_NORMAL;
        if (pg != nullptr) {
            t->p.p_pgrp = pg;
            pg->pg_members.insert_head(&t->p);
        }
        allproc.insert_head(&t->p);
        pidhashhead(pid)->insert_head(&t->p);
        return t;
    }
    void TearDown() override {
        for (auto& t : procs_) {
            proc_list::remove(&t->p);
            pid_list::remove(&t->p);
            if (t->p.p_pgrp == &grp_) decltype(grp_.pg_members)::remove(&t->p);
        }
        pgrp_list::remove(&grp_);
        procs_.clear();
        CredFixture::TearDown();
    }
    int getprio(TestProc* caller, int which, int32_t who) {
        getpriority_args a = {which, who};
        int error = getpriority(&caller->p, &a);
        return error != 0 ? -1000 - error : caller->p.p_retval[0];
    }
    int setprio(TestProc* caller, int which, int32_t who, int32_t prio) {
        setpriority_args a = {which, who, prio};
        return setpriority(&caller->p, &a);
    }
    std::vector<std::unique_ptr<TestProc>> procs_;
    session sess_{};
    pgrp grp_{};
};

TEST_F(Priority, GetSelectsTheLowestNice) {
    TestProc* a = make({100, 100, 100}, 10, &grp_);
    TestProc* b = make({100, 100, 100}, 11, &grp_);
    TestProc* c = make({200, 200, 200}, 12);
    a->p.p_nice = 5;
    b->p.p_nice = -3;
    c->p.p_nice = 7;
    EXPECT_EQ(getprio(a, PRIO_PROCESS, 0), 5);
    EXPECT_EQ(getprio(a, PRIO_PROCESS, 12), 7);
    EXPECT_EQ(getprio(c, PRIO_PGRP, 77), -3);
    EXPECT_EQ(getprio(a, PRIO_PGRP, 0), -3);
    EXPECT_EQ(getprio(c, PRIO_USER, 100), -3);
    EXPECT_EQ(getprio(c, PRIO_USER, 0), 7);
    EXPECT_EQ(getprio(a, PRIO_USER, 300), -1000 - ESRCH) << "a user with no processes";
    EXPECT_EQ(getprio(a, PRIO_PROCESS, 999), -1000 - ESRCH);
    EXPECT_EQ(getprio(a, 3, 0), -1000 - EINVAL);
    EXPECT_EQ(getprio(a, -1, 0), -1000 - EINVAL);
}

TEST_F(Priority, SetRules) {
    TestProc* user = make({100, 100, 100}, 20);
    TestProc* other = make({200, 200, 200}, 21);
    TestProc* root = make(ROOT, 22);
    EXPECT_EQ(setprio(user, PRIO_PROCESS, 0, 25), 0);
    EXPECT_EQ(user->p.p_nice, 20) << "clamped to the top";
    EXPECT_EQ(user->p.p_usrpri, PUSER + 40) << "the user priority recomputed";
    EXPECT_EQ(setprio(user, PRIO_PROCESS, 0, -5), EACCES) << "lowering needs the superuser";
    EXPECT_EQ(user->p.p_nice, 20);
    EXPECT_EQ(setprio(user, PRIO_PROCESS, 21, 10), EPERM) << "another user's process";
    EXPECT_EQ(setprio(root, PRIO_PROCESS, 20, -30), 0);
    EXPECT_EQ(user->p.p_nice, -20) << "clamped to the bottom";
    EXPECT_EQ(user->p.p_usrpri, PUSER) << "recomputed, and kept out of the kernel's band";
    EXPECT_EQ(setprio(root, PRIO_USER, 200, 4), 0);
    EXPECT_EQ(other->p.p_nice, 4);
    EXPECT_EQ(setprio(root, PRIO_USER, 300, 4), ESRCH);
}

TEST_F(Priority, JailedCallerSeesOnlyItsPrison) {
    TestProc* outside = make(ROOT, 30);
    TestProc* inside = make(ROOT, 31);
    prison* pr = credt::test_prison("cell", 1);
    credt::put_in(*inside, pr);
    outside->p.p_nice = 3;
    inside->p.p_nice = 9;
    EXPECT_EQ(getprio(inside, PRIO_USER, 0), 9);
    EXPECT_EQ(getprio(inside, PRIO_PROCESS, 30), -1000 - ESRCH);
    EXPECT_EQ(setprio(inside, PRIO_PROCESS, 30, 10), ESRCH);
    EXPECT_EQ(getprio(outside, PRIO_USER, 0), 3);
    prison_free(pr);
}

TEST_F(Priority, RealTimePriority) {
    TestProc* user = make({100, 100, 100}, 40);
    TestProc* root = make(ROOT, 41);
    struct Row {
        const char* what;
        TestProc* caller;
        pid_t pid;
        uint16_t type, prio;
        int want;
    } rows[] = {
        {"own time-sharing level", user, 0, RTP_PRIO_NORMAL, 10, 0},
        {"own real-time class", user, 0, RTP_PRIO_REALTIME, 10, EPERM},
        {"own process by pid", user, 40, RTP_PRIO_NORMAL, 10, EPERM},
        {"another user's process", user, 41, RTP_PRIO_NORMAL, 10, EPERM},
        {"root real time", root, 40, RTP_PRIO_REALTIME, 0, 0},
        {"root fifo", root, 0, RTP_PRIO_FIFO, 31, 0},
        {"root idle", root, 0, RTP_PRIO_IDLE, 31, 0},
        {"class 3", root, 0, 3, 0, EINVAL},
        {"class 5", root, 0, 5, 0, EINVAL},
        {"level 32", root, 0, RTP_PRIO_NORMAL, 32, EINVAL},
        {"no such pid", root, 999, RTP_PRIO_NORMAL, 0, ESRCH},
    };
    for (const Row& r : rows) {
        struct rtprio rtp = {r.type, r.prio};
        rtprio_args a = {RTP_SET, r.pid, &rtp};
        EXPECT_EQ(sysent[kSysRtprio].sy_call(&r.caller->p, &a), r.want) << r.what;
    }
    struct rtprio got = {};
    rtprio_args look = {RTP_LOOKUP, 40, &got};
    ASSERT_EQ(sysent[kSysRtprio].sy_call(&user->p, &look), 0);
    EXPECT_EQ(got.type, RTP_PRIO_REALTIME);
    EXPECT_EQ(got.prio, 0);
    look.function = 2;
    EXPECT_EQ(sysent[kSysRtprio].sy_call(&user->p, &look), EINVAL);
}

// A class or level change of a process waiting on a run queue moves it to the new queue: left
// where it was, it is taken from a class it no longer has, and the next removal (schedcpu,
// swapout, another change) unlinks it under the wrong queue's head ("element not on a list").
TEST_F(Priority, AChangeOfAQueuedProcessMovesItToItsNewQueue) {
    rqinit(nullptr);
    TestProc* other = make({100, 100, 100}, 42);
    TestProc* user = make({100, 100, 100}, 40);
    TestProc* root = make(ROOT, 41);
    for (TestProc* t : {other, user}) {
        t->p.p_flag |= P_RESIDENT;
        t->p.p_priority = t->p.p_usrpri = PUSER;
        setrunqueue(&t->p);
    }
    auto set = [&](TestProc* caller, pid_t pid, uint16_t type, uint16_t prio) {
        struct rtprio rtp = {type, prio};
        rtprio_args a = {RTP_SET, pid, &rtp};
        return sysent[kSysRtprio].sy_call(&caller->p, &a);
    };
    ASSERT_EQ(set(root, 40, RTP_PRIO_REALTIME, 5), 0);
    EXPECT_EQ(chooseproc(), &user->p) << "real time before the time-sharing process queued first";
    setrunqueue(&user->p);
    // Real time to idle, idle to a second idle level, then off the queue as the swapper takes it.
    ASSERT_EQ(set(root, 40, RTP_PRIO_IDLE, 3), 0);
    ASSERT_EQ(set(root, 40, RTP_PRIO_IDLE, 9), 0);
    remrunqueue(&user->p);
    EXPECT_FALSE(on_runqueue(&user->p));
    EXPECT_EQ(chooseproc(), &other->p);
    EXPECT_EQ(chooseproc(), nullptr);
    EXPECT_EQ(procrunnable(), 0);
    // The caller itself is not queued: its own change only records the class.
    ASSERT_EQ(set(user, 0, RTP_PRIO_NORMAL, 0), 0);
    EXPECT_EQ(procrunnable(), 0);
    setrunqueue(&user->p);
    EXPECT_PANIC(setrunqueue(&user->p), "already on a queue");
    remrunqueue(&user->p);
}

}  // namespace
}  // namespace rk
