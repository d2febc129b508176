// The IPsec module's side of replication: an SA created, changed and removed by the module's
// calls reaches a replication client as type-44 messages (add, change, delete from the delete
// identity), with the identity block and log line before and after the SA is gone, names cut
// to 32 characters, unexpected change flags logged and reduced, and an SA too large for one
// message skipped rather than wedging the client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "kern/support/malloc.h"
#include "netrtsock/msg/rtsock_ipsec.h"

namespace rk::rtt {
namespace {

class IpsecState : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) {
            rts_init();
            rts_ipsec_ifstate_init(nullptr);
        }
        inited = true;
    }
    void SetUp() override {
        host::console_take();
        ifstates_ = M_IFSTATE->ks_inuse;
    }
    void TearDown() override { EXPECT_EQ(M_IFSTATE->ks_inuse, ifstates_) << "entries and delete identities freed"; }
    // A client of the SA type alone, with everything before it read.
    static void subscribe(Sock& c) {
        ASSERT_EQ(rts_setasyncmode(&c.cb, RTS_ASYNC_IFSTATE), 0);
        ASSERT_EQ(rts_setflags(&c.cb, ROUTE_F_SUPERUSER | 1u << 2), 0);
        c.drain();
        rts_ifstate_set_interesting(c.cb.rtcb_client, 1u << IFS_KIND_SADB);
    }
    uint32_t ifstates_ = 0;
};

struct Sa {
    sadb_sa sa = {};
    uint8_t key1[4 + 16] = {0, 0, 128, 0};  // 128 bits
    uint8_t data[4 + 6] = {6, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    Sa(const char* name, iff* fam) {
        strlcpy(sa.sa_name, name, sizeof sa.sa_name);
        sa.sa_family = fam;
        sa.sa_index = 7;
        sa.sa_value1 = 0x0101;
        sa.sa_value7 = 0x77;
        sa.sa_value9 = 9;
        sa.sa_direction = 2;
        sa.sa_spi = 0x1000;
        sa.sa_value10 = 0xa0a0;
        for (int i = 4; i < 20; i++) key1[i] = static_cast<uint8_t>(i);
        sa.sa_key1 = key1;
        sa.sa_data = data;
        const uint8_t addr[8] = {8, 2, 0, 0, 10, 0, 0, 1};
        memcpy(sa.sa_addr1, addr, sizeof addr);
        strlcpy(sa.sa_text1, "text", sizeof sa.sa_text1);
    }
};

TEST_F(IpsecState, LifeOfAnSaAsAClientSeesIt) {
    Sock c(true, 140);
    subscribe(c);
    const std::string name40(40, 'n');
    Sa s(name40.c_str(), fams[1]);
    rts_sadb_ifstate_attach(&s.sa);
    ifstate* e = s.sa.sa_ifstate;
    ASSERT_NE(e, nullptr);
    rts_sadb_ifstate_attach(&s.sa);  // a second attach does not make a second entry
    EXPECT_EQ(s.sa.sa_ifstate, e);

    std::vector<Bytes> got = c.drain();
    ASSERT_EQ(got.size(), 1u);
    const Bytes& m = got[0];
    // Fixed part, name (41 -> 44), key (20), data (10 -> 12), address (8), text (5 -> 8).
    ASSERT_EQ(m.size(), 76u + 44 + 20 + 12 + 8 + 8);
    EXPECT_EQ(get16(m, 0), m.size());
    EXPECT_EQ(m[3], RTS_MSG_SADB);
    EXPECT_EQ(m[14], RTM_OP_ADD);
    EXPECT_EQ(get16(m, 24), 7);
    EXPECT_EQ(get16(m, 26), 0x0101);
    EXPECT_EQ(get16(m, 38), 9);
    EXPECT_EQ(get16(m, 40), 2);
    EXPECT_EQ(get32(m, 44), 0x1000u);
    EXPECT_EQ(get32(m, 48), 0xa0a0u);
    EXPECT_EQ(m[56], 0x77);
    EXPECT_EQ(m[57], 41);
    EXPECT_EQ(get16(m, 58), 20);
    EXPECT_EQ(get16(m, 60), 10);
    EXPECT_EQ(get16(m, 62), 0);
    EXPECT_EQ(m[64], 8);
    EXPECT_EQ(m[65], 0);
    EXPECT_EQ(m[66], 5);
    EXPECT_EQ(m[67], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[76])), name40);
    EXPECT_EQ(Bytes(m.begin() + 120, m.begin() + 140), Bytes(s.key1, s.key1 + 20));
    EXPECT_EQ(Bytes(m.begin() + 140, m.begin() + 150), Bytes(s.data, s.data + 10));
    EXPECT_EQ(m[160], 't');

    // The identity of the live SA.
    uint8_t id[64] = {};
    ASSERT_EQ(rts_ifstate_info(e, id), 56);
    Bytes idb(id, id + 56);
    EXPECT_EQ(get16(idb, 0), dev.ifd_index);
    EXPECT_EQ(get16(idb, 2), units[1]->ifl_index);
    EXPECT_EQ(get32(idb, 8), 0x1000u);
    EXPECT_EQ(get16(idb, 16), 7);
    EXPECT_EQ(id[18], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id + 20), 32), name40.substr(0, 32));

    // Flags beyond bits 0 and 1 are logged and dropped; bit 0 takes the delete identity now.
    rts_sadb_ifstate_change(&s.sa, 5);
    EXPECT_NE(host::console_take().find("rts_sadb_ifstate_change: Unexpected flags 0x5"), std::string::npos);
    s.sa.sa_spi = 0x2000;  // the SA's new identity
    got = c.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][14], RTM_OP_CHANGE);
    EXPECT_EQ(get32(got[0], 44), 0x2000u);

    rts_sadb_ifstate_detach(&s.sa);
    s.sa.sa_ifstate = nullptr;
    ASSERT_EQ(rts_ifstate_info(e, id), 56);
    EXPECT_EQ(get32(Bytes(id, id + 56), 8), 0x1000u) << "the identity kept at the change";
    char logbuf[160];
    rts_ifs_methods(IFS_KIND_SADB)->log(e, "t", logbuf, sizeof logbuf, 0);
    EXPECT_EQ(std::string(logbuf), "t  SADB: idx 7 spi  4096 name " + name40.substr(0, 32) + " direction 2\n");
    got = c.drain();
    ASSERT_EQ(got.size(), 1u);
    const Bytes& d = got[0];
    ASSERT_EQ(d.size(), 76u + 36);
    EXPECT_EQ(d[14], RTM_OP_DELETE);
    EXPECT_EQ(get16(d, 24), 7);
    EXPECT_EQ(get16(d, 40), 2);
    EXPECT_EQ(get32(d, 44), 0x1000u);
    EXPECT_EQ(get32(d, 48), 0u) << "nothing else of the SA";
    EXPECT_EQ(d[57], 33);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[76])), name40.substr(0, 32));
}

TEST_F(IpsecState, DetachMakesTheIdentityAndOversizedSasAreSkipped) {
    Sock c(true, 141);
    subscribe(c);
    Sa big("big", nullptr);
    uint8_t huge[4] = {0x70, 0x11, 0x01, 0x00};  // 70000 data bytes claimed
    big.sa.sa_data = huge;
    rts_sadb_ifstate_attach(&big.sa);
    Sa ok("ok", nullptr);
    rts_sadb_ifstate_attach(&ok.sa);
    std::vector<Bytes> got = c.drain();
    ASSERT_EQ(got.size(), 1u) << "the large one is skipped, the next one still comes";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got[0][76])), "ok");
    EXPECT_NE(host::console_take().find("too large"), std::string::npos);
    EXPECT_EQ(rts_sadbmlen(&big.sa, 0), 0);

    uint8_t id[56];
    ASSERT_EQ(rts_ifstate_info(ok.sa.sa_ifstate, id), 56);
    EXPECT_EQ(get16(Bytes(id, id + 56), 0), 0) << "no family, no device";
    for (Sa* s : {&big, &ok}) {
        rts_sadb_ifstate_detach(&s->sa);
        s->sa.sa_ifstate = nullptr;
    }
    got = c.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][14], RTM_OP_DELETE);
    EXPECT_EQ(got[1][14], RTM_OP_DELETE);
    // Calls on an SA that has no entry do nothing.
    rts_sadb_ifstate_change(&ok.sa, 1);
    rts_sadb_ifstate_detach(&ok.sa);
    EXPECT_TRUE(c.drain().empty());
}

}  // namespace
}  // namespace rk::rtt
