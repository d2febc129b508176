// A control board for host tests (the CB unless a fixture attaches another): the FPGA model
// attached through the real board attach, a handful of processes (root and uid 1000) that pfind finds, and helpers that call the node's
// entry points as those processes would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cb_fpga_model.h"
#include "mcs_fpga_model.h"
#include "scs_fpga_model.h"
#include "chassis/cb.h"
#include "chassis/cb_craft.h"
#include "chassis/cb_gbus.h"
#include "chassis/cb_spi.h"
#include "chassis/mcs.h"
#include "chassis/mcs_cmb.h"
#include "chassis/scs.h"
#include "chassis/scs_cmb.h"
#include "host.h"
#include "kern/conf/conf.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/cred/ucred.h"
#include "proc_world.h"

namespace rk::cbt {

enum : int { MINOR_WINDOW = 0, MINOR_IIC = 1, MINOR_GBUS = 2, MINOR_CRAFT = 3, MINOR_SPI = 4 };

inline int no_sleep(const void*, int, const char*, int) { return EWOULDBLOCK; }

// Every node's "no waiting for the lock" command.
constexpr u_long NODE_NOWAIT = 0x80047a01;

// A node revoked under sleepers: its lock, a setting every process gives before use (none when
// set_cmd is 0) and the stalled writer's result.
struct RevokeCase {
    const char* name;
    int minor, len;
    u_long set_cmd;
    int set_arg;
    int writer;
};

// What a copy from user space and a context switch do while a revoke test runs.
inline std::function<void()> copy_stall;
inline std::function<void(proc*)> on_switch;

class CbBoard : public ::testing::Test {
protected:
    static constexpr int NPROCS = 24;
    static constexpr u_long HASH_MASK = 7;

    void SetUp() override {
        host::process_world_reset();
        for (auto& h : pidtbl_) h.init();
        pidhashtbl = pidtbl_;
        pidhash = HASH_MASK;
        root_cred_.cr_uid = 0;
        user_cred_.cr_uid = 1000;
        for (int i = 0; i < NPROCS; i++) make_proc(i, i == NPROCS - 1 ? &user_cred_ : &root_cred_);
        craft_sleep = no_sleep;
        attach_board();
    }
    // The CB on its model; other boards' fixtures attach theirs.
    virtual void attach_board() {
        model::cb_fpga_reset(&fpga_);
        model::cb_model = &fpga_;
        fpga_.intr = cb_intr;
        ASSERT_EQ(cb_board_attach(&model::cb_model_ops), 0);
    }
    void TearDown() override {
        cb_forget();
        gbus_forget();
        craft_forget();
        spi_forget();
        mcs_forget();
        cmb_forget();
        scs_forget();
        scs_gbus_forget();
        scs_cmb_forget();
        model::cb_model = nullptr;
        model::scs_model = nullptr;
        model::mcs_model = nullptr;
        craft_sleep = tsleep;
        pidhashtbl = nullptr;
        curproc = nullptr;
        cold = 1;
    }
    void make_proc(int i, cred* cr) {
        proc& p = procs_[i];
        p = proc{};
        p.p_pid = 100 + i;
        p.p_flag = P_RESIDENT;
        p.p_stat = PSTATE_RUN;
        ps_[i] = procsig{};
        acts_[i] = sigacts{};
        ps_[i].ps_sigacts = &acts_[i];
        ps_[i].ps_refcnt = 1;
        p.p_procsig = &ps_[i];
        p.p_stats = &stats_[i];
        pcred_[i] = {cr, 1000, 1000, 1000, 1000, 1, nullptr};
        p.p_cred = &pcred_[i];
        siginit(&p);
        allproc.insert_head(&p);
        pidhashhead(p.p_pid)->insert_head(&p);
    }
    // The process leaves: pfind no longer finds it.
    void vanish(int i) {
        pidhashhead(procs_[i].p_pid)->remove(&procs_[i]);
        allproc.remove(&procs_[i]);
    }
    proc* P(int i) { return &procs_[i]; }
    proc* user() { return &procs_[NPROCS - 1]; }

    specinfo* dev(int m) {
        devs_[m] = specinfo{};
        devs_[m].si_udev = static_cast<udev_t>(sw_->d_maj << 8 | m);
        return &devs_[m];
    }
    int open(int m, proc* p) {
        curproc = p;
        return sw_->d_open(dev(m), 0, 0, p);
    }
    int close(int m) { return sw_->d_close(dev(m), 0, 0, curproc); }
    int rw(int m, proc* p, uio_rw dir, void* buf, int len, off_t off, int* done = nullptr) {
        curproc = p;
        iovec iov = {buf, static_cast<size_t>(len)};
        uio u = {&iov, 1, off, len, UIO_SYSSPACE, dir, p};
        int e = dir == UIO_READ ? sw_->d_read(dev(m), &u, 0) : sw_->d_write(dev(m), &u, 0);
        if (done != nullptr) *done = len - u.uio_resid;
        return e;
    }
    int read(int m, proc* p, void* buf, int len, off_t off = 0, int* done = nullptr) {
        return rw(m, p, UIO_READ, buf, len, off, done);
    }
    int write(int m, proc* p, const void* buf, int len, off_t off = 0, int* done = nullptr) {
        return rw(m, p, UIO_WRITE, const_cast<void*>(buf), len, off, done);
    }
    template <typename T>
    int ioctl(int m, proc* p, u_long cmd, T* arg) {
        curproc = p;
        return sw_->d_ioctl(dev(m), cmd, reinterpret_cast<caddr_t>(arg), 0, p);
    }
    int ioctl_int(int m, proc* p, u_long cmd, int v) { return ioctl(m, p, cmd, &v); }
    // An ioctl whose argument is a user address the kernel copies out to.
    template <typename T>
    int ioctl_out(int m, proc* p, u_long cmd, T* out) {
        void* where = out;
        return ioctl(m, p, cmd, &where);
    }
    bool signalled(int i, int sig) { return sigismember(&procs_[i].p_siglist, sig); }

    // p writes len bytes at off from user space; its copy stalls (as a page-in would) while
    // during() runs, with whatever the node holds for the write held.
    int write_stalling(int m, proc* p, int len, off_t off, std::function<void()> during) {
        std::vector<uint8_t> buf(static_cast<size_t>(len), 0x41);
        copy_stall = std::move(during);
        host::copy_hook = [](const void*, void*, size_t, bool) {
            auto f = std::move(copy_stall);
            copy_stall = nullptr;
            proc* was = curproc;
            if (f) f();
            curproc = was;
            return 0;
        };
        curproc = p;
        iovec iov = {buf.data(), buf.size()};
        uio u = {&iov, 1, off, len, UIO_USERSPACE, UIO_WRITE, p};
        int e = sw_->d_write(dev(m), &u, 0);
        host::copy_hook = nullptr;
        return e;
    }
    // P(0)'s write stalls with the node's lock held, P(1)'s read sleeps for that lock, and the
    // node is revoked: the sleeper fails, the writer ends on the slot it holds (AddressSanitizer
    // reports a slot freed under either) and the next opener finds the lock free.
    void revoke_under_sleepers(const RevokeCase& c) {
        SCOPED_TRACE(c.name);
        auto ready = [&](proc* p) {
            ASSERT_EQ(open(c.minor, p), 0);
            if (c.set_cmd != 0) ASSERT_EQ(ioctl_int(c.minor, p, c.set_cmd, c.set_arg), 0);
        };
        ready(P(0));
        ready(P(1));
        std::vector<uint8_t> in(static_cast<size_t>(c.len));
        int reader = -1;
        int writer = write_stalling(c.minor, P(0), c.len, 0, [&] {
            reader = revoke_in_sleep(c.minor, P(1), [&] { return read(c.minor, P(1), in.data(), c.len); });
        });
        EXPECT_EQ(reader, ENXIO);
        EXPECT_EQ(writer, c.writer);
        ready(P(2));
        ASSERT_EQ(ioctl_int(c.minor, P(2), NODE_NOWAIT, 1), 0);
        EXPECT_EQ(read(c.minor, P(2), in.data(), c.len), 0) << "the lock is free";
        EXPECT_EQ(close(c.minor), 0);
    }
    // P(0) holds a semaphore kept across calls (take: its command, with 0 for no waiting);
    // P(1) waits for it and the node is revoked: the waiter fails.
    void revoke_under_semaphore_waiter(int m, u_long take) {
        SCOPED_TRACE(m);
        ASSERT_EQ(open(m, P(0)), 0);
        ASSERT_EQ(open(m, P(1)), 0);
        ASSERT_EQ(ioctl_int(m, P(0), take, 0), 0);
        EXPECT_EQ(revoke_in_sleep(m, P(1), [&] { return ioctl_int(m, P(1), take, 1); }), ENXIO);
    }
    // call() runs as p until it sleeps; then minor m is revoked (its close) under it. A sleeper
    // the close leaves asleep is woken, as the lock's release would wake it.
    int revoke_in_sleep(int m, proc* p, const std::function<int()>& call) {
        host::callouts_once();
        int sleeps = 0;
        on_switch = [&](proc* sleeper) {
            if (sleeps++ == 0) (void)close(m);
            EXPECT_LT(sleeps, 5) << "still waiting after the revoke";
            if (sleeper->p_wchan != nullptr) setrunnable(sleeper);
            curproc = sleeper;
        };
        host::cpu_switch_hook = [](proc* sleeper) { on_switch(sleeper); };
        curproc = p;
        int e = call();
        host::cpu_switch_hook = nullptr;
        on_switch = nullptr;
        EXPECT_GT(sleeps, 0) << "the call never slept";
        return e;
    }

    cdevsw* sw_ = &cb_cdevsw;
    model::cb_fpga fpga_;
    proc procs_[NPROCS]{};
    procsig ps_[NPROCS]{};
    sigacts acts_[NPROCS]{};
    proc_stats stats_[NPROCS]{};
    proc_cred pcred_[NPROCS]{};
    cred root_cred_{}, user_cred_{};
    pid_list pidtbl_[HASH_MASK + 1];
    specinfo devs_[8]{};
};

}  // namespace rk::cbt
