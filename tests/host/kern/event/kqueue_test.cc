// Event queues over a fake pollable object: activation, level and edge (clear) reporting,
// one-shot and disabled entries, registration errors as events, deletion while a scan is
// copying out, the clean-up on descriptor and queue close (also of a queue whose last
// descriptor lives in another process), the descriptor list's growth, the process and
// signal filters, and the queue's own file operations. Every test leaves entries, queues,
// files and tables where it found them.
#include <gtest/gtest.h>

#include <vector>

#include "host.h"
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/event/event_calls.h"
#include "kern/event/eventvar.h"  // before the calls, whose names hide its records
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/support/malloc.h"
#include "tc_fixed.h"
#include "vfs/syscalls/stat.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

// The watched object: readable while data > 0.
struct FakeObj {
    select_info sel{};
    int32_t data = 0;
    int closes = 0;
    void post() { knote(&sel.sel_note, 0); }
};

FakeObj* obj_of(const knote_entry* kn) { return static_cast<FakeObj*>(kn->kn_fp->f_data); }
int fake_attach(knote_entry* kn) {
    knote_list_insert(&obj_of(kn)->sel.sel_note, kn);
    return 0;
}
void fake_detach(knote_entry* kn) { knote_list_remove(kn); }
int fake_event(knote_entry* kn, uint32_t) {
    kn->kn_kevent.data = obj_of(kn)->data;
    return kn->kn_kevent.data > 0;
}
const rwfiltops fake_rwfiltops = {
    {1, fake_attach, fake_detach, fake_event},
    {1, filt_nullattach, nullptr, nullptr},
};
constexpr int16_t DTYPE_FAKE = DTYPE_VNODE;  // its filters are replaced while a test runs

int f_rw(file*, uio*, cred*, int, proc*) { return 0; }
int f_ioctl(file*, u_long, caddr_t, proc*) { return ENOTTY; }
int f_poll(file*, int, cred*, proc*) { return 0; }
int f_stat(file*, stat*, proc*) { return 0; }
int f_close(file* fp, proc*) {
    static_cast<FakeObj*>(fp->f_data)->closes++;
    return 0;
}
const fileops fake_ops = {f_rw, f_rw, f_ioctl, f_poll, f_stat, f_close};

// A process with a descriptor table, findable by pid.
struct TProc {
    proc p{};
    proc_cred pc{};
    proc_limits lim{};
    explicit TProc(pid_t pid) {
        pc.pc_ucred = crget();
        for (rlimit& r : lim.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
        lim.pl_rlimit[RLIMIT_NOFILE] = {1000, 1000};
        p.p_pid = pid;
        p.p_stat = PSTATE_RUN;
        p.p_cred = &pc;
        p.p_limit = &lim;
        p.p_leader = &p;
        p.p_fd = fdinit(&p);
        pidhashhead(pid)->insert_head(&p);
    }
    ~TProc() {
        if (p.p_fd != nullptr) fdfree(&p);
        pid_list::remove(&p);
        crfree(pc.pc_ucred);
    }
    TProc(const TProc&) = delete;
    TProc& operator=(const TProc&) = delete;
};

struct kevent ev(uint32_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0, int32_t data = 0) {
    return {ident, filter, flags, fflags, data, 0x1234};
}

uint32_t knotes_in_use() { return static_cast<uint32_t>(knote_zone->ztotal - knote_zone->zfreecnt); }

class Kqueue : public ::testing::Test {
public:
    void SetUp() override {
        if (knote_zone == nullptr) knote_init(nullptr);
        free(malloc(16, M_TEMP, M_WAITOK), M_TEMP);
        free(malloc(16, M_FILE, M_WAITOK), M_FILE);
        saved_pid_ = {pidhashtbl, pidhash};
        pidhashtbl = pids_;
        pidhash = 7;
        saved_sw_ = rwtypfilt_sw[DTYPE_FAKE];
        rwtypfilt_sw[DTYPE_FAKE] = &fake_rwfiltops;
        temp_ = M_TEMP->ks_inuse;
        files_ = M_FILE->ks_inuse;
        nfiles_ = nfiles;
        knotes_ = knotes_in_use();
        a_ = new TProc(500);
        curproc = &a_->p;
    }
    void TearDown() override {
        delete a_;
        curproc = nullptr;
        host::copy_hook = nullptr;
        rwtypfilt_sw[DTYPE_FAKE] = saved_sw_;
        pidhashtbl = saved_pid_.first;
        pidhash = saved_pid_.second;
        EXPECT_EQ(knotes_in_use(), knotes_) << "entries leaked";
        EXPECT_EQ(M_TEMP->ks_inuse, temp_) << "queues or lists leaked";
        EXPECT_EQ(M_FILE->ks_inuse, files_) << "files leaked";
        EXPECT_EQ(nfiles, nfiles_);
    }

    proc* p() { return &a_->p; }
    int new_kq(proc* pr = nullptr) {
        pr = pr ? pr : p();
        EXPECT_EQ(kqueue(pr, nullptr), 0);
        return pr->p_retval[0];
    }
    int open_obj(FakeObj* o, proc* pr = nullptr) {
        pr = pr ? pr : p();
        file* fp;
        int fd;
        EXPECT_EQ(falloc(pr, &fp, &fd), 0);
        fp->f_type = DTYPE_FAKE;
        fp->f_ops = &fake_ops;
        fp->f_data = o;
        return fd;
    }
    int sys_close(int fd, proc* pr = nullptr) {
        close_args a{static_cast<uint32_t>(fd)};
        return close(pr ? pr : p(), &a);
    }
    // kevent with the changes and room for max events; zero time-out unless told otherwise.
    int call(int kq, std::vector<struct kevent> changes, std::vector<struct kevent>* out, uint32_t max = 16,
             proc* pr = nullptr) {
        pr = pr ? pr : p();
        out->assign(max, {});
        timespec zero = {0, 0};
        kevent_args a = {static_cast<uint32_t>(kq), changes.data(), static_cast<uint32_t>(changes.size()),
                         out->data(), max, &zero};
        int error = kevent(pr, &a);
        out->resize(error == 0 ? static_cast<size_t>(pr->p_retval[0]) : 0);
        return error;
    }
    int change(int kq, struct kevent c, proc* pr = nullptr) {
        std::vector<struct kevent> none;
        return call(kq, {c}, &none, 0, pr);
    }
    std::vector<struct kevent> collect(int kq, uint32_t max = 16) {
        std::vector<struct kevent> out;
        EXPECT_EQ(call(kq, {}, &out, max), 0);
        return out;
    }
    struct kqueue* kq_of(int kq) { return static_cast<struct kqueue*>(fd_getfile(p()->p_fd, kq)->f_data); }

    FakeObj objs_[16];  // outlive the files, which close in TearDown
    TProc* a_ = nullptr;
    pid_list pids_[8]{};
    std::pair<pid_list*, u_long> saved_pid_;
    const rwfiltops* saved_sw_ = nullptr;
    uint32_t temp_ = 0, files_ = 0, knotes_ = 0;
    int nfiles_ = 0;
};

TEST_F(Kqueue, LevelTriggeredEntryIsReportedWhileItsObjectIsReady) {
    FakeObj& o = objs_[0];
    int fd = open_obj(&o), kq = new_kq();
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
    EXPECT_TRUE(collect(kq).empty());  // a zero time-out with nothing pending
    o.data = 10;
    o.post();
    for (int round = 0; round < 2; round++) {
        auto evs = collect(kq);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].ident, static_cast<uint32_t>(fd));
        EXPECT_EQ(evs[0].filter, EVFILT_READ);
        EXPECT_EQ(evs[0].data, 10);
        EXPECT_EQ(evs[0].udata, 0x1234u);
    }
    o.data = 0;  // drained without a hint: the scan finds it inactive and dequeues it
    EXPECT_TRUE(collect(kq).empty());
    EXPECT_EQ(kq_of(kq)->kq_count, 0);
}

TEST_F(Kqueue, ClearEntryIsReportedAgainOnlyAfterNewActivity) {
    FakeObj& o = objs_[0];
    o.data = 10;
    int fd = open_obj(&o), kq = new_kq();
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD | EV_CLEAR)), 0);  // ready at once
    auto evs = collect(kq);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].data, 10);
    EXPECT_TRUE(collect(kq).empty());
    o.data = 15;
    o.post();
    evs = collect(kq);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].data, 15);
}

TEST_F(Kqueue, OneshotEntryGoesWithItsDeliveryAndReleasesTheFile) {
    FakeObj& o = objs_[0];
    o.data = 1;
    int fd = open_obj(&o), kq = new_kq();
    file* fp = fd_getfile(p()->p_fd, fd);
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD | EV_ONESHOT)), 0);
    EXPECT_EQ(fp->f_count, 2);  // the entry holds the file
    EXPECT_EQ(collect(kq).size(), 1u);
    EXPECT_EQ(fp->f_count, 1);
    EXPECT_EQ(o.sel.sel_note, nullptr);
    EXPECT_TRUE(collect(kq).empty());
    EXPECT_EQ(change(kq, ev(fd, EVFILT_READ, EV_DELETE)), ENOENT);
}

TEST_F(Kqueue, DisabledEntryWaitsForEnable) {
    FakeObj& o = objs_[0];
    int fd = open_obj(&o), kq = new_kq();
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD | EV_DISABLE)), 0);
    o.data = 3;
    o.post();
    EXPECT_TRUE(collect(kq).empty());
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ENABLE)), 0);
    auto evs = collect(kq);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].data, 3);
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_DELETE)), 0);
    EXPECT_TRUE(collect(kq).empty());
    EXPECT_EQ(o.sel.sel_note, nullptr);
}

TEST_F(Kqueue, RegistrationErrorsAreEventsWhileTheListHasRoom) {
    FakeObj& o = objs_[0];
    int fd = open_obj(&o), kq = new_kq();
    TProc jailer(600);
    struct Case {
        const char* what;
        struct kevent change;
        int error;
    };
    const Case cases[] = {
        {"a non-negative filter", ev(fd, 3, EV_ADD), EINVAL},
        {"a filter below the table", ev(fd, -7, EV_ADD), EINVAL},
        {"a descriptor not open", ev(77, EVFILT_READ, EV_ADD), EBADF},
        {"no such registration", ev(fd, EVFILT_READ, EV_DELETE), ENOENT},
        {"no such process", ev(4321, EVFILT_PROC, EV_ADD, NOTE_EXIT), ESRCH},
        {"a queue is not writable", ev(kq, EVFILT_WRITE, EV_ADD), ENXIO},
        {"no asynchronous I/O", ev(1, EVFILT_AIO, EV_ADD), ENXIO},
    };
    testing::tc_fixed_set_uptime({100, 0});  // the rate limiter's clock
    std::vector<struct kevent> changes, out;
    for (const Case& c : cases) changes.push_back(c.change);
    changes.push_back(ev(fd, EVFILT_READ, EV_ADD));  // good changes among them still apply
    ASSERT_EQ(call(kq, changes, &out), 0);
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(out[i].flags, EV_ERROR) << cases[i].what;
        EXPECT_EQ(out[i].data, cases[i].error) << cases[i].what;
        EXPECT_EQ(out[i].ident, cases[i].change.ident) << cases[i].what;
    }
    EXPECT_NE(host::console_take().find("unknown filter: 3\n"), std::string::npos);
    // A flood of them is rate limited: nothing right after, a burst of ten after a quiet spell.
    auto flood_lines = [&] {
        std::vector<struct kevent> flood(30, ev(fd, 5, EV_ADD)), res;
        EXPECT_EQ(call(kq, flood, &res, 30), 0);
        EXPECT_EQ(res.size(), 30u);
        std::string text = host::console_take();
        const std::string line = "unknown filter: 5\n";
        int lines = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) lines++;
        return lines;
    };
    EXPECT_EQ(flood_lines(), 0);
    testing::tc_fixed_set_uptime({200, 0});
    EXPECT_EQ(flood_lines(), 10);
    testing::tc_fixed_set_uptime({0, 0});
    EXPECT_NE(o.sel.sel_note, nullptr);
    // Without room the first error ends the call.
    EXPECT_EQ(change(kq, ev(fd, EVFILT_WRITE, EV_ADD)), ENXIO);
    // A jailed caller watches only its own jail's processes.
    prison jail{};
    p()->p_prison = &jail;
    EXPECT_EQ(change(kq, ev(600, EVFILT_PROC, EV_ADD, NOTE_EXIT)), EACCES);
    p()->p_prison = nullptr;
    // Only queues take changes.
    std::vector<struct kevent> none;
    EXPECT_EQ(call(fd, {}, &none), EBADF);
}

// A registration deleted while the scan that reached it sleeps in a copy-out.
TEST_F(Kqueue, EntriesDeletedDuringACopyOutAreSkipped) {
    constexpr int N = 12;
    FakeObj* objs = objs_;
    int fds[N];
    int kq = new_kq();
    for (int i = 0; i < N; i++) {
        objs[i].data = i + 1;
        fds[i] = open_obj(&objs[i]);
        ASSERT_EQ(change(kq, ev(fds[i], EVFILT_READ, EV_ADD | (i % 2 ? EV_ONESHOT : 0))), 0);
    }
    static Kqueue* self;
    static int the_kq, victims[2];
    self = this;
    the_kq = kq;
    victims[0] = fds[N - 1];
    victims[1] = fds[N - 2];
    host::copy_hook = [](const void*, void*, size_t, bool out) {
        if (!out) return 0;
        host::copy_hook = nullptr;
        for (int fd : victims) EXPECT_EQ(self->change(the_kq, ev(fd, EVFILT_READ, EV_DELETE)), 0);
        return 0;
    };
    auto evs = collect(kq, 2 * N);
    EXPECT_EQ(evs.size(), static_cast<size_t>(N - 2));
    EXPECT_EQ(kq_of(kq)->kq_count, N / 2 - 1);  // the level-triggered ones left, less a victim
    EXPECT_EQ(collect(kq).size(), static_cast<size_t>(N / 2 - 1));
}

TEST_F(Kqueue, ClosesDropEntries) {
    FakeObj &o = objs_[0], &other = objs_[1];
    o.data = 1;
    int fd = open_obj(&o), fd2 = open_obj(&other), kq = new_kq();
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
    ASSERT_EQ(change(kq, ev(fd2, EVFILT_READ, EV_ADD)), 0);
    EXPECT_EQ(kq_of(kq)->kq_count, 1);
    // The watched descriptor's close takes its queued entry with it and closes the object.
    ASSERT_EQ(sys_close(fd), 0);
    EXPECT_EQ(o.closes, 1);
    EXPECT_EQ(kq_of(kq)->kq_count, 0);
    // The queue's close takes the rest and lets go of the files.
    ASSERT_EQ(sys_close(kq), 0);
    EXPECT_EQ(other.sel.sel_note, nullptr);
    EXPECT_EQ(fd_getfile(p()->p_fd, fd2)->f_count, 1);
}

// The queue's last descriptor is in another process: its close there must take the entries
// out of the first process's table, and the first process's exit must take its entries out
// of the queue.
TEST_F(Kqueue, QueueClosedByAnotherProcessLeavesNoEntryBehind) {
    for (bool owner_exits_first : {false, true}) {
        SCOPED_TRACE(owner_exits_first ? "owner exits first" : "owner lives on");
        auto* owner = new TProc(501);
        TProc receiver(502);
        FakeObj& o = objs_[owner_exits_first];
        int fd = open_obj(&o, &owner->p), kq = new_kq(&owner->p);
        ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD), &owner->p), 0);
        file* kqfp = fd_getfile(owner->p.p_fd, kq);
        // Passed: the receiver holds it, the owner closes its own descriptor.
        int rfd;
        ASSERT_EQ(fdalloc(&receiver.p, 0, &rfd), 0);
        receiver.p.p_fd->fd_ofiles[rfd] = kqfp;
        fhold(kqfp);
        ASSERT_EQ(sys_close(kq, &owner->p), 0);
        if (owner_exits_first) {
            delete owner;
            owner = nullptr;
            EXPECT_EQ(o.closes, 1);  // the entry's reference went with the owner's table
        }
        ASSERT_EQ(sys_close(rfd, &receiver.p), 0);
        EXPECT_EQ(o.sel.sel_note, nullptr);
        if (owner != nullptr) {
            EXPECT_EQ(owner->p.p_fd->fd_knlist[fd], nullptr);
            o.data = 1;
            o.post();
            ASSERT_EQ(sys_close(fd, &owner->p), 0);
            delete owner;
        }
        EXPECT_EQ(o.closes, 1);
    }
}

TEST_F(Kqueue, DescriptorListGrowsInStepsAndKeepsItsChains) {
    FakeObj& o = objs_[0];
    int fd = open_obj(&o), kq = new_kq();
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_ADD)), 0);
    EXPECT_EQ(p()->p_fd->fd_knlistsize, 256);
    dup2_args d = {static_cast<uint32_t>(fd), 300};
    ASSERT_EQ(dup2(p(), &d), 0);
    ASSERT_EQ(change(kq, ev(300, EVFILT_READ, EV_ADD)), 0);
    EXPECT_EQ(p()->p_fd->fd_knlistsize, 512);
    // The first chain's head moved with the list.
    ASSERT_EQ(change(kq, ev(fd, EVFILT_READ, EV_DELETE)), 0);
    EXPECT_EQ(p()->p_fd->fd_knlist[fd], nullptr);
    ASSERT_EQ(sys_close(300), 0);
    EXPECT_EQ(o.sel.sel_note, nullptr);
}

TEST_F(Kqueue, ProcessExitIsReportedOnceAndTrackedForksRegisterTheChild) {
    TProc parent(700), child(701);
    int kq = new_kq();
    ASSERT_EQ(change(kq, ev(700, EVFILT_PROC, EV_ADD, NOTE_EXIT | NOTE_FORK | NOTE_TRACK)), 0);
    EXPECT_TRUE(collect(kq).empty());
    knote(&parent.p.p_klist, NOTE_FORK | 701);
    auto evs = collect(kq);
    ASSERT_EQ(evs.size(), 2u);
    const struct kevent& c = evs[0].ident == 701 ? evs[0] : evs[1];
    const struct kevent& f = evs[0].ident == 700 ? evs[0] : evs[1];
    EXPECT_EQ(f.fflags, NOTE_FORK);
    EXPECT_EQ(c.fflags, NOTE_CHILD);
    EXPECT_EQ(c.data, 700);
    EXPECT_EQ(c.udata, 0x1234u);
    EXPECT_TRUE(collect(kq).empty());  // both clear on delivery
    knote_proc_exit(&child.p);
    EXPECT_EQ(child.p.p_klist, nullptr);
    evs = collect(kq);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].ident, 701u);
    EXPECT_EQ(evs[0].fflags, NOTE_EXIT);
    EXPECT_EQ(evs[0].flags & (EV_EOF | EV_ONESHOT), EV_EOF | EV_ONESHOT);
    EXPECT_TRUE(collect(kq).empty());
    EXPECT_EQ(change(kq, ev(701, EVFILT_PROC, EV_DELETE)), ENOENT);  // gone with the delivery
    // A fork that cannot be tracked says so.
    pid_list::remove(&child.p);
    knote(&parent.p.p_klist, NOTE_FORK | 701);
    pidhashhead(701)->insert_head(&child.p);
    evs = collect(kq);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].fflags, NOTE_FORK | NOTE_TRACKERR);
    ASSERT_EQ(sys_close(kq), 0);  // before the parent's record goes
}

TEST_F(Kqueue, SignalFilterCountsDeliveriesOfItsSignal) {
    int kq = new_kq();
    ASSERT_EQ(change(kq, ev(SIGUSR1, EVFILT_SIGNAL, EV_ADD)), 0);
    knote(&p()->p_klist, NOTE_SIGNAL | SIGUSR1);
    knote(&p()->p_klist, NOTE_SIGNAL | SIGUSR2);
    knote(&p()->p_klist, NOTE_SIGNAL | SIGUSR1);
    auto evs = collect(kq);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].data, 2);
    EXPECT_TRUE(collect(kq).empty());
}

TEST_F(Kqueue, QueueFileOperationsAndAQueueWatchingAQueue) {
    FakeObj& o = objs_[0];
    int fd = open_obj(&o), inner = new_kq(), outer = new_kq();
    file* fp = fd_getfile(p()->p_fd, inner);
    EXPECT_EQ(fo_read(fp, nullptr, nullptr, 0, p()), ENXIO);
    EXPECT_EQ(fo_write(fp, nullptr, nullptr, 0, p()), ENXIO);
    EXPECT_EQ(fo_ioctl(fp, 0, nullptr, p()), ENOTTY);
    EXPECT_EQ(fo_poll(fp, POLLIN | POLLOUT, nullptr, p()), 0);
    EXPECT_NE(kq_of(inner)->kq_state & KQ_SEL, 0);
    ASSERT_EQ(change(outer, ev(inner, EVFILT_READ, EV_ADD)), 0);
    ASSERT_EQ(change(inner, ev(fd, EVFILT_READ, EV_ADD)), 0);
    EXPECT_TRUE(collect(outer).empty());
    o.data = 1;
    o.post();
    EXPECT_EQ(kq_of(inner)->kq_state & KQ_SEL, 0);  // the selector was woken
    EXPECT_EQ(fo_poll(fp, POLLIN | POLLOUT, nullptr, p()), POLLIN);
    struct stat st;
    ASSERT_EQ(fo_stat(fp, &st, p()), 0);
    EXPECT_EQ(st.st_size, 1);
    EXPECT_EQ(st.st_blksize, sizeof(struct kevent));
    EXPECT_EQ(st.st_mode, 0x1000);
    auto evs = collect(outer);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].ident, static_cast<uint32_t>(inner));
    EXPECT_EQ(evs[0].data, 1);
}

}  // namespace
}  // namespace rk
