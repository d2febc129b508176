// Processes of a host test on host threads, one running at a time as on the machine's one
// processor: a process that sleeps hands the processor (through the context switch) to the next
// runnable process, or back to the test when none is; one whose body returns does the same, and a
// wakeup makes a sleeper runnable again. yield() is a sleep that ends at once (a disk transfer
// another process runs beside). Sleeps that no process is left to end are a deadlock: the
// sleepers are named and the program ends, as their threads cannot.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/proc/proc.h"
#include "kern/resource/resource.h"
#include "kern/sched/kern_synch.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "proc_world.h"

namespace rk::host {

class ProcThreads {
public:
    ProcThreads() {
        if (current_ != nullptr) throw std::logic_error("one ProcThreads at a time");
        current_ = this;
        saved_cold_ = cold;
        process_world_reset();
        cold = 0;
        saved_hook_ = cpu_switch_hook;
        cpu_switch_hook = on_switch;
    }
    ~ProcThreads() {
        for (auto& t : procs_)
            if (t->thread.joinable()) t->thread.join();
        cpu_switch_hook = saved_hook_;
        curproc = nullptr;
        process_world_reset();
        cold = saved_cold_;
        current_ = nullptr;
    }
    ProcThreads(const ProcThreads&) = delete;
    ProcThreads& operator=(const ProcThreads&) = delete;

    // A process that runs body when run() starts them (in the order added, equal priorities).
    proc* add(const char* name, std::function<void()> body) {
        auto t = std::make_unique<Thread>();
        t->p.p_pid = static_cast<pid_t>(500 + procs_.size());
        t->p.p_flag = P_RESIDENT;
        t->p.p_rtprio_type = RTP_PRIO_NORMAL;
        t->p.p_priority = t->p.p_usrpri = PUSER;
        snprintf(t->p.p_comm, sizeof t->p.p_comm, "%s", name);
        t->body = std::move(body);
        procs_.push_back(std::move(t));
        return &procs_.back()->p;
    }

    // Runs every body to its end, one process at a time.
    void run() {
        base_cpl_ = cpl;
        {
            SplGuard g(splhigh);
            for (auto& t : procs_) {
                t->p.p_stat = PSTATE_RUN;
                setrunqueue(&t->p);
            }
        }
        for (auto& t : procs_) t->thread = std::thread([this, th = t.get()] { start(th); });
        proc* next;
        {
            SplGuard g(splhigh);
            next = chooseproc();
        }
        hand_to(next);
        wait_for(nullptr);
        curproc = nullptr;
        cpl = base_cpl_;
        std::string asleep;
        for (auto& t : procs_)
            if (!t->done) asleep += std::string(" ") + t->p.p_comm + " on \"" + (t->p.p_wmesg ? t->p.p_wmesg : "?") + "\"";
        if (!asleep.empty()) {
            fprintf(stderr, "deadlock: every process left sleeps:%s\n", asleep.c_str());
            fflush(stderr);
            std::abort();
        }
        for (auto& t : procs_) t->thread.join();
    }

    // The running process lets the others run first, as a transfer it waits for would.
    static void yield() {
        proc* p = curproc;
        if (current_ == nullptr || p == nullptr || !current_->owns(p)) return;
        SplGuard g(splhigh);
        p->p_stat = PSTATE_RUN;
        setrunqueue(p);
        mi_switch();
    }

private:
    struct Thread {
        proc p{};
        std::function<void()> body;
        std::thread thread;
        bool done = false;
    };

    bool owns(const proc* p) const {
        for (auto& t : procs_)
            if (&t->p == p) return true;
        return false;
    }

    void start(Thread* t) {
        wait_for(&t->p);
        cpl = base_cpl_;
        try {
            t->body();
        } catch (const Panic& e) {
            ADD_FAILURE() << t->p.p_comm << ": panic: " << e.what();
            panicstr = nullptr;
        }
        t->done = true;
        t->p.p_stat = PSTATE_ZOMBIE;
        SplGuard g(splhigh);
        hand_to(procrunnable() ? chooseproc() : nullptr);
    }

    // Called in the sleeping (or yielding) process's thread, p being curproc.
    static void on_switch(proc* p) {
        ProcThreads* self = current_;
        proc* next = procrunnable() ? chooseproc() : nullptr;
        if (next == p) return;
        intrmask_t level = cpl;
        self->hand_to(next);
        self->wait_for(p);
        cpl = level;
    }

    void hand_to(proc* next) {
        std::lock_guard<std::mutex> l(m_);
        turn_ = next;
        curproc = next;
        cv_.notify_all();
    }

    void wait_for(const proc* me) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return turn_ == me; });
    }

    static inline ProcThreads* current_;
    std::vector<std::unique_ptr<Thread>> procs_;
    std::mutex m_;
    std::condition_variable cv_;
    proc* turn_ = nullptr;
    intrmask_t base_cpl_ = 0;
    int saved_cold_ = 0;
    void (*saved_hook_)(proc*) = nullptr;
};

}  // namespace rk::host
