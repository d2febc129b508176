// Address election: subnet, family and table primaries as addresses come and go on IPv4
// families (subnet groups share a subnet next hop), the system default address, the
// reports of records whose roles moved, and the request-object checks by interface class.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "kern/errno.h"
#include "netinet/ip/in.h"
#include "netinet/ip/in_var.h"
#include "rt_fixture.h"

namespace rk::rtt {
namespace {

// A route record long enough for one key word, and a next hop whose route it is.
struct FakeRoute {
    rt r;
    uint32_t spare[4];
};

class InIfa : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world(); }
    void SetUp() override {
        block_ = {};
        dflt()->rtb_family_area = &block_;
        in_system_default_address.sin_addr.s_addr = 0;
        recording(true);
    }
    void TearDown() override {
        for (auto& [f, a] : live_) in_ifadelete(f, a);
        dflt()->rtb_family_area = nullptr;
        recording(false);
    }

    rnh* nh_for(uint32_t key, u_int len) {
        auto fr = std::make_unique<FakeRoute>();
        *fr = {};
        fr->r.rt_keylen = static_cast<uint16_t>(len);
        fr->r.rt_key[0] = htonl(key);
        auto nh = std::make_unique<rnh>();
        *nh = {};
        nh->rnh_rt = &fr->r;
        routes_.push_back(std::move(fr));
        nhs_.push_back(std::move(nh));
        return nhs_.back().get();
    }
    // The subnet next hop of a family's subnet: one per (family, subnet), shared by the group.
    rnh* subnet_nh(iff* f, uint32_t net, u_int len) {
        auto& nh = subnets_[{f, net}];
        if (nh == nullptr) nh = nh_for(net, len);
        return nh;
    }
    ifa* add(u_int unit, uint32_t addr, u_int len, uint16_t flags = 0) {
        iff* f = fams[unit];
        recs_.emplace_back();
        ifa* a = &recs_.back();
        *a = {};
        a->ifa_local = nh_for(addr, 32);
        a->ifa_dest = len != 0 ? subnet_nh(f, addr & (len == 0 ? 0 : ~0u << (32 - len)), len) : nullptr;
        a->ifa_plen = static_cast<uint16_t>(len);
        a->ifa_flags = flags;
        ifa* sp = in_ifaadd(f, a);
        if (a->ifa_dest != nullptr) a->ifa_dest->rnh_ifa = sp;  // as the Ethernet family does
        live_.push_back({f, a});
        return a;
    }
    void del(ifa* a) {
        for (auto it = live_.begin(); it != live_.end(); ++it)
            if (it->second == a) {
                ifa* sp = in_ifadelete(it->first, a);
                if (a->ifa_dest != nullptr) a->ifa_dest->rnh_ifa = sp;
                live_.erase(it);
                return;
            }
        FAIL() << "not added";
    }
    static uint16_t roles(const ifa* a) {
        return a->ifa_flags & (IN_IFA_SUBNET_PRIMARY | IN_IFA_PRIMARY | IN_IFA_TABLE_PRIMARY);
    }

    in_rtb_block block_;
    std::deque<ifa> recs_;
    std::vector<std::unique_ptr<FakeRoute>> routes_;
    std::vector<std::unique_ptr<rnh>> nhs_;
    std::map<std::pair<iff*, uint32_t>, rnh*> subnets_;
    std::vector<std::pair<iff*, ifa*>> live_;
};

constexpr uint16_t SUB = IN_IFA_SUBNET_PRIMARY, FAM = IN_IFA_PRIMARY, TAB = IN_IFA_TABLE_PRIMARY;

TEST_F(InIfa, FirstAddressTakesEveryRole) {
    ifa* a = add(0, 0x0a000001, 24);
    EXPECT_EQ(roles(a), SUB | FAM | TAB);
    EXPECT_EQ(block_.irb_primary, htonl(0x0a000001));
    EXPECT_EQ(block_.irb_primary_ifa, a);
    EXPECT_EQ(in_system_default_address.sin_addr.s_addr, htonl(0x0a000001));
    EXPECT_EQ(in_ifa_addr(a), htonl(0x0a000001));
    EXPECT_EQ(in_ifa_subnet(a), htonl(0x0a000000));
}

// A second address on the subnet, without and with each preference flag.
TEST_F(InIfa, SecondAddressOnTheSubnet) {
    struct Case {
        uint16_t flags;
        uint16_t first_roles, second_roles;
    } cases[] = {
        {0, SUB | FAM | TAB, 0},
        {IN_IFA_PREF_SUBNET, FAM | TAB, SUB},
        {IN_IFA_PREF_PRIMARY, SUB, FAM | TAB},
        {IN_IFA_PREF_SUBNET | IN_IFA_PREF_PRIMARY, 0, SUB | FAM | TAB},
    };
    for (const Case& c : cases) {
        ifa* a = add(0, 0x0a000001, 24);
        events.clear();
        ifa* b = add(0, 0x0a000002, 24, c.flags);
        EXPECT_EQ(roles(a), c.first_roles) << c.flags;
        EXPECT_EQ(roles(b), c.second_roles) << c.flags;
        EXPECT_EQ(a->ifa_dest->rnh_ifa, (c.second_roles & SUB) ? b : a) << "the group's subnet primary";
        EXPECT_EQ(b->ifa_group, a) << "the lower address leads the group";
        del(b);
        del(a);
        EXPECT_EQ(block_.irb_primary, 0u);
    }
}

TEST_F(InIfa, LowerAddressLeadsAndDeletesMoveRoles) {
    ifa* b = add(0, 0x0a000005, 24);
    ifa* a = add(0, 0x0a000003, 24);  // sorts first: leads, takes every role
    EXPECT_EQ(fams[0]->iff_addrs.first(), a);
    EXPECT_EQ(b->ifa_group, a);
    EXPECT_EQ(roles(a), SUB | FAM | TAB);
    EXPECT_EQ(roles(b), 0);
    del(a);
    EXPECT_EQ(roles(b), SUB | FAM | TAB) << "the roles go to what remains";
    EXPECT_EQ(b->ifa_group, b);
    // A preferred holder keeps the subnet role against a new leader.
    ifa* c = add(0, 0x0a000009, 24, IN_IFA_PREF_SUBNET);
    EXPECT_EQ(roles(c), SUB);
    ifa* d = add(0, 0x0a000001, 24);
    EXPECT_EQ(roles(d), FAM | TAB);
    EXPECT_EQ(roles(c), SUB);
    EXPECT_EQ(c->ifa_group, d);
    del(c);
    EXPECT_EQ(roles(d), SUB | FAM | TAB);
    del(d);
    del(b);
    EXPECT_EQ(block_.irb_primary_ifa, nullptr);
    EXPECT_EQ(in_system_default_address.sin_addr.s_addr, 0u);
}

TEST_F(InIfa, TablePrimaryAcrossUnits) {
    ifa* a = add(0, 0x0b000001, 24);
    ifa* b = add(1, 0x0a000001, 24);  // lower, but another family of a higher unit index
    EXPECT_EQ(roles(b), SUB | FAM);
    EXPECT_EQ(block_.irb_primary_ifa, a) << "the table primary stays with the lower unit";
    del(a);
    EXPECT_EQ(block_.irb_primary_ifa, b) << "then goes to the next family on the table";
    EXPECT_EQ(roles(b), SUB | FAM | TAB);
    EXPECT_EQ(in_system_default_address.sin_addr.s_addr, htonl(0x0a000001));
}

TEST_F(InIfa, ChangeOfPreferenceMovesPrimary) {
    ifa* a = add(0, 0x0a000001, 24);
    ifa* b = add(0, 0x0a000002, 24);
    b->ifa_flags |= IN_IFA_PREF_PRIMARY | IN_IFA_PREF_SUBNET;
    events.clear();
    EXPECT_EQ(in_ifachangef(fams[0], b), b);
    EXPECT_EQ(roles(b), SUB | FAM | TAB);
    EXPECT_EQ(roles(a), 0);
    EXPECT_EQ(block_.irb_primary, htonl(0x0a000002));
}

TEST_F(InIfa, DuplicatePanicsAndLookups) {
    ifa* a = add(0, 0x0a000001, 24);
    ifa dup = {};
    dup.ifa_local = a->ifa_local;
    dup.ifa_dest = a->ifa_dest;
    EXPECT_PANIC(in_ifaadd(fams[0], &dup), "in_ifaadd duplicate");
    ifa* b = add(0, 0x0a000009, 24);
    uint32_t ka = htonl(0x0a000001), ks = htonl(0x0a000000), kx = htonl(0x0a000007);
    EXPECT_EQ(in_ifaget(fams[0], reinterpret_cast<uint8_t*>(&ks), 32, reinterpret_cast<uint8_t*>(&ka), 32), a);
    EXPECT_EQ(in_ifaget(fams[0], reinterpret_cast<uint8_t*>(&ks), 32, reinterpret_cast<uint8_t*>(&kx), 32), nullptr);
    EXPECT_EQ(in_ifagetnext(fams[0], nullptr, 0, nullptr, 0), a);
    EXPECT_EQ(in_ifagetnext(fams[0], reinterpret_cast<uint8_t*>(&ks), 32, reinterpret_cast<uint8_t*>(&ka), 32), b);
}

TEST(InChkaddrs, ObjectsByClass) {
    auto w = [](uint32_t v) {
        static uint32_t store[16];
        static int i;
        uint32_t* p = &store[i++ % 16];
        *p = htonl(v);
        return reinterpret_cast<const uint8_t*>(p);
    };
    struct Case {
        int cls;
        u_int plen, sublen;
        uint32_t sub;
        bool addr_given;
        uint32_t addr;
        bool brd_given;
        uint32_t brd;
        int err;
        uint32_t broad, other;
    } cases[] = {
        {1, 0, 24, 0x0a000000, true, 0x0a000001, false, 0, 0, 0x0a0000ff, 0x0a000000},
        {1, 24, 24, 0x0a000000, true, 0x0a000001, true, 0x0a000000, 0, 0x0a000000, 0x0a0000ff},
        {1, 0, 24, 0x0a000000, true, 0x0a000000, false, 0, EADDRNOTAVAIL, 0, 0},   // the network
        {1, 0, 24, 0x0a000000, true, 0x0a0000ff, false, 0, EADDRNOTAVAIL, 0, 0},   // directed broadcast
        {1, 0, 31, 0x0a000000, true, 0x0a000001, true, 0x0a000001, EADDRNOTAVAIL, 0, 0},  // /31 broadcast
        {1, 0, 31, 0x0a000000, true, 0x0a000000, false, 0, 0, 0x0a000001, 0x0a000000},
        {1, 0, 24, 0x00000000, true, 0x00000001, false, 0, EADDRNOTAVAIL, 0, 0},   // first byte 0
        {1, 0, 24, 0xe0000000, true, 0xe0000001, false, 0, EADDRNOTAVAIL, 0, 0},   // class D
        {1, 0, 32, 0x0a000001, true, 0x0a000001, false, 0, EADDRNOTAVAIL, 0, 0},
        {1, 16, 24, 0x0a000000, true, 0x0a000001, false, 0, EADDRNOTAVAIL, 0, 0},  // prefix length differs
        {1, 0, 0, 0, true, 0x0a000001, false, 0, EDESTADDRREQ, 0, 0},
        {1, 0, 24, 0x0b000000, true, 0x0a000001, false, 0, EADDRNOTAVAIL, 0, 0},   // not in the subnet
        {3, 0, 32, 0x7f000001, true, 0x7f000001, false, 0, 0, 0, 0},
        {3, 0, 32, 0x7f000001, true, 0x7f000002, false, 0, EADDRNOTAVAIL, 0, 0},
        {3, 0, 0, 0, false, 0, false, 0, EDESTADDRREQ, 0, 0},
        {3, 0, 0, 0, true, 0x7f000001, true, 0x7f000001, EADDRNOTAVAIL, 0, 0},
        {2, 0, 30, 0x0a000000, true, 0x0a000001, false, 0, 0, 0, 0},
        {2, 0, 30, 0x0a000001, true, 0x0a000002, false, 0, EADDRNOTAVAIL, 0, 0},  // host bits in the subnet
    };
    for (const Case& c : cases) {
        uint32_t broad = 1, other = 1;
        int err = in_chkaddrs(c.cls, nullptr, c.plen, c.sublen, c.sublen ? w(c.sub) : nullptr, c.addr_given ? 32 : 0,
                              c.addr_given ? w(c.addr) : nullptr, c.brd_given ? 32 : 0,
                              c.brd_given ? w(c.brd) : nullptr, &broad, &other);
        EXPECT_EQ(err, c.err) << c.cls << " " << std::hex << c.sub << "/" << std::dec << c.sublen << " " << std::hex << c.addr;
        if (err == 0 && c.err == 0) {
            EXPECT_EQ(broad, htonl(c.broad)) << std::hex << c.addr;
            EXPECT_EQ(other, htonl(c.other)) << std::hex << c.addr;
        }
    }
    EXPECT_PANIC((void)in_chkaddrs(4, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr), "bad ifclass");
}

}  // namespace
}  // namespace rk::rtt
