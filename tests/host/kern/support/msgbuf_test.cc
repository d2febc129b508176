// The message buffer: the ring, dropped characters, priorities and warm reboots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "kern/support/msgbuf.h"
#include "kern/systm.h"

namespace rk {
namespace {

constexpr size_t kRecord = sizeof(msgbuf);

class MsgbufTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // As at power-on: no buffer in use yet.
    static void reset() {
        msgbufmapped = 0;
        msgbufp = nullptr;
        lastpri = -1;
        dangling = 0;
    }
    // Each area is its own heap block of exactly its size, so a stray write is caught.
    static std::vector<char> area(size_t ring) { return std::vector<char>(ring + kRecord, 0); }
    static msgbuf* record(std::vector<char>& a) {
        return reinterpret_cast<msgbuf*>(a.data() + a.size() - kRecord);
    }
    static std::string unread() {
        std::string s;
        for (uint32_t i = msgbufp->msg_bufr; i != msgbufp->msg_bufx; i = (i + 1) % msgbufp->msg_size)
            s.push_back(msgbuf_text(msgbufp)[i]);
        return s;
    }
    static void put(const std::string& s, int pri = -1) {
        for (char c : s) msglogchar(c, pri);
    }
};

TEST_F(MsgbufTest, FreshAreaGetsARecord) {
    auto a = area(64);
    std::memset(a.data(), 'x', a.size());
    msgbufinit(a.data(), a.size());
    msgbuf* mbp = record(a);
    EXPECT_EQ(msgbufp, mbp);
    EXPECT_EQ(mbp->msg_magic, MSG_MAGIC);
    EXPECT_EQ(mbp->msg_size, 64u);
    EXPECT_EQ(mbp->msg_bufx, 0u);
    EXPECT_EQ(mbp->msg_bufr, 0u);
    EXPECT_EQ(mbp->msg_ptr, ptr_word(a.data()));
    EXPECT_EQ(a[10], '\0');  // the old text is cleared
    EXPECT_EQ(msgbufmapped, 1);
}

TEST_F(MsgbufTest, FullRingDropsTheOldest) {
    auto a = area(8);
    msgbufinit(a.data(), a.size());
    put("0123456789");
    EXPECT_EQ(unread(), "3456789");  // a ring of 8 holds 7 unread characters
    EXPECT_EQ(msgbufp->msg_bufx, 2u);
    EXPECT_EQ(msgbufp->msg_bufr, 3u);
}

TEST_F(MsgbufTest, DroppedCharacters) {
    auto a = area(32);
    put("lost");  // not mapped yet
    msgbufinit(a.data(), a.size());
    msglogchar('\0', -1);
    msglogchar('\r', 3);
    EXPECT_EQ(unread(), "");
}

TEST_F(MsgbufTest, PriorityPrefixes) {
    auto a = area(128);
    msgbufinit(a.data(), a.size());
    put("a\nb\n", 3);
    put("c\n");
    put("x", 6);
    put("y\n", 3);
    put("more", 3);
    put(" of y\n");
    put("t\n", 118);
    EXPECT_EQ(unread(), "<3>a\n<3>b\nc\n<6>x\n<3>y\n<3>more of y\n<118>t\n");
}

TEST_F(MsgbufTest, WarmRebootKeepsTheText) {
    auto a = area(64);
    msgbufinit(a.data(), a.size());
    put("before reboot\n");
    reset();
    msgbufinit(a.data(), a.size());
    EXPECT_EQ(unread(), "before reboot\n");
    put("after\n");
    EXPECT_EQ(unread(), "before reboot\nafter\n");
}

TEST_F(MsgbufTest, UntrustworthyRecordStartsOver) {
    struct Case {
        const char* what;
        void (*damage)(msgbuf*);
    } cases[] = {
        {"magic", [](msgbuf* m) { m->msg_magic = 0x1234; }},
        {"address", [](msgbuf* m) { m->msg_ptr += 4096; }},
        {"size", [](msgbuf* m) { m->msg_size = 0x7fffffff; }},
        {"size too small", [](msgbuf* m) { m->msg_size = 4; }},
        {"write index", [](msgbuf* m) { m->msg_bufx = m->msg_size; }},
        {"read index", [](msgbuf* m) { m->msg_bufr = 0xfffffff0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        auto a = area(64);
        msgbufinit(a.data(), a.size());
        put("old text\n");
        c.damage(record(a));
        reset();
        msgbufinit(a.data(), a.size());
        EXPECT_EQ(msgbufp->msg_size, 64u);
        EXPECT_EQ(unread(), "");
        EXPECT_EQ(a[0], '\0');
        put(std::string(200, 'n'));  // wraps several times inside the area
        EXPECT_EQ(unread(), std::string(63, 'n'));
    }
}

TEST_F(MsgbufTest, MovingTheBufferCarriesTheUnreadText) {
    auto a = area(16);
    msgbufinit(a.data(), a.size());
    put("0123456789abcdefXYZ");  // wrapped: the unread text is the last 15 characters
    std::string old = unread();
    auto b = area(64);
    msgbufinit(b.data(), b.size());
    EXPECT_EQ(msgbufp, record(b));
    EXPECT_EQ(unread(), old);
    EXPECT_EQ(msgbuf_unread(msgbufp), 15u);
}

TEST_F(MsgbufTest, DebuggerShowsTheWholeRingFromTheReadIndex) {
    host::console_take();
    db_show_msgbuf(0, false, -1, nullptr);
    EXPECT_EQ(host::console_take(), "msgbuf not mapped yet\n");

    auto a = area(8);
    msgbufinit(a.data(), a.size());
    put("abcdefghij");
    db_show_msgbuf(0, false, -1, nullptr);
    std::string out = host::console_take();
    EXPECT_NE(out.find("magic = 63062, size = 8, r= 3, w = 2"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 9), "defghijc\n");  // old text at the write index too
}

}  // namespace
}  // namespace rk
