// Option processing of received packets: record route, timestamps, source routes and router
// alert by case, and the ICMP error (type, code, pointer) each malformed option earns.
#include <gtest/gtest.h>

#include "ip_world.h"
#include "netinet/icmp/ip_icmp.h"
#include "net/route/route.h"

namespace rk::iptest {
namespace {

const uint32_t ROUTER = a4(192, 0, 2, 1);
const uint32_t ATTACHED = a4(192, 0, 2, 9);   // reached through a transit next hop
const uint32_t OURS = a4(192, 0, 2, 1);       // one of the router's addresses
rnh transit_nh, local_nh;
rt transit_rt, local_rt;

uint32_t fake_primary(rtb*, rnh*) { return ROUTER; }
rt* fake_rtmatch(int mode, uint32_t dst, u_int, rtb*) {
    if (dst == OURS) return &local_rt;
    if (dst == ATTACHED) return &transit_rt;
    return mode == IP_RTM_ODD ? &transit_rt : nullptr;  // only loose routes reach beyond
}
bool fake_islocal(rtb*, uint32_t a) { return a == OURS; }

struct Case {
    const char* what;
    std::vector<uint8_t> opts;
    rnh* nh;
    int type, code, ptr;            // expected error (type 0: none)
    std::vector<uint8_t> after;     // expected options afterwards (empty: not checked)
    bool local = false;
};

class IpOptions : public IpTest {
protected:
    void SetUp() override {
        IpTest::SetUp();
        ip_opt_primary = fake_primary;
        ip_opt_rtmatch = fake_rtmatch;
        ip_opt_islocal = fake_islocal;
        transit_nh = {};
        transit_nh.rnh_type = RNH_UNICAST;
        transit_nh.rnh_flags = RNHF_TRANSIT;
        local_nh = {};
        local_nh.rnh_type = RNH_LOCAL;
        transit_rt = {};
        transit_rt.rt_nh = &transit_nh;
        local_rt = {};
        local_rt.rt_nh = &local_nh;
    }
    void TearDown() override {
        memset(ip_recv_all, 0, sizeof ip_recv_all);
        IpTest::TearDown();
    }
};

std::vector<uint8_t> addr(uint32_t a) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return {p[0], p[1], p[2], p[3]};
}
std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST_F(IpOptions, ByCase) {
    auto r = addr(ROUTER);
    auto att = addr(ATTACHED);
    auto far = addr(a4(203, 0, 113, 5));
    std::vector<Case> cases = {
        {"record route, one slot", {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL}, &transit_nh, 0, 0, 0,
         cat({{IPOPT_RR, 7, 8}, r, {IPOPT_EOL}})},
        {"record route full passes", cat({{IPOPT_RR, 7, 8}, far, {IPOPT_EOL}}), &transit_nh, 0, 0, 0,
         cat({{IPOPT_RR, 7, 8}, far, {IPOPT_EOL}})},
        {"record route pointer 3", {IPOPT_RR, 7, 3, 0, 0, 0, 0, IPOPT_EOL}, &transit_nh, ICMP_PARAMPROB, 0, 22, {}},
        {"record route twice", {IPOPT_RR, 3, 4, IPOPT_RR, 3, 4, 0, 0}, &transit_nh, ICMP_PARAMPROB, 0, 23, {}},
        {"length past the end", {IPOPT_NOP, IPOPT_RR, 9, 4}, &transit_nh, ICMP_PARAMPROB, 0, 22, {}},
        {"length zero", {IPOPT_RR, 0, 4, 0}, &transit_nh, ICMP_PARAMPROB, 0, 21, {}},
        {"timestamp overflow at 15, full", {IPOPT_TS, 4, 5, 0xf0}, &transit_nh, ICMP_PARAMPROB, 0, 23, {}},
        {"timestamp full counts overflow", {IPOPT_TS, 4, 5, 0x20}, &transit_nh, 0, 0, 0, {IPOPT_TS, 4, 5, 0x30}},
        {"timestamp bad flag", {IPOPT_TS, 8, 5, 0x02, 0, 0, 0, 0}, &transit_nh, ICMP_PARAMPROB, 0, 23, {}},
        {"timestamp pointer 4", {IPOPT_TS, 8, 4, 0x00, 0, 0, 0, 0}, &transit_nh, ICMP_PARAMPROB, 0, 22, {}},
        {"prespecified, our slot", cat({{IPOPT_TS, 12, 5, 0x03}, r, {0, 0, 0, 0}}), &transit_nh, 0, 0, 0, {}},
        {"strict route to an unattached address", cat({{IPOPT_SSRR, 7, 4}, far, {IPOPT_EOL}}), &local_nh,
         ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0, {}},
        {"strict route through a transit hop", cat({{IPOPT_SSRR, 7, 4}, att, {IPOPT_EOL}}), &transit_nh,
         ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0, {}},
        {"loose route passing through", cat({{IPOPT_LSRR, 7, 4}, far, {IPOPT_EOL}}), &transit_nh, 0, 0, 0,
         cat({{IPOPT_LSRR, 7, 4}, far, {IPOPT_EOL}})},
        {"loose route at the router", cat({{IPOPT_LSRR, 7, 4}, far, {IPOPT_EOL}}), &local_nh, 0, 0, 0,
         cat({{IPOPT_LSRR, 7, 8}, addr(0), {IPOPT_EOL}})},
        {"loose route to a multicast hop", cat({{IPOPT_LSRR, 7, 4}, addr(a4(224, 0, 0, 5)), {IPOPT_EOL}}),
         &local_nh, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0, {}},
        {"router alert length 3", {IPOPT_RA, 3, 0, 0}, &transit_nh, ICMP_PARAMPROB, 0, 21, {}},
        {"router alert value 1 forwards", {IPOPT_RA, 4, 0, 1}, &transit_nh, 0, 0, 0, {}},
        {"router alert value 0, raw socket wants all", {IPOPT_RA, 4, 0, 0}, &transit_nh, 0, 0, 0, {}, true},
    };
    ip_recv_all[IPPROTO_UDP] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hdr h;
        h.opts = c.opts;
        mbuf* m = chain(packet(h, pattern(16)));
        rnh* nh = c.nh;
        ip_optres res;
        int err = ip_opt_walk(&nh, m, &res);
        EXPECT_EQ(err, c.type != 0 ? -1 : 0);
        EXPECT_EQ(res.type, c.type);
        EXPECT_EQ(res.code, c.code);
        EXPECT_EQ(res.ptr, c.ptr);
        EXPECT_EQ(res.local, c.local);
        if (!c.after.empty()) {
            std::vector<uint8_t> b = bytes(m);
            std::vector<uint8_t> got(b.begin() + IP_HDRMIN, b.begin() + IP_HDRMIN + static_cast<long>(c.after.size()));
            if (std::string(c.what) == "loose route at the router") {
                // The slot records the router's outgoing address (no address record here: the
                // old destination) and the packet now goes to the next hop of the route.
                EXPECT_EQ(got[2], 8);
                EXPECT_EQ(mtod<ip*>(m)->ip_dst.s_addr, a4(203, 0, 113, 5));
                EXPECT_EQ(nh, &transit_nh);
            } else {
                EXPECT_EQ(got, c.after);
            }
        }
        m_freem(m);
    }
}

TEST_F(IpOptions, PrespecifiedSlotIsStamped) {
    Hdr h;
    h.opts = cat({{IPOPT_TS, 12, 5, 0x03}, addr(OURS), {0, 0, 0, 0}});
    mbuf* m = chain(packet(h, pattern(16)));
    rnh* nh = &transit_nh;
    ip_optres res;
    ASSERT_EQ(ip_opt_walk(&nh, m, &res), 0);
    const uint8_t* o = mtod<uint8_t*>(m) + IP_HDRMIN;
    EXPECT_EQ(o[2], 13);
    EXPECT_EQ(ipstat.ips_tsprespec, 1u);
    m_freem(m);
}

TEST_F(IpOptions, ErrorsAreCountedAndThePacketGoes) {
    Hdr h;
    h.opts = {IPOPT_RR, 7, 3, 0, 0, 0, 0, IPOPT_EOL};
    ip_dooptions(&transit_nh, chain(packet(h, pattern(16))), RNH_OUT_FORWARD);
    EXPECT_EQ(ipstat.ips_badoptions, 1u);
}

}  // namespace
}  // namespace rk::iptest
