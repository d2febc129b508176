// A routing socket's interface list: its refusals, one switch call per index however often
// it is asked for, sorted runs over several mbufs with an index reference each, and a close
// that turns reception off only where the family record still exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "rt_fixture.h"
#include "netrtsock/msg/rtsock_ifmulti.h"

namespace rk::rtt {
namespace {

constexpr u_int EXTRA = 130;  // more units than one run holds

int switch_result;
std::vector<std::pair<u_int, int>> switched;  // (index, op)
int count_switch(rtb*, iff* f, int op) {
    switched.push_back({f->iff_ifl->ifl_index, op});
    return switch_result;
}

class IfMulti : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool done;
        if (done) return;
        done = true;
        for (u_int i = 0; i < EXTRA; i++) {
            auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
            l->ifl_unit = static_cast<uint16_t>(NUNITS + i);
            ASSERT_EQ(ifl_attach(&dev, l), 0);
            auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
            f->iff_af = AF;
            f->iff_procs_ = &tf_procs;
            ASSERT_EQ(iff_attach(l, f), 0);
            extra.push_back(l);
        }
    }
    void SetUp() override {
        saved_ = dflt()->rtb_procs;
        procs_ = *saved_;
        procs_.rp_ifmulticast = count_switch;
        dflt()->rtb_procs = &procs_;
        cb_.rtcb_family = AF;
        switched.clear();
        switch_result = 0;
        mbufs_ = host::mbufs_in_use();
    }
    void TearDown() override {
        rts_delifmulti(&cb_);
        dflt()->rtb_procs = saved_;
        EXPECT_EQ(host::mbufs_in_use(), mbufs_);
        for (ifl* l : extra) EXPECT_EQ(refs(l->ifl_index), 0) << l->ifl_index;
    }
    static int refs(u_int index) {
        return static_cast<int>(reinterpret_cast<uintptr_t>(ift_lookup(&iftable_refs, index)));
    }
    std::vector<u_int> listed() const {
        std::vector<u_int> v;
        for (mbuf* m = cb_.rtcb_iffilter; m != nullptr; m = m->m_next)
            for (int i = 0; i < m->m_len / 2; i++) v.push_back(mtod<uint16_t*>(m)[i]);
        return v;
    }
    static inline std::vector<ifl*> extra;
    rtcb cb_{};
    route_procs procs_{};
    const route_procs* saved_ = nullptr;
    int mbufs_ = 0;
};

TEST_F(IfMulti, RefusalsLeaveNothingListed) {
    u_int some = extra[0]->ifl_index;
    rtcb other{};
    other.rtcb_family = 7;  // no table with a switch
    struct Case {
        rtcb* cb;
        u_int index, on;
        int result, want;
    } cases[] = {
        {&other, some, 1, 0, ENOPROTOOPT}, {&cb_, 0, 1, 0, EINVAL},       {&cb_, some, 2, 0, EINVAL},
        {&cb_, 0xfff0, 1, 0, EADDRNOTAVAIL}, {&cb_, some, 1, EIO, EIO},  {&cb_, some, 1, -1, 0},
    };
    for (const Case& c : cases) {
        switch_result = c.result;
        EXPECT_EQ(rts_setifmulti(c.cb, c.index, c.on), c.want) << c.index << " " << c.want;
        EXPECT_TRUE(listed().empty());
        EXPECT_EQ(refs(some), 0);
    }
}

TEST_F(IfMulti, ManyIndexesStaySortedInRunsAndGoAgain) {
    std::vector<u_int> order;
    for (ifl* l : extra) order.push_back(l->ifl_index);
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    for (u_int x : order) {
        ASSERT_EQ(rts_setifmulti(&cb_, x, 1), 0);
        ASSERT_EQ(rts_setifmulti(&cb_, x, 1), 0);  // already there: no second switch call
    }
    EXPECT_EQ(switched.size(), extra.size());
    std::vector<u_int> want = order;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed(), want);
    int runs = 0;
    for (mbuf* m = cb_.rtcb_iffilter; m != nullptr; m = m->m_next, runs++) {
        EXPECT_GT(m->m_len, 0);
        EXPECT_LE(m->m_len / 2, RTS_IFMULTI_RUN);
    }
    EXPECT_GE(runs, 2);
    for (u_int x : order) EXPECT_EQ(refs(x), 1);
    std::shuffle(order.begin(), order.end(), rng);
    switched.clear();
    for (u_int x : order) ASSERT_EQ(rts_setifmulti(&cb_, x, 0), 0);
    EXPECT_EQ(switched.size(), extra.size());
    EXPECT_EQ(cb_.rtcb_iffilter, nullptr);
    // An index that stays on when the switch refuses to turn it off.
    ASSERT_EQ(rts_setifmulti(&cb_, order[0], 1), 0);
    switch_result = EBUSY;
    EXPECT_EQ(rts_setifmulti(&cb_, order[0], 0), EBUSY);
    EXPECT_EQ(listed(), std::vector<u_int>{order[0]});
    switch_result = 0;
}

TEST_F(IfMulti, CloseSkipsTheSwitchOfAGoneFamily) {
    ifl* l = extra.back();
    ASSERT_EQ(rts_setifmulti(&cb_, extra[1]->ifl_index, 1), 0);
    ASSERT_EQ(rts_setifmulti(&cb_, l->ifl_index, 1), 0);
    iff* f = iff_lookup(AF, l->ifl_index);
    ASSERT_NE(f, nullptr);
    iff_detach(f);
    switched.clear();
    rts_delifmulti(&cb_);
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0], std::make_pair(u_int{extra[1]->ifl_index}, 3));
    EXPECT_EQ(cb_.rtcb_iffilter, nullptr);
    extra.pop_back();
}

// Seeded adds and removes against a sorted set: the chain always lists exactly the set, in
// runs that are neither empty nor over-full.
TEST_F(IfMulti, RandomChangesMatchASortedSet) {
    std::vector<u_int> all;
    for (ifl* l : extra) all.push_back(l->ifl_index);
    for (int seed = 0; seed < 40; seed++) {
        std::mt19937 rng(static_cast<uint32_t>(seed));
        std::set<u_int> model;
        for (int step = 0; step < 400; step++) {
            u_int x = all[rng() % all.size()];
            bool on = rng() % 3 != 0;
            ASSERT_EQ(rts_setifmulti(&cb_, x, on), 0);
            if (on) model.insert(x);
            else model.erase(x);
            ASSERT_EQ(listed(), std::vector<u_int>(model.begin(), model.end())) << seed << " " << step;
            for (mbuf* m = cb_.rtcb_iffilter; m != nullptr; m = m->m_next)
                ASSERT_TRUE(m->m_len > 0 && m->m_len / 2 <= RTS_IFMULTI_RUN);
        }
        rts_delifmulti(&cb_);
    }
}

}  // namespace
}  // namespace rk::rtt
