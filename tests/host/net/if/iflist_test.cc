// Interface lists: built from message values, shared by content, their next hops, and the
// reuse of a freed list's index once replication has let go of its next hop.
#include <gtest/gtest.h>

#include <map>

#include "rnh_kinds_fixture.h"
#include "net/if/iflist.h"

namespace rk::rtt {
namespace {

class IfLists : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        recording(false);
        lists0_ = M_IFLIST->ks_inuse;
        leaks_ = Leaks();
    }
    void TearDown() override {
        EXPECT_EQ(M_IFLIST->ks_inuse, lists0_) << "lists leaked";
        leaks_.check();
    }

    // A chain of one-value-per-buffer pieces, so values cross buffer boundaries.
    static mbuf* chain(const std::vector<uint16_t>& v, u_int lead = 0) {
        std::vector<uint8_t> bytes(lead, 0xee);
        for (uint16_t x : v) {
            bytes.push_back(static_cast<uint8_t>(x));
            bytes.push_back(static_cast<uint8_t>(x >> 8));
        }
        mbuf* head = nullptr;
        mbuf** tail = &head;
        for (size_t at = 0; at < bytes.size(); at += 3) {
            mbuf* m = m_get(M_DONTWAIT, MT_DATA);
            m->m_len = static_cast<int32_t>(std::min<size_t>(3, bytes.size() - at));
            memcpy(mtod<uint8_t*>(m), &bytes[at], static_cast<size_t>(m->m_len));
            *tail = m;
            tail = &m->m_next;
        }
        return head;
    }

    static int find(const std::vector<uint16_t>& v, iflist** out, int tree = 0, u_int lead = 0) {
        mbuf* m = chain(v, lead);
        int err = iflt_find(m, static_cast<u_int>(v.size() * 2), lead, tree, out);
        m_freem(m);
        return err;
    }

    static std::vector<uint16_t> entries(const iflist* l) { return {l->il_entries, l->il_entries + l->il_count}; }

    uint32_t lists0_ = 0;
    Leaks leaks_;
};

TEST_F(IfLists, SortedAndSharedByContent) {
    iflist *a, *b;
    ASSERT_EQ(find({5, 3, 9}, &a, 0, 1), 0);
    EXPECT_EQ(entries(a), (std::vector<uint16_t>{3, 5, 9}));
    ASSERT_EQ(find({9, 5, 3}, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->il_refcnt, 2u);
    iflt_free(a, 0);
    EXPECT_EQ(a->il_refcnt, 1u);
    iflt_free(b, 0);
    iflist* c;
    EXPECT_EQ(find({5}, &c, 3), -1);
    iflt_free(nullptr, 0);
}

TEST_F(IfLists, RefusedInputs) {
    std::vector<uint16_t> thirty_one;
    for (uint16_t i = 0; i < 31; i++) thirty_one.push_back(static_cast<uint16_t>(100 - i));
    thirty_one[20] = thirty_one[3];
    std::vector<uint16_t> long_dup(400);
    for (size_t i = 0; i < long_dup.size(); i++) long_dup[i] = static_cast<uint16_t>((i * 7919) % 400);
    long_dup[399] = long_dup[0];
    iflist* l = nullptr;
    EXPECT_EQ(find({3, 3}, &l), EINVAL);
    EXPECT_EQ(find({4, 2, 4}, &l), EINVAL);  // equal values found by the short sort
    EXPECT_EQ(find(thirty_one, &l), EINVAL);
    EXPECT_EQ(find(long_dup, &l), EINVAL);
    EXPECT_EQ(find({}, &l), EINVAL);
    mbuf* m = chain({1, 2});
    EXPECT_EQ(iflt_find(m, 4, 2, 0, &l), EINVAL);  // values beyond the chain
    m_freem(m);
    EXPECT_EQ(l, nullptr);
}

// Random lists against a model of their contents and references.
TEST_F(IfLists, TreeAgainstAModel) {
    std::map<std::vector<uint16_t>, std::pair<iflist*, int>> model;
    srandom(2024);
    for (int step = 0; step < 3000; step++) {
        std::vector<uint16_t> v;
        u_int n = 1 + random() % 6;
        for (u_int i = 0; i < n; i++) {
            auto x = static_cast<uint16_t>(random() % 12);
            if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
        }
        std::vector<uint16_t> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        auto it = model.find(sorted);
        if (it != model.end() && random() % 2) {
            iflist* l = it->second.first;
            iflt_free(l, 2);
            if (--it->second.second == 0) model.erase(it);
            else EXPECT_EQ(l->il_refcnt, static_cast<uint32_t>(it->second.second));
            continue;
        }
        iflist* l;
        ASSERT_EQ(find(v, &l, 2), 0);
        ASSERT_EQ(entries(l), sorted);
        if (it != model.end()) {
            EXPECT_EQ(l, it->second.first);
            it->second.second++;
        } else {
            for (auto& [k, e] : model) ASSERT_NE(e.first, l);
            model[sorted] = {l, 1};
        }
    }
    for (auto& [k, e] : model)
        while (e.second-- > 0) iflt_free(e.first, 2);
    EXPECT_EQ(iflt[2].root, nullptr);
}

TEST_F(IfLists, NextHopsOfLists) {
    iflist* l;
    ASSERT_EQ(find({2, 4}, &l, IFLT_NH_TREE), 0);
    rnh *a, *b;
    ASSERT_EQ(iflt_nhrequest(0, 1, l, &a), 0);
    ASSERT_EQ(iflt_nhrequest(0, 1, l, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->rnh_type, RNH_IFLIST);
    EXPECT_EQ(a->rnh_output, discard_output);
    EXPECT_EQ(iflt_nh_list(a), l);
    EXPECT_EQ(l->il_refcnt, 2u);
    rnh* got;
    EXPECT_EQ(iflt_nhrequest(a->rnh_index, 0, nullptr, &got), 0);
    EXPECT_EQ(got, a);
    EXPECT_EQ(iflt_nhrequest(0, 0, nullptr, &got), EINVAL);
    EXPECT_EQ(iflt_nhrequest(dflt()->rtb_perm[RTB_PERM_DISCARD]->rnh_index, 0, nullptr, &got), EDESTADDRREQ);
    EXPECT_EQ(iflt_nhrequest(0, 2, l, &got), EINVAL);
    iflt_free(l, IFLT_NH_TREE);
    rt* r = hold(a, 0x20000000);
    u_int index = b->rnh_index;
    rt_delete(dflt(), r);  // the last release frees the next hop and with it the list
    EXPECT_EQ(rnh_lookup(index), nullptr);
}

// A freed list's index stays taken while replication may still name its next hop; once the
// entry is released the index can be handed out again.
TEST_F(IfLists, FreedIndexReusableAfterReplicationReleasesIt) {
    rts_ifs_client* hold = nullptr;
    replication_hold(&hold);
    iflist* l;
    ASSERT_EQ(find({11, 12}, &l, IFLT_NH_TREE), 0);
    u_int idx = l->il_index;
    rnh* nh;
    ASSERT_EQ(iflt_nhrequest(0, 1, l, &nh), 0);
    iflt_free(l, IFLT_NH_TREE);
    ift* table = &iflt[IFLT_NH_TREE].table;
    static int probe;
    rnh_free_if_unused(nh);  // the next hop, and with it the list, goes
    EXPECT_EQ(ift_insert(table, &probe, idx), ENOMEM) << "index handed out while replication names it";
    rts_ifstate_client_close(hold);
    ASSERT_EQ(ift_insert(table, &probe, idx), 0) << "index leaked";
    ift_remove(table, idx);
    // Without a next hop the index is free at once.
    ASSERT_EQ(find({13}, &l, IFLT_NH_TREE), 0);
    idx = l->il_index;
    iflt_free(l, IFLT_NH_TREE);
    ASSERT_EQ(ift_insert(table, &probe, idx), 0);
    ift_remove(table, idx);
}

}  // namespace
}  // namespace rk::rtt
