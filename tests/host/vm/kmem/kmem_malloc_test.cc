// kmem_malloc against a second allocation that runs while the first one sleeps for pages
// with the map unlocked: both get their own range and the half-filled entry never merges.
// With kmem_map full: the share no-wait requests leave to waiting ones, the wait for a free,
// and the panic where no wait can help.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "host.h"
#include "kern/spl.h"
#include "kern/support/kmem_share.h"
#include "kern/support/malloc.h"
#include "proc_world.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

std::function<void(proc*)> on_switch;
void switch_hook(proc* p) { on_switch(p); }

class KmemMalloc : public ::testing::Test {
public:
    void SetUp() override {
        saved_ = cnt;
        host::callouts_once();  // the full map's timed sleep
        host::process_world_reset();
        p_.p_pid = 50;
        p_.p_stat = PSTATE_RUN;
        p_.p_flag = P_RESIDENT;
        p_.p_priority = p_.p_usrpri = PUSER;
        curproc = &p_;
        host::cpu_switch_hook = switch_hook;
    }
    void TearDown() override {
        host::cpu_switch_hook = nullptr;
        on_switch = nullptr;
        curproc = nullptr;
        cnt.v_free_reserved = saved_.v_free_reserved;
        cnt.v_interrupt_free_min = saved_.v_interrupt_free_min;
        drop_fillers();
        cold = 1;
    }
    // Every class but the interrupt one finds no page, as when the free list is at its floor.
    static void pages_short() { cnt.v_free_reserved = cnt.v_interrupt_free_min = cnt.v_free_count; }
    void pages_back() {
        cnt.v_free_reserved = saved_.v_free_reserved;
        cnt.v_interrupt_free_min = saved_.v_interrupt_free_min;
    }
    // Fills every gap of kmem_map with entries of no pages but the top `left` bytes, which stay
    // free in one piece.
    void leave_free(vm_size_t left) {
        vm_map_lock(kmem_map);
        for (vm_map_entry* e = &kmem_map->header;;) {
            vm_offset_t start = e == &kmem_map->header ? vm_map_min(kmem_map) : e->end;
            vm_map_entry* next = e->next;
            vm_offset_t end = next == &kmem_map->header ? vm_map_max(kmem_map) - left : next->start;
            if (start < end) {
                ASSERT_EQ(vm_map_insert(kmem_map, nullptr, 0, start, end, VM_PROT_ALL, VM_PROT_ALL, 0), KERN_SUCCESS);
                fillers_.emplace_back(start, end);
            }
            if (next == &kmem_map->header) break;
            e = next;
        }
        vm_map_unlock(kmem_map);
    }
    void drop_fillers() {
        for (auto [start, end] : fillers_) kmem_free(kmem_map, start, end - start);
        fillers_.clear();
    }
    static vm_offset_t kmalloc(vm_size_t size, int flags) {
        SplGuard g(splvm);
        return kmem_malloc(kmem_map, size, flags);
    }
    static vm_map_entry* entry_at(vm_offset_t va) {
        vm_map_entry* e;
        return vm_map_lookup_entry(kmem_map, va, &e) ? e : nullptr;
    }
    proc p_{};
    vm_stats saved_;
    std::vector<std::pair<vm_offset_t, vm_offset_t>> fillers_;
};

// The sleeping caller's neighbour is inserted right after its entry and completed first;
// either kind of neighbour (no-wait from an interrupt, or waiting) must leave both whole.
TEST_F(KmemMalloc, AllocationWhileAnotherSleepsForPagesKeepsBothEntries) {
    for (int other_flags : {M_NOWAIT, M_WAITOK}) {
        SCOPED_TRACE(other_flags);
        constexpr vm_size_t kFirst = 3 * PAGE_SIZE, kSecond = 2 * PAGE_SIZE;
        vm_offset_t second = 0;
        int sleeps = 0;
        on_switch = [&](proc* p) {
            ASSERT_EQ(p->p_wchan, &cnt.v_free_count) << "slept somewhere else";
            sleeps++;
            pages_back();
            {
                SplGuard g(splvm);
                second = kmem_malloc(kmem_map, kSecond, other_flags);
            }
            wakeup(&cnt.v_free_count);
            curproc = p;
        };
        pages_short();
        vm_offset_t first;
        {
            SplGuard g(splvm);
            first = kmem_malloc(kmem_map, kFirst, M_WAITOK);
        }
        EXPECT_EQ(sleeps, 1);
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        EXPECT_EQ(second, first + kFirst) << "the neighbour should sit right after the sleeper";
        for (vm_offset_t va = first; va < second + kSecond; va += PAGE_SIZE) {
            vm_map_entry* e = entry_at(va);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->wired_count, 1);
            EXPECT_EQ(e->eflags & MAP_ENTRY_IN_TRANSITION, 0u);
            vm_page* m = vm_page_lookup(kmem_object, OFF_TO_IDX(IDX_TO_OFF(kernel_index(va))));
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->wire_count, 1);
            EXPECT_EQ(m->flags & PG_BUSY, 0);
        }
        kmem_free(kmem_map, second, kSecond);
        kmem_free(kmem_map, first, kFirst);
        EXPECT_EQ(entry_at(first), nullptr);
        EXPECT_EQ(entry_at(second), nullptr);
    }
}

// A no-wait request stops a thirty-second of the map short of full; a waiting one may use it.
// A daemon's no-wait request (inside a routing-socket add, at process level) stops a second
// thirty-second short, kept for the packet path, which an interrupt meanwhile may use.
TEST_F(KmemMalloc, NoWaitRequestsLeaveTheReserveToWaitingOnes) {
    const vm_size_t reserve = kmem_map_reserve(kmem_map);
    ASSERT_GT(reserve, 2 * PAGE_SIZE);
    enum class By { Anyone, Daemon, InterruptDuringDaemon, OtherProcessDuringDaemon };
    struct Case {
        const char* what;
        By by;
        int flags;
        vm_size_t left;  // free at the top of the map
        bool granted;
    };
    const Case cases[] = {
        {"no-wait with the reserve and a page left", By::Anyone, M_NOWAIT, reserve + PAGE_SIZE, true},
        {"no-wait that would dip into the reserve", By::Anyone, M_NOWAIT, reserve, false},
        {"no-wait with half the reserve left", By::Anyone, M_NOWAIT, reserve / 2, false},
        {"waiting with only the reserve left", By::Anyone, M_WAITOK, reserve, true},
        {"waiting with one page left", By::Anyone, M_WAITOK, PAGE_SIZE, true},
        {"daemon with both shares and a page left", By::Daemon, M_NOWAIT, 2 * reserve + PAGE_SIZE, true},
        {"daemon that would dip into the packet path's share", By::Daemon, M_NOWAIT, 2 * reserve, false},
        {"packet path in its share", By::Anyone, M_NOWAIT, 2 * reserve, true},
        {"interrupt during a daemon's request", By::InterruptDuringDaemon, M_NOWAIT, 2 * reserve, true},
        {"another process while a daemon waits", By::OtherProcessDuringDaemon, M_NOWAIT, 2 * reserve, true},
    };
    on_switch = [](proc*) { FAIL() << "slept with room in the map"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        leave_free(c.left);
        vm_offset_t va;
        if (c.by == By::Anyone) {
            va = kmalloc(PAGE_SIZE, c.flags);
        } else {
            KmemDaemonShare share;
            proc other{};
            if (c.by == By::InterruptDuringDaemon) intr_nesting_level = 1;
            if (c.by == By::OtherProcessDuringDaemon) curproc = &other;
            va = kmalloc(PAGE_SIZE, c.flags);
            if (c.by == By::InterruptDuringDaemon) intr_nesting_level = 0;
            curproc = &p_;
        }
        EXPECT_EQ(va != 0, c.granted);
        if (va != 0) kmem_free(kmem_map, va, PAGE_SIZE);
        drop_fillers();
    }
}

// The share is the process's own: two daemons whose requests overlap (the first sleeps inside
// its request while the second's runs) each have it inside their own request and lose it at
// its end, whichever ends first; a third process never has it.
TEST_F(KmemMalloc, DaemonShareBelongsToTheProcessInsideItsRequest) {
    proc a{}, b{};
    a.p_pid = 51;
    b.p_pid = 52;
    auto applies_to = [&](proc* p) {
        curproc = p;
        bool r = KmemDaemonShare::applies();
        curproc = &p_;
        return r;
    };
    auto expect = [&](bool a_in, bool b_in, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(applies_to(&a), a_in) << "A";
        EXPECT_EQ(applies_to(&b), b_in) << "B";
        EXPECT_FALSE(applies_to(&p_)) << "a process outside any request";
    };
    for (bool a_ends_first : {true, false}) {
        SCOPED_TRACE(a_ends_first ? "A ends first" : "B ends first");
        std::optional<KmemDaemonShare> in_a, in_b;
        curproc = &a;
        in_a.emplace();
        curproc = &b;  // A sleeps inside its request; B's begins
        in_b.emplace();
        expect(true, true, "both inside");
        curproc = a_ends_first ? &a : &b;
        (a_ends_first ? in_a : in_b).reset();
        expect(!a_ends_first, a_ends_first, "one ended");
        curproc = a_ends_first ? &b : &a;
        (a_ends_first ? in_b : in_a).reset();
        expect(false, false, "both ended");
        curproc = &p_;
    }
}

// Every free page taken for the scope, as when memory has run out: no zone can refill.
class PagesTaken {
public:
    PagesTaken() : obj_(vm_object_allocate(OBJT_DEFAULT, 1u << 20)) {
        while (vm_page* m = vm_page_alloc(obj_, pages_.size(), VM_ALLOC_INTERRUPT)) pages_.push_back(m);
    }
    ~PagesTaken() {
        for (vm_page* m : pages_) vm_page_free(m);
        vm_object_deallocate(obj_);
    }
    PagesTaken(const PagesTaken&) = delete;
    PagesTaken& operator=(const PagesTaken&) = delete;

private:
    vm_object* obj_;
    std::vector<vm_page*> pages_;
};

vm_zone* kmap_entry_zone() {
    vm_zone* z = zlist;
    while (z != nullptr && strcmp(z->zname, "KMAP ENTRY") != 0) z = z->znext;
    return z;
}

// Kernel mappings freed in any order, as processes exit and I/O ends: runs of 2n+1 of them,
// every page taken and new mappings refused for want of an entry (the zone at what only
// frees may take), then every other one freed. No free may run out of entries (a panic), and
// each gives its entry back: one-page spaces without pages in kernel_map (a u-area's, a page
// directory's, an I/O window) and large allocator blocks in kmem_map.
TEST_F(KmemMalloc, KernelMappingsFreedInAnyOrderNeedNoEntry) {
    vm_zone* z = kmap_entry_zone();
    ASSERT_NE(z, nullptr);
    constexpr vm_size_t kBlock = 3 * PAGE_SIZE;  // above the largest size class: whole pages
    struct Kind {
        const char* what;
        std::function<vm_offset_t(int, vm_offset_t)> alloc;  // the i-th of the run, from base
        std::function<void(vm_offset_t)> free;
        vm_size_t size;
    };
    const Kind kinds[] = {
        {"kernel_map space",
         [](int i, vm_offset_t base) {
             vm_offset_t a = base + i * PAGE_SIZE;
             return vm_map_find(kernel_map, nullptr, 0, &a, PAGE_SIZE, false, VM_PROT_ALL, VM_PROT_ALL, 0) ==
                            KERN_SUCCESS
                        ? a
                        : 0;
         },
         [](vm_offset_t a) { kmem_free(kernel_map, a, PAGE_SIZE); }, PAGE_SIZE},
        {"kmem_map blocks",
         [](int, vm_offset_t) { return reinterpret_cast<vm_offset_t>(malloc(kBlock, M_TEMP, M_WAITOK)); },
         [](vm_offset_t a) { free(reinterpret_cast<void*>(a), M_TEMP); }, kBlock},
    };
    for (const Kind& k : kinds) {
        for (int n : {1, 8, 40}) {
            SCOPED_TRACE(testing::Message() << k.what << ", n = " << n);
            const int count = 2 * n + 1;
            // A free range of the run's size (kernel_map), or kmem_map full but its top.
            vm_offset_t base = kmem_alloc_pageable(kernel_map, count * PAGE_SIZE);
            ASSERT_NE(base, 0u);
            kmem_free(kernel_map, base, count * PAGE_SIZE);
            leave_free(count * kBlock);
            std::vector<vm_offset_t> run;
            for (int i = 0; i < count; i++) {
                run.push_back(k.alloc(i, base));
                ASSERT_NE(run.back(), 0u);
                ASSERT_TRUE(i == 0 || run[i] == run[i - 1] + k.size) << "the run should be one range";
            }
            std::vector<vm_offset_t> others;
            {
                PagesTaken taken;
                // Kinds alternate, so that no two new mappings are alike and merge.
                for (int i = 0;; i++) {
                    vm_offset_t a =
                        i % 2 ? kmem_alloc_nofault(kernel_map, PAGE_SIZE) : kmem_alloc_pageable(kernel_map, PAGE_SIZE);
                    if (a == 0) break;
                    others.push_back(a);
                }
                const int free_entries = z->zfreecnt;
                for (int i = 1; i < count; i += 2) {
                    try {
                        k.free(run[i]);
                    } catch (const host::Panic& e) {
                        FAIL() << "free " << i << " of the run: " << e.what();
                    }
                }
                EXPECT_EQ(z->zfreecnt, free_entries + n) << "each free gives its entry back";
            }
            for (int i = 0; i < count; i += 2) k.free(run[i]);
            for (vm_offset_t a : others) kmem_free(kernel_map, a, PAGE_SIZE);
            drop_fillers();
        }
    }
}

// A waiting request on a full map sleeps until a free makes room, then gets it.
TEST_F(KmemMalloc, WaitingRequestOnAFullMapWaitsForAFree) {
    leave_free(0);
    ASSERT_FALSE(fillers_.empty());
    int sleeps = 0;
    on_switch = [&](proc* p) {
        ASSERT_EQ(p->p_wchan, kmem_map) << "slept somewhere else";
        if (++sleeps == 1) {  // the first look finds no room; the next one follows a free
            auto [start, end] = fillers_.back();
            fillers_.back().second = end - 2 * PAGE_SIZE;
            kmem_free(kmem_map, end - 2 * PAGE_SIZE, 2 * PAGE_SIZE);
        }
        if (sleeps > 3) throw host::Panic("woken by the free but still waiting");
        wakeup(p->p_wchan);  // the second's timeout, should the free not wake it
        curproc = p;
    };
    vm_offset_t va = kmalloc(2 * PAGE_SIZE, M_WAITOK);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(va, fillers_.back().second);
    if (va != 0) kmem_free(kmem_map, va, 2 * PAGE_SIZE);
}

// Where no free can help, a waiting request panics rather than spin or sleep for ever with
// its caller's locks: before the clock runs (a sleep returns at once), after a panic, and
// for more than the whole map. Each runs in a child that a hang would leave to the alarm.
TEST_F(KmemMalloc, WaitingRequestThatNoFreeCanMeetPanics) {
    const vm_size_t whole = vm_map_max(kmem_map) - vm_map_min(kmem_map);
    struct Case {
        const char* what;
        int cold;
        const char* panicked;
        vm_size_t left, size;
    };
    const Case cases[] = {
        {"cold", 1, nullptr, 0, PAGE_SIZE},
        {"after a panic", 0, "earlier panic", 0, PAGE_SIZE},
        {"larger than the map", 0, nullptr, whole, whole + PAGE_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                alarm(5);
                if (c.left != whole) leave_free(c.left);
                on_switch = [](proc* p) {  // every timeout passes at once
                    wakeup(p->p_wchan);
                    curproc = p;
                };
                cold = c.cold;
                panicstr = c.panicked;
                try {
                    (void)kmalloc(c.size, M_WAITOK);
                } catch (const host::Panic& e) {
                    fprintf(stderr, "panic: %s\n", e.what());
                }
                abort();
            },
            "kmem_malloc\\([0-9]+\\): kmem_map too small: [0-9]+ total allocated");
    }
}

}  // namespace
}  // namespace rk
