// Listener groups: joining and leaving through ROUTE_FLAGS with the group's reporter
// registered exactly while it has members, and the delivery rules of a report (family
// filter, own-process suppression, origin, delivery counter and its gap on a full buffer).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host.h"
#include "mbuf_host.h"
#include "ipc/socket/socketvar.h"
#include "kern/support/malloc.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/core/rtsock_msg.h"
#include "net/net_notify.h"

namespace rk {
namespace {

int test_rtb_reporter(void*, int, rtb*) { return 0; }
int reg_group13(int remove, void* cookie) { return rts_rtbregister(remove, test_rtb_reporter, cookie); }

struct Sock {
    socket so{};
    rtcb cb{};
    uint32_t rwakeups = 0;  // reader wake-ups, seen through the upcall
    Sock(uint32_t pid, uint8_t rtsid, uint8_t family = 0) {
        cb.rtcb_socket = &so;
        cb.rtcb_pid = pid;
        cb.rtcb_rtsid = rtsid;
        cb.rtcb_family = family;
        so.so_pcb = &cb;
        so.so_rcv.sb_hiwat = 32768;
        so.so_rcv.sb_mbmax = 65536;
        so.so_rcv.sb_flags = SB_UPCALL;
        so.so_upcall = [](socket*, void* arg, int) { ++*static_cast<uint32_t*>(arg); };
        so.so_upcallarg = &rwakeups;
    }
    ~Sock() {
        EXPECT_EQ(rts_setflags(&cb, 0), 0);
        sbflush(&so.so_rcv);
    }
    // seq and origin of every record held, oldest first.
    std::vector<std::pair<uint32_t, uint32_t>> got() const {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (mbuf* m = so.so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt)
            v.push_back({rts_hdr(m)->rtm_seq, rts_hdr(m)->rtm_origin});
        return v;
    }
};

class Listen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::mbuf_setup_once();
        rts_init_lists();
        rts_group_register[13] = reg_group13;
    }
    void SetUp() override {
        mbufs_ = host::mbufs_in_use();
        pcbs_ = M_PCB->ks_inuse;
        rts_set_current_request(nullptr);
    }
    void TearDown() override {
        rts_set_current_request(nullptr);
        EXPECT_EQ(host::mbufs_in_use(), mbufs_);
        EXPECT_EQ(M_PCB->ks_inuse, pcbs_);
        for (auto& g : rts_lists) EXPECT_EQ(g.count, 0u);
    }
    static mbuf* report(int type, int len = 64) {
        mbuf* m = rts_getbuf(len, nullptr, M_DONTWAIT);
        memset(m->m_data, 0, static_cast<size_t>(m->m_len));
        rts_hdr(m)->rtm_len = static_cast<uint16_t>(len);
        rts_hdr(m)->rtm_type = static_cast<uint8_t>(type);
        rts_hdr(m)->rtm_op = RTM_OP_ADD;
        return m;
    }
    int mbufs_ = 0;
    uint32_t pcbs_ = 0;
};

TEST_F(Listen, ReporterRegisteredWhileTheGroupHasMembers) {
    auto a = std::make_unique<Sock>(10, 3), b = std::make_unique<Sock>(11, 3);
    EXPECT_EQ(rts_setflags(&a->cb, 1u << 13 | 1u << 7), 0);
    EXPECT_EQ(rts_setflags(&b->cb, 1u << 13), 0);
    EXPECT_EQ(rts_rtblisteners, 1);
    EXPECT_EQ(rts_rtbreporters[0].cookie, &rts_lists[13]);
    EXPECT_EQ(rts_lists[13].count, 2u);
    EXPECT_EQ(rts_setflags(&b->cb, 0), 0);
    EXPECT_EQ(rts_rtblisteners, 1);
    EXPECT_EQ(rts_setflags(&a->cb, 1u << 7), 0);
    EXPECT_EQ(rts_rtblisteners, 0);
    EXPECT_EQ(rts_lists[7].count, 1u);
    // The superuser bit can be neither set nor cleared through the option.
    EXPECT_EQ(rts_setflags(&b->cb, ROUTE_F_SUPERUSER), 0);
    EXPECT_EQ(b->cb.rtcb_flags, 0u);
    b->cb.rtcb_flags = ROUTE_F_SUPERUSER;
    EXPECT_EQ(rts_setflags(&b->cb, 1u << 2), 0);
    EXPECT_EQ(b->cb.rtcb_flags, ROUTE_F_SUPERUSER | 1u << 2);
    // No-redirect listeners are counted.
    int before = rts_noredirects;
    EXPECT_EQ(rts_setflags(&a->cb, ROUTE_F_NOREDIRECTS), 0);
    EXPECT_EQ(rts_noredirects, before + 1);
    EXPECT_EQ(rts_setflags(&a->cb, 0), 0);
    EXPECT_EQ(rts_noredirects, before);
}

TEST_F(Listen, RegistrationSlotsAreBounded) {
    int n = rts_nhlisteners;
    int cookies[9];
    for (int i = 0; i < RTS_MAX_REPORTERS - n; i++) EXPECT_EQ(rts_nhregister(0, nullptr, &cookies[i]), 1);
    EXPECT_EQ(rts_nhregister(0, nullptr, &cookies[8]), 0);
    EXPECT_EQ(rts_nhregister(1, nullptr, &cookies[8]), 0);
    for (int i = 0; i < RTS_MAX_REPORTERS - n; i++) EXPECT_EQ(rts_nhregister(1, nullptr, &cookies[i]), 1);
    EXPECT_EQ(rts_nhlisteners, n);
}

TEST_F(Listen, OwnProcessSuppressionAndOrigins) {
    Sock sender(100, 7), sibling(100, 3), mask(100, 3), bit30(100, 3), other(200, 3);
    for (Sock* s : {&sender, &sibling, &mask, &bit30, &other}) ASSERT_EQ(rts_setflags(&s->cb, 1u << 7), 0);
    ASSERT_EQ(rts_setflags(&bit30.cb, 1u << 7 | ROUTE_F_OWNREPORTS), 0);
    mask.cb.rtcb_ownmask = 1ull << RTS_MSG_RT;
    rts_set_current_request(&sender.cb);
    EXPECT_EQ(rts_input(report(RTS_MSG_RT), 2, &rts_lists[7]), 0);
    EXPECT_TRUE(sender.got().empty());
    EXPECT_TRUE(sibling.got().empty());
    EXPECT_EQ(mask.got(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
    EXPECT_EQ(bit30.got(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
    EXPECT_EQ(other.got(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 7}}));
    // The own-process mask is per type: bit 49 admits a type-49 report, bit 17 does not.
    mask.cb.rtcb_ownmask = 1ull << 17;
    EXPECT_EQ(rts_input(report(49), 0, &rts_lists[7]), 0);
    EXPECT_EQ(mask.got().size(), 1u);
    mask.cb.rtcb_ownmask = 1ull << 49;
    EXPECT_EQ(rts_input(report(49), 0, &rts_lists[7]), 0);
    EXPECT_EQ(mask.got().size(), 2u);
    // The kernel's own changes: origin 1, nobody suppressed.
    rts_set_current_request(nullptr);
    EXPECT_EQ(rts_input(report(RTS_MSG_RT), 2, &rts_lists[7]), 0);
    EXPECT_EQ(sender.got(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
    EXPECT_EQ(other.got().back(), (std::pair<uint32_t, uint32_t>{4, 1}));
}

TEST_F(Listen, FamilyFilterAndFullBufferGap) {
    Sock inet(1, 3, 2), any(2, 3, 0), full(3, 3, 0);
    for (Sock* s : {&inet, &any, &full}) ASSERT_EQ(rts_setflags(&s->cb, 1u << 6), 0);
    EXPECT_EQ(rts_input(report(RTS_MSG_RNH), 28, &rts_lists[6]), 0);
    EXPECT_TRUE(inet.got().empty());
    EXPECT_EQ(inet.cb.rtcb_seq, 0u);
    EXPECT_EQ(any.got().size(), 1u);
    full.so.so_rcv.sb_hiwat = 10;  // smaller than a report: missed, but numbered
    EXPECT_EQ(rts_input(report(RTS_MSG_RNH), 2, &rts_lists[6]), 0);
    full.so.so_rcv.sb_hiwat = 32768;
    EXPECT_EQ(rts_input(report(RTS_MSG_RNH, 3000), 2, &rts_lists[6]), 0);  // a chain: copies share clusters
    EXPECT_EQ(full.got(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {3, 1}}));
    EXPECT_EQ(inet.got(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 1}}));
    // A report that could not be built still advances the counters of would-be receivers.
    rts_bumpseq(&rts_lists[6], 28, RTS_MSG_RNH);
    EXPECT_EQ(inet.cb.rtcb_seq, 2u);
    EXPECT_EQ(any.cb.rtcb_seq, 4u);
    EXPECT_EQ(any.rwakeups, 3u);
}

TEST_F(Listen, NobodyListeningFreesTheReport) {
    EXPECT_EQ(rts_input(report(RTS_MSG_RT), 0, &rts_lists[9]), 0);
}

}  // namespace
}  // namespace rk
