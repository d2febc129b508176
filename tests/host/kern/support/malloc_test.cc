// The kernel allocator: size classes, limits, double frees, corruption and poisoning.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "host.h"
#include "kern/support/malloc.h"
#include "kern/support/poison.h"
#include "kern/systm.h"
#include "vm/page/vm_page.h"

namespace rk {
namespace {

kmem_usage* usage(const void* va) {
    return &kmemusage[(static_cast<const char*>(va) - kmembase) / PAGE_SIZE];
}

// A type of its own per test, taken off the statistics list afterwards.
class Malloc : public ::testing::Test {
protected:
    void TearDown() override {
        if (type_->ks_limit != 0) malloc_uninit(type_);
    }
    malloc_type type_[1] = {{nullptr, 0, 0, 0, 0, 0, 0, M_MAGIC, "test", 0, 0}};
};

TEST_F(Malloc, SizeClassesAndCharges) {
    struct Case {
        unsigned long size;
        int cls;
        int32_t charge;
        int pages;  // whole-page allocations: recorded page count
    } cases[] = {
        {0, 4, 16, 0},          {16, 4, 16, 0},         {17, 5, 32, 0},
        {4096, 12, 4096, 0},    {8192, 13, 8192, 0},    {8193, 14, 3 * 4096, 3},
        {262144, 18, 262144, 64}, {262145, 19, 65 * 4096, 65}, {300 * 1024, 19, 75 * 4096, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        int32_t before = type_->ks_memuse;
        char* p = static_cast<char*>(malloc(c.size, type_, M_WAITOK));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(type_->ks_memuse - before, c.charge);
        EXPECT_TRUE(type_->ks_size & (1u << c.cls));
        EXPECT_EQ(usage(p)->ku_indx, c.cls);
        if (c.pages != 0) EXPECT_EQ(usage(p)->ku_un.pagecnt, c.pages);
        if (c.charge >= static_cast<int32_t>(PAGE_SIZE)) EXPECT_EQ((p - kmembase) % PAGE_SIZE, 0);
        memset(p, 0x5a, c.size);  // all of it is usable
        free(p, type_);
        EXPECT_EQ(type_->ks_memuse, before);
        if (c.pages != 0) EXPECT_EQ(usage(p)->ku_indx, 0);
    }
    EXPECT_EQ(type_->ks_inuse, 0u);
    EXPECT_EQ(type_->ks_calls, std::size(cases));
    EXPECT_EQ(type_->ks_maxused, 75 * 4096);
}

TEST_F(Malloc, FreshPageIsHandedOutFromTheTopAndFreedBlocksComeBackFirst) {
    constexpr int cls = 10;  // 1024-byte blocks, 4 to a page
    kmem_bucket& kb = bucket[cls];
    std::vector<void*> held;
    while (kb.kb_next != nullptr) held.push_back(malloc(1024, type_, M_WAITOK));
    int32_t total = kb.kb_total;

    char* top = static_cast<char*>(malloc(1000, type_, M_WAITOK));
    char* page = top - 3 * 1024;
    EXPECT_EQ((page - kmembase) % PAGE_SIZE, 0);
    EXPECT_EQ(kb.kb_total, total + 4);
    EXPECT_EQ(kb.kb_totalfree, 3);
    EXPECT_EQ(usage(page)->ku_un.freecnt, 3);
    EXPECT_EQ(kb.kb_last, page);
    char* b2 = static_cast<char*>(malloc(1024, type_, M_WAITOK));
    EXPECT_EQ(b2, page + 2048);

    free(top, type_);
    free(b2, type_);
    EXPECT_EQ(malloc(1024, type_, M_WAITOK), b2);  // most recently freed first
    EXPECT_EQ(malloc(1024, type_, M_WAITOK), top);
    EXPECT_EQ(malloc(1024, type_, M_WAITOK), page + 1024);
    held.insert(held.end(), {top, b2, page + 1024});
    for (void* p : held) free(p, type_);
    EXPECT_EQ(type_->ks_memuse, 0);
}

TEST_F(Malloc, ZeroClearsExactlyTheRequestedBytes) {
    auto* p = static_cast<unsigned char*>(malloc(32, type_, M_WAITOK));
    memset(p, 0xab, 32);
    free(p, type_);
    auto* q = static_cast<unsigned char*>(malloc(20, type_, M_ZERO));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 20; i++) EXPECT_EQ(q[i], 0) << i;
    mem_unpoison(q + 20, 12);  // past the request: poisoned in the host build
    for (int i = 20; i < 32; i++) EXPECT_EQ(q[i], 0xab) << i;
    free(q, type_);
}

TEST_F(Malloc, LimitWithNoWaitFailsAndCountsAsyncSleeps) {
    malloc_init(type_);
    type_->ks_limit = 64;
    void* a = malloc(32, type_, M_NOWAIT);
    void* b = malloc(32, type_, M_NOWAIT);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(malloc(1, type_, M_NOWAIT), nullptr);
    EXPECT_EQ(type_->ks_limblocks, 0);
    EXPECT_EQ(malloc(1, type_, M_NOWAIT | M_ASLEEP), nullptr);
    EXPECT_EQ(type_->ks_limblocks, 1);
    type_->ks_limblocks = 0xffff;
    EXPECT_EQ(malloc(1, type_, M_NOWAIT | M_ASLEEP), nullptr);
    EXPECT_EQ(type_->ks_limblocks, 0xffff);  // saturates
    EXPECT_EQ(type_->ks_calls, 2u);
    free(a, type_);
    void* c = malloc(32, type_, M_NOWAIT);  // under the limit again
    EXPECT_NE(c, nullptr);
    free(b, type_);
    free(c, type_);
}

TEST_F(Malloc, NoRoomInTheMapGivesNull) {
    EXPECT_EQ(malloc(kmemlimit - kmembase + PAGE_SIZE, type_, M_NOWAIT), nullptr);
    EXPECT_EQ(malloc(~0ul, type_, M_WAITOK), nullptr);  // rounding to pages would wrap
    EXPECT_EQ(type_->ks_memuse, 0);
}

TEST_F(Malloc, TypeUsedBeforeItsStartupRecord) {
    ASSERT_EQ(type_->ks_limit, 0);
    void* p = malloc(64, type_, M_WAITOK);
    EXPECT_EQ(type_->ks_limit, static_cast<int32_t>(vm_kmem_size / 2));
    EXPECT_EQ(kmemstatistics, type_);
    malloc_type* next = type_->ks_next;
    malloc_init(type_);  // the start-up record, late: changes nothing
    EXPECT_EQ(kmemstatistics, type_);
    EXPECT_EQ(type_->ks_next, next);
    free(p, type_);
}

TEST_F(Malloc, UninitUnlinksFromTheMiddleAndLeavesStrangersAlone) {
    malloc_type other[1] = {{nullptr, 0, 0, 0, 0, 0, 0, M_MAGIC, "other", 0, 0}};
    malloc_type* old_head = kmemstatistics;
    malloc_init(type_);
    malloc_init(other);
    ASSERT_EQ(kmemstatistics, other);
    malloc_uninit(type_);
    EXPECT_EQ(other->ks_next, old_head);
    for (malloc_type* t = kmemstatistics; t != nullptr; t = t->ks_next) EXPECT_NE(t, type_);
    EXPECT_EQ(type_->ks_limit, 0);
    EXPECT_EQ(type_->ks_next, nullptr);

    type_->ks_limit = 1;  // initialised, but never on the list
    malloc_type* head = kmemstatistics;
    malloc_uninit(type_);
    EXPECT_EQ(kmemstatistics, head);
    EXPECT_EQ(type_->ks_limit, 0);
    malloc_uninit(other);
}

TEST_F(Malloc, DoubleFreePanicsOnlyWhenThePageCountPassesItsBlocks) {
    constexpr int cls = 11;  // 2048-byte blocks, 2 to a page; left unusable by this test
    kmem_bucket& kb = bucket[cls];
    std::vector<void*> held;
    while (kb.kb_next != nullptr) held.push_back(malloc(2048, type_, M_WAITOK));
    void* a = malloc(2048, type_, M_WAITOK);
    void* b = malloc(2048, type_, M_WAITOK);
    free(a, type_);
    mem_unpoison(a, 2048);  // the host build's poisoning would report it at once
    free(a, type_);  // the page still has a block in use: the kernel does not notice
    EXPECT_EQ(usage(a)->ku_un.freecnt, 2);
    EXPECT_PANIC(free(b, type_), "free: multiple frees");
    kb.kb_next = kb.kb_last = nullptr;  // drop the corrupt list
    for (void* p : held) free(p, type_);
}

TEST_F(Malloc, CorruptionPanics) {
    // A page recorded for another class.
    char* p = static_cast<char*>(malloc(512, type_, M_WAITOK));
    free(p, type_);
    usage(p)->ku_indx = 8;
    EXPECT_PANIC(malloc(512, type_, M_WAITOK), "malloc: wrong bucket");
    usage(p)->ku_indx = 9;
    bucket[9].kb_next = bucket[9].kb_last = nullptr;

    // A block on the free list whose page counts no free block.
    char* q = static_cast<char*>(malloc(256, type_, M_WAITOK));
    free(q, type_);
    uint16_t saved = usage(q)->ku_un.freecnt;
    usage(q)->ku_un.freecnt = 0;
    EXPECT_PANIC(malloc(256, type_, M_WAITOK), "malloc: lost data");
    usage(q)->ku_un.freecnt = saved;
    bucket[8].kb_next = bucket[8].kb_last = nullptr;
}

TEST_F(Malloc, FreeingWhatMallocDidNotHandOutPanics) {
    malloc_type fresh[1] = {{nullptr, 0, 0, 0, 0, 0, 0, M_MAGIC, "fresh", 0, 0}};
    char* p = static_cast<char*>(malloc(64, type_, M_WAITOK));
    EXPECT_PANIC(free(p, fresh), "freeing with unknown type (fresh)");
    int local;
    EXPECT_PANIC(free(&local, type_), "outside kmem_map");
    EXPECT_PANIC(free(nullptr, type_), "outside kmem_map");
    EXPECT_PANIC(free(p + 16, type_), "is not an allocated block");
    char* big = static_cast<char*>(malloc(5 * PAGE_SIZE, type_, M_WAITOK));
    EXPECT_PANIC(free(big + PAGE_SIZE, type_), "is not an allocated block");
    free(big, type_);
    EXPECT_PANIC(free(big, type_), "is not an allocated block");  // whole pages freed twice
    free(p, type_);
    EXPECT_EQ(type_->ks_memuse, 0);
}

TEST_F(Malloc, InitAndUninitChecks) {
    malloc_type bad[1] = {{nullptr, 0, 0, 0, 0, 0, 0, 0x12345678, "bad", 0, 0}};
    EXPECT_PANIC(malloc_init(bad), "malloc type lacks magic");
    EXPECT_PANIC(malloc_uninit(bad), "malloc type lacks magic");
    EXPECT_PANIC(malloc_uninit(type_), "malloc_uninit on uninitialized type");
    u_int pages = cnt.v_page_count;
    cnt.v_page_count = 0;
    EXPECT_PANIC(malloc_init(type_), "malloc_init not allowed before vm init");
    type_->ks_limit = 1;
    EXPECT_PANIC(malloc_uninit(type_), "malloc_uninit not allowed before vm init");
    type_->ks_limit = 0;
    cnt.v_page_count = pages;
}

TEST(MallocTypes, TwoSeparateSysctlTypesAndShortDescriptions) {
    EXPECT_NE(M_SYSCTL, M_SYSCTL2);
    EXPECT_STREQ(M_SYSCTL->ks_shortdesc, "sysctl");
    EXPECT_STREQ(M_SYSCTL2->ks_shortdesc, "sysctl");
    EXPECT_STREQ(M_AD->ks_shortdesc, "AD driver");
    EXPECT_STREQ(M_SEGMENT->ks_shortdesc, "cluster_save buffer");
    void* p = malloc(100, M_SYSCTL2, M_WAITOK);
    EXPECT_EQ(M_SYSCTL2->ks_memuse, 128);
    free(p, M_SYSCTL2);
}

// The host build's poisoning makes a use after free of a kernel object an AddressSanitizer
// report, where the kernel allocator alone would hand back its leftovers silently.
TEST(MallocDeathTest, UseAfterFreeIsReported) {
    auto touch_freed = [](unsigned long size) {
        auto* p = static_cast<volatile char*>(malloc(size, M_TEMP, M_WAITOK));
        p[0] = 1;
        free(const_cast<char*>(p), M_TEMP);
        (void)p[size - 1];
    };
    EXPECT_DEATH(touch_freed(48), "use-after-poison");
    EXPECT_DEATH(touch_freed(3 * PAGE_SIZE), "use-after-poison");  // whole pages
    // Past the request, inside the size class's block.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(malloc(40, M_TEMP, M_WAITOK));
            (void)p[40];
        },
        "use-after-poison");
}

}  // namespace
}  // namespace rk
