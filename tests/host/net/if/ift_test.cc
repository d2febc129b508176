// The interface index table: private and public ranges, hints, growth and walks.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "host.h"
#include "kern/systm.h"
#include "net/if/ift.h"

namespace rk {
namespace {

void* V(uintptr_t n) { return reinterpret_cast<void*>(n); }
uintptr_t raw(const ift& t, u_int i) {
    u_int p = IFT_BUCKET(i);
    if (p >= t.ift_npages || t.ift_pages[p] == nullptr) return 0;
    return reinterpret_cast<uintptr_t>(t.ift_pages[p]->slot[IFT_SLOT(i)]);
}
u_int used(const ift& t, u_int page) {
    return t.ift_npages <= 4 ? t.ift_counts_inline[page] : t.ift_counts[page];
}
int alloc(ift* t, bool priv, ift* avoid = nullptr, uintptr_t v = 0x1000) {
    uint16_t index = 0;
    int error = ift_alloc(t, V(v), avoid, &index, priv);
    return error ? -error : index;
}
std::vector<u_int> walk(const ift& t) {
    std::vector<u_int> out;
    for (u_int i = ift_getnext_index(&t, 0); i != 0; i = ift_getnext_index(&t, i)) out.push_back(i);
    return out;
}

TEST(Ift, OnePrivatePageHandsOutOneTo62ThenPublicFrom64) {
    ift t{};
    ift_init(&t, 1, 0);
    for (int i = 1; i <= 62; i++) ASSERT_EQ(alloc(&t, true), i);
    EXPECT_EQ(alloc(&t, true), -ETOOMANYREFS);
    EXPECT_EQ(alloc(&t, false), 64);
    EXPECT_EQ(alloc(&t, false), 65);
    // The public page after the private range must not serve private requests.
    EXPECT_EQ(alloc(&t, true), -ETOOMANYREFS);
    EXPECT_EQ(ift_lookup(&t, 0), nullptr);
    EXPECT_EQ(ift_lookup(&t, 63), nullptr);
}

TEST(Ift, FreedIndexIsFoundBelowTheHintUnlessAvoided) {
    ift t{}, refs{};
    ift_init(&t, 1, 0);
    for (int i = 1; i <= 62; i++) ASSERT_EQ(alloc(&t, true), i);
    ift_remove(&t, 5);
    ASSERT_EQ(ift_reference(&refs, 5), 0);
    EXPECT_EQ(alloc(&t, true, &refs), -ETOOMANYREFS);
    EXPECT_EQ(alloc(&t, true), 5);
}

TEST(Ift, IndexZeroOnlyByInsertAndTheLastIndexNever) {
    ift t{}, refs{};
    EXPECT_EQ(alloc(&t, false), 1);
    EXPECT_EQ(ift_insert(&t, V(0x40), 0), 0);
    EXPECT_EQ(ift_lookup(&t, 0), V(0x40));
    EXPECT_PANIC(static_cast<void>(ift_insert(&t, V(0x40), IFT_MAXINDEX)), "iftable_insert bad index");
    EXPECT_PANIC(static_cast<void>(ift_reference(&refs, IFT_MAXINDEX)), "ift_reference bad index");
    EXPECT_PANIC(ift_dereference(&refs, 9), "ift_dereference no references");
}

TEST(Ift, InitChecksPageCounts) {
    ift t{};
    EXPECT_PANIC(ift_init(&t, 1024, 0),
                 "Assertion max_private_buckets <= (IFT_BUCKET(IFT_MAXINDEX)) (file sys/net/if");
    EXPECT_PANIC(ift_init(&t, 0, 1024), "max_reserved_buckets <= (IFT_BUCKET(IFT_MAXINDEX))");
    ift_init(&t, 1023, 0);
    EXPECT_EQ(t.ift_private_max, 0xffbf);
}

TEST(Ift, InvalidatedIndexStaysTakenUntilRemoved) {
    ift t{};
    ift_init(&t, 1, 0);
    for (int i = 1; i <= 62; i++) ASSERT_EQ(alloc(&t, true, nullptr, 0x1000 + 4 * i), i);
    ift_invalidate(&t, 10);
    EXPECT_EQ(ift_lookup(&t, 10), nullptr);
    EXPECT_EQ(ift_getnext(&t, 9, false), V(0x1000 + 4 * 11));
    EXPECT_EQ(ift_getnext_index(&t, 9), 11u);
    EXPECT_EQ(ift_insert(&t, V(0x77), 10), ENOMEM);
    EXPECT_EQ(alloc(&t, true), -ETOOMANYREFS);
    ift_remove(&t, 10);
    EXPECT_EQ(alloc(&t, true), 10);
    ift_invalidate(&t, 40);  // a free index stays free
    ift_remove(&t, 40);
    ift_invalidate(&t, 40);
    EXPECT_EQ(raw(t, 40), 0u);
}

TEST(Ift, RemovalFreesEmptyPagesAndLowersTheHints) {
    ift t{};
    ift_init(&t, 1, 1);  // the device table's layout
    ASSERT_EQ(ift_insert(&t, V(0x10), 6), 0);
    ASSERT_EQ(alloc(&t, true), 64);
    ASSERT_EQ(alloc(&t, true), 65);
    ASSERT_EQ(alloc(&t, false), 128);
    ASSERT_EQ(alloc(&t, false), 129);
    ASSERT_EQ(ift_insert(&t, V(0x20), 200), 0);
    EXPECT_EQ(t.ift_hiwat, 201);

    ift_remove(&t, 200);
    EXPECT_EQ(t.ift_pages[3], nullptr);
    EXPECT_EQ(t.ift_hiwat, 130);
    ift_remove(&t, 129);
    ift_remove(&t, 128);
    EXPECT_EQ(t.ift_pages[2], nullptr);
    EXPECT_EQ(t.ift_hiwat, 66);  // public range empty: down to the private hint
    ift_remove(&t, 65);
    EXPECT_EQ(t.ift_private_next, 65);
    ift_remove(&t, 64);
    EXPECT_EQ(t.ift_private_next, 7);  // private range empty: down to the reserved hint
    EXPECT_EQ(t.ift_hiwat, 7);
    ift_remove(&t, 6);
    EXPECT_EQ(t.ift_reserved_next, 0);
    EXPECT_EQ(t.ift_hiwat, 0);
    EXPECT_EQ(alloc(&t, true), 64);
    EXPECT_EQ(alloc(&t, false), 128);
}

TEST(Ift, RangeLastIndexesStayVisibleAsHintsFall) {
    ift t{};
    ift_init(&t, 1, 1);
    ASSERT_EQ(ift_insert(&t, V(0x63), 63), 0);
    ASSERT_EQ(ift_insert(&t, V(0x127), 127), 0);
    ASSERT_EQ(alloc(&t, false), 128);
    ASSERT_EQ(alloc(&t, true), 64);
    ift_remove(&t, 128);
    ift_remove(&t, 64);
    EXPECT_EQ(ift_lookup(&t, 63), V(0x63));
    EXPECT_EQ(ift_lookup(&t, 127), V(0x127));
    EXPECT_EQ(walk(t), (std::vector<u_int>{63, 127}));
    ift_remove(&t, 63);
    EXPECT_EQ(walk(t), (std::vector<u_int>{127}));

    ift r{};  // reserved range only
    ift_init(&r, 0, 2);
    ASSERT_EQ(ift_insert(&r, V(0x7f), 127), 0);
    ASSERT_EQ(alloc(&r, false), 128);
    ift_remove(&r, 128);
    EXPECT_EQ(ift_lookup(&r, 127), V(0x7f));
    EXPECT_EQ(walk(r), (std::vector<u_int>{127}));
}

TEST(Ift, GrowthMovesCountsOutOfTheHeader) {
    ift t{};
    ASSERT_EQ(ift_insert(&t, V(0x10), 3), 0);
    EXPECT_EQ(t.ift_npages, 1);
    EXPECT_EQ(t.ift_pages, &t.ift_inline);
    ASSERT_EQ(ift_insert(&t, V(0x20), 70), 0);
    EXPECT_EQ(t.ift_npages, 4);
    EXPECT_EQ(t.ift_counts_inline[1], 1);
    ASSERT_EQ(ift_insert(&t, V(0x30), 4 * 64 + 9), 0);
    EXPECT_EQ(t.ift_npages, 16);
    EXPECT_EQ(t.ift_counts[0], 1);
    EXPECT_EQ(t.ift_counts[1], 1);
    EXPECT_EQ(t.ift_counts[4], 1);
    EXPECT_EQ(ift_lookup(&t, 3), V(0x10));
    EXPECT_EQ(ift_lookup(&t, 70), V(0x20));
    EXPECT_EQ(ift_lookup(&t, 265), V(0x30));
    ASSERT_EQ(ift_insert(&t, V(0x40), 0xfffe), 0);
    EXPECT_EQ(t.ift_npages, 1024);
    EXPECT_EQ(walk(t), (std::vector<u_int>{3, 70, 265, 0xfffe}));
}

TEST(Ift, WalkEnds) {
    ift t{};
    EXPECT_EQ(ift_getnext(&t, 0, false), nullptr);
    EXPECT_EQ(ift_getnext_index(&t, 0), 0u);
    ASSERT_EQ(alloc(&t, false), 1);
    ASSERT_EQ(alloc(&t, false), 2);
    EXPECT_EQ(ift_getnext(&t, 2, false), nullptr);
    EXPECT_EQ(ift_getnext_index(&t, 2), 0u);
    EXPECT_EQ(ift_getnext_index(&t, IFT_MAXINDEX), 0u);
}

TEST(Ift, PrivateOnlyWalkStaysInTheLowRanges) {
    struct Case { u_int p, r; std::vector<u_int> insert; std::vector<u_int> want; };
    const Case cases[] = {
        {1, 1, {6, 64, 100, 128, 300}, {6, 64, 100}},
        {0, 1, {6, 64, 100}, {6}},
        {1, 0, {6, 70}, {6}},
        {0, 0, {6, 70}, {}},
    };
    for (const auto& c : cases) {
        ift t{};
        ift_init(&t, c.p, c.r);
        for (u_int i : c.insert) ASSERT_EQ(ift_insert(&t, V(0x1000 + i), i), 0);
        std::vector<u_int> got;
        for (void* v = ift_getnext(&t, 0, true); v; v = ift_getnext(&t, reinterpret_cast<uintptr_t>(v) - 0x1000, true))
            got.push_back(reinterpret_cast<uintptr_t>(v) - 0x1000);
        EXPECT_EQ(got, c.want) << "private pages " << c.p << " reserved pages " << c.r;
        EXPECT_EQ(walk(t), c.insert);
    }
}

TEST(Ift, CountingTable) {
    ift refs{};
    for (int i = 0; i < 3; i++) ASSERT_EQ(ift_reference(&refs, 70), 0);
    EXPECT_EQ(ift_lookup(&refs, 70), V(3));
    ift_dereference(&refs, 70);
    EXPECT_EQ(ift_lookup(&refs, 70), V(2));
    ift_dereference(&refs, 70);
    ift_dereference(&refs, 70);
    EXPECT_EQ(ift_lookup(&refs, 70), nullptr);
    EXPECT_EQ(refs.ift_pages[1], nullptr);
    EXPECT_PANIC(ift_dereference(&refs, 70), "ift_dereference no references");
}

TEST(Ift, PublicRangeFillsUpToTheLastIndex) {
    ift t{};
    ift_init(&t, 1, 1);
    u_int n = 0;
    int got, last = 0;
    while ((got = alloc(&t, false)) > 0) {
        ASSERT_EQ(got, static_cast<int>(128 + n)) << "next-fit from the hint";
        last = got;
        n++;
    }
    EXPECT_EQ(got, -ETOOMANYREFS);
    EXPECT_EQ(last, 0xfffe);
    ift_remove(&t, 1000);
    ift_remove(&t, 40000);
    std::set<int> again = {alloc(&t, false), alloc(&t, false)};
    EXPECT_EQ(again, (std::set<int>{1000, 40000}));
    EXPECT_EQ(alloc(&t, false), -ETOOMANYREFS);
}

// Random operation sequences against a plain map, for several range layouts.
class IftModel : public ::testing::TestWithParam<std::pair<u_int, u_int>> {
protected:
    ift t{}, refs{};
    std::map<u_int, uintptr_t> slots;  // index -> value or the marker
    std::map<u_int, u_int> counts;     // avoid table
    u_int rmax = 0, pmax = 0;

    bool eligible(u_int i, bool priv, bool avoiding) const {
        if (slots.count(i) || (avoiding && counts.count(i)) || i == 0) return false;
        if (priv) return i >= (rmax ? rmax + 1 : 0) && i < pmax;
        return i >= (pmax ? pmax + 1 : rmax ? rmax + 1 : 0) && i < IFT_MAXINDEX;
    }

    void check_all() {
        u_int top = 0, below_r = 0, below_p = 0;
        for (auto [i, v] : slots) {
            ASSERT_EQ(raw(t, i), v) << i;
            ASSERT_EQ(ift_lookup(&t, i), v == IFT_INVALID ? nullptr : V(v)) << i;
            top = i + 1;
            if (rmax && i < rmax) below_r = i + 1;
            if (pmax && i < pmax) below_p = i + 1;
        }
        ASSERT_GE(t.ift_hiwat, top);
        ASSERT_LE(t.ift_hiwat, t.ift_npages * IFT_SLOTS);
        if (rmax) ASSERT_GE(t.ift_reserved_next, below_r);
        if (pmax) ASSERT_GE(t.ift_private_next, below_p);
        std::vector<u_int> per_page(t.ift_npages);
        for (auto [i, v] : slots) per_page[IFT_BUCKET(i)]++;
        for (u_int p = 0; p < t.ift_npages; p++) {
            ASSERT_EQ(used(t, p), per_page[p]) << "page " << p;
            ASSERT_EQ(t.ift_pages[p] == nullptr, per_page[p] == 0) << "page " << p;
        }
        std::vector<u_int> live, low;
        u_int low_max = pmax ? pmax : rmax;
        for (auto [i, v] : slots)
            if (i != 0 && v != IFT_INVALID) {
                live.push_back(i);
                if (i < low_max) low.push_back(i);
            }
        ASSERT_EQ(walk(t), live);
        std::map<uintptr_t, u_int> index_of;
        for (auto [i, v] : slots) index_of[v] = i;
        std::vector<u_int> got;
        for (void* v = ift_getnext(&t, 0, true); v; v = ift_getnext(&t, got.back(), true))
            got.push_back(index_of.at(reinterpret_cast<uintptr_t>(v)));
        ASSERT_EQ(got, low);
        for (auto [i, n] : counts) ASSERT_EQ(ift_lookup(&refs, i), V(n));
    }
};

TEST_P(IftModel, RandomOperations) {
    auto [p, r] = GetParam();
    ift_init(&t, p, r);
    rmax = r ? 64 * r - 1 : 0;
    pmax = p ? 64 * (r + p) - 1 : 0;
    std::mt19937 rng(1234 + 17 * p + r);
    auto pick = [&](u_int n) { return static_cast<u_int>(rng() % n); };
    auto some_index = [&]() -> u_int {
        switch (pick(8)) {
        case 0: return std::vector<u_int>{rmax, pmax, rmax + 1, pmax + 1, 0}[pick(5)];
        case 1: return pick(IFT_MAXINDEX);
        default: return pick(8 * 64);
        }
    };
    auto some_used = [&]() -> u_int {
        auto it = slots.begin();
        std::advance(it, pick(static_cast<u_int>(slots.size())));
        return it->first;
    };

    for (int step = 0; step < 2500; step++) {
        u_int op = pick(100);
        uintptr_t value = static_cast<uintptr_t>(step + 1) << 4 | 0x8;
        if (op < 45) {
            bool priv = pick(2), avoiding = pick(3) == 0;
            uint16_t index = 0;
            int error = ift_alloc(&t, V(value), avoiding ? &refs : nullptr, &index, priv);
            bool in_private = priv && pmax;
            if (error == 0) {
                ASSERT_TRUE(eligible(index, in_private, avoiding && refs.ift_hiwat))
                    << "step " << step << " handed out " << index;
                slots[index] = value;
            } else {
                ASSERT_EQ(error, ETOOMANYREFS);
                u_int from = in_private ? rmax : pmax ? pmax : rmax;
                u_int to = in_private ? pmax : IFT_MAXINDEX;
                for (u_int i = from; i < to; i++)
                    ASSERT_FALSE(eligible(i, in_private, avoiding)) << "step " << step << " missed " << i;
            }
        } else if (op < 55) {
            u_int i = some_index();
            if (i == IFT_MAXINDEX) continue;
            int error = ift_insert(&t, V(value), i);
            if (slots.count(i) && slots[i] == IFT_INVALID) {
                ASSERT_EQ(error, ENOMEM);
            } else {
                ASSERT_EQ(error, 0);
                slots[i] = value;
            }
        } else if (op < 85) {
            u_int i = slots.empty() || pick(10) == 0 ? some_index() : some_used();
            ift_remove(&t, i);
            slots.erase(i);
        } else if (op < 92) {
            if (slots.empty()) continue;
            u_int i = some_used();
            ift_invalidate(&t, i);
            slots[i] = IFT_INVALID;
        } else if (op < 96) {
            u_int i = pick(8 * 64);
            ASSERT_EQ(ift_reference(&refs, i), 0);
            counts[i]++;
        } else if (!counts.empty()) {
            auto it = counts.begin();
            std::advance(it, pick(static_cast<u_int>(counts.size())));
            ift_dereference(&refs, it->first);
            if (--it->second == 0) counts.erase(it);
        }
        if (step % 16 == 0) ASSERT_NO_FATAL_FAILURE(check_all()) << "step " << step;
    }
    ASSERT_NO_FATAL_FAILURE(check_all());
    // Emptying the table frees every page and brings the marks back down.
    while (!slots.empty()) {
        ift_remove(&t, slots.begin()->first);
        slots.erase(slots.begin());
    }
    ASSERT_NO_FATAL_FAILURE(check_all());
    EXPECT_LE(t.ift_hiwat, pmax ? 0 : rmax);
}

INSTANTIATE_TEST_SUITE_P(Layouts, IftModel,
                         ::testing::Values(std::pair{0u, 0u}, std::pair{1u, 0u}, std::pair{0u, 1u},
                                           std::pair{1u, 1u}, std::pair{3u, 1u}, std::pair{2u, 0u},
                                           std::pair{3u, 2u}),
                         [](const auto& info) {
                             return "p" + std::to_string(info.param.first) + "r" +
                                    std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace rk
