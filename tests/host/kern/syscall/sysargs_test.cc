// The generated argument records against the table's word counts, and the binding that takes
// only a handler of exactly its call's record.
#include <gtest/gtest.h>

#include "kern/syscall/sysargs.h"

namespace rk {
namespace {

int untyped(proc*, void*) { return 0; }
int without_process(const getsystimes_args*) { return 0; }
int const_record(proc*, const read_args*) { return 0; }
int right(proc*, read_args*) { return 0; }

// A handler of another record is refused even where the layouts agree (write's words are
// read's), and so are the untyped form and forms without the process.
static_assert(sy_bindable<read_args, right>);
static_assert(sy_bindable<read_args, read> && sy_bindable<write_args, write>);
static_assert(!sy_bindable<read_args, write>);
static_assert(!sy_bindable<write_args, read>);
static_assert(!sy_bindable<read_args, untyped>);
static_assert(!sy_bindable<getsystimes_args, without_process>);
static_assert(!sy_bindable<read_args, const_record>);
static_assert(!sy_bindable<wait4_args, getsystimes>);

TEST(Sysargs, RecordsFillTheTablesWords) {
    int typed = 0;
    for (const auto& r : sysarg_records) {
        SCOPED_TRACE(r.num);
        ASSERT_TRUE(r.num > 0 && r.num < SYS_MAXSYSCALL);
        EXPECT_EQ(r.size % 4, 0u);
        EXPECT_EQ(sysent[r.num].sy_narg & SYF_ARGMASK, r.size / 4);
        EXPECT_NE(sysent[r.num].sy_call, nullptr);
        typed++;
    }
    EXPECT_GE(typed, 135) << "calls lost their argument types";
}

// The words of the user stack as the handler reads them: a 64-bit argument spans two words,
// low word first, after the pad word that aligns it.
TEST(Sysargs, WordsReadAsTheRecord) {
    const uint32_t words[6] = {3, 0x1000, 16, 0, 0x89abcdefu, 0x01234567u};
    auto* a = reinterpret_cast<const pread_args*>(words);
    EXPECT_EQ(a->fd, 3u);
    EXPECT_EQ(a->nbyte, 16u);
    EXPECT_EQ(a->offset, 0x0123456789abcdefll);
}

}  // namespace
}  // namespace rk
