// The page-frame list: every frame handed back can be taken again, however many there are.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vm/vm_page.h"

namespace rk {
namespace {

TEST(VmPage, TakeAllFreeAllRoundsGetTheSameFramesBack) {
    vm_paddr_t saved[10];
    std::copy(phys_avail, phys_avail + 10, saved);
    vm_stats saved_cnt = cnt;
    vm_paddr_t saved_start = avail_start;
    // Two ranges, 3000 frames in all: more than the stack of handed-back frames holds.
    const vm_paddr_t ranges[10] = {0x1000, 0x9f000, 0x200000, 0x200000 + 2842 * PAGE_SIZE};
    std::copy(ranges, ranges + 10, phys_avail);
    avail_start = 0x1000;
    vm_page_startup();
    ASSERT_EQ(cnt.v_page_count, 3000u);
    std::vector<vm_paddr_t> first;
    for (vm_paddr_t pa; (pa = vm_page_alloc_phys()) != 0;) first.push_back(pa);
    ASSERT_EQ(first.size(), 3000u);
    std::sort(first.begin(), first.end());
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(cnt.v_free_count, 0u);
        for (vm_paddr_t pa : first) vm_page_free_phys(pa);
        EXPECT_EQ(cnt.v_free_count, 3000u);
        std::vector<vm_paddr_t> again;
        for (vm_paddr_t pa; (pa = vm_page_alloc_phys()) != 0;) again.push_back(pa);
        std::sort(again.begin(), again.end());
        EXPECT_EQ(again, first) << "round " << round;
    }
    std::copy(saved, saved + 10, phys_avail);
    avail_start = saved_start;
    cnt = saved_cnt;
}

}  // namespace
}  // namespace rk
