// The "console" node in front of the console's own terminal device: opens and closes of
// the two are tracked together, writes reach the device and the message buffer, and without
// the interposition the node is harmless.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host.h"
#include "kern/conf/conf.h"
#include "kern/support/msgbuf.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/fd/uio.h"
#include "tty/cons.h"
#include "tty/tty.h"

SET_DECLARE(sysctl_set);

namespace rk {
namespace {

constexpr int PHYS_MAJOR = 120;  // a switch of this test's own

// The console's terminal device: counts its opens and closes and keeps what is written.
struct Phys {
    int opens, closes, open_error;
    specinfo* last_open;
    std::string written;
} phys;

int phys_open(specinfo* dev, int, int, proc*) {
    phys.opens++;
    phys.last_open = dev;
    return phys.open_error;
}
int phys_close(specinfo*, int, int, proc*) {
    phys.closes++;
    return 0;
}
int phys_write(specinfo*, uio* uio, int) {
    std::string chunk(static_cast<size_t>(uio->uio_resid), '\0');
    int error = uiomove(chunk.data(), uio->uio_resid, uio);
    phys.written += chunk;
    return error;
}

cdevsw phys_sw = {phys_open, phys_close, noread, phys_write, noioctl, seltrue, nommap, nostrategy,
                  "physcons", PHYS_MAJOR, nodump, nopsize, D_TTY, -1};

void no_putc(consdev*, int) {}

class ConsNode : public ::testing::Test {
protected:
    void SetUp() override {
        phys = {};
        phys_sw.d_open = phys_open;
        phys_sw.d_close = phys_close;
        area_.assign(4096, 0);
        msgbufmapped = 0;
        msgbufp = nullptr;
        msgbufinit(area_.data(), area_.size());
        saved_ = cn_tab;
        cons_ = {"test", nullptr, nullptr, no_putc, make_dev(&phys_sw, 0, 0, 0, 0600, "ttyt0")};
        cn_tab = &cons_;
        node_ = make_dev(&cn_cdevsw, 0, 0, 0, 0700, "console");
        tty_ = {};
        cons_.cn_dev->si_un.tty.si_tty = &tty_;
    }
    void TearDown() override {
        cn_mute = 0;
        cnuninit();
        cn_tab = saved_;
        msgbufp = nullptr;
    }
    // Writes text through a switch's write entry; the request's residue after it.
    static int write(specinfo* dev, const std::string& text) {
        std::string copy = text;
        iovec iov = {copy.data(), copy.size()};
        uio u{&iov, 1, 0, static_cast<int>(copy.size()), UIO_SYSSPACE, UIO_WRITE, nullptr};
        EXPECT_EQ(devsw(dev)->d_write(dev, &u, 0), 0);
        return u.uio_resid;
    }
    static std::string logged() {
        std::string s;
        for (uint32_t i = msgbufp->msg_bufr; i != msgbufp->msg_bufx; i = (i + 1) % msgbufp->msg_size)
            s.push_back(msgbuf_text(msgbufp)[i]);
        return s;
    }
    int open(specinfo* dev) { return devsw(dev)->d_open(dev, 3, 0, nullptr); }
    int close(specinfo* dev) { return devsw(dev)->d_close(dev, 3, 0, nullptr); }

    std::vector<char> area_;
    consdev* saved_;
    consdev cons_;
    specinfo* node_;
    tty tty_;
};

TEST_F(ConsNode, WithoutInterpositionTheNodeDropsWritesAndOpensNothing) {
    EXPECT_EQ(open(node_), 0);
    EXPECT_EQ(write(node_, "lost\n"), 0);  // consumed
    EXPECT_EQ(phys.opens, 0);
    EXPECT_EQ(phys.written, "");
    EXPECT_EQ(close(node_), 0);
    EXPECT_EQ(phys.closes, 0);
}

TEST_F(ConsNode, WritesReachTheDeviceAndTheMessageBuffer) {
    cninit_finish();
    ASSERT_EQ(open(node_), 0);
    EXPECT_EQ(phys.last_open, cons_.cn_dev);  // the device's own open, with its own record
    EXPECT_EQ(node_->si_un.tty.si_tty, &tty_);
    EXPECT_EQ(write(node_, "no shell yet\n"), 0);
    EXPECT_EQ(phys.written, "no shell yet\n");
    EXPECT_NE(logged().find("no shell yet\n"), std::string::npos) << logged();
    EXPECT_EQ(close(node_), 0);  // the switch's state outlives the test
}

TEST_F(ConsNode, TheDeviceClosesOnlyWhenNeitherItNorTheNodeIsOpen) {
    cninit_finish();
    specinfo* dev = cons_.cn_dev;
    ASSERT_EQ(open(node_), 0);
    ASSERT_EQ(open(dev), 0);  // through its own switch, which now tracks it
    EXPECT_EQ(phys.opens, 2);
    tty_.t_session = reinterpret_cast<session*>(&tty_);
    tty_.t_pgrp = reinterpret_cast<pgrp*>(&tty_);
    EXPECT_EQ(close(dev), 0);
    EXPECT_EQ(phys.closes, 0) << "the node still holds the line";
    EXPECT_EQ(tty_.t_session, nullptr);
    EXPECT_EQ(tty_.t_pgrp, nullptr);
    EXPECT_EQ(close(node_), 0);
    EXPECT_EQ(phys.closes, 1);

    ASSERT_EQ(open(dev), 0);
    ASSERT_EQ(open(node_), 0);
    EXPECT_EQ(close(node_), 0);
    EXPECT_EQ(phys.closes, 1) << "the device itself is still open";
    EXPECT_EQ(close(dev), 0);
    EXPECT_EQ(phys.closes, 2);
}

TEST_F(ConsNode, AFailedOpenThroughTheNodeLeavesNothingOpen) {
    cninit_finish();
    phys.open_error = ENXIO;
    EXPECT_EQ(open(node_), ENXIO);
    EXPECT_EQ(phys.closes, 1);
    phys.open_error = 0;
    EXPECT_EQ(write(node_, "x"), 0);  // still interposed: the write goes through
    EXPECT_EQ(phys.written, "x");
}

TEST_F(ConsNode, UninitGivesTheDeviceItsOwnEntriesBack) {
    cninit_finish();
    cninit_finish();  // a second completion must not take the node's entries for the device's
    EXPECT_NE(phys_sw.d_open, phys_open);
    cnuninit();
    EXPECT_EQ(phys_sw.d_open, phys_open);
    EXPECT_EQ(phys_sw.d_close, phys_close);
    EXPECT_EQ(write(node_, "dropped"), 0);
    EXPECT_EQ(phys.written, "");
}

// The interposed entries are the driver's, shared by all its units: another port of the
// console's driver opens and closes as itself and leaves the console's line alone.
TEST_F(ConsNode, OtherUnitsOfTheConsoleDriverOpenAndCloseAsThemselves) {
    cninit_finish();
    specinfo* other = make_dev(&phys_sw, 1, 0, 0, 0600, "ttyt1");
    tty other_tty{};
    other->si_un.tty.si_tty = &other_tty;
    ASSERT_EQ(open(node_), 0);
    ASSERT_EQ(open(other), 0);
    EXPECT_EQ(phys.last_open, other);
    tty_.t_session = reinterpret_cast<session*>(&tty_);
    other_tty.t_session = reinterpret_cast<session*>(&other_tty);
    EXPECT_EQ(close(other), 0);
    EXPECT_EQ(phys.closes, 1) << "the other unit's close reaches the driver";
    EXPECT_EQ(tty_.t_session, reinterpret_cast<session*>(&tty_)) << "the console keeps its session";
    EXPECT_EQ(close(node_), 0);
    EXPECT_EQ(phys.closes, 2) << "the console's line closes with the node";
}

// Writes kern.consmute; the error.
int set_consmute(int value) {
    int oid[CTL_MAXNAME], meta[2] = {0, SYSCTL_META_NAME2OID};
    size_t len = sizeof oid;
    const char name[] = "kern.consmute";
    if (int error = kernel_sysctl(nullptr, meta, 2, oid, &len, name, strlen(name), &len); error != 0) return error;
    return kernel_sysctl(nullptr, oid, static_cast<u_int>(len / sizeof(int)), nullptr, nullptr, &value, sizeof value,
                         nullptr);
}

TEST_F(ConsNode, MutingClosesTheLineAndUnmutingOpensItAgain) {
    static std::once_flag once;
    std::call_once(once, [] { sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set)); });
    cninit_finish();
    ASSERT_EQ(open(node_), 0);
    ASSERT_EQ(set_consmute(1), 0);
    EXPECT_EQ(cn_mute, 1);
    EXPECT_EQ(phys.closes, 1) << "the line the node held is closed";
    EXPECT_EQ(phys_sw.d_open, phys_open) << "the interposition is undone";
    EXPECT_EQ(write(node_, "silent"), 0);
    EXPECT_EQ(phys.written, "");
    EXPECT_EQ(cngetc(), -1);
    ASSERT_EQ(set_consmute(0), 0);
    EXPECT_EQ(phys.opens, 2) << "the node's line is opened again";
    EXPECT_EQ(write(node_, "back"), 0);
    EXPECT_EQ(phys.written, "back");
    EXPECT_EQ(close(node_), 0);
    EXPECT_EQ(phys.closes, 2);
}

}  // namespace
}  // namespace rk
