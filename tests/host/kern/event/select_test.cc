// select, poll and the selection records with a fake scheduler: a wake-up that arrives
// between the scan and the sleep is not lost, collisions wake every selector, sleeps end
// on a wake-up or the time-out, and poll's and select's argument checks.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "fd_fixture.h"
#include "host.h"
#include "kern/time/callout.h"
#include "kern/time/clock.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/sched/kern_synch.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/event/select.h"
#include "kern/spl.h"
#include "kern/fd/sys_generic.h"
#include "tc_fixed.h"
#include "proc_world.h"

namespace rk {
namespace {

// The test object: ready for the events in `ready`; records its selector when not ready.
struct Obj {
    int ready;
    select_info si;
    int polls;
    int closes;
    std::function<void()> after_record;  // runs once the scan recorded the selector
};
Obj objs[4];

int t_poll(file* fp, int events, cred*, proc* p) {
    Obj& o = *static_cast<Obj*>(fp->f_data);
    o.polls++;
    if (int r = events & o.ready) return r;
    selrecord(p, &o.si);
    if (o.after_record) std::exchange(o.after_record, nullptr)();
    return 0;
}
int t_rw(file*, uio*, cred*, int, proc*) { return 0; }
int t_ioctl(file*, u_long, caddr_t, proc*) { return ENOTTY; }
int t_stat(file*, stat*, proc*) { return 0; }
int t_close(file* fp, proc*) {
    static_cast<Obj*>(fp->f_data)->closes++;
    return 0;
}
const fileops test_ops = {t_rw, t_rw, t_ioctl, t_poll, t_stat, t_close};

std::function<void(proc*)> on_switch;
void switch_hook(proc* p) { on_switch(p); }

class SelectTest : public ::testing::Test {
public:
    void SetUp() override {
        hz = 100;
        tick = 10000;
        rqinit(nullptr);
        sleepinit();
        ncallout = 64;
        mem_.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        (void)callout_tables_layout(reinterpret_cast<vm_offset_t>(mem_.data()));
        callout_tables_setup();
        softticks = ticks;
        spl0();
        cold = 0;
        testing::tc_fixed_set_uptime({1000, 0});
        if (pidhashtbl == nullptr) pidhashtbl = static_cast<pid_list*>(hashinit(maxproc / 4, M_PROC, &pidhash));
        for (Obj& o : objs) o = Obj{};
        fp_.emplace(p_, 40, std::initializer_list<malloc_type*>{M_FILE, M_FILEDESC, M_SELECT, M_TEMP});
        other_.p_pid = 41;
        other_.p_stat = PSTATE_RUN;
        other_.p_flag = P_RESIDENT;
        for (proc* p : {&p_, &other_}) {
            p->p_priority = p->p_usrpri = PUSER;
            pidhashhead(p->p_pid)->insert_head(p);
        }
        host::cpu_switch_hook = switch_hook;
        on_switch = [](proc*) { FAIL() << "unexpected sleep"; };
    }
    void TearDown() override {
        host::cpu_switch_hook = nullptr;
        on_switch = nullptr;
        for (proc* p : {&p_, &other_}) pidhashhead(p->p_pid)->remove(p);
        fp_.reset();
        cold = 1;
    }
    int open(Obj* o) {
        file* fp;
        int fd;
        EXPECT_EQ(falloc(&p_, &fp, &fd), 0);
        fp->f_ops = &test_ops;
        fp->f_type = DTYPE_SOCKET;
        fp->f_flag = FREAD | FWRITE;
        fp->f_data = o;
        return fd;
    }
    static uint32_t u(const void* a) { return fdt::uaddr(a); }
    int sys_poll(std::vector<pollfd>& fds, int timeout, uint32_t n = ~0u) {
        poll_args a{u(fds.data()), n == ~0u ? static_cast<uint32_t>(fds.size()) : n, timeout};
        return poll(&p_, &a);
    }
    int sys_select(int nd, uint32_t* in, uint32_t* ou, timeval* tv) {
        select_args a{nd, u(in), u(ou), 0, u(tv)};
        return select(&p_, &a);
    }
    int ret() const { return p_.p_retval[0]; }
    // While p_ sleeps on selwait: the object becomes ready and wakes it.
    void wake_on_sleep(Obj& o, int events) {
        on_switch = [&o, events](proc* p) {
            ASSERT_EQ(p->p_wchan, &selwait);
            o.ready = events;
            selwakeup(&o.si);
            curproc = p;
        };
    }

    proc p_{};
    proc other_{};
    std::optional<fdt::FdProc> fp_;
    std::vector<uint32_t> mem_;
};

// The object turns ready and wakes its selector after the scan looked at it and before the
// process sleeps: the wake-up clears P_SELECTING and the loop scans again.
TEST_F(SelectTest, WakeupBetweenScanAndSleepIsNotLost) {
    int fd = open(&objs[0]);
    objs[0].after_record = [] {
        objs[0].ready = POLLIN;
        selwakeup(&objs[0].si);
    };
    std::vector<pollfd> fds = {{fd, POLLIN, 0}};
    EXPECT_EQ(sys_poll(fds, INFTIM), 0);
    EXPECT_EQ(ret(), 1);
    EXPECT_EQ(fds[0].revents, POLLIN);
    EXPECT_EQ(objs[0].polls, 2) << "scanned again instead of sleeping";
    EXPECT_EQ(p_.p_flag & P_SELECTING, 0u);
}

// Another selector's collision wakes everyone on selwait by bumping nselcoll; a scan that
// sees the count change does not sleep either.
TEST_F(SelectTest, CollisionCountChangeForcesRescan) {
    int fd = open(&objs[0]);
    objs[0].after_record = [] {
        objs[0].ready = POLLRDNORM;
        select_info other = {};
        other.sel_flags = SI_COLL;
        other.sel_pid = 99;  // gone
        selwakeup(&other);
    };
    uint32_t in = 1u << fd;
    timeval tv = {10, 0};
    int coll = nselcoll;
    EXPECT_EQ(sys_select(fd + 1, &in, nullptr, &tv), 0);
    EXPECT_EQ(nselcoll, coll + 1);
    EXPECT_EQ(objs[0].polls, 2) << "scanned again instead of sleeping";
    EXPECT_EQ(ret(), 1);
    EXPECT_EQ(in, 1u << fd);
}

TEST_F(SelectTest, SecondSelectorOfASleepingOneCollides) {
    select_info si = {};
    selrecord(&other_, &si);
    EXPECT_EQ(si.sel_pid, other_.p_pid);
    selrecord(&other_, &si);
    EXPECT_EQ(si.sel_flags, 0) << "the same process again is no collision";
    selrecord(&p_, &si);
    EXPECT_EQ(si.sel_pid, p_.p_pid) << "the recorded one is not asleep: replaced";
    EXPECT_EQ(si.sel_flags, 0);
    // other_ sleeps on selwait.
    curproc = &other_;
    (void)asleep(&selwait, PSOCK, "select", 0);
    other_.p_stat = PSTATE_SLEEP;
    curproc = &p_;
    si.sel_pid = other_.p_pid;
    selrecord(&p_, &si);
    EXPECT_EQ(si.sel_flags, SI_COLL);
    EXPECT_EQ(si.sel_pid, other_.p_pid);
    int coll = nselcoll;
    selwakeup(&si);
    EXPECT_EQ(nselcoll, coll + 1);
    EXPECT_EQ(si.sel_pid, 0);
    EXPECT_EQ(other_.p_wchan, nullptr) << "every sleeper woken";
    EXPECT_EQ(other_.p_stat, PSTATE_RUN);
    remrunqueue(&other_);
}

TEST_F(SelectTest, SleepsUntilWoken) {
    int a = open(&objs[0]), b = open(&objs[1]);
    wake_on_sleep(objs[1], POLLOUT);
    uint32_t in[2] = {1u << a | 1u << b, 1u << a | 1u << b};
    select_args args{b + 1, u(&in[0]), u(&in[1]), 0, 0};
    EXPECT_EQ(select(&p_, &args), 0);
    EXPECT_EQ(ret(), 1);
    EXPECT_EQ(in[0], 0u) << "the read set comes back empty";
    EXPECT_EQ(in[1], 1u << b) << "the write set holds the one ready";
}

TEST_F(SelectTest, TimeoutEndsTheSleep) {
    int fd = open(&objs[0]);
    on_switch = [](proc* p) {
        ASSERT_EQ(p->p_wchan, &selwait);
        endtsleep(p);  // the sleep's time-out fires
        curproc = p;
    };
    std::vector<pollfd> fds = {{fd, POLLIN, 0}};
    EXPECT_EQ(sys_poll(fds, 500), 0) << "a time-out is no error";
    EXPECT_EQ(ret(), 0);
    EXPECT_EQ(objs[0].polls, 1);
}

TEST_F(SelectTest, PollDescriptorsAndCounts) {
    int fd = open(&objs[0]);
    objs[0].ready = POLLOUT;
    std::vector<pollfd> fds = {{fd, POLLIN | POLLOUT, 7}, {-1, POLLIN, 7}, {17, POLLIN, 0}, {100000, POLLIN, 0}};
    EXPECT_EQ(sys_poll(fds, 0), 0);
    EXPECT_EQ(ret(), 3) << "the ready one and the two bad ones";
    EXPECT_EQ(fds[0].revents, POLLOUT);
    EXPECT_EQ(fds[1].revents, 0) << "a negative descriptor is skipped";
    EXPECT_EQ(fds[2].revents, POLLNVAL) << "an empty slot";
    EXPECT_EQ(fds[3].revents, POLLNVAL) << "beyond the table";
    EXPECT_EQ(sys_poll(fds, -2), EINVAL);
    std::vector<pollfd> many(40, pollfd{fd, POLLOUT, 0});
    EXPECT_EQ(sys_poll(many, 0, 0x80000000u), 0) << "nfds is unsigned and cut to the table";
    EXPECT_EQ(ret(), 20) << "only as many as the table has slots";
    for (int i = 1; i < 40; i++) (void)open(&objs[0]);
    EXPECT_EQ(sys_poll(many, 0), 0) << "more than 32 entries go to an allocated array";
    EXPECT_EQ(ret(), 40);
}

// The poll routine sleeps and the descriptor is closed meanwhile: the scan's hold keeps the
// file open until the routine returns, and its drop then closes it, once.
TEST_F(SelectTest, DescriptorClosedDuringItsPollIsClosedOnceAfter) {
    for (bool use_poll : {false, true}) {
        SCOPED_TRACE(use_poll ? "poll" : "select");
        objs[0] = Obj{};
        int fd = open(&objs[0]);
        objs[0].after_record = [this, fd] {
            close_args a{static_cast<uint32_t>(fd)};
            EXPECT_EQ(close(&p_, &a), 0);
            EXPECT_EQ(objs[0].closes, 0) << "closed under the running poll routine";
        };
        timeval tv = {0, 0};
        uint32_t in = 1u << fd;
        std::vector<pollfd> fds = {{fd, POLLIN, 0}};
        EXPECT_EQ(use_poll ? sys_poll(fds, 0) : sys_select(fd + 1, &in, nullptr, &tv), 0);
        EXPECT_EQ(ret(), 0);
        EXPECT_EQ(objs[0].closes, 1);
        if (use_poll) EXPECT_EQ(sys_poll(fds, 0), 0);
        if (use_poll) EXPECT_EQ(fds[0].revents, POLLNVAL) << "the slot is empty now";
    }
}

TEST_F(SelectTest, SelectChecks) {
    int fd = open(&objs[0]);
    uint32_t in = 1u << fd | 1u << 5, out = 0;
    timeval tv = {0, 0};
    EXPECT_EQ(sys_select(-1, &in, &out, &tv), EINVAL);
    EXPECT_EQ(sys_select(6, &in, &out, &tv), EBADF) << "a closed descriptor";
    EXPECT_EQ(sys_select(1000, &in, &out, &tv), EBADF) << "nd above the table is cut to it";
    timeval bad = {0, 1000000};
    EXPECT_EQ(sys_select(fd + 1, &in, &out, &bad), EINVAL);
    objs[0].ready = POLLRDNORM;
    in = 1u << fd;
    EXPECT_EQ(sys_select(fd + 1, &in, nullptr, &tv), 0);
    EXPECT_EQ(in, 1u << fd);
    EXPECT_EQ(ret(), 1);
    // A table of 400 slots: the sets no longer fit on the stack.
    dup2_args d{static_cast<uint32_t>(fd), 399};
    ASSERT_EQ(dup2(&p_, &d), 0);
    std::vector<uint32_t> big(13, 0);
    big[399 / 32] = 1u << (399 % 32);
    EXPECT_EQ(sys_select(400, big.data(), nullptr, &tv), 0);
    EXPECT_EQ(ret(), 1);
    EXPECT_EQ(big[399 / 32], 1u << (399 % 32));
}

// The scan looks only at the set bits below nd, word by word, in every given set: bits past
// nd in its last word are neither polled nor a bad descriptor, and words past nd's are not
// read or written back.
TEST_F(SelectTest, SelectScansTheSetBitsBelowNd) {
    int a = open(&objs[0]), b = open(&objs[1]);
    objs[1].ready = POLLRDNORM | POLLOUT;
    for (auto [from, to] : {std::pair{b, 33}, {a, 40}, {b, 50}}) {
        dup2_args d{static_cast<uint32_t>(from), static_cast<uint32_t>(to)};
        ASSERT_EQ(dup2(&p_, &d), 0);
    }
    const uint32_t A = 1u << a, B = 1u << b, F33 = 1u << 1, F40 = 1u << 8, F45 = 1u << 13, F50 = 1u << 18;
    struct Case {
        int nd;
        uint32_t in[2], ou[2];
        int error;
        uint32_t in_after[2], ou_after[2];
        int n, polls;
    } cases[] = {
        {34, {A | B, F33 | F45 | F50}, {0, 0}, 0, {B, F33}, {0, 0}, 2, 3},
        {46, {A, F33 | F45}, {0, 0}, EBADF, {}, {}, 0, -1},
        {51, {A, F40}, {B, F33 | F50}, 0, {0, 0}, {B, F33 | F50}, 3, 5},
        {32, {B, F45}, {0, F45}, 0, {B, F45}, {0, F45}, 1, 1},
        {0, {A | B, F45}, {B, 0}, 0, {A | B, F45}, {B, 0}, 0, 0},
    };
    timeval tv = {0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nd);
        objs[0].polls = objs[1].polls = 0;
        uint32_t in[2] = {c.in[0], c.in[1]}, ou[2] = {c.ou[0], c.ou[1]};
        p_.p_retval[0] = -1;
        ASSERT_EQ(sys_select(c.nd, in, ou, &tv), c.error);
        if (c.error != 0) continue;
        EXPECT_EQ(ret(), c.n);
        EXPECT_EQ(in[0], c.in_after[0]);
        EXPECT_EQ(in[1], c.in_after[1]);
        EXPECT_EQ(ou[0], c.ou_after[0]);
        EXPECT_EQ(ou[1], c.ou_after[1]);
        EXPECT_EQ(objs[0].polls + objs[1].polls, c.polls);
    }
}

}  // namespace
}  // namespace rk
