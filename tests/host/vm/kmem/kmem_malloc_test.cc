// kmem_malloc against a second allocation that runs while the first one sleeps for pages
// with the map unlocked: both get their own range and the half-filled entry never merges.
#include <gtest/gtest.h>

#include <functional>

#include "host.h"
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
        cold = 1;
    }
    // Every class but the interrupt one finds no page, as when the free list is at its floor.
    static void pages_short() { cnt.v_free_reserved = cnt.v_interrupt_free_min = cnt.v_free_count; }
    void pages_back() {
        cnt.v_free_reserved = saved_.v_free_reserved;
        cnt.v_interrupt_free_min = saved_.v_interrupt_free_min;
    }
    static vm_map_entry* entry_at(vm_offset_t va) {
        vm_map_entry* e;
        return vm_map_lookup_entry(kmem_map, va, &e) ? e : nullptr;
    }
    proc p_{};
    vm_stats saved_;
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

}  // namespace
}  // namespace rk
