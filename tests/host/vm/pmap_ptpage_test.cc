// Page-table pages of user pmaps as pages of the pmap's page-table object: held per entry,
// freed zeroed with their last mapping, released with the pmap, never leaked; and device
// objects pre-mapped with 4 MB entries.
#include <gtest/gtest.h>

#include "host.h"
#include "i386/pmap/pmap_pv.h"
#include "kern/conf/conf.h"
#include "test_pages.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_pmap.h"
#include "vm_host.h"

namespace rk {
namespace {

constexpr int kPages = 4;

class PmapPtpage : public ::testing::Test {
protected:
    vm_page pages[kPages] = {};
    pmap pm = {};
    void SetUp() override {
        for (int i = 0; i < kPages; i++) pages[i].phys_addr = 0x40000000u + i * PAGE_SIZE;  // above memory
        test_pages_register(pages, kPages);
        pmap_initialized = true;
        pmap_pinit(&pm);
        pm.pm_active = 1;
    }
    void TearDown() override {
        pmap_remove(&pm, 0, VM_MAXUSER_ADDRESS);
        EXPECT_EQ(pm.pm_stats.resident_count, 0);
        pmap_release(&pm);
        vm_object_deallocate(pm.pm_pteobj);
        test_pages_unregister(pages);
        pmap_initialized = false;
    }
    vm_page* ptpage(uint32_t slot) { return vm_page_lookup(pm.pm_pteobj, slot); }
};

TEST_F(PmapPtpage, APageTableIsHeldPerEntryAndFreedWithItsLastMapping) {
    constexpr vm_offset_t va = 3 * NBPDR;
    u_int free0 = cnt.v_free_count, wired0 = cnt.v_wire_count;
    pmap_enter(&pm, va, &pages[0], VM_PROT_ALL, false);
    pmap_enter(&pm, va + PAGE_SIZE, &pages[1], VM_PROT_ALL, false);
    vm_page* pt = ptpage(3);
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(pm.pm_pdir[3], pt->phys_addr | PDE_USER_PT);
    EXPECT_EQ(pt->hold_count, 2);
    EXPECT_EQ(pt->wire_count, 1);
    EXPECT_EQ(pt->flags & (PG_BUSY | PG_ZERO | PG_MAPPED), PG_MAPPED);
    EXPECT_EQ(pt->valid, VM_PAGE_BITS_ALL);
    EXPECT_EQ(pm.pm_ptphint, pt);
    EXPECT_EQ(cnt.v_free_count, free0 - 1);
    EXPECT_EQ(cnt.v_wire_count, wired0 + 1);
    EXPECT_EQ(pm.pm_stats.resident_count, 3);

    pmap_remove(&pm, va, va + PAGE_SIZE);
    EXPECT_EQ(pt->hold_count, 1);
    EXPECT_EQ(ptpage(3), pt) << "the page table stays while it maps something";
    pmap_remove(&pm, va + PAGE_SIZE, va + 2 * PAGE_SIZE);
    EXPECT_EQ(pm.pm_pdir[3], 0u);
    EXPECT_EQ(ptpage(3), nullptr);
    EXPECT_EQ(pm.pm_ptphint, nullptr);
    EXPECT_EQ(pm.pm_stats.resident_count, 0);
    EXPECT_EQ(queue_kind(pt), PQ_FREE);
    EXPECT_TRUE(pt->flags & PG_ZERO) << "an empty page table goes back as a zeroed page";
    EXPECT_EQ(cnt.v_free_count, free0);
    EXPECT_EQ(cnt.v_wire_count, wired0);
}

// A fault makes the page table before it takes its page, without waiting: when memory is
// short it is told so and waits where a signal can end the wait.
TEST_F(PmapPtpage, ATableMadeAheadWithoutWaitingIsTheOneEnterUses) {
    constexpr vm_offset_t va = 7 * NBPDR + PAGE_SIZE;
    u_int reserved0 = cnt.v_free_reserved;
    cnt.v_free_reserved = cnt.v_free_count;
    EXPECT_FALSE(pmap_ptpage_ready(&pm, va)) << "memory short: refused, not waited for";
    EXPECT_EQ(ptpage(7), nullptr);
    EXPECT_TRUE(pmap_ptpage_ready(&pm, VM_MAXUSER_ADDRESS)) << "kernel addresses need no user table";
    cnt.v_free_reserved = reserved0;

    ASSERT_TRUE(pmap_ptpage_ready(&pm, va));
    vm_page* pt = ptpage(7);
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(pm.pm_pdir[7], pt->phys_addr | PDE_USER_PT);
    EXPECT_EQ(pt->hold_count, 0);
    EXPECT_TRUE(pmap_ptpage_ready(&pm, va + PAGE_SIZE)) << "already there";
    pmap_enter(&pm, va, &pages[0], VM_PROT_ALL, false);
    EXPECT_EQ(ptpage(7), pt);
    EXPECT_EQ(pt->hold_count, 1);
    EXPECT_EQ(pm.pm_stats.resident_count, 2);
    pmap_remove(&pm, va, va + PAGE_SIZE);
    EXPECT_EQ(ptpage(7), nullptr) << "freed with its only mapping";

    // One made for a fault that then failed goes with the address space.
    pmap other = {};
    pmap_pinit(&other);
    u_int free0 = cnt.v_free_count;
    ASSERT_TRUE(pmap_ptpage_ready(&other, va));
    pmap_release(&other);
    EXPECT_EQ(cnt.v_free_count, free0 + 1) << "the table and the directory";
    vm_object_deallocate(other.pm_pteobj);
}

// A held page table found by enter_quick through the previous call's page or the hint.
TEST_F(PmapPtpage, EnterQuickAndTheHintShareOnePageTablePerSlot) {
    vm_page* mpte = pmap_enter_quick(&pm, 5 * NBPDR, &pages[0], nullptr);
    ASSERT_NE(mpte, nullptr);
    pmap_enter(&pm, 6 * NBPDR, &pages[1], VM_PROT_READ, false);
    EXPECT_EQ(pm.pm_ptphint, ptpage(6));
    EXPECT_EQ(pmap_enter_quick(&pm, 5 * NBPDR + PAGE_SIZE, &pages[2], mpte), mpte);
    EXPECT_EQ(mpte->hold_count, 2);
    pmap_enter(&pm, 5 * NBPDR + 2 * PAGE_SIZE, &pages[3], VM_PROT_READ, false);
    EXPECT_EQ(mpte->hold_count, 3) << "looked up in the object, not made again";
    EXPECT_EQ(pm.pm_ptphint, mpte);
    const pmap_t pms[] = {&pm};
    EXPECT_EQ(pmap_pv_check(pms, 1, pages, kPages, 0, VM_MAXUSER_ADDRESS), nullptr);
}

// Many address spaces come and go over one record: every page comes back, zeroed.
TEST_F(PmapPtpage, NoPageLeaksOverManyCycles) {
    pmap_release(&pm);
    u_int free0 = cnt.v_free_count, wired0 = cnt.v_wire_count;
    const vm_offset_t at[] = {0, NBPDR - PAGE_SIZE, NBPDR, 40 * NBPDR, VM_MAXUSER_ADDRESS - PAGE_SIZE};
    for (int cycle = 0; cycle < 200; cycle++) {
        pmap_pinit(&pm);
        for (int i = 0; i < 5; i++) pmap_enter(&pm, at[i], &pages[i % kPages], VM_PROT_ALL, i == 2);
        ASSERT_EQ(pm.pm_stats.resident_count, 5 + 4) << cycle;
        if (cycle % 2) {
            pmap_remove(&pm, 0, VM_MAXUSER_ADDRESS);
        } else {
            for (auto& m : pages) pmap_page_protect(&m, VM_PROT_NONE);
        }
        ASSERT_EQ(pm.pm_stats.resident_count, 0) << cycle;
        pmap_release(&pm);
        ASSERT_EQ(pm.pm_pteobj->resident_page_count, 0) << cycle;
    }
    EXPECT_EQ(cnt.v_free_count, free0);
    EXPECT_EQ(cnt.v_wire_count, wired0);
    EXPECT_EQ(pv_entry_count, 0);
    pmap_pinit(&pm);
}

// Releasing with only the directory left clears it whole, kernel and alternate slots too.
TEST_F(PmapPtpage, ReleaseFreesTheDirectoryLastAndClearsIt) {
    for (uint32_t s = KPTDI; s < KPTDI + NKPT; s++) pm.pm_pdir[s] = 0x00800000u | PDE_KERNEL_PT;
    pm.pm_pdir[APTDPTDI] = 0x00900000u | PG_RW | PG_V;
    vm_page* ptdpg = ptpage(PTDPTDI);
    ASSERT_NE(ptdpg, nullptr);
    EXPECT_EQ(pm.pm_pdir[PTDPTDI], ptdpg->phys_addr | PDE_KERNEL_PT);
    uint32_t* dir = pm.pm_pdir;
    pmap_release(&pm);
    int nonzero = 0;
    for (uint32_t i = 0; i < NPDEPG; i++) nonzero += dir[i] != 0;
    EXPECT_EQ(nonzero, 0);
    EXPECT_EQ(queue_kind(ptdpg), PQ_FREE);
    EXPECT_TRUE(ptdpg->flags & PG_ZERO);
    pmap_pinit(&pm);
    pm.pm_active = 1;
}

constexpr uint32_t kDevFrame = 0x1000;  // 16 MB, 4 MB aligned
constexpr vm_size_t kDevBytes = 2 * NBPDR;

int dev4m_mmap(specinfo*, vm_offset_t offset, int) {
    return offset < kDevBytes ? static_cast<int>(kDevFrame + offset / PAGE_SIZE) : -1;
}

// Device memory in whole 4 MB pages is pre-mapped with 4 MB entries when the processor has
// them, the range is 4 MB aligned and the device's first frame is too.
TEST_F(PmapPtpage, DeviceObjectsArePremappedWith4MBEntries) {
    cdevsw sw = {};
    specinfo dev = {};
    sw.d_mmap = dev4m_mmap;
    sw.d_name = "fb4m";
    dev.si_devsw = &sw;
    vm_object* o = vm_pager_allocate(OBJT_DEVICE, &dev, kDevBytes, VM_PROT_ALL, 0);
    ASSERT_NE(o, nullptr);
    struct Case {
        uint32_t pse;
        vm_offset_t addr;
        vm_pindex_t pindex;
        vm_size_t size;
        vm_prot_t prot;
        int slots;
    } cases[] = {
        {PG_PS, 8 * NBPDR, 0, 2 * NBPDR, VM_PROT_ALL, 2},
        {PG_PS, 8 * NBPDR, 0, NBPDR, VM_PROT_READ, 1},
        {0, 8 * NBPDR, 0, NBPDR, VM_PROT_ALL, 0},                    // no 4 MB pages
        {PG_PS, 8 * NBPDR + PAGE_SIZE, 0, NBPDR, VM_PROT_ALL, 0},    // unaligned address
        {PG_PS, 8 * NBPDR, 0, NBPDR - PAGE_SIZE, VM_PROT_ALL, 0},    // not whole 4 MB pages
        {PG_PS, 8 * NBPDR, 1, NBPDR, VM_PROT_ALL, 0},                // frame not 4 MB aligned
    };
    for (const Case& c : cases) {
        pseflag = c.pse;
        pmap_object_init_pt(&pm, c.addr, o, c.pindex, c.size, 0, c.prot);
        pseflag = 0;
        int slots = 0;
        for (uint32_t s = 0; s < 4; s++) {
            uint32_t pde = pm.pm_pdir[8 + s];
            if (pde == 0) continue;
            slots++;
            uint32_t want = (kDevFrame * PAGE_SIZE + s * NBPDR) | PG_V | PG_U | PG_PS;
            if (c.prot & VM_PROT_WRITE) want |= PG_RW;
            EXPECT_EQ(pde, want) << "slot " << 8 + s;
        }
        EXPECT_EQ(slots, c.slots) << c.addr << " " << c.size;
        EXPECT_EQ(pm.pm_stats.resident_count, c.slots * static_cast<int32_t>(NPTEPG));
        if (c.slots) {
            vm_page* p = vm_page_lookup(o, 0);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->flags & (PG_FICTITIOUS | PG_MAPPED | PG_BUSY), PG_FICTITIOUS | PG_MAPPED);
        }
        pmap_remove(&pm, 0, VM_MAXUSER_ADDRESS);
        EXPECT_EQ(pm.pm_stats.resident_count, 0);
    }
    pm.pm_pdir[8] = 0x02000000u | PG_V | PG_U | PG_PS;
    pseflag = PG_PS;
    pmap_object_init_pt(&pm, 8 * NBPDR, o, 0, 2 * NBPDR, 0, VM_PROT_ALL);
    pseflag = 0;
    EXPECT_EQ(pm.pm_pdir[9], 0u) << "a first slot in use leaves the range alone";
    EXPECT_EQ(pm.pm_stats.resident_count, 0);
    pm.pm_pdir[8] = 0;
    vm_object_deallocate(o);
}

}  // namespace
}  // namespace rk
