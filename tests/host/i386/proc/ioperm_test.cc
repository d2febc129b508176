// The I/O permission bitmap edits and the range check of i386_set_ioperm.
#include <gtest/gtest.h>

#include <vector>

#include "i386/proc/ioperm.h"

namespace rk {
namespace {

TEST(Ioperm, RangeCheckCannotWrap) {
    struct {
        uint32_t start, length;
        bool ok;
    } cases[] = {
        {0, 0x10000, true},         {0xfff0, 0x10, true},  {0xfff0, 0x11, false},
        {0x10000, 0, true},         {0x10001, 0, false},   {1, 0xffffffff, false},  // 1 + length wraps to 0
        {0xffffffff, 1, false},     {0x3f8, 8, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ioperm_range_ok(c.start, c.length), c.ok) << c.start << "+" << c.length;
}

TEST(Ioperm, AllowedRangeReadsBackWithItsLength) {
    std::vector<uint8_t> map(IOMAP_BYTES, 0xff);
    ioperm_set(map.data(), 0x3f8, 8, true);
    bool allowed;
    EXPECT_EQ(ioperm_get(map.data(), 0x3f8, &allowed), 8u);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(ioperm_get(map.data(), 0x400, &allowed), IOMAP_PORTS - 0x400);
    EXPECT_FALSE(allowed);
    ioperm_set(map.data(), 0x3fa, 1, false);
    EXPECT_EQ(ioperm_get(map.data(), 0x3f8, &allowed), 2u);
    ioperm_set(map.data(), 0xfff8, 8, true);
    EXPECT_EQ(ioperm_get(map.data(), 0xfffc, &allowed), 4u);  // stops at the last port
    EXPECT_TRUE(allowed);
}

}  // namespace
}  // namespace rk
