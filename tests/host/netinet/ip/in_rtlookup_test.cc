// IPv4 lookups over the 104-bit key against a brute-force model: random routes clustered so
// that paths carry more route-bearing nodes than the candidate stack holds, every mode, with
// and without the first-byte cache; then the worked cases of the key and prefix cutting.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "netinet/ip/in.h"
#include "netinet/ip/in_rtlookup.h"
#include "rt_fixture.h"

namespace rk::rtt {
namespace {

// 13 key bytes, padded: a route add reads whole key words.
using Key = std::array<uint8_t, 16>;

Key masked(Key k, u_int len) {
    for (u_int i = 0; i < 16; i++) {
        if (len >= (i + 1) * 8) continue;
        u_int keep = len > i * 8 ? len - i * 8 : 0;
        k[i] &= static_cast<uint8_t>(0xff00 >> keep);
    }
    return k;
}

// The mode rules written out plainly.
bool model_qualifies(const rt* r, int mode, u_int ifl) {
    bool ifroute = r->rt_type >= 7 && r->rt_type <= 12 && (ifl == 0 || r->rt_ifl == ifl);
    int nht = r->rt_nh->rnh_type;
    switch (mode) {
    case 0:
    case 4: return true;
    case 1: return (r->rt_type & 1) != 0;
    case 2: return r->rt_type <= 9 && r->rt_type != 2;
    case 3: return ifroute;
    case 5: return ifroute || (nht >= 11 && nht <= 14 && (ifl == 0 || r->rt_ifl == 0 || r->rt_ifl == ifl));
    default: return false;
    }
}

struct Model {
    std::map<std::pair<u_int, Key>, std::vector<rt*>> chains;  // chain order, by (len, key)

    void load(rtb* t) {
        chains.clear();
        for (rt* r = rn_getnext(t, nullptr, 1); r != nullptr; r = rn_getnext(t, r, 1)) {
            Key k{};
            for (u_int i = 0; i < 4 * rt_keywords(r->rt_keylen); i++) k[i] = rt_keyp(r)[i];
            k = masked(k, r->rt_keylen);
            auto& c = chains[{r->rt_keylen, k}];
            for (rt* x = r; x != nullptr; x = x->rt_next) c.push_back(x);
        }
    }
    rt* lookup(const Key& k, u_int maxbits, int mode, u_int ifl) const {
        for (int len = int(maxbits); len >= 0; len--) {
            auto it = chains.find({u_int(len), masked(k, u_int(len))});
            if (it == chains.end()) continue;
            const auto& c = it->second;
            size_t n = (mode == 3 || mode == 5) ? c.size() : 1;
            for (size_t i = 0; i < n; i++)
                if (model_qualifies(c[i], mode, ifl)) return c[i];
        }
        return nullptr;
    }
};

std::array<uint8_t, 24> header(const Key& k, bool ports) {
    std::array<uint8_t, 24> h{};
    h[0] = 0x45;
    h[9] = k[8];
    for (int i = 0; i < 4; i++) {
        h[16 + i] = k[size_t(i)];
        h[12 + i] = k[size_t(4 + i)];
        h[20 + i] = ports ? k[size_t(9 + i)] : 0xee;
    }
    return h;
}

class InRtLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world(); }
    int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    Key random_key() {
        Key k{};
        for (size_t i = 0; i < 13; i++) k[i] = static_cast<uint8_t>(rnd(0, 255));
        return k;
    }
    // A key near base: base's first `keep` bits, then random bits.
    Key near(const Key& base, u_int keep) {
        Key r = random_key();
        Key m = masked(base, keep);
        for (u_int i = 0; i < 13; i++) {
            uint8_t mask = i * 8 + 8 <= keep ? 0xff : i * 8 >= keep ? 0 : static_cast<uint8_t>(0xff00 >> (keep - i * 8));
            r[i] = static_cast<uint8_t>((m[i] & mask) | (r[i] & ~mask));
        }
        return r;
    }
    rnh* random_nh(rtb* t) {
        static const int slots[] = {RTB_PERM_REJECT, RTB_PERM_DISCARD, RTB_PERM_BROADCAST, RTB_PERM_MULTICAST,
                                    RTB_PERM_MDISCARD, RTB_PERM_RECEIVE};
        return t->rtb_perm[slots[rnd(0, 5)]];
    }
    u_int random_ifl() { return rnd(0, 2) == 0 ? 0 : units[rnd(0, NUNITS - 1)]->ifl_index; }

    std::mt19937 rng_{104};
};

TEST_F(InRtLookup, RandomRoutesEveryModeAgainstModel) {
    static const int types[] = {1, 2, 3, 5, 7, 9, 10, 12};
    for (int round = 0; round < 6; round++) {
        bool cache = round % 2 == 0;
        rtb* t = table_add(("mf" + std::to_string(round)).c_str(), RTB_ID_BYNAME, cache ? 1 : 0);
        ASSERT_NE(t, nullptr);
        std::vector<Key> bases;
        for (int i = 0; i < 4; i++) bases.push_back(random_key());
        // A deep spine: prefixes of one base at most lengths, far more than 31 on one path.
        for (u_int len = 1; len <= IP_KEYBITS; len += static_cast<u_int>(rnd(1, 3))) {
            Key k = masked(bases[0], len);
            rt_add(t, len, k.data(), 0, types[rnd(0, 7)], random_ifl(), 0, random_nh(t), nullptr);
        }
        for (int i = 0; i < 500; i++) {
            const Key& b = bases[size_t(rnd(0, 3))];
            u_int len = static_cast<u_int>(rnd(0, 3) == 0 ? rnd(0, 32) : rnd(0, 104));
            Key k = masked(near(b, static_cast<u_int>(rnd(0, 104))), len);
            // Same key: a few chains of several routes (types and units differ).
            rt_add(t, len, k.data(), 0, types[rnd(0, 7)], random_ifl(), 0, random_nh(t), nullptr);
        }
        Model model;
        model.load(t);
        for (int q = 0; q < 3000; q++) {
            Key k = near(bases[size_t(rnd(0, 3))], static_cast<u_int>(rnd(0, 104)));
            bool ports = rnd(0, 3) != 0;
            Key pk = k;
            if (!ports) pk[9] = pk[10] = pk[11] = pk[12] = 0;
            int mode = rnd(0, 6);
            u_int ifl = random_ifl();
            auto h = header(k, ports);
            ASSERT_EQ(ip_rtlookup(mode, h.data(), ifl, ports, t), model.lookup(pk, IP_KEYBITS, mode, ifl))
                << "round " << round << " query " << q << " mode " << mode;
            uint32_t dst;
            __builtin_memcpy(&dst, k.data(), 4);
            Key dk{};
            __builtin_memcpy(dk.data(), k.data(), 4);
            rt* got = ip_rtmatch(mode, dst, ifl, t);
            rt* want = model.lookup(dk, 32, mode, ifl);
            ASSERT_EQ(got, want) << "round " << round << " query " << q << " mode " << mode << " got "
                                 << (got ? int(got->rt_keylen) : -1) << "/" << (got ? int(got->rt_type) : -1)
                                 << " want " << (want ? int(want->rt_keylen) : -1) << "/"
                                 << (want ? int(want->rt_type) : -1);
        }
        EXPECT_EQ(test_table_delete(t), 0);
    }
}

TEST_F(InRtLookup, WorkedCases) {
    rtb* t = table_add("mfcases", RTB_ID_BYNAME, 1);
    ASSERT_NE(t, nullptr);
    rt* dflt_rt = ip_rtmatch(IP_RTM_ODD, htonl(0x01020304), 0, t);
    ASSERT_NE(dflt_rt, nullptr);
    EXPECT_EQ(dflt_rt->rt_keylen, 0u) << "only the default route answers";

    rnh* nh = t->rtb_perm[RTB_PERM_DISCARD];
    auto k8 = key4(0x0a000000), k16 = key4(0x0a010000);
    rt* r8 = rt_add(t, 8, k8.data(), 0, RTTYPE_USER, 0, 0, nh, nullptr);
    rt* r16 = rt_add(t, 16, k16.data(), 0, RTTYPE_USER_DISCARD, 0, 0, nh, nullptr);
    EXPECT_EQ(ip_rtmatch(IP_RTM_ODD, htonl(0x0a010203), 0, t), r8);
    EXPECT_EQ(ip_rtmatch(IP_RTM_ANY, htonl(0x0a010203), 0, t), r16);

    // 72 bits: destination, source, TCP. Only TCP between those two matches.
    Key flow{};
    uint32_t d = htonl(0x0b000001), s = htonl(0x0c000002);
    __builtin_memcpy(flow.data(), &d, 4);
    __builtin_memcpy(flow.data() + 4, &s, 4);
    flow[8] = IPPROTO_TCP;
    rt* r72 = rt_add(t, 72, flow.data(), 0, RTTYPE_USER, 0, 0, nh, nullptr);
    auto h = header(flow, true);
    EXPECT_EQ(ip_rtlookup(IP_RTM_ODD, h.data(), 0, true, t), r72);
    h[9] = IPPROTO_UDP;
    EXPECT_NE(ip_rtlookup(IP_RTM_ODD, h.data(), 0, true, t), r72);
    EXPECT_NE(ip_rtmatch(IP_RTM_ANY, d, 0, t), r72) << "a bare destination never meets a longer route";

    // 104 bits: one UDP flow; without the transport bytes its ports count as zero.
    flow[8] = IPPROTO_UDP;
    flow[9] = 0x04;
    flow[10] = 0x00;
    flow[11] = 0x00;
    flow[12] = 0x35;
    rt* r104 = rt_add(t, 104, flow.data(), 0, RTTYPE_USER, 0, 0, nh, nullptr);
    h = header(flow, true);
    EXPECT_EQ(ip_rtlookup(IP_RTM_ODD, h.data(), 0, true, t), r104);
    EXPECT_NE(ip_rtlookup(IP_RTM_ODD, h.data(), 0, false, t), r104);

    // Mode 3 with a unit skips the most specific attached-network route of another unit.
    rt* if0 = ifroute_add(t, 0x0d000000, 24, RTTYPE_IFDEST, 0);
    rt* if1 = ifroute_add(t, 0x0d000000, 16, RTTYPE_IFDEST, 1);
    EXPECT_EQ(ip_rtmatch(IP_RTM_IF, htonl(0x0d000005), units[1]->ifl_index, t), if1);
    EXPECT_EQ(ip_rtmatch(IP_RTM_IF, htonl(0x0d000005), 0, t), if0);

    // The /32 of an address by type code: 201 finds type 9 or 12 on the unit only.
    auto k32 = key4(0x0e000001);
    rt* host7 = rt_add(t, 32, k32.data(), 0, RTTYPE_IFDEST, units[2]->ifl_index, 0, nh, nullptr);
    EXPECT_EQ(ip_rtfind(htonl(0x0e000001), 201, units[2]->ifl_index, 0, 0, t), nullptr);
    rt* host9 = rt_add(t, 32, k32.data(), 0, RTTYPE_IFHOST, units[2]->ifl_index, 0, nh, nullptr);
    EXPECT_EQ(ip_rtfind(htonl(0x0e000001), 201, units[2]->ifl_index, 0, 0, t), host9);
    EXPECT_EQ(ip_rtfind(htonl(0x0e000001), 201, units[1]->ifl_index, 0, 0, t), nullptr);
    EXPECT_EQ(ip_rtfind(htonl(0x0e000001), 0, 0, 0, 0, t), host7);
    (void)r16;
    EXPECT_EQ(test_table_delete(t), 0);
}

TEST(InPrefixExtract, Lengths) {
    Key k{};
    for (size_t i = 0; i < 13; i++) k[i] = static_cast<uint8_t>(0xa1 + i * 0x11);
    auto h = header(k, true);
    struct Case {
        u_int avail, n;
        int err;
        int bytes;
        uint8_t last;
    } cases[] = {
        {24, 0, 0, 0, 0},       {24, 80, 0, 10, k[9]}, {24, 76, 0, 10, uint8_t(k[9] & 0xf0)},
        {24, 105, E2BIG, 0, 0}, {20, 73, EMSGSIZE, 0, 0}, {20, 72, 0, 9, k[8]},
        {24, 33, 0, 5, uint8_t(k[4] & 0x80)}, {24, 104, 0, 13, k[12]},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 16> out;
        out.fill(0x5a);
        ASSERT_EQ(ip_prefix_extract(c.avail, h.data(), c.n, out.data()), c.err) << c.n;
        if (c.err != 0) continue;
        for (int i = 0; i + 1 < c.bytes; i++) EXPECT_EQ(out[size_t(i)], k[size_t(i)]) << c.n;
        if (c.bytes > 0) EXPECT_EQ(out[size_t(c.bytes - 1)], c.last) << c.n;
        EXPECT_EQ(out[size_t(c.bytes)], 0x5a) << "nothing written beyond the prefix, n " << c.n;
    }
}

}  // namespace
}  // namespace rk::rtt
