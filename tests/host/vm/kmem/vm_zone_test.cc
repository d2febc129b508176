// Zones: refills, boot zones, interrupt zones' limits, the report and poisoning of freed items.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "kern/proc/proc.h"
#include "kern/sched/kern_synch.h"
#include "kern/support/malloc.h"
#include "proc_world.h"
#include "vm/object/vm_object.h"
#include "vm/vm_kern.h"
#include "vm/vm_zone.h"

namespace rk {
namespace {

TEST(Zone, OrdinaryRefillKeepsAPageOfItems) {
    vm_zone* z = zinit("unpcb", 60, 0, 0, 1);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zlist, z);
    EXPECT_EQ(z->zsize, 64);
    EXPECT_EQ(z->zfreemin, 64);
    EXPECT_EQ(z->zallocflag, VM_ALLOC_SYSTEM);
    u_int pages = zone_kern_pages;
    auto* first = static_cast<char*>(zalloc(z));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zone_kern_pages, pages + 1);
    EXPECT_EQ(z->ztotal, 64);
    EXPECT_EQ(z->zfreecnt, 63);
    // The refill returns the last item of the page; the one before it heads the free list.
    EXPECT_EQ(z->zitems, first - 64);
    // 63 left is not above the minimum: the next allocation refills again.
    auto* second = static_cast<char*>(zalloc(z));
    EXPECT_EQ(z->ztotal, 128);
    EXPECT_EQ(z->zfreecnt, 126);
    zfree(z, second);
    zfree(z, first);
    EXPECT_EQ(z->zfreecnt, 128);
    EXPECT_EQ(z->znalloc, 2);
}

// A caller that cannot fail (a fork's process record, a new address space) waits for a
// refill while the kernel map has no room, instead of stopping the system, and gets its item
// once a free makes room.
TEST(Zone, WaitingAllocationSleepsUntilTheKernelMapHasRoom) {
    vm_zone* z = zinit("wait test", 64, 0, 0, 1);
    ASSERT_NE(z, nullptr);
    std::vector<std::pair<vm_offset_t, vm_size_t>> taken;
    for (vm_size_t chunk = 64u << 20; chunk >= PAGE_SIZE; chunk /= 2) {
        vm_offset_t a;
        while ((a = kmem_alloc_pageable(kernel_map, chunk)) != 0) taken.push_back({a, chunk});
    }
    host::callouts_once();
    host::process_world_reset();
    proc p{};
    p.p_pid = 51;
    p.p_stat = PSTATE_RUN;
    p.p_flag = P_RESIDENT;
    p.p_priority = p.p_usrpri = PUSER;
    curproc = &p;
    static int sleeps;
    static std::vector<std::pair<vm_offset_t, vm_size_t>>* room;
    sleeps = 0;
    room = &taken;
    host::cpu_switch_hook = [](proc* q) {
        if (++sleeps > 3) throw host::Panic("still waiting with room in the map");
        if (sleeps == 2) {  // the first timeout finds none; then a free makes room
            kmem_free(kernel_map, room->back().first, room->back().second);
            room->pop_back();
        }
        wakeup(q->p_wchan);
        curproc = q;
    };
    void* item = zalloc_wait(z);
    host::cpu_switch_hook = nullptr;
    curproc = nullptr;
    cold = 1;
    for (auto [a, size] : taken) kmem_free(kernel_map, a, size);
    EXPECT_NE(item, nullptr);
    EXPECT_EQ(sleeps, 2);
    if (item != nullptr) zfree(z, item);
    zlist = z->znext;
}

TEST(Zone, BootZoneHandsOutStaticItemsFirstAndKeepsItsSize) {
    static char items[3][44];
    vm_zone zone{};
    zbootinit(&zone, "boot test", 44, items, 3);
    EXPECT_EQ(zalloc(&zone), items[2]);  // the last item first
    EXPECT_EQ(zalloc(&zone), items[1]);
    EXPECT_EQ(zalloc(&zone), items[0]);
    EXPECT_EQ(zalloc(&zone), nullptr);  // no refill before it is converted
    ASSERT_EQ(zinitna(&zone, nullptr, "ignored", 100, 0, 0, 1), 1);
    EXPECT_EQ(zone.zsize, 44);
    EXPECT_STREQ(zone.zname, "boot test");
    void* p = zalloc(&zone);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(zone.ztotal, 3 + static_cast<int>(PAGE_SIZE) / 44);
    zlist = zone.znext;  // the record goes away with the test
}

TEST(Zone, InterruptZoneStopsAtItsLimit) {
    // Two pages of 2048-byte items: four items, then the free list only.
    vm_zone* z = zinit("socket", 2048, 4, ZONE_INTERRUPT, 1);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->zpagemax, 2);
    EXPECT_EQ(z->zmax, 4);
    EXPECT_EQ(z->zfreemin, 2);
    EXPECT_EQ(z->zobj->size, 2u);
    std::set<void*> got;
    for (int i = 0; i < 4; i++) {
        void* p = zalloci(z);
        ASSERT_NE(p, nullptr) << i;
        got.insert(p);
    }
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(z->zpagecount, 2);
    EXPECT_EQ(zalloci(z), nullptr);  // range full, free list empty
    zfreei(z, *got.begin());
    EXPECT_EQ(zalloci(z), *got.begin());  // the range is full: the free list serves
    EXPECT_EQ(z->zobj->resident_page_count, 2);
}

// Processes, pipes, VM objects and map entries come from zones: in the host build a freed
// item is poisoned whole, its free-list link included, until the zone hands it out again.
TEST(ZoneDeathTest, UseAfterFreeIsReported) {
    vm_zone* z = zinit("poison", 100, 0, 0, 1);
    ASSERT_NE(z, nullptr);
    auto* p = static_cast<volatile char*>(zalloc(z));
    auto* q = static_cast<volatile char*>(zalloc(z));
    p[0] = 1;
    p[99] = 1;
    zfree(z, const_cast<char*>(p));
    EXPECT_DEATH((void)p[99], "use-after-poison");
    EXPECT_DEATH((void)p[0], "use-after-poison");  // the link word too
    q[127] = 1;  // the whole rounded-up item is the caller's
    EXPECT_EQ(zalloc(z), p);  // handed out again: usable
    p[50] = 2;
    zfree(z, const_cast<char*>(p));
    zfree(z, const_cast<char*>(q));
}

TEST(Zone, ReportLinesAndNames) {
    static char items[2][32];  // an item of each zone: a free item is poisoned, not shared
    vm_zone a{}, b{};
    zbootinit(&a, "SWAPMETA", 32, items[0], 1);
    zbootinit(&b, "AVERYLONGZONENAME", 32, items[1], 1);
    char buf[4096];
    int n = vm_zone_report(buf, sizeof buf);
    std::string text(buf, n);
    EXPECT_EQ(text.rfind("\nITEM            SIZE     LIMIT    USED    FREE  REQUESTS\n\n", 0), 0u);
    // Names are cut to 12 characters and padded so that the colon and blanks make 13.
    EXPECT_NE(text.find("\nAVERYLONGZON: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nSWAPMETA:     "), std::string::npos) << text;
    // The zones that start with the VM, objects before maps, are all reported.
    for (const char* boot : {"\nVM OBJECT:    ", "\nMAP:          ", "\nMAP ENTRY:    ", "\nKMAP ENTRY:   "})
        EXPECT_NE(text.find(boot), std::string::npos) << boot << text;
    EXPECT_EQ(buf[n - 1], '\0');
    zlist = a.znext;
}

}  // namespace
}  // namespace rk
