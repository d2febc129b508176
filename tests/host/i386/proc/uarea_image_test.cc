// The exported u-area: the pcb, signal actions, statistics and user frame, never the kernel
// stack between them.
#include <gtest/gtest.h>

#include <vector>

#include "i386/base/frame.h"
#include "i386/base/user.h"
#include "i386/proc/uarea_image.h"
#include "kern/proc/proc.h"
#include "memtree_fixture.h"
#include "vfs/vnode/vnode.h"

namespace rk {
namespace {

TEST(UareaImage, ShowsTheRecordAndTheUserFrameButNotTheStack) {
    std::vector<uint8_t> area(UAREA_SIZE, 0xa5), image(UAREA_SIZE, 0x11);
    uarea_image(reinterpret_cast<const user*>(area.data()), image.data());
    for (uint32_t off = 0; off < UAREA_SIZE; off++) {
        uint8_t want = uarea_offset_exported(off) ? 0xa5 : 0;
        ASSERT_EQ(image[off], want) << "offset " << off;
    }
}

TEST(UareaImage, ExportedOffsets) {
    const struct {
        uint32_t off;
        bool exported;
    } cases[] = {
        {0, true},                                            // the pcb
        {offsetof(pcb, pcb_onfault), true},
        {sizeof(user) - 1, true},                             // the end of the statistics
        {sizeof(user), false},                                // the stack begins
        {UAREA_FRAME - 1, false},
        {UAREA_FRAME, true},                                  // the user frame
        {UAREA_FRAME + sizeof(trapframe) - 1, true},
        {UAREA_FRAME + sizeof(trapframe), false},
        {UAREA_SIZE - 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(uarea_offset_exported(c.off), c.exported) << "offset " << c.off;
}

}  // namespace
}  // namespace rk

namespace rk {
namespace {

TEST(UareaImage, CoreFileStartsWithTheImage) {
    std::vector<uint8_t> area(UAREA_SIZE, 0x5a), file(UAREA_SIZE, 0xee), want(UAREA_SIZE);
    proc p{};
    p.p_addr = reinterpret_cast<user*>(area.data());
    vnode* vp = memtree_add("/core.test", file.data(), 0, UAREA_SIZE, 0600);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(cpu_coredump(&p, vp, nullptr), 0);
    uarea_image(p.p_addr, want.data());
    EXPECT_EQ(file, want) << "the kernel stack between the record and the user frame is written as zeros";
    memtree_remove(vp);
}

}  // namespace
}  // namespace rk
