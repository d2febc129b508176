// ARP timer lists: jitter bounds, due-time order, what each run does to entries by their
// references, retries running out, the armed due times of both callouts, and the purge.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "host.h"
#include "i386/intr/spl.h"
#include "kern/kernel.h"
#include "kern/time/callout.h"
#include "netinet/arp/arp_timer.h"
#include "tc_fixed.h"

namespace rk {
namespace {

uint32_t now_;  // the time of the run under way

struct Entry {
    arp_timed t{nullptr, nullptr, 0, 0, ARP_LIST_NONE};
    int refs = 0;
    bool mine = true;
    int requests = 0;
    bool freed = false;
    std::vector<uint32_t> asked;  // when requests went out
};
Entry* of(arp_timed* t) { return reinterpret_cast<Entry*>(t); }

const arp_timer_ops ops = {
    [](arp_timed* e) { return of(e)->refs; },
    [](arp_timed* e) { return of(e)->mine; },
    [](arp_timed*) { return true; },
    [](arp_timed* e) { of(e)->freed = true; },
    [](arp_timed* e) {
        of(e)->requests++;
        of(e)->asked.push_back(now_);
    },
};

class ArpTimer : public ::testing::Test {
protected:
    void SetUp() override {
        ncallout = 64;
        mem_.assign(callout_tables_layout(0) / sizeof(uint32_t) + 1, 0);
        callout_tables_layout(reinterpret_cast<vm_offset_t>(mem_.data()));
        callout_tables_setup();
        softticks = ticks;
        spl0();
        arp_lists_init();
        arp_timer_ops_ = &ops;
    }
    // The entries are the test's locals, gone by now: only the heads are reset.
    void TearDown() override { arp_lists_init(); }
    std::vector<uint32_t> dues(int list) {
        std::vector<uint32_t> v;
        for (arp_timed* e = arp_list_first(list); e != nullptr && e->at_list == list; e = e->at_next) {
            v.push_back(e->at_due);
            if (e->at_next == nullptr || e->at_next->at_list != list) break;
        }
        return v;
    }
    std::vector<uint32_t> mem_;
};

TEST(ArpJitter, BoundsForEveryTimeout) {
    for (uint32_t t : {0u, 1u, 2u, 3u, 8u, 150u, 12000u}) {
        uint32_t lo = ~0u, hi = 0;
        for (uint32_t r = 0; r < 20000; r++) {
            uint32_t v = arp_jitter(t, r);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        uint32_t base = (t + 1) / 2 + t / 4;
        EXPECT_EQ(lo, base) << t;
        EXPECT_EQ(hi, t > 1 ? base + t / 2 - 1 : base) << t;
        EXPECT_LE(hi * 4, t * 5) << t;
        EXPECT_GE(lo * 4 + 4, t * 3) << t;
    }
    EXPECT_EQ(arp_jitter(8, 0), 6u);
    EXPECT_EQ(arp_jitter(8, 3), 9u);
}

TEST(ArpTime, TenthsOfUptime) {
    struct Case {
        long sec, usec;
        uint32_t want;
    } cases[] = {{0, 0, 0}, {0, 99999, 0}, {0, 100000, 0}, {0, 105000, 1}, {3, 999999, 39}, {1000, 500000, 10004}};
    for (const Case& c : cases) {
        rk::testing::tc_fixed_set_uptime({c.sec, c.usec});
        // The shift-and-add divide is within one tenth of the exact value.
        EXPECT_LE(arp_time(), c.want + 1) << c.sec << "." << c.usec;
        EXPECT_GE(arp_time() + 1, c.want) << c.sec << "." << c.usec;
    }
}

TEST_F(ArpTimer, ListsStaySortedAndArmTheEarliest) {
    std::vector<Entry> e(40);
    for (size_t i = 0; i < e.size(); i++) arp_expire(&e[i].t, ARP_LIST_AGE, static_cast<uint32_t>(i * 37 % 500));
    auto v = dues(ARP_LIST_AGE);
    ASSERT_EQ(v.size(), e.size());
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(arpt_expire_time, v.front());
    EXPECT_EQ(arpt_retry_time, 0u);
    Entry perm;
    arp_expire(&perm.t, ARP_LIST_PERM, 0);
    EXPECT_EQ(arpt_expire_time, v.front()) << "the permanent list arms nothing";
}

TEST_F(ArpTimer, ExpiryByReferences) {
    Entry unused, single, shared, foreign;
    single.refs = 1;
    shared.refs = 3;
    foreign.mine = false;  // a backup's entry of a replicated unit: neither freed nor asked
    for (Entry* x : {&unused, &single, &shared, &foreign}) arp_expire(&x->t, ARP_LIST_AGE, 100);
    arp_expire_run(100 + 15000);
    EXPECT_TRUE(unused.freed);
    EXPECT_EQ(unused.requests, 0);
    EXPECT_EQ(single.t.at_list, ARP_LIST_RETRY);
    EXPECT_EQ(single.requests, 1);
    EXPECT_EQ(shared.t.at_list, ARP_LIST_REFRESH);
    EXPECT_EQ(shared.requests, 1);
    EXPECT_FALSE(foreign.freed);
    EXPECT_EQ(foreign.requests, 0);
    EXPECT_EQ(foreign.t.at_list, ARP_LIST_REFRESH);
    EXPECT_EQ(arpt_retry_time, single.t.at_due);
    EXPECT_EQ(arpt_expire_time, std::min(shared.t.at_due, foreign.t.at_due));
}

TEST_F(ArpTimer, RetriesRunOutEveryFewTenths) {
    Entry waiting, shared;
    waiting.refs = 1;
    shared.refs = 2;
    for (Entry* x : {&waiting, &shared}) {
        x->t.at_retries = static_cast<uint8_t>(arp_maxtries);
        arp_expire(&x->t, ARP_LIST_RETRY, 0);
    }
    int runs = 0;
    while (arpt_retry_time != 0 && runs < 20) {
        now_ = arpt_retry_time;
        arp_retry_run(now_);
        runs++;
    }
    EXPECT_EQ(waiting.requests, arp_maxtries + 1);
    uint32_t prev = 0;
    for (uint32_t at : waiting.asked) {
        EXPECT_GE(at - prev, 6u) << "requests 0.6 to 1.0 s apart";
        EXPECT_LE(at - prev, 10u);
        prev = at;
    }
    EXPECT_TRUE(waiting.freed) << "a waiting entry nobody else holds goes";
    EXPECT_FALSE(shared.freed);
    EXPECT_EQ(shared.t.at_list, ARP_LIST_REFRESH) << "a shared one is refreshed";
    EXPECT_NE(arpt_expire_time, 0u);
}

TEST_F(ArpTimer, PurgeTakesTheOldestUnsharedOnce) {
    Entry a, b, c;
    a.refs = 2;
    b.refs = 1;
    c.refs = 0;
    arp_expire(&a.t, ARP_LIST_AGE, 0);
    arp_expire(&b.t, ARP_LIST_AGE, 10);
    arp_expire(&c.t, ARP_LIST_REFRESH, 0);
    EXPECT_TRUE(arp_purge_oldest());
    EXPECT_TRUE(b.freed);
    EXPECT_FALSE(c.freed);
    EXPECT_TRUE(arp_purge_oldest());
    EXPECT_TRUE(c.freed);
    EXPECT_FALSE(arp_purge_oldest());
    EXPECT_FALSE(a.freed);
}

}  // namespace
}  // namespace rk
