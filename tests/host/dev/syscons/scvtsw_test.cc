// Moving between two screens of a unit without an adapter: automatic switches and the ones
// refused, the hand-shake with a screen's owner in process mode (release refused and allowed,
// acquisition acknowledged), repeated requests while the owner does not answer, an owner that
// died, a device closed mid-switch, and the VT and keyboard ioctls' hostile values.
#include <gtest/gtest.h>

#include <climits>

#include "dev/syscons/scvt.h"
#include "fake_screen.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "proc_world.h"
#include "tty/cons.h"
#include "tty/tty.h"

namespace rk {
namespace {

constexpr u_long VT_OPENQRY = 0x40047601, VT_SETMODE = 0x80087602, VT_RELDISP = 0x20007604,
                 VT_ACTIVATE = 0x20007605, VT_WAITACTIVE = 0x20007606, VT_GETACTIVE = 0x40047607,
                 VT_GETINDEX = 0x40047608;
constexpr int RELSIG = 30, ACQSIG = 31;
constexpr int COLS = 8, ROWS = 2;

class VtSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        host::process_world_reset();
        for (auto& h : pidtbl_) h.init();
        pidhashtbl = pidtbl_;
        pidhash = HASH_MASK;
        for (int i = 0; i < 2; i++) make_proc(i);
        sc_.unit = 0;
        sc_.vtys = 2;
        sc_.dev = devs_;
        sc_.keyboard = sc_.adapter = -1;
        for (int i = 0; i < 2; i++) {
            fake_screen(&sc_, &scr_[i], i, COLS, ROWS, cells_[i], &dev_[i], &tty_[i]);
            devs_[i] = &dev_[i];
        }
        sc_.cur_scp = &scr_[0];
        saved_console_ = sc_console;
        saved_unit_ = sc_console_unit;
        sc_console = &scr_[0];
        sc_console_unit = 0;
        cons_unavail = 0;
    }
    void TearDown() override {
        sc_console = saved_console_;
        sc_console_unit = saved_unit_;
        cons_unavail = 0;
        pidhashtbl = nullptr;
        cold = 1;
    }
    void make_proc(int i) {
        proc& p = procs_[i];
        p = proc{};
        p.p_pid = 40 + i;
        p.p_flag = P_RESIDENT;
        p.p_stat = PSTATE_RUN;
        ps_[i] = procsig{};
        acts_[i] = sigacts{};
        ps_[i].ps_sigacts = &acts_[i];
        ps_[i].ps_refcnt = 1;
        p.p_procsig = &ps_[i];
        p.p_stats = &stats_[i];
        pcred_[i] = {&cred_, 1000, 1000, 1000, 1000, 1, nullptr};
        p.p_cred = &pcred_[i];
        siginit(&p);
        allproc.insert_head(&p);
        pidhashhead(p.p_pid)->insert_head(&p);
    }
    int ioctl(int screen, u_long cmd, int v, proc* p) {
        return sc_vt_kbd_ioctl(&scr_[screen], &tty_[screen], cmd, reinterpret_cast<caddr_t>(&v), 0, p);
    }
    int set_process_mode(int screen, proc* p, int16_t rel = RELSIG, int16_t acq = ACQSIG) {
        vt_mode m{VT_PROCESS, 0, rel, acq, RELSIG};
        return sc_vt_kbd_ioctl(&scr_[screen], &tty_[screen], VT_SETMODE, reinterpret_cast<caddr_t>(&m), 0, p);
    }
    int current() const { return sc_.cur_scp->index; }
    static bool pending(const proc& p, int sig) { return sigismember(&p.p_siglist, sig); }
    void clear_signals(proc& p) { sigemptyset(&p.p_siglist); }
    proc& owner() { return procs_[0]; }
    proc& other() { return procs_[1]; }

    static constexpr u_long HASH_MASK = 7;
    pid_list pidtbl_[HASH_MASK + 1];
    proc procs_[2];
    procsig ps_[2];
    sigacts acts_[2];
    proc_stats stats_[2];
    cred cred_{};
    proc_cred pcred_[2]{};
    sc_softc sc_{};
    scr_stat scr_[2]{};
    uint16_t cells_[2][COLS * ROWS]{};
    specinfo dev_[2]{};
    specinfo* devs_[2]{};
    tty tty_[2]{};
    scr_stat* saved_console_ = nullptr;
    int saved_unit_ = -1;
};

TEST_F(VtSwitch, AutomaticSwitchesAndRefusals) {
    EXPECT_EQ(sc_switch_scr(&sc_, 1), 0);
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(sc_.switch_in_progress, 0);
    tty_[0].t_state = 0;  // the console screen is a target even when its terminal is closed
    EXPECT_EQ(sc_switch_scr(&sc_, 0), 0);
    EXPECT_EQ(current(), 0);
    tty_[0].t_state = TS_ISOPEN;
    tty_[1].t_state = 0;
    EXPECT_EQ(sc_switch_scr(&sc_, 1), EINVAL) << "a screen nobody has open";
    tty_[1].t_state = TS_ISOPEN;
    for (int bad : {2, -1, INT_MIN, INT_MAX}) EXPECT_EQ(sc_switch_scr(&sc_, bad), EINVAL) << bad;
    scr_[0].status |= GRAPHICS_MODE;
    EXPECT_EQ(sc_switch_scr(&sc_, 1), EINVAL) << "an open graphics screen in automatic mode is not left";
    EXPECT_EQ(current(), 0);
    scr_[0].status &= ~GRAPHICS_MODE;
    int active = 0;
    ASSERT_EQ(sc_vt_kbd_ioctl(&scr_[1], &tty_[1], VT_GETACTIVE, reinterpret_cast<caddr_t>(&active), 0, &other()), 0);
    EXPECT_EQ(active, 1);
    for (int bad : {0, 3, -5, INT_MIN}) EXPECT_EQ(ioctl(1, VT_ACTIVATE, bad, &other()), EINVAL) << bad;
    EXPECT_EQ(ioctl(1, VT_ACTIVATE, 2, &other()), 0);
    EXPECT_EQ(current(), 1);
    // Waiting for the screen shown, or naming it by number, returns at once.
    for (int n : {0, 2}) EXPECT_EQ(ioctl(1, VT_WAITACTIVE, n, &other()), 0) << n;
    int v = 0;
    ASSERT_EQ(sc_vt_kbd_ioctl(&scr_[0], &tty_[0], VT_GETINDEX, reinterpret_cast<caddr_t>(&v), 0, &other()), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(sc_vt_kbd_ioctl(&scr_[0], &tty_[0], VT_OPENQRY, reinterpret_cast<caddr_t>(&v), 0, &other()), EINVAL)
        << "every screen open";
    tty_[1].t_state = 0;
    ASSERT_EQ(sc_vt_kbd_ioctl(&scr_[0], &tty_[0], VT_OPENQRY, reinterpret_cast<caddr_t>(&v), 0, &other()), 0);
    EXPECT_EQ(v, 2) << "the first closed screen, counted from 1";
}

TEST_F(VtSwitch, ReleaseIsTheOwnersToRefuseOrAllow) {
    ASSERT_EQ(set_process_mode(0, &owner()), 0);
    EXPECT_EQ(cons_unavail, 1) << "the console screen is held";
    EXPECT_EQ(set_process_mode(0, &other()), EPERM) << "another live owner holds it";
    EXPECT_EQ(sc_switch_scr(&sc_, 1), 0);
    EXPECT_EQ(current(), 0) << "waiting for the owner";
    EXPECT_TRUE(scr_[0].status & SWITCH_WAIT_REL);
    EXPECT_TRUE(pending(owner(), RELSIG));
    EXPECT_EQ(ioctl(0, VT_RELDISP, 1, &other()), EPERM);
    EXPECT_EQ(ioctl(0, VT_RELDISP, 2, &owner()), EINVAL) << "an acknowledgement that matches no wait";
    EXPECT_EQ(ioctl(0, VT_RELDISP, 0, &owner()), 0);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(sc_.switch_in_progress, 0);
    EXPECT_EQ(ioctl(0, VT_RELDISP, 0, &owner()), EINVAL) << "nothing to refuse any more";
    EXPECT_EQ(sc_switch_scr(&sc_, 1), 0);
    EXPECT_EQ(ioctl(0, VT_RELDISP, 1, &owner()), 0);
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(sc_.switch_in_progress, 0);
    EXPECT_EQ(cons_unavail, 0);
    EXPECT_EQ(ioctl(0, VT_RELDISP, 1, &owner()), EINVAL) << "not the current screen";
}

TEST_F(VtSwitch, RepeatedRequestsResendThenCancel) {
    ASSERT_EQ(set_process_mode(0, &owner()), 0);
    ASSERT_EQ(sc_switch_scr(&sc_, 1), 0);
    clear_signals(owner());
    EXPECT_EQ(sc_switch_scr(&sc_, 1), EINVAL);
    EXPECT_FALSE(pending(owner(), RELSIG));
    EXPECT_EQ(sc_switch_scr(&sc_, 1), EINVAL);
    EXPECT_TRUE(pending(owner(), RELSIG)) << "the second further request sends the signal again";
    EXPECT_EQ(sc_switch_scr(&sc_, 1), EINVAL);
    EXPECT_TRUE(scr_[0].status & SWITCH_WAIT_REL);
    EXPECT_EQ(sc_switch_scr(&sc_, 1), EINVAL);
    EXPECT_FALSE(scr_[0].status & SWITCH_WAIT_REL) << "the fourth cancels the wait";
    EXPECT_EQ(sc_.switch_in_progress, 0);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(sc_switch_scr(&sc_, 1), 0) << "a new request starts over";
    EXPECT_TRUE(scr_[0].status & SWITCH_WAIT_REL);
}

TEST_F(VtSwitch, ADeadOwnerIsForgotten) {
    ASSERT_EQ(set_process_mode(0, &owner()), 0);
    ASSERT_EQ(sc_switch_scr(&sc_, 1), 0);
    pidhashhead(owner().p_pid)->remove(&owner());  // pfind no longer finds it
    EXPECT_EQ(sc_switch_scr(&sc_, 1), EINVAL);
    EXPECT_EQ(current(), 1) << "the pending switch completed";
    EXPECT_EQ(sc_.switch_in_progress, 0);
    EXPECT_EQ(set_process_mode(0, &other()), 0) << "a dead owner does not keep the screen";
}

TEST_F(VtSwitch, AcquisitionIsAcknowledged) {
    ASSERT_EQ(set_process_mode(1, &owner()), 0);
    EXPECT_EQ(cons_unavail, 0) << "not the current screen";
    EXPECT_EQ(sc_switch_scr(&sc_, 1), 0);
    EXPECT_EQ(current(), 1);
    EXPECT_TRUE(scr_[1].status & SWITCH_WAIT_ACQ);
    EXPECT_TRUE(pending(owner(), ACQSIG));
    EXPECT_EQ(cons_unavail, 1);
    EXPECT_EQ(ioctl(1, VT_RELDISP, 2, &owner()), 0);
    EXPECT_EQ(sc_.switch_in_progress, 0);
    vt_mode back{VT_AUTO, 0, 0, 0, 0};
    ASSERT_EQ(sc_vt_kbd_ioctl(&scr_[1], &tty_[1], VT_SETMODE, reinterpret_cast<caddr_t>(&back), 0, &owner()), 0);
    EXPECT_EQ(cons_unavail, 0);
}

TEST_F(VtSwitch, ClosingMidSwitchCompletesIt) {
    ASSERT_EQ(set_process_mode(0, &owner()), 0);
    ASSERT_EQ(sc_switch_scr(&sc_, 1), 0);
    sc_vt_close(&scr_[0]);
    EXPECT_EQ(current(), 1);
    EXPECT_EQ(scr_[0].smode.mode, VT_AUTO);
    EXPECT_EQ(scr_[0].proc, nullptr);
}

TEST_F(VtSwitch, HostileValuesChangeNothing) {
    for (int16_t sig : {int16_t{0}, int16_t{32}, int16_t{-1}}) {
        EXPECT_EQ(set_process_mode(0, &owner(), sig), EINVAL) << sig;
        EXPECT_EQ(set_process_mode(0, &owner(), RELSIG, sig), EINVAL) << sig;
    }
    EXPECT_EQ(scr_[0].smode.mode, VT_AUTO);
    struct Case {
        u_long cmd;
        int v;
    } cases[] = {{KDSKBMODE, 3}, {KDSKBMODE, -1}, {KDSKBSTATE, 16}, {KDSKBSTATE, -1}, {KDSETLED, 8},
                 {KDSETLED, INT_MIN}, {KDSETRAD, 128}};
    for (const Case& c : cases) EXPECT_EQ(ioctl(0, c.cmd, c.v, &other()), EINVAL) << std::hex << c.cmd << " " << c.v;
    for (int n : {-1, 3, INT_MAX, INT_MIN}) EXPECT_EQ(ioctl(0, VT_WAITACTIVE, n, &other()), EINVAL) << n;
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(scr_[0].kbd_mode, K_XLATE);
    EXPECT_EQ(scr_[0].status & LOCK_MASK, 0);
    EXPECT_EQ(ioctl(1, KDSKBSTATE, CLKED | NLKED, &other()), 0) << "a screen not shown keeps its bits";
    EXPECT_EQ(scr_[1].status & LOCK_MASK, CLKED | NLKED);
}

}  // namespace
}  // namespace rk
