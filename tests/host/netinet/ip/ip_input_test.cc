// IPv4 input classification: header validation (which counter), the lookup key, the option
// bits, the queue each packet lands on, and the queue handlers' references, bounds and rates.
#include <gtest/gtest.h>

#include "ip_world.h"
#include "tc_fixed.h"
#include "net/if/netdaemon.h"
#include "net/route/rnode.h"
#include "net/route/route.h"

namespace rk::iptest {
namespace {

struct Validate {
    const char* what;
    std::vector<uint8_t> bytes;
    int piece;
    int want;      // IPS_OK or the counter position
    int len_after;  // packet length after validation
};

std::vector<uint8_t> resum(std::vector<uint8_t> b) {
    ip* p = reinterpret_cast<ip*>(b.data());
    p->ip_sum = 0;
    p->ip_sum = htons(static_cast<uint16_t>(~ip_sum(b.data(), ip_hlen(p))));
    return b;
}

class IpValidate : public IpTest {};

TEST_F(IpValidate, HeadersByCase) {
    Hdr h;
    Hdr opt4;
    opt4.opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    std::vector<uint8_t> b19 = packet(h, {});
    b19.pop_back();
    std::vector<uint8_t> hl4 = packet(h, pattern(8));
    hl4[0] = 0x44;
    std::vector<uint8_t> badsum = packet(h, pattern(8));
    badsum[10] ^= 1;
    Hdr shortlen = h;
    shortlen.iplen = 16;
    Hdr longlen = h;
    longlen.iplen = 80;
    Hdr l60 = h;
    l60.iplen = 60;
    std::vector<uint8_t> six = packet(h, pattern(8));
    six[0] = 0x65;
    std::vector<Validate> cases = {
        {"19 bytes with 0x45", b19, 0, IPS_TOOSHORT, 0},
        {"exactly 20 bytes", packet(h, {}), 0, IPS_OK, 20},
        {"0x46, total 23", resum(packet(opt4, pattern(3))), 0, IPS_OK, 27},
        {"header length 16", hl4, 0, IPS_BADHLEN, 0},
        {"version 6", six, 0, IPS_BADVERS, 0},
        {"bad checksum", badsum, 0, IPS_BADSUM, 0},
        {"IP length below the header", packet(shortlen, pattern(20)), 0, IPS_BADLEN, 0},
        {"shorter than its IP length", packet(longlen, pattern(20)), 0, IPS_TOOSHORT, 0},
        {"100 link bytes, IP length 60", packet(l60, pattern(80)), 0, IPS_OK, 60},
        {"100 link bytes in pieces, IP length 60", packet(l60, pattern(80)), 7, IPS_OK, 60},
        {"header split over buffers", packet(h, pattern(40)), 3, IPS_OK, 60},
    };
    // A header length of 24 whose packet holds 23 bytes, and one of 22 (too short).
    std::vector<uint8_t> b23 = packet(opt4, {});
    b23.pop_back();
    std::vector<uint8_t> b22 = b23;
    b22.pop_back();
    cases.push_back({"0x46 in 23 bytes", b23, 0, IPS_TOOSHORT, 0});
    cases.push_back({"0x46 in 22 bytes", b22, 0, IPS_TOOSHORT, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mbuf* m = chain(c.bytes, c.piece);
        int hlen = 0, pull = 0;
        int got = ip_input_validate(&m, &hlen, &pull);
        EXPECT_EQ(got, c.want);
        if (got == IPS_OK) {
            EXPECT_EQ(m->m_pkthdr.len, c.len_after);
            EXPECT_EQ(m_length(m), c.len_after);
            EXPECT_GE(m->m_len, pull);
        }
        if (got != IPS_TOOSMALL) m_freem(m);
    }
}

TEST_F(IpValidate, FirstByteOfTotalLength23WithOptions) {
    // 0x46 and total 23: at least the header, less than header + 4: pulled to 23 and kept.
    Hdr h;
    h.opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    mbuf* m = chain(packet(h, pattern(3)), 5);
    int hlen = 0, pull = 0;
    EXPECT_EQ(ip_input_validate(&m, &hlen, &pull), IPS_OK);
    EXPECT_EQ(hlen, 24);
    EXPECT_EQ(pull, 27);
    m_freem(m);
}

TEST_F(IpValidate, KeyTakesTransportBytesThatArePresent) {
    Hdr h;
    mbuf* m = chain(packet(h, {0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6}));  // UDP, IP length 30
    int hlen = 0, pull = 0;
    ASSERT_EQ(ip_input_validate(&m, &hlen, &pull), IPS_OK);
    rt_lookup_key k;
    ip_input_key(m, &in_family, hlen, pull, &k);
    EXPECT_EQ(k.rlk_ports[0], 0x12);
    EXPECT_EQ(k.rlk_ports[3], 0x78);
    EXPECT_EQ(k.rlk_tcpflags, 0);
    EXPECT_EQ(ntohs(k.rlk_ifl), IN_IFL);
    EXPECT_EQ(k.rlk_dst, h.dst);
    EXPECT_EQ(k.rlk_src, h.src);
    EXPECT_EQ(ntohs(k.rlk_iplen), 30);
    m_freem(m);

    h.proto = IPPROTO_TCP;
    std::vector<uint8_t> tcp = pattern(20);
    tcp[13] = 0x12;  // SYN ACK
    m = chain(packet(h, tcp));
    ASSERT_EQ(ip_input_validate(&m, &hlen, &pull), IPS_OK);
    ip_input_key(m, &in_family, hlen, pull, &k);
    EXPECT_EQ(k.rlk_tcpflags, 0x12);
    m_freem(m);
}

TEST(IpOptBits, ScanTable) {
    struct C {
        std::vector<uint8_t> opts;
        uint16_t want;
    } cases[] = {
        {{IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL}, M_IPOPT_RR},
        {{IPOPT_NOP, IPOPT_LSRR, 7, 4, 0, 0, 0, 0}, M_IPOPT_LSRR},
        {{IPOPT_SSRR, 7, 4, 0, 0, 0, 0, IPOPT_RA, 4, 0, 0}, M_IPOPT_SSRR | M_IPOPT_RA},
        {{IPOPT_TS, 8, 5, 0, 0, 0, 0, 0}, M_IPOPT_TS},
        {{IPOPT_RR, 0, IPOPT_RA, 4, 0, 0}, 0},           // zero length ends the scan
        {{IPOPT_RR, 40, 4, 0}, 0},                       // longer than what is left
        {{IPOPT_EOL, IPOPT_RR, 7, 4, 0, 0, 0, 0}, 0},    // end of list
        {{IPOPT_RA}, 0},                                 // no length byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip_input_optbits(c.opts.data(), static_cast<int>(c.opts.size())), c.want);
}

// ---------------------------------------------------------------- classification

rnh* lookup_nh;
rt* lookup_rt;
rt_lookup_key last_key;
rnh* fake_lookup(const iff*, const rt_lookup_key* k, rt** route) {
    last_key = *k;
    *route = lookup_rt;
    return lookup_nh;
}

std::vector<mbuf*> sent;
int record_output(rnh*, mbuf* m, int) {
    sent.push_back(m);
    return 0;
}

class IpClassify : public IpTest {
protected:
    void SetUp() override {
        IpTest::SetUp();
        ip_input_lookup = fake_lookup;
        nh_ = rnh_alloc(sizeof(rnh));
        ASSERT_NE(nh_, nullptr);
        nh_->rnh_type = RNH_UNICAST;
        nh_->rnh_output = record_output;
        lookup_nh = nh_;
        lookup_rt = &route_;
        route_ = {};
        sent.clear();
    }
    void TearDown() override {
        for (mbuf* m : sent) m_freem(m);
        sent.clear();
        IpTest::TearDown();
        EXPECT_EQ(nh_->rnh_refcnt, 0u) << "a queued packet kept its reference";
        ip_input_lookup = rt_lookup;
        memset(ip_recv_all, 0, sizeof ip_recv_all);
        rnh_free(nh_);
    }
    rnh* nh_ = nullptr;
    rt route_{};
};

TEST_F(IpClassify, QueueAndReferenceByCase) {
    struct C {
        const char* what;
        uint8_t nhflags;
        bool options;
        uint8_t ttl;
        bool recv_all;
        ifqueue* want;
    } cases[] = {
        {"transit", RNHF_TRANSIT, false, 64, false, &splfwd_Q},
        {"transit with record route", RNHF_TRANSIT, true, 64, false, &option_Q},
        {"local", 0, false, 64, false, &splnet_Q},
        {"transit TTL 1, raw socket wants all", RNHF_TRANSIT, false, 1, true, &splnet_Q},
        {"transit TTL 1, nobody wants all", RNHF_TRANSIT, false, 1, false, &splfwd_Q},
        {"transit TTL 2, raw socket wants all", RNHF_TRANSIT, false, 2, true, &splfwd_Q},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nh_->rnh_flags = c.nhflags;
        ip_recv_all[IPPROTO_UDP] = c.recv_all ? 1 : 0;
        Hdr h;
        h.ttl = c.ttl;
        if (c.options) h.opts = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL};
        uint32_t before = c.want->ifq_len;
        ip_recv_input(chain(packet(h, pattern(30))));
        EXPECT_EQ(c.want->ifq_len, static_cast<int32_t>(before + 1));
        EXPECT_EQ(c.want->ifq_tail->m_pkthdr.nh_index, nh_->rnh_index);
        EXPECT_EQ(nh_->rnh_refcnt, 1u);
        if (c.options) EXPECT_EQ(c.want->ifq_tail->m_flags & M_IPOPT_ALL, M_IPOPT_RR);
        mbuf* m = ifq_dequeue(c.want);
        m_freem(m);
        rnh_unref(nh_);
    }
    EXPECT_EQ(ipstat.ips_total, 6u);
}

TEST_F(IpClassify, HostileInputIsCountedAndFreed) {
    struct C {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t ipstat::*counter;
    };
    Hdr h;
    std::vector<uint8_t> badsum = packet(h, pattern(30));
    badsum[11] ^= 0x40;
    std::vector<uint8_t> badhl = packet(h, pattern(30));
    badhl[0] = 0x43;
    Hdr huge = h;
    huge.iplen = 65535;
    Hdr bcast = h;
    bcast.src = 0xffffffff;
    std::vector<C> cases = {
        {"bad checksum", badsum, &ipstat::ips_badsum},
        {"header length 12", badhl, &ipstat::ips_badhlen},
        {"IP length beyond the frame", packet(huge, pattern(30)), &ipstat::ips_tooshort},
        {"one byte", {0x45}, &ipstat::ips_tooshort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ipstat = {};
        ip_recv_input(chain(c.bytes, 4));
        EXPECT_EQ(ipstat.*c.counter, 1u);
        EXPECT_EQ(splfwd_Q.ifq_len + splnet_Q.ifq_len + option_Q.ifq_len, 0);
    }
    // A broadcast source passes classification: the route decides (the filters and the
    // routes see it), nothing here may treat it as an address of ours.
    nh_->rnh_flags = RNHF_TRANSIT;
    ip_recv_input(chain(packet(bcast, pattern(30))));
    EXPECT_EQ(last_key.rlk_src, 0xffffffffu);
    ipfwdintr();
}

TEST_F(IpClassify, NoRouteIsACountedDropNotAPanic) {
    lookup_nh = nullptr;
    lookup_rt = nullptr;
    Hdr h;
    ip_recv_input(chain(packet(h, pattern(30))));
    EXPECT_EQ(ipstat.ips_noroute, 1u);
    EXPECT_EQ(splfwd_Q.ifq_len + splnet_Q.ifq_len + option_Q.ifq_len + mismatch_Q.ifq_len, 0);
}

TEST_F(IpClassify, RouteWithoutNextHopGoesToTheMismatchQueueWithoutReference) {
    lookup_nh = nullptr;
    Hdr h;
    ip_recv_input(chain(packet(h, pattern(30))));
    EXPECT_EQ(mismatch_Q.ifq_len, 1);
    EXPECT_EQ(nh_->rnh_refcnt, 0u);
    ipmismatchintr();
    EXPECT_EQ(mismatch_Q.ifq_len, 0);
}

TEST_F(IpClassify, UnknownInputUnitIsCounted) {
    Hdr h;
    ip_recv_input(chain(packet(h, pattern(30)), 0, IN_IFL + 1));
    EXPECT_EQ(ipstat.ips_noroute, 1u);
}

TEST_F(IpClassify, DeadNextHopWithoutOptionsIsDropped) {
    nh_->rnh_flags = RNHF_TRANSIT | RNHF_DEAD;
    Hdr h;
    ip_recv_input(chain(packet(h, pattern(30))));
    EXPECT_EQ(ipstat.ips_deadnh, 1u);
    EXPECT_EQ(splfwd_Q.ifq_len, 0);
}

TEST_F(IpClassify, FullQueueCountsItsDropAndTakesNoReference) {
    nh_->rnh_flags = RNHF_TRANSIT;
    Hdr h;
    int32_t max = splfwd_Q.ifq_maxlen;
    for (int i = 0; i < max + 3; i++) ip_recv_input(chain(packet(h, pattern(30))));
    EXPECT_EQ(splfwd_Q.ifq_len, max);
    EXPECT_EQ(splfwd_Q.ifq_drops, 3u);
    EXPECT_EQ(nh_->rnh_refcnt, static_cast<uint32_t>(max));
    ipfwdintr();
    EXPECT_EQ(sent.size(), static_cast<size_t>(max));
    EXPECT_EQ(nh_->rnh_packets, static_cast<uint32_t>(max));
    EXPECT_EQ(nh_->rnh_refcnt, 0u);
}

TEST_F(IpClassify, NextHopDyingWhileQueued) {
    nh_->rnh_flags = RNHF_TRANSIT;
    Hdr h;
    ip_recv_input(chain(packet(h, pattern(30))));
    nh_->rnh_flags = RNHF_TRANSIT;
    ip_recv_input(chain(packet(h, pattern(30))));
    ASSERT_EQ(splfwd_Q.ifq_len, 2);
    nh_->rnh_flags |= RNHF_DEAD;
    ipfwdintr();
    EXPECT_EQ(ipstat.ips_deadnh, 2u);
    EXPECT_TRUE(sent.empty());

    nh_->rnh_flags = 0;
    ASSERT_EQ(ip_local_input(chain(packet(h, pattern(30))), nh_), 0);
    nh_->rnh_flags = RNHF_DEAD;
    ipstat = {};
    ipintr();
    EXPECT_EQ(ipstat.ips_deadnh, 0u) << "ipintr drops without a count";
    EXPECT_TRUE(sent.empty());
}

TEST_F(IpClassify, LocalInputOnAFullQueue) {
    Hdr h;
    int32_t max = splnet_Q.ifq_maxlen;
    for (int i = 0; i < max; i++) ASSERT_EQ(ip_local_input(chain(packet(h, pattern(30))), nh_), 0);
    EXPECT_EQ(ip_local_input(chain(packet(h, pattern(30))), nh_), ENOBUFS);
    EXPECT_EQ(splnet_Q.ifq_drops, 1u);
    EXPECT_EQ(nh_->rnh_refcnt, static_cast<uint32_t>(max));
    ipintr();
    EXPECT_EQ(sent.size(), static_cast<size_t>(max));
}

TEST_F(IpClassify, IpintrBatchBoundHandsTheRestOn) {
    ifqueue saved = splnet_Q;
    splnet_Q.ifq_maxlen = 1000;
    splnet_Q.ifq_maxbytes = 1 << 30;
    Hdr h;
    for (int i = 0; i < 700; i++) ASSERT_EQ(ip_local_input(chain(packet(h, pattern(2))), nh_), 0);
    netratelimit = 0;
    ipintr();
    EXPECT_EQ(sent.size(), 501u);
    EXPECT_EQ(splnet_Q.ifq_len, 199);
    EXPECT_NE(netratelimit & (1u << NETISR_IP), 0u);
    ipintr();
    EXPECT_EQ(sent.size(), 700u);
    netratelimit = 0;
    splnet_Q.ifq_maxlen = saved.ifq_maxlen;
    splnet_Q.ifq_maxbytes = saved.ifq_maxbytes;
}

TEST_F(IpClassify, OptionRateLetsTheRationThrough) {
    // ip_dooptions sends to the next hop when the options are good.
    testing::tc_fixed_set_uptime({100, 0});
    int saved = option_rate;
    option_rate = 3;
    ipopt_rate_state = {};
    Hdr h;
    h.opts = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
    for (int i = 0; i < 10; i++) ip_recv_input(chain(packet(h, pattern(30))));
    ASSERT_EQ(option_Q.ifq_len, 10);
    ipoptintr();
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(ipstat.ips_optratedrop, 7u);
    EXPECT_EQ(ipstat.ips_optprocessed, 3u);
    testing::tc_fixed_set_uptime({101, 0});
    for (int i = 0; i < 4; i++) ip_recv_input(chain(packet(h, pattern(30))));
    ipoptintr();
    EXPECT_EQ(sent.size(), 6u);
    option_rate = saved;
}

}  // namespace
}  // namespace rk::iptest
