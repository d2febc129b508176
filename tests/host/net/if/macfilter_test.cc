// The 802 MAC filter: its permanent entries, owner flags and counts, the summary flags and
// counters the driver reads, the covering answer against a brute-force model, and no leaks.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "host.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "net/if/if_8023ad.h"
#include "net/if/if_ether.h"

namespace rk {
namespace {

using Mac = std::array<uint8_t, 6>;
const Mac OWN = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
const Mac BCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class MacFilter : public ::testing::Test {
protected:
    void SetUp() override {
        free(malloc(8, M_IFMADDR, M_WAITOK), M_IFMADDR);
        inuse_ = M_IFMADDR->ks_inuse;
        memcpy(ed_.ed_lladdr.sdl_data, OWN.data(), 6);
        ASSERT_EQ(i802_filter_init(&ed_, M_NOWAIT), 0);
    }
    void TearDown() override {
        i802_filter_free(f());
        EXPECT_FALSE(f()->mf_root);
        EXPECT_EQ(M_IFMADDR->ks_inuse, inuse_);
    }
    mac_filter* f() { return &ed_.ed_macfilter; }
    int add(u_int plen, const Mac& a, uint8_t flags = 0, int* unc = nullptr) {
        int u = -1;
        int err = i802_filter_add(f(), plen, a.data(), flags, M_NOWAIT, &u, nullptr);
        if (unc != nullptr) *unc = u;
        return err;
    }
    int remove(u_int plen, const Mac& a, uint8_t flags = 0, int* unc = nullptr) {
        int u = -1;
        int16_t slot = -1;
        void* cookie = nullptr;
        int err = i802_filter_remove(f(), plen, a.data(), flags, &u, &slot, &cookie);
        if (unc != nullptr) *unc = u;
        return err;
    }
    uint16_t count(u_int c) { return f()->mf_count[c]; }
    size_t entries() {
        size_t n = 0;
        for (mac_entry* e : f()->mf_entries) n += e != nullptr;
        return n;
    }

    ether_ifd ed_{};
    uint32_t inuse_ = 0;
};

TEST_F(MacFilter, InitHoldsBroadcastAndOwnAddress) {
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(count(MACF_CNT_UNI48), 1);
    EXPECT_EQ(count(MACF_CNT_GRP48), 1);
    EXPECT_EQ(count(MACF_CNT_STATION), 1);
    EXPECT_EQ(f()->mf_summary, 0);
    mac_entry* b = i802_filter_lookup(f(), 48, BCAST.data());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->me_flags, MACF_BROADCAST);
    mac_entry* s = i802_filter_lookup(f(), 60, OWN.data());  // lengths clip to 48
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->me_flags, MACF_STATION);

    ether_ifd grp{};
    grp.ed_lladdr.sdl_data[0] = 0x01;
    EXPECT_EQ(i802_filter_init(&grp, M_NOWAIT), EINVAL);
    EXPECT_FALSE(grp.ed_macfilter.mf_root);
}

// Steps on one filter: each the operation, its result and uncovered output, the counters after.
struct Step {
    bool add;
    u_int plen;
    Mac a;
    uint8_t flags;
    int err, uncovered;
    uint16_t uni48, unipfx, grp48, grppfx, station, summary;
};

TEST_F(MacFilter, AddsAndRemovesFollowOwnersCountsAndCovers) {
    const Mac mc = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const Mac grp = {0x01, 0, 0, 0, 0, 0};
    const Mac uni = {0x00, 0x10, 0x20, 0, 0, 0};
    const Mac other = {0x02, 0, 0, 0, 0, 9};
    const Step steps[] = {
        // A multicast address twice without owners: one entry, count 2; it goes on the second remove.
        {true, 48, mc, 0, 0, 1, 1, 0, 2, 0, 1, 0},
        {true, 48, mc, 0, 0, 0, 1, 0, 2, 0, 1, 0},
        {false, 48, mc, 0, 0, 0, 1, 0, 2, 0, 1, 0},
        {false, 48, mc, 0, 0, 1, 1, 0, 1, 0, 1, 0},
        {false, 48, mc, 0, ENOENT, 0, 1, 0, 1, 0, 1, 0},
        // Owner flags are taken once each; a missing one is ENOENT.
        {true, 48, mc, MACF_OWNER_04, 0, 1, 1, 0, 2, 0, 1, 0},
        {true, 48, mc, MACF_OWNER_04, EEXIST, 0, 1, 0, 2, 0, 1, 0},
        {true, 48, mc, MACF_OWNER_40, 0, 0, 1, 0, 2, 0, 1, 0},
        {false, 48, mc, MACF_OWNER_80, ENOENT, 0, 1, 0, 2, 0, 1, 0},
        {false, 48, mc, MACF_OWNER_04, 0, 0, 1, 0, 2, 0, 1, 0},
        // The all-group prefix covers the multicast entry, which then leaves the hardware alone.
        {true, 1, grp, 0, 0, 1, 1, 0, 2, 1, 1, MACF_SUM_ALLGROUP},
        {false, 48, mc, MACF_OWNER_40, 0, 0, 1, 0, 1, 1, 1, MACF_SUM_ALLGROUP},
        {false, 1, grp, 0, 0, 1, 1, 0, 1, 0, 1, 0},
        // A unicast prefix raises the prefix flag until the last one goes.
        {true, 24, uni, 0, 0, 1, 1, 1, 1, 0, 1, MACF_SUM_UNIPREFIX},
        {true, 16, uni, 0, 0, 1, 1, 2, 1, 0, 1, MACF_SUM_UNIPREFIX},
        {false, 16, uni, 0, 0, 1, 1, 1, 1, 0, 1, MACF_SUM_UNIPREFIX},
        {false, 24, uni, 0, 0, 1, 1, 0, 1, 0, 1, 0},
        // Receive everything: then every later prefix is covered.
        {true, 0, other, 0, 0, 1, 1, 1, 1, 0, 1, MACF_SUM_ALL},
        {true, 48, other, MACF_STATION, 0, 0, 2, 1, 1, 0, 2, MACF_SUM_ALL},
        {false, 48, other, MACF_STATION, 0, 0, 1, 1, 1, 0, 1, MACF_SUM_ALL},
        {false, 0, other, 0, 0, 1, 1, 0, 1, 0, 1, 0},
        // Station addresses are unicast with a length.
        {true, 48, mc, MACF_STATION, EINVAL, 0, 1, 0, 1, 0, 1, 0},
        {true, 0, other, MACF_STATION, EINVAL, 0, 1, 0, 1, 0, 1, 0},
        // A count given back on the broadcast entry keeps it.
        {true, 48, BCAST, 0, 0, 0, 1, 0, 1, 0, 1, 0},
        {false, 48, BCAST, 0, 0, 0, 1, 0, 1, 0, 1, 0},
        {false, 48, BCAST, 0, ENOENT, 0, 1, 0, 1, 0, 1, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        int unc = -1;
        int err = s.add ? add(s.plen, s.a, s.flags, &unc) : remove(s.plen, s.a, s.flags, &unc);
        EXPECT_EQ(err, s.err);
        if (err == 0) EXPECT_EQ(unc, s.uncovered);
        EXPECT_EQ(count(MACF_CNT_UNI48), s.uni48);
        EXPECT_EQ(count(MACF_CNT_UNIPFX), s.unipfx);
        EXPECT_EQ(count(MACF_CNT_GRP48), s.grp48);
        EXPECT_EQ(count(MACF_CNT_GRPPFX), s.grppfx);
        EXPECT_EQ(count(MACF_CNT_STATION), s.station);
        EXPECT_EQ(f()->mf_summary, s.summary);
    }
    EXPECT_EQ(entries(), 2u);
}

TEST_F(MacFilter, PermanentEntriesAndAMissingRootPanic) {
    EXPECT_PANIC((void)remove(48, BCAST, MACF_OWNERS), "i802_filter_remove removing broadcast");
    EXPECT_PANIC((void)remove(48, OWN, MACF_STATION), "i802_filter_remove removing device address");
    EXPECT_EQ(entries(), 2u);
    // With a second station address the first may go.
    const Mac two = {0x02, 0, 0, 0, 0, 2};
    ASSERT_EQ(add(48, two, MACF_STATION), 0);
    EXPECT_EQ(remove(48, OWN, MACF_STATION), 0);
    EXPECT_EQ(entries(), 2u);
    i802_filter_free(f());
    EXPECT_EQ(add(48, two), EADDRNOTAVAIL);
    EXPECT_PANIC((void)remove(48, two), "i802_filter_remove no root");
}

TEST_F(MacFilter, ACountThatWouldWrapIsRefused) {
    // A wrapped 16-bit count would let one remove free an entry still held 65536 times.
    const Mac mc = {0x01, 0x00, 0x5e, 0, 0, 0x09};
    for (u_int i = 0; i < UINT16_MAX; i++) ASSERT_EQ(add(48, mc), 0);
    EXPECT_EQ(add(48, mc), EINVAL);
    EXPECT_EQ(i802_filter_lookup(f(), 48, mc.data())->me_refs, UINT16_MAX);
    EXPECT_EQ(remove(48, mc), 0);
    EXPECT_NE(i802_filter_lookup(f(), 48, mc.data()), nullptr);
}

TEST_F(MacFilter, OutOfMemoryLeavesTheFilterAsItWas) {
    int32_t limit = M_IFMADDR->ks_limit;
    M_IFMADDR->ks_limit = M_IFMADDR->ks_memuse;
    const Mac mc = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x05};
    EXPECT_EQ(add(48, mc), ENOMEM);
    ether_ifd other{};
    EXPECT_EQ(i802_filter_init(&other, M_NOWAIT), ENOMEM);
    M_IFMADDR->ks_limit = limit;
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(count(MACF_CNT_GRP48), 1);
    EXPECT_FALSE(other.ed_macfilter.mf_root);
    EXPECT_EQ(add(48, mc), 0);  // the count of the failed add was not taken
    EXPECT_EQ(remove(48, mc), 0);
    EXPECT_EQ(remove(48, mc), ENOENT);
}

// A member's hardware: records what it is told, takes slots, fails on request.
struct Hw {
    std::vector<mfilter_req> calls;
    int fail_at = -1;  // the add call (counted from 0) that fails
    int adds = 0;
};
Hw hw;
int hw_mfilter(ifd*, const mfilter_req* r, mac_entry* e) {
    hw.calls.push_back(*r);
    if (r->mr_op != MFILTER_ADD) return 0;
    if (hw.adds++ == hw.fail_at) return EIO;
    e->me_hwslot = static_cast<uint16_t>(hw.adds);
    e->me_cookie = &hw;
    return 0;
}

class Bundle : public MacFilter {
protected:
    void SetUp() override {
        MacFilter::SetUp();
        hw = Hw{};
        ed_.ed_if.ifd_procs_.iflconfig = ether_iflconfig;
        member_.ed_if.ifd_procs_.iflconfig = ether_iflconfig;
        member_.ed_if.ifd_procs_.mfilter = hw_mfilter;
        strlcpy(member_.ed_if.ifd_name, "ge-0/0/1", sizeof member_.ed_if.ifd_name);
        const Mac m = {0x00, 0x10, 0x20, 0x30, 0x40, 0x51};
        memcpy(member_.ed_lladdr.sdl_data, m.data(), 6);
        ASSERT_EQ(i802_filter_init(&member_, M_NOWAIT), 0);
        // The bundle's own entries, a prefix and two addresses it covers, one it does not.
        ASSERT_EQ(add(48, {0x01, 0, 0x5e, 0, 0, 7}, MACF_OWNER_04), 0);
        ASSERT_EQ(add(24, grp24), 0);
        ASSERT_EQ(add(48, {0x01, 0, 0x5e, 0, 0, 1}), 0);
        ASSERT_EQ(add(48, {0x01, 0, 0x5e, 0, 0, 2}), 0);
        ASSERT_EQ(add(48, {0x33, 0x33, 0, 0, 0, 1}), 0);
    }
    void TearDown() override {
        i802_filter_free(&member_.ed_macfilter);
        MacFilter::TearDown();
    }
    size_t member_entries() {
        size_t n = 0;
        for (mac_entry* e : member_.ed_macfilter.mf_entries) n += e != nullptr;
        return n;
    }
    const Mac grp24 = {0x01, 0, 0x5e, 0, 0, 0};
    ether_ifd member_{};
};

TEST_F(Bundle, MembersTakeTheBundlesPrefixesAndTheHardwareOnlyWhatIsUncovered) {
    ASSERT_EQ(ae_cifd_filters(&ed_.ed_if, &member_.ed_if, MFILTER_ADD), 0);
    EXPECT_EQ(member_entries(), 2u + 4u);  // not the bundle's broadcast, own or owned entries
    EXPECT_EQ(i802_filter_lookup(&member_.ed_macfilter, 48, Mac{0x01, 0, 0x5e, 0, 0, 7}.data()), nullptr);
    // Whatever the walk order, the hardware is told of the /24 and of 33:33:00:00:00:01, and
    // of a covered address only if it came before its /24.
    size_t adds = hw.calls.size();
    EXPECT_GE(adds, 2u);
    for (const mfilter_req& r : hw.calls) EXPECT_EQ(r.mr_op, MFILTER_ADD);
    hw.calls.clear();
    ASSERT_EQ(ae_cifd_filters(&ed_.ed_if, &member_.ed_if, MFILTER_DELETE), 0);
    EXPECT_EQ(member_entries(), 2u);
    EXPECT_EQ(hw.calls.size(), adds);  // every prefix with a slot or alone goes from the hardware
    for (const mfilter_req& r : hw.calls) {
        EXPECT_EQ(r.mr_op, MFILTER_DELETE);
        EXPECT_GT(r.mr_slot, 0);
        EXPECT_EQ(r.mr_cookie, &hw);
    }
    EXPECT_EQ(ae_cifd_filters(&ed_.ed_if, &member_.ed_if, 2), EINVAL);
}

TEST_F(Bundle, AFailedHardwareAddTakesBackEverythingAdded) {
    hw.fail_at = 1;
    EXPECT_EQ(ae_cifd_filters(&ed_.ed_if, &member_.ed_if, MFILTER_ADD), EIO);
    EXPECT_EQ(member_entries(), 2u);
    EXPECT_EQ(member_.ed_macfilter.mf_count[MACF_CNT_GRPPFX], 0);
    // The member's filter takes prefixes again afterwards.
    hw.fail_at = -1;
    EXPECT_EQ(ae_cifd_add_mac(&member_.ed_if, 24, grp24.data()), 0);
    EXPECT_EQ(ae_cifd_delete_mac(&member_.ed_if, 24, grp24.data()), 0);
    EXPECT_EQ(ae_cifd_delete_mac(&member_.ed_if, 24, grp24.data()), ENOENT);
}

// Prefix bit i in the filter's order: the group bit first.
bool bit(const Mac& a, u_int i) {
    if (i == 0) return a[0] & 1;
    if (i < 8) return a[0] & (0x80 >> (i - 1));
    return a[i / 8] & (0x80 >> (i % 8));
}
bool model_covers(u_int plen, const Mac& p, u_int len, const Mac& a) {
    if (plen > len) return false;
    for (u_int i = 0; i < plen; i++)
        if (bit(p, i) != bit(a, i)) return false;
    return true;
}

TEST_F(MacFilter, RandomAddsAndRemovesAgreeWithAModel) {
    // Prefixes drawn from a small pool, so that they nest, repeat and cover one another.
    std::mt19937 rng(30107);
    struct Held {
        u_int refs = 0;
        uint8_t owners = 0;
    };
    std::map<std::pair<u_int, Mac>, Held> model;
    auto norm = [](u_int plen, Mac a) {
        for (u_int i = plen; i < 48; i++) {
            uint8_t m = i == 0 ? 1 : i < 8 ? static_cast<uint8_t>(0x80 >> (i - 1)) : static_cast<uint8_t>(0x80 >> (i % 8));
            a[i / 8] &= static_cast<uint8_t>(~m);
        }
        return a;
    };
    const u_int lens[] = {0, 1, 2, 7, 8, 9, 24, 47, 48};
    const uint8_t owners[] = {0, 0, 0, MACF_OWNER_04, MACF_OWNER_40, MACF_OWNER_80};
    for (int step = 0; step < 4000; step++) {
        u_int plen = lens[rng() % 9];
        Mac a = {static_cast<uint8_t>(rng() % 4), 0, 0, 0, 0, static_cast<uint8_t>(rng() % 2)};
        Mac n = norm(plen, a);
        uint8_t fl = owners[rng() % 6];
        bool covered = false;
        for (auto& [k, h] : model) covered |= k.first < plen && model_covers(k.first, k.second, plen, n);
        auto key = std::make_pair(plen, n);
        auto it = model.find(key);
        int unc = -1;
        if (rng() % 2) {
            int err = add(plen, a, fl, &unc);
            int want = it != model.end() && (it->second.owners & fl) ? EEXIST : 0;
            ASSERT_EQ(err, want) << step;
            if (err != 0) continue;
            Held& h = model[key];
            ASSERT_EQ(unc, it == model.end() ? !covered : 0) << step;
            if (fl) h.owners |= fl;
            else h.refs++;
        } else {
            int err = remove(plen, a, fl, &unc);
            bool present = it != model.end() && (fl ? (it->second.owners & fl) != 0 : it->second.refs != 0);
            ASSERT_EQ(err, present ? 0 : ENOENT) << step;
            if (err != 0) continue;
            Held& h = it->second;
            if (fl) h.owners &= static_cast<uint8_t>(~fl);
            else h.refs--;
            bool gone = h.refs == 0 && h.owners == 0;
            ASSERT_EQ(unc, gone ? !covered : 0) << step;
            if (gone) model.erase(it);
        }
        uint16_t want[MACF_CNT_N] = {1, 0, 1, 0, 1};
        uint16_t sum = 0;
        for (auto& [k, h] : model) {
            bool g = k.first >= 1 && (k.second[0] & 1);
            want[k.first == 48 ? (g ? MACF_CNT_GRP48 : MACF_CNT_UNI48) : (g ? MACF_CNT_GRPPFX : MACF_CNT_UNIPFX)]++;
            if (k.first == 0) sum |= MACF_SUM_ALL;
            if (k.first == 1 && g) sum |= MACF_SUM_ALLGROUP;
            if (!g && k.first > 0 && k.first < 48) sum |= MACF_SUM_UNIPREFIX;
        }
        for (u_int c = 0; c < MACF_CNT_N; c++) ASSERT_EQ(count(c), want[c]) << step << " counter " << c;
        ASSERT_EQ(f()->mf_summary, sum) << step;
        ASSERT_EQ(entries(), model.size() + 2) << step;
    }
}

}  // namespace
}  // namespace rk
