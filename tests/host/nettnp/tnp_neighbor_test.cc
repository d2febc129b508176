// Neighbour table and hellos: learning from hellos of both versions, the preference rules,
// loss after the hold time under a fake clock, the node's version following its version-1
// neighbours, hello sizes, and a full table that refuses instead of stopping the node.
#include "tnp_host.h"

#include <functional>

#include "kern/errno.h"
#include "nettnp/tnp_master.h"

namespace rk {
namespace {

using namespace tnpt;

constexpr uint32_t kLocal = 0x01000001;
constexpr uint32_t kChassis = 0x07000001;

class TnpNeighbor : public ::testing::Test {
public:
    void SetUp() override {
        reset_table();
        tnpstat = {};
        tnp_local_addr = kLocal;
        tnp_addr_chassis_server = kChassis;
    }
    void TearDown() override { reset_table(); }

    // The own and broadcast entries an interface gets with its address.
    void configure(ifl* l, uint16_t mtu = 1486, uint8_t pref = 0) {
        tnp_nbr_rec self = {mtu, pref, kLocal}, bcast = {mtu, pref, TNP_BROADCAST};
        ASSERT_NE(tnp_neighbor_add(&self, 0, kIfMac, kIfMac, 0, l, true), nullptr);
        ASSERT_NE(tnp_neighbor_add(&bcast, 0, kBroadcastMacForTest, kIfMac, 0, l, true), nullptr);
    }
    static Bytes hello(uint8_t version, const std::vector<tnp_nbr_rec>& recs, uint16_t hold = 3000) {
        Bytes b = {0x03, 0xe8, uint8_t(hold >> 8), uint8_t(hold)};
        for (const tnp_nbr_rec& r : recs) {
            b.push_back(uint8_t(r.mtu >> 8));
            b.push_back(uint8_t(r.mtu));
            if (version == TNP_VERSION_1) {
                b.push_back(uint8_t(r.addr));
                b.push_back(r.pref);
            } else {
                b.push_back(0);
                b.push_back(r.pref);
                for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(r.addr >> s));
            }
        }
        return b;
    }
    int hear(ifl* l, uint8_t version, const std::vector<tnp_nbr_rec>& recs, uint32_t now, uint16_t hold = 3000) {
        Bytes b = hello(version, recs, hold);
        return tnp_hello_learn(b.data(), int(b.size()), version, kPeerMac, kIfMac, l, now);
    }
    static int used() {
        int n = 0;
        for (const tnp_neighbor& nb : tnp_neighbor_table) n += nb.tn_addr != 0;
        return n;
    }

    static constexpr uint8_t kBroadcastMacForTest[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ifl a_{}, b_{};
};

TEST_F(TnpNeighbor, LearningFromHellos) {
    struct Case {
        const char* name;
        uint8_t version;
        Bytes payload;
        int err;
        std::vector<uint32_t> learnt;
    } cases[] = {
        {"version 2, two records", 2, hello(2, {{1486, 0, 0x10000011}, {1400, 1, 0x02000002}}), 0, {0x10000011, 0x02000002}},
        {"version 1", 1, hello(1, {{1486, 0, 0x11}}), 0, {0x11}},
        {"disallowed addresses 3 and 30", 2, hello(2, {{1486, 0, 3}, {1486, 0, 30}, {1486, 0, 0x1e00000a}}), 0, {0x1e00000a}},
        {"address 0", 1, hello(1, {{1486, 0, 0}}), 0, {}},
        {"nine records", 1,
         hello(1, {{1, 0, 1}, {1, 0, 2}, {1, 0, 4}, {1, 0, 5}, {1, 0, 8}, {1, 0, 9}, {1, 0, 10}, {1, 0, 11}, {1, 0, 16}}),
         0, {1, 2, 4, 5, 8, 9, 10, 11, 16}},
        {"ten records ignored", 1,
         hello(1, {{1, 0, 1}, {1, 0, 2}, {1, 0, 4}, {1, 0, 5}, {1, 0, 8}, {1, 0, 9}, {1, 0, 10}, {1, 0, 11}, {1, 0, 16},
                   {1, 0, 17}}),
         EINVAL, {}},
        {"head only", 2, hello(2, {}), EINVAL, {}},
        {"record cut short", 2, [] { Bytes b = hello(2, {{1486, 0, 0x10000011}}); b.pop_back(); return b; }(), EINVAL, {}},
        {"version-1 record in a version-2 hello", 2, hello(1, {{1486, 0, 0x11}}), EINVAL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_table();
        tnp_local_addr = kLocal;
        EXPECT_EQ(tnp_hello_learn(c.payload.data(), int(c.payload.size()), c.version, kPeerMac, kIfMac, &a_, 50), c.err);
        EXPECT_EQ(used(), int(c.learnt.size()));
        for (uint32_t addr : c.learnt) {
            const tnp_neighbor* nb = tnp_neighbor_lookup(addr, &a_);
            ASSERT_NE(nb, nullptr) << addr;
            EXPECT_EQ(nb->tn_version, c.version);
            EXPECT_EQ(nb->tn_expire, 53u);
            EXPECT_EQ(nb->tn_own, 0);
            EXPECT_EQ(nb->tn_ether.eh_type, tnp_be16(0x8850));
            EXPECT_EQ(memcmp(nb->tn_ether.eh_dst, kPeerMac, 6), 0);
            EXPECT_EQ(memcmp(nb->tn_ether.eh_src, kIfMac, 6), 0);
        }
    }
    EXPECT_EQ(tnp_hello_learn(nullptr, 0, 2, kPeerMac, kIfMac, &a_, 50), EINVAL);
}

TEST_F(TnpNeighbor, PreferenceRules) {
    struct Case {
        const char* name;
        uint8_t pref;       // learnt first on a_ with this preference
        bool other_ifl;     // the next hello arrives on b_
        uint8_t new_pref;
        bool taken;         // the entry takes the hello (expiry refreshed, interface moved)
    } cases[] = {
        {"same interface, same preference", 1, false, 1, true},
        {"same interface, better", 1, false, 0, true},
        {"same interface, worse", 1, false, 2, false},
        {"other interface, same preference", 1, true, 1, false},
        {"other interface, worse", 1, true, 2, false},
        {"other interface, strictly better", 1, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_table();
        ASSERT_EQ(hear(&a_, 2, {{1486, c.pref, 0x10000011}}, 10), 0);
        ASSERT_EQ(hear(c.other_ifl ? &b_ : &a_, 2, {{1400, c.new_pref, 0x10000011}}, 20), 0);
        EXPECT_EQ(used(), 1);
        const tnp_neighbor* nb = tnp_neighbor_lookup(0x10000011, nullptr);
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(nb->tn_expire, c.taken ? 23u : 13u);
        EXPECT_EQ(nb->tn_ifl, c.taken && c.other_ifl ? &b_ : &a_);
        EXPECT_EQ(nb->tn_pref, c.taken ? c.new_pref : c.pref);
        EXPECT_EQ(nb->tn_mtu, c.taken ? 1400 : 1486);
    }
}

TEST_F(TnpNeighbor, OwnEntriesAreNotTakenOver) {
    configure(&a_);
    ASSERT_EQ(hear(&a_, 2, {{1000, 0, kLocal}, {1000, 0, TNP_BROADCAST}}, 10), 0);
    for (uint32_t addr : {kLocal, TNP_BROADCAST}) {
        const tnp_neighbor* nb = tnp_neighbor_lookup(addr, &a_);
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(nb->tn_expire, 0u);
        EXPECT_EQ(nb->tn_mtu, 1486);
        EXPECT_EQ(nb->tn_own, 1);
    }
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(tnp_neighbor_update(nullptr, nullptr, 2, kPeerMac, kIfMac, 0, &a_), EINVAL);
}

TEST_F(TnpNeighbor, LossAfterHoldTime) {
    // A neighbour heard last at second 100 holds for 3 s; the scan runs every 3 s at some
    // phase. It goes between 3 and 6 s after its last hello, never before, whatever the phase.
    for (uint32_t phase = 0; phase < TNP_EXPIRE_PERIOD_S; phase++) {
        SCOPED_TRACE(testing::Message() << "scan phase " << phase);
        reset_table();
        configure(&a_);
        ASSERT_EQ(hear(&a_, 2, {{1486, 0, 0x10000011}}, 100), 0);
        ASSERT_EQ(hear(&b_, 2, {{1486, 0, 0x10000012}}, 100), 0);
        uint32_t gone = 0;
        for (uint32_t t = 100 + phase; t <= 112 && gone == 0; t += TNP_EXPIRE_PERIOD_S) {
            tnp_neighbor_expire(&a_, t);
            if (tnp_neighbor_lookup(0x10000011, nullptr) == nullptr) gone = t;
        }
        EXPECT_GT(gone, 103u);
        EXPECT_LE(gone, 106u);
        // Own entries never expire; the scan of one interface leaves the other's entries.
        EXPECT_NE(tnp_neighbor_lookup(kLocal, &a_), nullptr);
        EXPECT_NE(tnp_neighbor_lookup(TNP_BROADCAST, &a_), nullptr);
        EXPECT_NE(tnp_neighbor_lookup(0x10000012, &b_), nullptr);
    }
}

TEST_F(TnpNeighbor, RefreshedAndDebugModeNeighboursStay) {
    ASSERT_EQ(hear(&a_, 2, {{1486, 0, 0x10000011}}, 100), 0);
    for (uint32_t t = 101; t < 120; t++) {
        ASSERT_EQ(hear(&a_, 2, {{1486, 0, 0x10000011}}, t), 0);
        tnp_neighbor_expire(&a_, t);
    }
    EXPECT_NE(tnp_neighbor_lookup(0x10000011, &a_), nullptr);
    tnp_debug_mode = 1;
    tnp_neighbor_expire(&a_, 1000);
    EXPECT_NE(tnp_neighbor_lookup(0x10000011, &a_), nullptr);
    tnp_debug_mode = 0;
    tnp_neighbor_expire(&a_, 1000);
    EXPECT_EQ(tnp_neighbor_lookup(0x10000011, &a_), nullptr);
}

TEST_F(TnpNeighbor, VersionFollowsVersionOneNeighboursAndHelloSizes) {
    struct Step {
        const char* name;
        std::function<void(TnpNeighbor*)> act;
        uint8_t version;
        int size, size_master;
    };
    std::vector<Step> steps = {
        {"version-2 neighbours only", [](TnpNeighbor* t) { ASSERT_EQ(t->hear(&t->a_, 2, {{1486, 0, 0x11}}, 10), 0); },
         2, 12, 20},
        {"a version-1 neighbour", [](TnpNeighbor* t) { ASSERT_EQ(t->hear(&t->a_, 1, {{1486, 0, 0x12}}, 10), 0); }, 1, 8, 12},
        {"a second one", [](TnpNeighbor* t) { ASSERT_EQ(t->hear(&t->a_, 1, {{1486, 0, 0x13}}, 10), 0); }, 1, 8, 12},
        {"first deleted", [](TnpNeighbor*) { tnp_neighbor_delete(tnp_neighbor_lookup(0x12, nullptr)); }, 1, 8, 12},
        {"the version-2 neighbour turns 1",
         [](TnpNeighbor* t) { ASSERT_EQ(t->hear(&t->a_, 1, {{1486, 0, 0x11}}, 11), 0); }, 1, 8, 12},
        {"last version-1 neighbours gone",
         [](TnpNeighbor*) {
             tnp_neighbor_delete(tnp_neighbor_lookup(0x13, nullptr));
             tnp_neighbor_delete(tnp_neighbor_lookup(0x11, nullptr));
         },
         2, 12, 20},
    };
    configure(&a_, 1486, 1);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act(this);
        EXPECT_EQ(tnp_node_version(), s.version);
        for (uint32_t addr : {kLocal, TNP_BROADCAST}) EXPECT_EQ(tnp_neighbor_lookup(addr, &a_)->tn_version, s.version);
        for (bool master : {false, true}) {
            uint8_t buf[TNP_HELLO_MAXLEN], version = 0;
            int n = tnp_hello_build(&a_, master, buf, &version);
            EXPECT_EQ(n, master ? s.size_master : s.size);
            EXPECT_EQ(version, s.version);
            // The hello reads back as the own entry's MTU and preference for each address.
            Bytes want = hello(version, master ? std::vector<tnp_nbr_rec>{{1486, 1, kLocal}, {1486, 1, kChassis}}
                                               : std::vector<tnp_nbr_rec>{{1486, 1, kLocal}});
            EXPECT_EQ(Bytes(buf, buf + n), want);
        }
    }
    uint8_t buf[TNP_HELLO_MAXLEN], version;
    EXPECT_EQ(tnp_hello_build(&b_, false, buf, &version), 0) << "no own entry on b_";
}

TEST_F(TnpNeighbor, FullTableRefusesAndCounts) {
    configure(&a_);
    // Fill the rest of the table with learnt version-2 neighbours (low byte 1 is allowed).
    uint32_t n = 0;
    while (used() < TNP_NEIGHBOR_MAX) ASSERT_EQ(hear(&a_, 2, {{1486, 0, (++n << 8) | 1}}, 10), 0);
    EXPECT_EQ(tnpstat.tnps_nbr_full, 0u);
    // A hello of two new neighbours and a known one: both refused and counted, the known one refreshed.
    uint32_t known = (1u << 8) | 1;
    ASSERT_EQ(hear(&a_, 2, {{1486, 0, 0x7700000a}, {1486, 0, known}, {1486, 0, 0x7800000a}}, 20), 0);
    EXPECT_EQ(tnpstat.tnps_nbr_full, 2u);
    EXPECT_EQ(used(), TNP_NEIGHBOR_MAX);
    EXPECT_EQ(tnp_neighbor_lookup(0x7700000a, nullptr), nullptr);
    EXPECT_EQ(tnp_neighbor_lookup(known, nullptr)->tn_expire, 23u);
    // The own entries of a second interface are refused the same way.
    tnp_nbr_rec self = {1486, 0, kLocal};
    EXPECT_EQ(tnp_neighbor_add(&self, 0, kIfMac, kIfMac, 0, &b_, true), nullptr);
    EXPECT_EQ(tnpstat.tnps_nbr_full, 3u);
    // Once the others time out, the neighbour is learnt at its next hello.
    tnp_neighbor_expire(&a_, 20);
    ASSERT_EQ(hear(&a_, 2, {{1486, 0, 0x7700000a}}, 21), 0);
    EXPECT_NE(tnp_neighbor_lookup(0x7700000a, &a_), nullptr);
    EXPECT_EQ(used(), 4);
}

TEST_F(TnpNeighbor, LookupsAcrossInterfaces) {
    ifl c{};
    tnp_neighbor* on_a = learn(0x10000011, &a_, 50);
    tnp_neighbor* other = learn(0x10000012, &b_, 50);
    tnp_neighbor* on_b = learn(0x10000011, &b_, 50);
    tnp_neighbor* on_c = learn(0x10000011, &c, 50);
    ASSERT_TRUE(on_a && other && on_b && on_c);
    EXPECT_EQ(tnp_neighbor_lookup(0x10000011, nullptr), on_a);
    EXPECT_EQ(tnp_neighbor_lookup(0x10000011, &b_), on_b);
    EXPECT_EQ(tnp_neighbor_lookup(0, nullptr), nullptr);
    EXPECT_EQ(tnp_neighbor_lookup_alternate(0x10000011, &a_), on_b);
    EXPECT_EQ(tnp_neighbor_lookup_next(0x10000011, &a_), on_b);
    EXPECT_EQ(tnp_neighbor_lookup_next(0x10000011, &b_), on_c);
    EXPECT_EQ(tnp_neighbor_lookup_next(0x10000011, &c), nullptr);
    EXPECT_EQ(tnp_neighbor_lookup_next(0x10000012, &a_), nullptr);
    EXPECT_EQ(tnp_neighbor_lookup_free(), &tnp_neighbor_table[4]);
    tnp_neighbor_delete(other);
    EXPECT_EQ(tnp_neighbor_lookup_free(), other);
}

// The master's chassis-server entries: shaped like the local entry on its interface and on
// the alternate one, not doubled by a second claim, and gone again on both.
TEST_F(TnpNeighbor, ChassisServerEntriesOfTheMaster) {
    configure(&a_, 1486, 0);
    configure(&b_, 1400, 1);
    tnp_chassis_server_add();
    tnp_chassis_server_add();
    tnp_neighbor* on_a = tnp_neighbor_lookup(kChassis, &a_);
    tnp_neighbor* on_b = tnp_neighbor_lookup(kChassis, &b_);
    ASSERT_TRUE(on_a != nullptr && on_b != nullptr);
    EXPECT_EQ(used(), 6);
    EXPECT_EQ(on_a->tn_mtu, 1486);
    EXPECT_EQ(on_b->tn_mtu, 1400);
    EXPECT_EQ(on_b->tn_pref, 1);
    EXPECT_EQ(on_a->tn_own, 1);
    EXPECT_EQ(memcmp(on_a->tn_ether.eh_dst, kIfMac, 6), 0) << "delivered to this engine";
    tnp_chassis_server_del();
    EXPECT_EQ(tnp_neighbor_lookup(kChassis, nullptr), nullptr);
    EXPECT_EQ(used(), 4);
    tnp_local_addr = 0x01000002;  // no entry of its own: nothing to add
    tnp_chassis_server_add();
    EXPECT_EQ(used(), 4);
}

}  // namespace
}  // namespace rk
