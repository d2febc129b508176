// The net.routetable node: its refusals, the table dump with and without the tables' routes,
// the route classes of a route dump, and a table whose message outgrows the first buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"
#include "netrtsock/core/rtsock_msg.h"

SET_DECLARE(sysctl_set);

namespace rk::rtt {
namespace {

struct Msg {
    int type;
    uint32_t seq;
    int tableid;
    size_t len;
};

class RouteTableNode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool registered;
        if (!registered) sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
        registered = true;
    }
    void SetUp() override {
        t_ = test_table("dump", serial_++);
        ASSERT_NE(t_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(test_table_delete(t_), 0);
    }
    // Reads net.routetable.0.<rest>; the messages, or the error in *err.
    static std::vector<Msg> dump(std::vector<int> rest, int* err = nullptr, const void* newp = nullptr) {
        std::vector<int> name = {CTL_NET, AF_ROUTE, 0};
        name.insert(name.end(), rest.begin(), rest.end());
        std::vector<uint8_t> out(1 << 16);
        size_t room = out.size(), len = 0;
        int e = kernel_sysctl(nullptr, name.data(), static_cast<u_int>(name.size()), out.data(), &room, newp,
                              newp != nullptr ? 4 : 0, &len);
        if (err != nullptr) *err = e;
        std::vector<Msg> v;
        for (size_t off = 0; e == 0 && off + RTS_MSG_MINLEN <= len;) {
            uint16_t mlen;
            memcpy(&mlen, &out[off], 2);
            Msg m = {out[off + 3], 0, out[off + 24] | out[off + 25] << 8, mlen};
            memcpy(&m.seq, &out[off + 4], 4);
            v.push_back(m);
            if (mlen == 0) break;
            off += mlen;
        }
        return v;
    }
    static inline int serial_;
    rtb* t_ = nullptr;
};

TEST_F(RouteTableNode, RefusesWritesAndMalformedNames) {
    int one = 1;
    struct Case {
        std::vector<int> rest;
        const void* newp;
        int want;
    } cases[] = {
        {{AF, RTS_MSG_RTB, 0}, &one, EPERM},
        {{AF, 4}, nullptr, EINVAL},
        {{AF, 4, 0, 0, 0}, nullptr, EINVAL},
        {{AF, 2, 0}, nullptr, EOPNOTSUPP},
        {{0, 4, 0}, nullptr, ENOPROTOOPT},
        {{46, 1, 0}, nullptr, ENOPROTOOPT},
        {{AF, 1, 0, 0xffff}, nullptr, EINVAL},
        {{AF, 1, 0, 999}, nullptr, ENOENT},
    };
    for (const Case& c : cases) {
        int err = -1;
        (void)dump(c.rest, &err, c.newp);
        EXPECT_EQ(err, c.want) << c.rest[1];
    }
}

TEST_F(RouteTableNode, TablesAloneOrEachFollowedByItsRoutes) {
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80100, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    int err = -1;
    auto only = dump({AF, 4, 0x2000}, &err);
    ASSERT_EQ(err, 0);
    ASSERT_FALSE(only.empty());
    for (size_t i = 0; i < only.size(); i++) {
        EXPECT_EQ(only[i].type, RTS_MSG_RTB);
        EXPECT_EQ(only[i].seq, i + 1);
    }
    auto both = dump({AF, 4, 0x2080}, &err);
    ASSERT_EQ(err, 0);
    // This table's message, then its routes, before the next table.
    size_t at = 0;
    while (at < both.size() && !(both[at].type == RTS_MSG_RTB && both[at].tableid == t_->rtb_id)) at++;
    ASSERT_LT(at + 1, both.size());
    int routes = 0;
    for (size_t i = at + 1; i < both.size() && both[i].type == RTS_MSG_RT; i++, routes++) EXPECT_EQ(both[i].tableid, t_->rtb_id);
    EXPECT_GE(routes, 1);
    for (size_t i = 0; i < both.size(); i++) EXPECT_EQ(both[i].seq, i + 1);
}

TEST_F(RouteTableNode, RouteDumpTakesTheAskedClasses) {
    ASSERT_EQ(route_req(t_, RTM_OP_ADD, 0xc0a80200, 24, RTTYPE_USER, RNH_UNICAST, 0x0a000001), 0);
    ASSERT_NE(ifroute_add(t_, 0x0a000005, 32, RTTYPE_IFHOST, 0), nullptr);
    auto count = [&](int flags) {
        int err = -1;
        auto v = dump({AF, 1, flags, t_->rtb_id}, &err);
        EXPECT_EQ(err, 0) << flags;
        return v.size();
    };
    size_t plain = count(0x80), host = count(0x100), all = count(0);
    EXPECT_GE(plain, 1u);
    EXPECT_EQ(host, 1u);
    EXPECT_EQ(all, plain + host);
}

TEST_F(RouteTableNode, LongNamesGrowTheWorkingBuffer) {
    std::string name(RTB_NAME_LENGTH - 1, 'n'), lrname(RTB_NAME_LENGTH - 1, 'l');
    rt_table_req q = table_add_req(AF, name.c_str());
    q.lrid = 9;
    q.lrname = lrname.c_str();
    q.lrnamelen = RTB_NAME_LENGTH;
    rtb* big = nullptr;
    ASSERT_EQ(rt_table_request(q, &big), 0);
    int err = -1;
    auto v = dump({AF, 4, 0x2000}, &err);
    EXPECT_EQ(err, 0);
    bool seen = false;
    for (const Msg& m : v) seen |= m.tableid == big->rtb_id && m.len > 256;
    EXPECT_TRUE(seen);
    EXPECT_EQ(table_delete(big), 0);
}

}  // namespace
}  // namespace rk::rtt
