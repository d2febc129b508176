// Pulse-per-second capture: capabilities, edges and ioctls.
#include <gtest/gtest.h>

#include "kern/systm.h"
#include "kern/time/time.h"
#include "kern/time/timepps.h"
#include "kern/time/timetc.h"

namespace rk {
namespace {

uint32_t no_count(struct timecounter*) { return 0; }

// A 1 MHz counter copy at uptime 100.25 s whose count was 5000 then; boot at 1000 s.
class Pps : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = timecounter;
        saved_boot_ = boottime;
        tc_ = {no_count, nullptr, 0xffffffff, 1000000, "pps-test"};
        uint64_t scale = (uint64_t(1000000000) << 32) / 1000000;
        tc_.tc_scale_nano_i = static_cast<uint32_t>(scale >> 32);
        tc_.tc_scale_nano_f = static_cast<uint32_t>(scale);
        tc_.tc_offset_count = 5000;
        tc_.tc_offset_sec = 100;
        tc_.tc_offset_nano = uint64_t(250000000) << 32;
        tc_.tc_other = tc_.tc_tweak = tc_.tc_avail = &tc_;
        timecounter = &tc_;
        boottime = {1000, 0};
        ps_ = {};
        ps_.ppscap = PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
        pps_init(&ps_);
    }
    void TearDown() override {
        timecounter = saved_;
        boottime = saved_boot_;
    }
    struct timecounter tc_;
    struct timecounter* saved_;
    timeval saved_boot_;
    pps_state ps_;
};

TEST_F(Pps, CapabilitiesFollowCaptures) {
    EXPECT_EQ(ps_.ppscap, PPS_CAPTUREASSERT | PPS_CAPTURECLEAR | PPS_OFFSETASSERT | PPS_OFFSETCLEAR | PPS_TSFMT_TSPEC);
    pps_state only_assert{};
    only_assert.ppscap = PPS_CAPTUREASSERT;
    pps_init(&only_assert);
    EXPECT_EQ(only_assert.ppscap, PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC);
}

TEST_F(Pps, FirstEdgeSynchronisesLaterEdgesAreStamped) {
    pps_event(&ps_, &tc_, 6000, PPS_ASSERT_EVENT);
    EXPECT_EQ(ps_.ppsinfo.assert_sequence, 0u) << "the first edge only records the counter";
    pps_event(&ps_, &tc_, 5500, PPS_ASSERT_EVENT);
    EXPECT_EQ(ps_.ppsinfo.assert_sequence, 1u);
    EXPECT_EQ(ps_.ppsinfo.assert_tu.tspec.tv_sec, 1100);
    EXPECT_EQ(ps_.ppsinfo.assert_tu.tspec.tv_nsec, 250500000);
    pps_event(&ps_, &tc_, 5500, PPS_ASSERT_EVENT);
    EXPECT_EQ(ps_.ppsinfo.assert_sequence, 1u) << "the same count is not a new edge";

    // A clear edge with an offset that carries into the next second.
    pps_params p{};
    p.mode = PPS_CAPTURECLEAR | PPS_OFFSETCLEAR;
    p.clear_off_tu.tspec = {0, 800000000};
    ASSERT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, reinterpret_cast<caddr_t>(&p), &ps_), 0);
    pps_event(&ps_, &tc_, 5000 + 10, PPS_CLEAR_EVENT);
    EXPECT_EQ(ps_.ppsinfo.clear_sequence, 1u);
    EXPECT_EQ(ps_.ppsinfo.clear_tu.tspec.tv_sec, 1101);
    EXPECT_EQ(ps_.ppsinfo.clear_tu.tspec.tv_nsec, 50010000);

    // Edges stamped by a counter other than the one in use resynchronise.
    struct timecounter other = tc_;
    other.tc_name = "other";
    pps_event(&ps_, &other, 7000, PPS_CLEAR_EVENT);
    EXPECT_EQ(ps_.ppsinfo.clear_sequence, 1u);
    EXPECT_EQ(ps_.ppstc, &other);
}

TEST_F(Pps, Ioctls) {
    int32_t cap = 0;
    EXPECT_EQ(pps_ioctl(PPS_IOC_CREATE, nullptr, &ps_), 0);
    EXPECT_EQ(pps_ioctl(PPS_IOC_DESTROY, nullptr, &ps_), 0);
    EXPECT_EQ(pps_ioctl(PPS_IOC_GETCAP, reinterpret_cast<caddr_t>(&cap), &ps_), 0);
    EXPECT_EQ(cap, ps_.ppscap);

    pps_params p{};
    p.mode = 0x4;  // not a capability
    EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, reinterpret_cast<caddr_t>(&p), &ps_), EINVAL);
    p.mode = PPS_CAPTUREASSERT;
    p.api_version = 7;
    EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, reinterpret_cast<caddr_t>(&p), &ps_), 0);
    pps_params got{};
    EXPECT_EQ(pps_ioctl(PPS_IOC_GETPARAMS, reinterpret_cast<caddr_t>(&got), &ps_), 0);
    EXPECT_EQ(got.api_version, 1);
    EXPECT_EQ(got.mode, PPS_CAPTUREASSERT);

    pps_fetch_args f{};
    f.tsformat = 0x2000;
    EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, reinterpret_cast<caddr_t>(&f), &ps_), EINVAL);
    f.tsformat = PPS_TSFMT_TSPEC;
    f.timeout = {1, 0};
    EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, reinterpret_cast<caddr_t>(&f), &ps_), EOPNOTSUPP);
    f.timeout = {0, 0};
    EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, reinterpret_cast<caddr_t>(&f), &ps_), 0);
    EXPECT_EQ(f.pps_info_buf.current_mode, PPS_CAPTUREASSERT);
    EXPECT_EQ(pps_ioctl(PPS_IOC_KCBIND, reinterpret_cast<caddr_t>(&f), &ps_), EOPNOTSUPP);
    EXPECT_EQ(pps_ioctl(0x12345678, reinterpret_cast<caddr_t>(&f), &ps_), ENOTTY);
}

}  // namespace
}  // namespace rk
