// kmem_malloc against a second allocation that runs while the first one sleeps for pages
// with the map unlocked: both get their own range and the half-filled entry never merges.
// With kmem_map full: the share no-wait requests leave to waiting ones, the wait for a free,
// and the panic where no wait can help.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "host.h"
#include "kern/spl.h"
#include "kern/support/malloc.h"
#include "proc_world.h"
#include "vm/map/vm_map.h"
#include "vm/object/vm_object.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm/vm_pmap.h"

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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
