// The generated system-call table (argument words, flags, the free and empty slots) and
// copystr's bounds.
#include <gtest/gtest.h>

#include "kern/syscall/sysent.h"
#include "kern/systm.h"

namespace rk {
namespace {

TEST(SyscallTable, ArgumentWordsAndFlagsFollowTheList) {
    const struct {
        int num;
        uint32_t narg;
    } cases[] = {{1, 1}, {2, 0}, {7, 4}, {20, 0}, {197, 8}, {199, 5}, {202, 6}, {336, 8}, {363, 6}};
    for (const auto& c : cases) EXPECT_EQ(sysent[c.num].sy_narg & SYF_ARGMASK, c.narg) << "call " << c.num;
    for (int num : {24, 25, 47, 60, 81, 48, 340}) EXPECT_NE(sysent[num].sy_narg & SYF_NOFAIL, 0u) << num;
    EXPECT_EQ(sysent[20].sy_narg & SYF_NOFAIL, 0u);
    EXPECT_EQ(native_sysvec.sv_table, sysent);
    EXPECT_EQ(native_sysvec.sv_size, SYS_MAXSYSCALL);
}

TEST(SyscallTable, EmptyAndLoadableSlots) {
    for (int num : {0, 11, 155, 198, 208, 345}) EXPECT_EQ(sysent[num].sy_call, nosys) << num;
    for (int num = 210; num <= 219; num++) EXPECT_EQ(sysent[num].sy_call, lkmnosys) << num;
    EXPECT_NE(sysent[1].sy_call, nullptr) << "the exit call is always linked";
    // A call defined with a typed argument record is another function than the table's.
    for (int num : {2, 7, 66, 251}) EXPECT_NE(sysent[num].sy_call, nullptr) << "process call " << num;
}

TEST(Copystr, BoundsAndLengths) {
    char buf[8];
    size_t done = 99;
    EXPECT_EQ(copystr("abcd", buf, 4, &done), ENAMETOOLONG);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(copystr("abc", buf, 4, &done), 0);
    EXPECT_EQ(done, 4u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(copystr("", buf, 0, &done), ENAMETOOLONG);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(copystr("x", buf, 8, nullptr), 0);
}

}  // namespace
}  // namespace rk
