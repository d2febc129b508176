// The kernel's string and number routines, and assertions that panic with their place.
#include <gtest/gtest.h>

#include "host.h"
#include "kern/systm.h"

namespace rk {
namespace {

TEST(Libkern, StrtoqBases) {
    struct Case { const char* in; quad_t want; size_t used; } cases[] = {
        {"0x10", 16, 4}, {"010", 8, 3}, {"10", 10, 2}, {"-12", -12, 3}, {"  +7z", 7, 4},
        {"0x", 0, 1}, {"", 0, 0}, {"9223372036854775808", INT64_MAX, 19},
    };
    for (const auto& c : cases) {
        char* end;
        EXPECT_EQ(strtoq(c.in, &end, 0), c.want) << c.in;
        EXPECT_EQ(static_cast<size_t>(end - c.in), c.used) << c.in;
    }
}

TEST(Libkern, StringRoutines) {
    char buf[8];
    EXPECT_EQ(strlcpy(buf, "routing", 4), 7u);
    EXPECT_STREQ(buf, "rou");
    EXPECT_LT(strcmp("abc", "abd"), 0);
    EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
    EXPECT_EQ(ffs(0), 0);
    EXPECT_EQ(ffs(0x18), 4);
    char ov[] = "abcdef";
    memmove(ov + 1, ov, 4);
    EXPECT_STREQ(ov, "aabcdf");
}

TEST(Libkern, AssertPanicsWithLocation) {
    EXPECT_PANIC(RK_ASSERT(1 == 2), "Assertion 1 == 2 (file ");
    EXPECT_PANIC(RK_ASSERT(1 == 2, "one is not %s", "two"), "one is not two");
    RK_ASSERT(2 == 2, "never %d", 1);
}

}  // namespace
}  // namespace rk
