// The daemons' choices: which process dies when swap is gone, which may be swapped out or
// comes back first, and the uncache daemon's interval.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "kern/cred/ucred.h"
#include "kern/kernel.h"
#include "kern/proc/proc.h"
#include "kern/resource/resource.h"
#include "kern/sched/kern_synch.h"
#include "kern/sig/signalvar.h"
#include "proc_world.h"
#include "vfs/vnode/vnode.h"
#include "vm/daemon/vm_pageout.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/swap_pager.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm_host.h"

namespace rk {
namespace {

class Daemons : public ::testing::Test {
protected:
    void SetUp() override {
        host::process_world_reset();
        saved_nswap = nswap;
        procs.reserve(16);
        spaces.reserve(16);
    }
    void TearDown() override {
        allproc.init();
        nswap = saved_nswap;
        cold = 1;
    }
    proc* add(pid_t pid, int resident, uint8_t stat = PSTATE_SLEEP, uint32_t flags = P_RESIDENT) {
        spaces.emplace_back();
        procs.emplace_back();
        proc* p = &procs.back();
        p->p_pid = pid;
        p->p_stat = stat;
        p->p_flag = flags;
        p->p_vmspace = &spaces.back();
        vm_map_init(&p->p_vmspace->vm_map, 0, VM_MAXUSER_ADDRESS);
        p->p_vmspace->vm_pmap.pm_stats.resident_count = resident;
        allproc.insert_head(p);
        return p;
    }
    std::vector<proc> procs;
    std::vector<vmspace> spaces;
    int saved_nswap = 0;
};

TEST_F(Daemons, OutOfSwapPicksTheLargestEligibleProcess) {
    add(1, 5000);                                 // init is never chosen
    add(70, 4000, PSTATE_RUN, P_KERNPROC);        // nor a kernel process
    add(71, 3900)->p_lock = 1;                    // nor one held
    add(72, 3800, PSTATE_ZOMBIE);
    add(73, 3700, PSTATE_STOP);
    proc* early = add(20, 3000);                  // below 48: spared while swap is configured
    proc* big = add(90, 2000, PSTATE_RUN);
    add(91, 1000);
    proc* faulting = add(92, 2500);  // held by its own fault, waiting for pages: no reason to spare it
    faulting->p_lock = 1;
    faulting->p_wchan = &cnt.v_free_count;
    nswap = 0;
    EXPECT_EQ(vm_pageout_oom_victim(), early);
    nswap = 512;
    EXPECT_EQ(vm_pageout_oom_victim(), faulting);
    faulting->p_wchan = nullptr;  // held for something else
    EXPECT_EQ(vm_pageout_oom_victim(), big);
}

// A file object with `dirty` dirty and `clean` clean pages, as a file's pages mapped by processes.
class FileObject {
public:
    FileObject(int dirty, int clean) {
        _vm_object_allocate(OBJT_DEFAULT, static_cast<vm_pindex_t>(dirty + clean), &obj);
        for (int i = 0; i < dirty + clean; i++) {
            vm_page* m = vm_page_alloc(&obj, static_cast<vm_pindex_t>(i), VM_ALLOC_NORMAL);
            m->valid = VM_PAGE_BITS_ALL;
            m->dirty = i < dirty ? VM_PAGE_BITS_ALL : 0;
            vm_page_wakeup(m);
        }
        obj.type = OBJT_VNODE;
        obj.flags |= OBJ_MIGHTBEDIRTY;
    }
    ~FileObject() {
        obj.type = OBJT_DEFAULT;  // the pages go without a vnode
        vm_object_page_remove(&obj, 0, 0, false);
        vm_object_list.remove(&obj);
    }
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    vm_object obj;
};

// How a process maps its file object.
enum class Mapping { kNone, kShared, kSharedTwice, kSharedReadOnly, kPrivate };

// Appends entries mapping the object to the map as the case says.
void map_file(vm_map* map, vm_object* obj, Mapping how, std::vector<vm_map_entry>* entries) {
    if (how == Mapping::kNone) return;
    vm_offset_t at = 0x100000;
    for (int n = how == Mapping::kSharedTwice ? 2 : 1; n > 0; n--, at += 0x1000000) {
        entries->emplace_back();
        vm_map_entry* e = &entries->back();
        e->start = at;
        e->end = at + ptoa(obj->size);
        e->object.vm_object = obj;
        e->protection = how == Mapping::kSharedReadOnly ? VM_PROT_READ : VM_PROT_READ | VM_PROT_WRITE;
        e->max_protection = VM_PROT_ALL;
        e->eflags = how == Mapping::kPrivate ? MAP_ENTRY_COW : 0;
        e->prev = map->header.prev;
        e->next = &map->header;
        map->header.prev->next = e;
        map->header.prev = e;
        map->nentries++;
    }
}

// Out of memory for a user's programs: root's die only when no user process is left to take,
// and a victim on its way out is not taken twice. A process weighs its resident set and the
// dirty pages of files it maps shared and writable, each file once: a writer of a file mapping
// holds its stores in the file's object, few of them in its page tables.
TEST_F(Daemons, OutOfSwapTakesUsersBeforeRootAndNoVictimTwice) {
    constexpr size_t kNobody = ~size_t{0};
    struct Who {
        int resident, ruid, euid;
        bool killed, exiting;
        int dirty = 0, clean = 0;  // pages of a file object of its own
        Mapping how = Mapping::kNone;
    };
    struct Case {
        const char* what;
        std::vector<Who> procs;
        size_t victim;
    };
    constexpr Mapping kShared = Mapping::kShared;
    const Case cases[] = {
        {"a user's smaller process before root's", {{3000, 0, 0, false, false}, {1000, 1000, 1000, false, false}}, 1},
        {"the largest of the users'", {{9000, 0, 0, false, false}, {1000, 1000, 1000, false, false}, {2000, 1000, 1000, false, false}}, 2},
        {"root's largest when no user process is there", {{2000, 0, 0, false, false}, {3000, 0, 0, false, false}}, 1},
        {"a set-uid program of root's counts as root's", {{3000, 1000, 0, false, false}, {500, 1000, 1000, false, false}}, 1},
        {"a root daemon running as a user counts as root's", {{3000, 0, 1000, false, false}, {500, 1000, 1000, false, false}}, 1},
        {"one already killed is passed over", {{3000, 1000, 1000, true, false}, {1000, 1000, 1000, false, false}}, 1},
        {"one exiting is passed over", {{3000, 1000, 1000, false, true}, {1000, 1000, 1000, false, false}}, 1},
        {"root's wait while a user's killed process gives its pages back",
         {{3000, 1000, 1000, true, false}, {1000, 0, 0, false, false}}, kNobody},
        {"root's wait while a user's exiting process gives its pages back",
         {{3000, 1000, 1000, false, true}, {1000, 0, 0, false, false}}, kNobody},
        {"root's once the dying user process holds no page", {{0, 1000, 1000, true, false}, {1000, 0, 0, false, false}}, 1},
        {"a small writer of a shared file mapping before a larger process that stored in none",
         {{100, 1000, 1000, false, false, 0, 40, kShared}, {20, 1000, 1000, false, false, 90, 0, kShared}}, 1},
        {"clean pages of a shared file mapping weigh nothing",
         {{100, 1000, 1000, false, false}, {20, 1000, 1000, false, false, 0, 90, kShared}}, 0},
        {"a file mapped read only: its dirty pages are not the process's stores",
         {{100, 1000, 1000, false, false}, {20, 1000, 1000, false, false, 90, 0, Mapping::kSharedReadOnly}}, 0},
        {"a file mapped private: the file's dirty pages are not the process's stores",
         {{100, 1000, 1000, false, false}, {20, 1000, 1000, false, false, 90, 0, Mapping::kPrivate}}, 0},
        {"one file mapped twice counts once",
         {{100, 1000, 1000, false, false}, {20, 1000, 1000, false, false, 50, 0, Mapping::kSharedTwice}}, 0},
        {"root's writer of a shared file mapping still after a user's process",
         {{20, 0, 0, false, false, 90, 0, kShared}, {50, 1000, 1000, false, false}}, 1},
    };
    nswap = 0;
    host::FakeMachine machine{512, 0x100000, false};
    for (const Case& c : cases) {
        allproc.init();
        procs.clear();
        spaces.clear();
        std::vector<proc_cred> pcs(c.procs.size());
        std::vector<cred> crs(c.procs.size());
        std::vector<std::unique_ptr<FileObject>> files;
        std::vector<vm_map_entry> entries;
        entries.reserve(2 * c.procs.size());
        std::vector<proc*> made;
        for (size_t i = 0; i < c.procs.size(); i++) {
            const Who& w = c.procs[i];
            proc* p = add(static_cast<pid_t>(100 + i), w.resident, PSTATE_RUN, P_RESIDENT | (w.exiting ? P_EXITING : 0));
            crs[i].cr_uid = w.euid;
            pcs[i].p_ruid = w.ruid;
            pcs[i].pc_ucred = &crs[i];
            p->p_cred = &pcs[i];
            if (w.killed) sigaddset(&p->p_siglist, SIGKILL);
            if (w.how != Mapping::kNone) {
                files.push_back(std::make_unique<FileObject>(w.dirty, w.clean));
                map_file(&p->p_vmspace->vm_map, &files.back()->obj, w.how, &entries);
            }
            made.push_back(p);
        }
        EXPECT_EQ(vm_pageout_oom_victim(), c.victim == kNobody ? nullptr : made[c.victim]) << c.what;
        allproc.init();
    }
}

// Root's wait for a user's dying process runs while that process is dying: a wait that a
// shortage's end cut short does not count for a process dying in a later one.
TEST_F(Daemons, RootsWaitIsTimedFromTheDyingProcessItIsFor) {
    nswap = 0;
    const int saved_ticks = ticks;
    proc_cred user_pc{};
    cred user_cr{};
    user_cr.cr_uid = 1000;
    user_pc.p_ruid = 1000;
    user_pc.pc_ucred = &user_cr;
    proc* root = add(100, 1000, PSTATE_RUN);
    auto dying_user = [&](pid_t pid) {
        proc* p = add(pid, 3000, PSTATE_RUN);
        p->p_cred = &user_pc;
        sigaddset(&p->p_siglist, SIGKILL);
        return p;
    };
    proc* first = dying_user(101);
    EXPECT_EQ(vm_pageout_oom_victim(), nullptr) << "root's wait begins";
    ticks = ticks + 2 * hz;
    EXPECT_EQ(vm_pageout_oom_victim(), nullptr) << "and goes on";
    first->p_stat = PSTATE_ZOMBIE;  // gone, and the shortage with it
    ticks = ticks + 3600 * hz;
    dying_user(102);
    EXPECT_EQ(vm_pageout_oom_victim(), nullptr) << "an hour later a new wait begins";
    ticks = ticks + 5 * hz - 1;
    EXPECT_EQ(vm_pageout_oom_victim(), nullptr) << "five seconds, not yet";
    ticks = ticks + 1;
    EXPECT_EQ(vm_pageout_oom_victim(), root) << "five seconds for the same process: root's after all";
    ticks = saved_ticks;
}

// One victim choice looks at a file's pages once however many processes map it, and at 8,192
// pages in all however many files there are: the walk runs at splvm, when memory is gone.
TEST_F(Daemons, OneChoiceWeighsEachFileOnceAndBoundedPagesInAll) {
    struct Case {
        const char* what;
        int procs, files, pages;
        int weighed;
    } cases[] = {
        {"64 processes sharing one file", 64, 1, 600, 600},
        {"24 files of 600 dirty pages", 24, 24, 600, 8192},
    };
    nswap = 0;
    host::FakeMachine machine{16384, 0x100000, false};
    procs.reserve(64);
    spaces.reserve(64);
    for (const Case& c : cases) {
        allproc.init();
        procs.clear();
        spaces.clear();
        proc_cred pc{};
        cred cr{};
        cr.cr_uid = 1000;
        pc.p_ruid = 1000;
        pc.pc_ucred = &cr;
        std::vector<std::unique_ptr<FileObject>> files;
        for (int f = 0; f < c.files; f++) files.push_back(std::make_unique<FileObject>(c.pages, 0));
        std::vector<vm_map_entry> entries;
        entries.reserve(static_cast<size_t>(c.procs));
        proc* last = nullptr;
        for (int i = 0; i < c.procs; i++) {
            last = add(100 + i, 10 + i, PSTATE_RUN);
            last->p_cred = &pc;
            map_file(&last->p_vmspace->vm_map, &files[static_cast<size_t>(i % c.files)]->obj, Mapping::kShared, &entries);
        }
        EXPECT_EQ(vm_pageout_oom_victim(), last) << c.what;
        EXPECT_EQ(vm_oom_pages_weighed, c.weighed) << c.what;
        allproc.init();
    }
}

// A process asleep on chan, as tsleep leaves it while another runs.
void put_to_sleep(proc* p, const void* chan) {
    proc* saved = curproc;
    curproc = p;
    (void)asleep(chan, PVM, "test", 0);
    p->p_stat = PSTATE_SLEEP;
    curproc = saved;
}

// Who wakes the page-out daemon and who ends its shortage: the first process to wait for pages
// wakes it, and a page freed once memory is back at the minimum wakes the waiters but leaves
// the shortage on while paging is still needed (ended there, the daemon started over at its
// first pass, scanning back to back without a pause or a kill, at each allocation that dipped
// below the minimum again).
TEST_F(Daemons, WakeupsOfTheDaemonAndOfTheWaiters) {
    const vm_stats saved_cnt = cnt;
    proc* const saved_pageproc = pageproc;
    proc* daemon = add(2, 0, PSTATE_SLEEP, 0);  // swapped out: woken, it is not queued to run
    proc* waiter = add(100, 10, PSTATE_SLEEP, 0);
    proc* faulting = add(101, 10, PSTATE_RUN, 0);
    pageproc = daemon;
    const u_int free = cnt.v_free_count + cnt.v_cache_count;

    put_to_sleep(daemon, &vm_pages_needed);
    vm_pages_needed = 0;
    proc* saved_cur = curproc;
    curproc = faulting;
    vm_await();  // arms the wait without sleeping
    curproc = saved_cur;
    EXPECT_EQ(daemon->p_wchan, nullptr) << "the first process to wait for pages wakes the daemon";
    EXPECT_EQ(vm_pages_needed, 1);
    unsleep(faulting);

    struct Case {
        const char* what;
        u_int min, reserved, cache_min;  // thresholds around the free count
        bool shortage_after;
    } cases[] = {
        {"below the minimum: nobody woken, the shortage on", free + 1, free, 10, true},
        {"at the minimum with paging still needed: the waiters woken, the shortage on", free, free, 10, true},
        {"at the minimum with paging no longer needed: the waiters woken, the shortage over", free, 0, 0, false},
    };
    for (const Case& c : cases) {
        cnt.v_free_min = c.min;
        cnt.v_free_reserved = c.reserved;
        cnt.v_cache_min = c.cache_min;
        vm_pages_needed = 1;
        put_to_sleep(waiter, &cnt.v_free_count);
        vm_page_free_wakeup();
        EXPECT_EQ(waiter->p_wchan == nullptr, c.min <= free) << c.what;
        EXPECT_EQ(vm_pages_needed != 0, c.shortage_after) << c.what;
        if (waiter->p_wchan != nullptr) unsleep(waiter);
    }
    vm_pages_needed = 0;
    pageproc = saved_pageproc;
    cnt = saved_cnt;
}

TEST_F(Daemons, NobodyToKill) {
    add(1, 5000);
    add(5, 100);
    nswap = 512;
    EXPECT_EQ(vm_pageout_oom_victim(), nullptr);
}

TEST_F(Daemons, SwapOutCandidates) {
    struct Case {
        const char* what;
        int action;
        uint32_t slptime;
        uint8_t stat, priority;
        uint32_t flags;
        bool want;
    } cases[] = {
        {"idle at exactly threshold 2", VM_SWAP_IDLE, 10, PSTATE_SLEEP, 40, P_RESIDENT, true},
        {"idle one second short", VM_SWAP_IDLE, 9, PSTATE_SLEEP, 40, P_RESIDENT, false},
        {"normal past threshold 1", VM_SWAP_NORMAL, 2, PSTATE_SLEEP, 40, P_RESIDENT, true},
        {"normal too fresh", VM_SWAP_NORMAL, 1, PSTATE_SLEEP, 40, P_RESIDENT, false},
        {"stopped", VM_SWAP_NORMAL, 5, PSTATE_STOP, 40, P_RESIDENT, true},
        {"running", VM_SWAP_NORMAL, 5, PSTATE_RUN, 40, P_RESIDENT, false},
        {"high priority sleep", VM_SWAP_NORMAL, 5, PSTATE_SLEEP, 20, P_RESIDENT, false},
        {"traced", VM_SWAP_NORMAL, 5, PSTATE_SLEEP, 40, P_RESIDENT | P_TRACED, false},
        {"already out", VM_SWAP_NORMAL, 5, PSTATE_SLEEP, 40, 0, false},
    };
    for (const Case& c : cases) {
        proc p{};
        p.p_stat = c.stat;
        p.p_flag = c.flags;
        p.p_slptime = c.slptime;
        p.p_priority = c.priority;
        p.p_rtprio_type = RTP_PRIO_NORMAL;
        EXPECT_EQ(swapout_candidate(&p, c.action), c.want) << c.what;
    }
    proc rt{};
    rt.p_stat = PSTATE_SLEEP;
    rt.p_flag = P_RESIDENT;
    rt.p_slptime = 100;
    rt.p_priority = 40;
    rt.p_rtprio_type = RTP_PRIO_REALTIME;
    EXPECT_FALSE(swapout_candidate(&rt, VM_SWAP_NORMAL)) << "real-time processes stay";
}

TEST_F(Daemons, TheSwapperBringsBackTheLongestWaiting) {
    proc* a = add(100, 0, PSTATE_RUN, 0);
    a->p_swtime = 10;
    proc* b = add(101, 0, PSTATE_RUN, 0);
    b->p_swtime = 12;
    b->p_nice = 1;  // 12 - 8 = 4
    add(102, 0, PSTATE_SLEEP, 0)->p_swtime = 50;          // not runnable
    add(103, 0, PSTATE_RUN, P_RESIDENT)->p_swtime = 50;   // in memory
    EXPECT_EQ(swapin_choice(), a);
    b->p_flag |= P_SWAPINWANTED;  // wanted: nice no longer counts
    EXPECT_EQ(swapin_choice(), b);
}

// A u-area that does not come back from swap (a dead swap disk) no longer panics: the process
// is made to start over in a function that ends it, runnable even when it slept, and killed.
TEST_F(Daemons, AUareaLostOnSwapEndsItsProcess) {
    struct Case {
        bool fails;
        uint8_t stat;
    } cases[] = {{false, PSTATE_SLEEP}, {true, PSTATE_SLEEP}, {true, PSTATE_RUN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fails);
        SCOPED_TRACE(int{c.stat});
        host::swapin_fails = c.fails;
        host::restarted = nullptr;
        host::restart_func = nullptr;
        proc* p = add(static_cast<pid_t>(200 + procs.size()), 10, c.stat, 0);
        faultin(p);
        host::swapin_fails = false;
        EXPECT_TRUE(p->p_flag & P_RESIDENT);
        EXPECT_EQ(p->p_lock, 0);
        std::string out = host::console_take();
        if (!c.fails) {
            EXPECT_EQ(host::restarted, nullptr);
            EXPECT_EQ(p->p_stat, c.stat) << "a sleeper brought in stays asleep";
            continue;
        }
        EXPECT_EQ(host::restarted, p);
        EXPECT_NE(host::restart_func, nullptr);
        EXPECT_EQ(p->p_stat, PSTATE_RUN) << "it runs to its end";
        EXPECT_NE(out.find("was killed: u-area lost on swap"), std::string::npos) << out;
        if (p->p_stat == PSTATE_RUN) remrunqueue(p);
    }
}

TEST(Uncache, IntervalIsKeptWithinOneToHz) {
    int saved = hz;
    hz = 100;
    EXPECT_EQ(vm_uncache_ticks(0), 100);
    EXPECT_EQ(vm_uncache_ticks(-3), 100);
    EXPECT_EQ(vm_uncache_ticks(1), 100);
    EXPECT_EQ(vm_uncache_ticks(10), 10);
    EXPECT_EQ(vm_uncache_ticks(500), 1);
    hz = saved;
}

// A shortage pass over the inactive queue of a small machine with no swap: clean pages are
// cached, invalid ones freed, referenced ones reactivated; a dirty anonymous page gets a
// second trip on the first pass, is left alone while swap page-outs are disabled, and is
// reactivated when the write it gets on a later pass fails for want of swap.
class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        saved_nswap = nswap;
        nswap = 0;
        _vm_object_allocate(OBJT_DEFAULT, 16, &obj);
        cnt.v_free_target = cnt.v_free_count + 8;  // short of memory, not at the minimum
        cnt.v_free_min = cnt.v_free_reserved = 0;
        cnt.v_cache_min = 0;
        cnt.v_inactive_target = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        vm_object_page_remove(&obj, 0, 0, false);
        if (obj.type == OBJT_SWAP) vm_pager_deallocate(&obj);
        vm_object_list.remove(&obj);
        nswap = saved_nswap;
        disable_swap_pageouts = 0;
    }
    // A later shortage pass beside a user process of 50 resident pages; what the console said.
    std::string pass_beside_a_user_process() {
        vmspace vs{};
        vm_map_init(&vs.vm_map, 0, VM_MAXUSER_ADDRESS);
        vs.vm_pmap.pm_stats.resident_count = 50;
        proc user{};
        user.p_pid = 100;
        user.p_stat = PSTATE_SLEEP;
        user.p_flag = P_RESIDENT;
        user.p_vmspace = &vs;
        allproc.insert_head(&user);
        (void)host::console_take();
        vm_pageout_scan(1);
        allproc.init();
        return host::console_take();
    }
    vm_page* inactive(vm_pindex_t i, uint8_t valid, uint8_t dirty, uint16_t flags = 0) {
        vm_page* m = vm_page_alloc(&obj, i, VM_ALLOC_NORMAL);
        m->valid = valid;
        m->dirty = dirty;
        m->flags |= flags;
        vm_page_wakeup(m);
        vm_page_deactivate(m);
        return m;
    }
    host::FakeMachine machine{256, 0x100000, false};
    vm_object obj;
    int saved_nswap = 0;
};

TEST_F(Scan, CleanDirtyAndReferencedPagesOfTheInactiveQueue) {
    vm_page* clean = inactive(0, VM_PAGE_BITS_ALL, 0);
    inactive(1, 0, 0);
    vm_page* dirty = inactive(2, VM_PAGE_BITS_ALL, VM_PAGE_BITS_ALL);
    vm_page* used = inactive(3, VM_PAGE_BITS_ALL, 0, PG_REFERENCED);
    u_int dfree = cnt.v_dfree;
    vm_pageout_scan(0);
    EXPECT_EQ(queue_kind(clean), PQ_CACHE);
    EXPECT_EQ(vm_page_lookup(&obj, 1), nullptr) << "an invalid page is freed";
    EXPECT_EQ(cnt.v_dfree, dfree + 1);
    EXPECT_EQ(used->queue, PQ_ACTIVE);
    EXPECT_FALSE(used->flags & PG_REFERENCED);
    EXPECT_EQ(dirty->queue, PQ_INACTIVE) << "a second trip first";
    EXPECT_TRUE(dirty->flags & PG_WINATCFLS);
    EXPECT_EQ(vm_page_queues[PQ_INACTIVE].pl.last(), dirty);

    disable_swap_pageouts = 1;
    vm_pageout_scan(1);
    EXPECT_EQ(dirty->queue, PQ_INACTIVE) << "never written while swap page-outs are off";
    EXPECT_EQ(dirty->dirty, VM_PAGE_BITS_ALL);
    EXPECT_EQ(obj.type, OBJT_DEFAULT);
    EXPECT_EQ(host::console_take().find("swap_pager_getswapspace"), std::string::npos);

    disable_swap_pageouts = 0;
    vm_pageout_scan(1);
    EXPECT_EQ(obj.type, OBJT_SWAP) << "handed to the swap pager";
    EXPECT_EQ(dirty->queue, PQ_ACTIVE) << "no swap: the page stays, active";
    EXPECT_EQ(dirty->dirty, VM_PAGE_BITS_ALL);
    EXPECT_EQ(dirty->busy, 0);
    EXPECT_NE(host::console_take().find("swap_pager_getswapspace: failed"), std::string::npos);
}

// Memory at its minimum and no swap: file pages that a pass only cached or aged spare no victim
// (programs faulting their text back in keep them coming while a hog holds the rest).
TEST_F(Scan, CachedOrAgeingFilePagesStillLetTheDaemonKill) {
    host::process_world_reset();
    obj.type = OBJT_VNODE;
    cnt.v_free_min = cnt.v_free_count + 1000;
    cnt.v_free_target = cnt.v_free_min + 8;
    cnt.v_inactive_target = 1000;  // the active queue is scanned as well
    struct Case {
        const char* what;
        bool active;
    } cases[] = {{"clean inactive file pages are cached", false}, {"unused active file pages age out", true}};
    vm_pindex_t next = 0;
    for (const Case& c : cases) {
        for (int i = 0; i < 4; i++) {
            vm_page* m = inactive(next++, VM_PAGE_BITS_ALL, 0);
            if (c.active) {
                vm_page_activate(m);
                m->act_count = 0;
            }
        }
        std::string said = pass_beside_a_user_process();
        EXPECT_NE(said.find("was killed: out of swap space"), std::string::npos) << c.what;
    }
    obj.type = OBJT_DEFAULT;
}

// Dirty pages of a mapped file age towards the disk and spare a victim while their file can be
// written; once its write-back has failed (a full file system) every write tried sends them back
// to the active queue, and memory at its minimum must still cost the largest process.
TEST_F(Scan, DirtyFilePagesSpareAVictimOnlyWhileTheirFileCanBeWritten) {
    host::process_world_reset();
    vnode vp{};
    obj.type = OBJT_VNODE;
    obj.handle = &vp;
    cnt.v_free_min = cnt.v_free_count + 1000;
    cnt.v_free_target = cnt.v_free_min + 8;
    cnt.v_inactive_target = 1000;
    struct Case {
        const char* what;
        int wberror;
        bool killed;
    } cases[] = {{"a file being written", 0, false}, {"a file whose write-back failed", ENOSPC, true}};
    vm_pindex_t next = 0;
    for (const Case& c : cases) {
        vp.v_wberror = c.wberror;
        for (int i = 0; i < 4; i++) {
            vm_page* m = inactive(next++, VM_PAGE_BITS_ALL, VM_PAGE_BITS_ALL);
            vm_page_activate(m);
            m->act_count = 8;
        }
        std::string said = pass_beside_a_user_process();
        EXPECT_EQ(said.find("was killed: out of swap space") != std::string::npos, c.killed) << c.what;
    }
    obj.handle = nullptr;
    obj.type = OBJT_DEFAULT;
}

// Clean file pages used a moment ago but not since the last pass (a reader of a file mapping
// larger than memory, waiting for a page) are cached before anyone is killed; above the minimum
// they age as usual.
TEST_F(Scan, CleanFilePagesGoBeforeAKill) {
    host::process_world_reset();
    obj.type = OBJT_VNODE;
    cnt.v_inactive_target = 1000;
    struct Case {
        const char* what;
        u_int below_min;  // free pages short of the minimum, 0: above it
        int queue;
    } cases[] = {{"at the minimum: cached, nobody killed", 2, PQ_CACHE}, {"above it: still active", 0, PQ_ACTIVE}};
    vm_pindex_t next = 0;
    for (const Case& c : cases) {
        vm_page* pages[4];
        for (vm_page*& m : pages) {
            m = inactive(next++, VM_PAGE_BITS_ALL, 0);
            vm_page_activate(m);
            m->act_count = 8;
        }
        cnt.v_free_min = cnt.v_free_count + cnt.v_cache_count + c.below_min;
        if (c.below_min == 0) cnt.v_free_min -= 1;
        cnt.v_free_target = cnt.v_free_min + 8;
        std::string said = pass_beside_a_user_process();
        EXPECT_EQ(said.find("was killed"), std::string::npos) << c.what;
        for (vm_page* m : pages) EXPECT_EQ(m->queue == PQ_ACTIVE ? PQ_ACTIVE : queue_kind(m), c.queue) << c.what;
    }
    obj.type = OBJT_DEFAULT;
}

}  // namespace
}  // namespace rk
