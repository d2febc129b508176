// Per-destination metrics: two pcbs share one clone and record; the record outlives them on
// the timeout list and a lookup in time revives it; the close-now flag, the expiry and the
// deletion of the clone under live pcbs each free it.
#include "inet_fixture.h"
#include "netinet/ip/in_rmx.h"
#include "netinet/ip/in_rtlookup.h"
#include "tc_fixed.h"

namespace rk::inettest {
namespace {

class InRmx : public InetTest {
protected:
    void SetUp() override {
        InetTest::SetUp();
        metrics_ = M_METRICS->ks_inuse;
    }
    void TearDown() override {
        InetTest::TearDown();
        EXPECT_EQ(M_METRICS->ks_inuse, metrics_);
        EXPECT_TRUE(rmx_livelist.empty());
        EXPECT_TRUE(rmx_timolist.empty());
    }
    static rt* clone_of(uint32_t dst, int type = RTTYPE_CLONE) {
        return ip_rtfind(dst, static_cast<u_int>(type), 0, RMX_KIND_METRICS, 0, rtt::dflt());
    }
    int metrics_ = 0;
    const uint32_t dst_ = a4(10, 0, 0, 77);
};

TEST_F(InRmx, SharedRevivedAndFreedNow) {
    inpcb* p1 = pcb(sock(user_));
    inpcb* p2 = pcb(sock(user_));
    rt* r1 = in_rtlookup(p1, dst_, rtt::dflt());
    rt* r2 = in_rtlookup(p2, dst_, rtt::dflt());
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(r1, clone_of(dst_));
    in_rmx* x = in_rmx_of(r1);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->rmx_refcnt, 2);
    EXPECT_EQ(in_rtlookup(p1, dst_, rtt::dflt()), r1);  // a pcb keeps its route
    EXPECT_EQ(x->rmx_refcnt, 2);

    in_rtfree(p1, 0);
    in_rtfree(p2, 0);
    EXPECT_EQ(p1->inp_route, nullptr);
    EXPECT_EQ(x->rmx_refcnt, 0);
    EXPECT_NE(x->rmx_expire, 0u);
    EXPECT_EQ(rmx_timolist.first(), x);
    EXPECT_EQ(clone_of(dst_), r1);  // survives its users

    x->rmx_mtu = 1400;
    EXPECT_EQ(in_rtlookup(p2, dst_, rtt::dflt()), r1);  // revived, metrics kept
    EXPECT_EQ(x->rmx_expire, 0u);
    EXPECT_EQ(x->rmx_mtu, 1400u);
    EXPECT_EQ(rmx_livelist.first(), x);
    in_rtfree(p2, 1);  // TCP's close with the now flag
    EXPECT_EQ(clone_of(dst_), nullptr);
}

TEST_F(InRmx, ExpiryDeletesTheCloneAndDontRouteUsesType14) {
    rk::testing::tc_fixed_set_uptime({1000, 0});
    socket* so = sock(user_);
    ASSERT_EQ(setopt(so, SOL_SOCKET, SO_DONTROUTE, 1), 0);
    rt* r = in_rtlookup(pcb(so), dst_, rtt::dflt());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rt_type, RTTYPE_IFCLONE);
    in_rtfree(pcb(so), 0);
    in_rmx* x = rmx_timolist.first();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->rmx_expire, 1000u + static_cast<uint32_t>(rmx_expire_time));
    rk::testing::tc_fixed_set_uptime({1000 + rmx_expire_time - 1, 0});
    in_rttimo(nullptr);  // one second early
    EXPECT_EQ(clone_of(dst_, RTTYPE_IFCLONE), r);
    rk::testing::tc_fixed_set_uptime({1000 + rmx_expire_time, 0});
    in_rttimo(nullptr);
    EXPECT_EQ(clone_of(dst_, RTTYPE_IFCLONE), nullptr);
}

TEST_F(InRmx, ClonePointedAwayDetachesEveryPcb) {
    inpcb* p1 = pcb(sock(user_));
    inpcb* p2 = pcb(sock(user_));
    rt* r = in_rtlookup(p1, dst_, rtt::dflt());
    ASSERT_EQ(in_rtlookup(p2, dst_, rtt::dflt()), r);
    EXPECT_EQ(rt_clone_change(rtt::dflt(), r, nullptr), 0);
    EXPECT_EQ(p1->inp_route, nullptr);
    EXPECT_EQ(p2->inp_route, nullptr);
    EXPECT_EQ(in_rmx_of(r), nullptr);
    rt_delete(rtt::dflt(), r);
}

TEST_F(InRmx, NoTableOrZeroDestinationGivesNothing) {
    inpcb* p = pcb(sock(user_));
    EXPECT_EQ(in_rtlookup(p, dst_, nullptr), nullptr);
    EXPECT_EQ(in_rtlookup(p, INADDR_ANY, rtt::dflt()), nullptr);
    in_rtfree(p, 0);  // nothing cached: nothing done
}

}  // namespace
}  // namespace rk::inettest
