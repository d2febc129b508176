// Start-up records: their sort by stage and order, records added during the walk.
#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "host.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

SET_DECLARE(sysinit_set);

namespace rk {
namespace {

std::vector<std::string> ran;

void log_run(void* name) { ran.emplace_back(static_cast<const char*>(name)); }

struct Rec {
    uint32_t stage;
    uint32_t order;
    const char* name;
};

// Start-up lists for mi_startup: records kept alive by the fixture, the list itself from
// malloc like a merged list, so that a restart may free it.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        ran.clear();
        sysinit_list = nullptr;
        newsysinit = nullptr;
    }
    void TearDown() override {
        if (sysinit_list != nullptr) free(sysinit_list, M_TEMP);
        sysinit_list = nullptr;
        newsysinit = nullptr;
    }

    sysinit* record(const Rec& r, sysinit_cfunc_t fn = log_run, void* arg = nullptr) {
        records_.push_back({r.stage, r.order, fn, arg != nullptr ? arg : const_cast<char*>(r.name)});
        return &records_.back();
    }

    sysinit** list(const std::vector<sysinit*>& recs) {
        auto** l = static_cast<sysinit**>(malloc((recs.size() + 1) * sizeof(sysinit*), M_TEMP, M_WAITOK));
        for (size_t i = 0; i < recs.size(); i++) l[i] = recs[i];
        l[recs.size()] = nullptr;
        return l;
    }

    sysinit** list(std::initializer_list<Rec> recs) {
        std::vector<sysinit*> v;
        for (const Rec& r : recs) v.push_back(record(r));
        return list(v);
    }

    // Runs the list to its end, which start-up treats as a failure.
    void run(sysinit** l) {
        sysinit_list = l;
        EXPECT_PANIC(mi_startup(&frame_), "Shouldn't get here!");
    }

    std::deque<sysinit> records_;
    int frame_;
};

using Names = std::vector<std::string>;

TEST_F(Startup, ExchangeSortDecidesEqualKeysWithinAStage) {
    constexpr uint32_t S = STARTUP_DRIVERS, LAST = STARTUP_ORDER_LAST;
    struct Case {
        std::vector<Rec> recs;
        Names want;
    } cases[] = {
        // The exchange sort, not a stable one: the two "a" records come out swapped.
        {{{S, 2, "b"}, {S, 1, "a1"}, {S, 1, "a2"}, {S, 0, "c"}}, {"c", "a2", "a1", "b"}},
        // The device-hints order runs after every ORDER_LAST record of its stage.
        {{{S, 0x10000031, "hints"}, {S, LAST, "last1"}, {S, LAST, "last2"}, {S, 0, "first"}},
         {"first", "last2", "last1", "hints"}},
        // Other stages' records in between change nothing within the stage; placeholders
        // and records already run are skipped.
        {{{STARTUP_VFS, 0, "late"}, {S, 2, "b"}, {STARTUP_DUMMY, 0, "dummy"}, {S, 1, "a1"},
          {STARTUP_DONE, 0, "done"}, {S, 1, "a2"}, {STARTUP_VM, 0, "early"}, {S, 0, "c"}},
         {"early", "c", "a2", "a1", "b", "late"}},
    };
    for (const Case& c : cases) {
        ran.clear();
        std::vector<sysinit*> v;
        for (const Rec& r : c.recs) v.push_back(record(r));
        run(list(v));
        EXPECT_EQ(ran, c.want);
        for (sysinit* r : v)
            if (r->subsystem != STARTUP_DUMMY) EXPECT_EQ(r->subsystem, STARTUP_DONE) << r->udata;
        free(sysinit_list, M_TEMP);
        sysinit_list = nullptr;
    }
    EXPECT_EQ(init_framep, &frame_);
}

// The protocol domains must register in the order tnp, route, local, inet, rawif. Their five
// records share stage STARTUP_DOMAINS and order 2 with init_maxsockets [0] and domaininit [1]
// before them, so that order is what the exchange sort makes of the stage's initial order.
TEST_F(Startup, DomainRegistrationOrderFollowsFromTheStagesInitialOrder) {
    constexpr uint32_t D = STARTUP_DOMAINS;
    const Rec maxsock{D, 0, "init_maxsockets"}, dominit{D, 1, "domaininit"};
    auto dom = [](const char* n) { return Rec{D, 2, n}; };
    struct Case {
        const char* why;
        std::vector<Rec> recs;
        Names want;
    } cases[] = {
        {"one file per domain in link order: that order stays, not the system's",
         {maxsock, dominit, dom("inet"), dom("local"), dom("rawif"), dom("route"), dom("tnp")},
         {"inet", "local", "rawif", "route", "tnp"}},
        {"the tree's layout (ipc: domaininit, init_maxsockets, local; net: rawif; netinet; "
         "netrtsock; nettnp): not the system's either",
         {dominit, maxsock, dom("local"), dom("rawif"), dom("inet"), dom("route"), dom("tnp")},
         {"local", "rawif", "inet", "route", "tnp"}},
        {"the five defined in registration order after domaininit",
         {maxsock, dominit, dom("tnp"), dom("route"), dom("local"), dom("inet"), dom("rawif")},
         {"tnp", "route", "local", "inet", "rawif"}},
        {"the same with other stages' records around them",
         {{STARTUP_SCHEDULER, 0, "sched"}, maxsock, dominit, dom("tnp"), {STARTUP_VM, 0, "vm"},
          dom("route"), dom("local"), dom("inet"), {STARTUP_CPU, 0, "cpu"}, dom("rawif")},
         {"tnp", "route", "local", "inet", "rawif"}},
        {"or rawif first and domaininit last: the sort moves rawif behind the others",
         {maxsock, dom("rawif"), dom("tnp"), dom("route"), dom("local"), dom("inet"), dominit},
         {"tnp", "route", "local", "inet", "rawif"}},
    };
    for (const Case& c : cases) {
        ran.clear();
        std::vector<sysinit*> v;
        for (const Rec& r : c.recs) v.push_back(record(r));
        run(list(v));
        Names domains;
        for (const std::string& n : ran)
            if (n != "init_maxsockets" && n != "domaininit" && n != "sched" && n != "vm" && n != "cpu")
                domains.push_back(n);
        EXPECT_EQ(domains, c.want) << c.why;
        free(sysinit_list, M_TEMP);
        sysinit_list = nullptr;
    }
}

// A record that adds records, as the preloaded-file loader does.
sysinit** added;
void add_records(void* name) {
    log_run(name);
    sysinit_add(added);
}

TEST_F(Startup, AddedRecordsRestartTheWalkOnTheMergedList) {
    sysinit* early = record({STARTUP_VM, 0, "added-early"});
    sysinit* late = record({STARTUP_CLOCKS, 0, "added-late"});
    sysinit* more = record({STARTUP_CPU, 5, "added-second-call"});
    sysinit* loader = record({STARTUP_KLD, STARTUP_ORDER_MIDDLE, "loader"}, add_records,
                             const_cast<char*>("loader"));
    sysinit* first = record({STARTUP_KMEM, 0, "kmem"});
    sysinit* after = record({STARTUP_VFS, 0, "vfs"});
    sysinit* batch1[] = {early, late, nullptr};
    added = batch1;

    // The loader's record adds twice: the second merge builds on the first, which is freed.
    static sysinit* batch2[] = {nullptr, nullptr};
    batch2[0] = more;
    struct Twice {
        static void run(void* name) {
            add_records(name);
            added = batch2;
            sysinit_add(added);
        }
    };
    loader->func = Twice::run;
    int32_t temp_before = M_TEMP->ks_memuse;

    run(list(std::vector<sysinit*>{after, loader, first}));
    // Already-run records keep their mark and run once; the added ones of earlier stages run
    // before the later stages go on.
    EXPECT_EQ(ran, (Names{"kmem", "loader", "added-early", "added-second-call", "vfs", "added-late"}));
    EXPECT_EQ(newsysinit, nullptr);
    size_t n = 0;
    while (sysinit_list[n] != nullptr) n++;
    EXPECT_EQ(n, 6u);
    // Only the current list is left of the three lists made (the first was the test's).
    EXPECT_EQ(M_TEMP->ks_memuse - temp_before, 32);
}

TEST_F(Startup, AddWithoutMemoryPanics) {
    sysinit* r = record({STARTUP_VM, 0, "r"});
    sysinit* batch[] = {r, nullptr};
    sysinit_list = list(std::vector<sysinit*>{});
    int32_t limit = M_TEMP->ks_limit;
    M_TEMP->ks_limit = M_TEMP->ks_memuse;
    EXPECT_PANIC(sysinit_add(batch), "cannot malloc for sysinit");
    M_TEMP->ks_limit = limit;
    EXPECT_EQ(newsysinit, nullptr);
}

// The kernel's own set: entries within a file keep their definition order and files their
// link order, which the domains' order above relies on.
TEST(StartupSet, KeepsDefinitionOrderAndCarriesTheBanner) {
    auto** begin = reinterpret_cast<sysinit**>(SET_BEGIN(sysinit_set));
    auto** end = reinterpret_cast<sysinit**>(SET_LIMIT(sysinit_set));
    auto position = [&](const void* arg, sysinit_cfunc_t fn) -> ptrdiff_t {
        for (sysinit** p = begin; p < end; p++)
            if ((*p)->func == fn && (*p)->udata == arg) return p - begin;
        return -1;
    };
    // init_main.cc, kern_malloc.cc, kern_malloc_types.cc: sorted paths, so link order; the
    // types in the order of their definitions.
    std::vector<ptrdiff_t> at = {position(version, print_caddr_t), position(nullptr, kmeminit),
                                 position(M_ACCF, malloc_init), position(M_ACL, malloc_init),
                                 position(M_MBUF, malloc_init), position(M_TEMP, malloc_init),
                                 position(M_ZONE, malloc_init)};
    EXPECT_GE(at.front(), 0);
    for (size_t i = 1; i < at.size(); i++) EXPECT_LT(at[i - 1], at[i]) << i;
    EXPECT_EQ(begin[at.front()]->subsystem, STARTUP_BANNER);

    host::console_take();
    print_caddr_t(version);
    EXPECT_EQ(host::console_take(), "Router kernel 1.0 (i386)\n");
}

}  // namespace
}  // namespace rk
