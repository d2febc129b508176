// Firewall filters through the routing socket: the type-14, 22 and 23 writers, filters
// installed in pieces and read back in pieces, the refusals of each processor with their
// statistics cells, the group-15 reporter and replication type 7.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dfw_support.h"
#include "host.h"
#include "mbuf_host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "net/dfw/dfw.h"
#include "netrtsock/msg/rtsock_dfw.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtproc.h"

namespace rk::rtt {
namespace {

constexpr int AF_FW = 2;

Bytes filter_blob(uint32_t size, const std::string& name = "guard", int counters = 0) {
    dfwt::Blob b;
    b.name = name;
    b.actions = {{DFW_ACCEPT, 0, 0, 0, 0, 0, 1}, {DFW_DISCARD, 0, 0, 0, 0, 0, 2}};
    b.code = {dfwt::byte_test(0, 1, 1), dfwt::term(0), dfwt::term(1)};
    for (int i = 0; i < counters; i++) b.counters.push_back({"c" + std::to_string(i)});
    uint32_t base = static_cast<uint32_t>(b.build().size());
    if (size > base) b.fifth = size - base;
    return b.build();
}

Bytes dfw_msg(int op, u_int index, uint32_t total, uint32_t offset, const Bytes& piece, int whole = 1,
              int af = AF_FW) {
    auto f = fixed_part<rts_dfwmsg>(RTS_MSG_DFW, op);
    f.h.reserved = static_cast<uint8_t>(af);
    f.total = total;
    f.offset = offset;
    f.index = static_cast<uint16_t>(index);
    f.whole = static_cast<uint8_t>(whole);
    f.count = static_cast<uint16_t>(piece.size());
    Bytes tail = piece;
    pad4(tail);
    return message(f, tail);
}

Bytes slice(const Bytes& b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

class DfwMsgs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) {
            rts_init();
            rts_dfw_ifstate_init(nullptr);
        }
        inited = true;
    }
    void SetUp() override { host::console_take(); }
    void TearDown() override {
        Sock d(true, 99);
        for (u_int i = 1; i < 40; i++) (void)send(d, dfw_msg(RTM_OP_DELETE, i, 0, 0, {}, 0));
        EXPECT_EQ(rts_current_request(), nullptr);
    }
    static int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
    static void roomy(Sock& s) {
        s.so.so_rcv.sb_hiwat = 400000;
        s.so.so_rcv.sb_mbmax = 800000;
    }
    // Installs a filter in one message.
    static void install(Sock& d, u_int index, const Bytes& blob) {
        ASSERT_EQ(send(d, dfw_msg(RTM_OP_ADD, index, static_cast<uint32_t>(blob.size()), 0, blob)), 0);
    }
};

TEST(DfwWriters, GoldenImagesAndLengthPutWalk) {
    host::mbuf_setup_once();
    Bytes blob = filter_blob(400);
    // Header only: 40 + 324 bytes whatever the count; the whole flag carries the count.
    mbuf* m = rts_getbuf(rts_dfwmlen(0, 0), nullptr, M_DONTWAIT);
    ASSERT_EQ(rts_dfwmput(RTM_OP_ADD, 9, AF_FW, 5, 400, 0, 400, blob.data(), 0, m), 364);
    Bytes got(364);
    m_copydata(m, 0, 364, reinterpret_cast<caddr_t>(got.data()));
    m_freem(m);
    const uint8_t head[40] = {0x6c, 0x01, 36, 14, 9, 0, 0, 0, 0, 0, 0, 0, 40, 0, 1, 2,
                              0,    0,    0,  0,  0, 0, 0, 0, 0x90, 0x01, 0, 0, 0, 0, 0, 0,
                              5,    0,    0,  0,  0x44, 0x01, 0, 0};
    EXPECT_EQ(0, memcmp(got.data(), head, sizeof head));
    EXPECT_EQ(0, memcmp(&got[40], blob.data(), 324));
    // Every count from 0 to past a cluster: the length agrees with what put writes, the pad is zero.
    for (uint32_t n = 0; n <= 2100; n += (n < 12 ? 1 : 97)) {
        int len = rts_dfwmlen(1, n);
        mbuf* w = rts_getbuf(len, nullptr, M_DONTWAIT);
        ASSERT_NE(w, nullptr);
        Bytes src(n, 0xab);
        ASSERT_EQ(rts_dfwmput(RTM_OP_GET, 1, AF_FW, 1, n, 0, n, src.data(), 1, w), len) << n;
        Bytes out(static_cast<size_t>(len));
        m_copydata(w, 0, len, reinterpret_cast<caddr_t>(out.data()));
        m_freem(w);
        EXPECT_EQ(get16(out, 0), len);
        EXPECT_EQ(get16(out, 36), n);
        for (int i = 40 + static_cast<int>(n); i < len; i++) ASSERT_EQ(out[static_cast<size_t>(i)], 0) << n;
    }
}

TEST(DfwWriters, StatisticsSeriesMarkers) {
    host::mbuf_setup_once();
    int before = host::mbufs_in_use();
    struct Case {
        int clusters;
        std::vector<int> markers;
    } cases[] = {{0, {0}}, {1, {0}}, {31, {0}}, {32, {1, 2}}, {70, {1, 1, 2}}};
    for (const Case& c : cases) {
        mbuf* chain = nullptr;
        mbuf** at = &chain;
        for (int i = 0; i < c.clusters; i++) {
            mbuf* n = m_get(M_DONTWAIT, MT_DATA);
            ASSERT_TRUE(m_clget(n, M_DONTWAIT));
            n->m_len = 2048;
            memset(n->m_data, i, 2048);
            *at = n;
            at = &n->m_next;
        }
        mbuf* out = nullptr;
        ASSERT_EQ(rts_dfwsmput(RTM_OP_GET, 3, 1, AF_FW, 4, 5, "guard", chain, &out), 0);
        std::vector<int> seen;
        int data = 0;
        for (mbuf* p = out; p != nullptr; p = p->m_nextpkt) {
            Bytes h(48);
            m_copydata(p, 0, 48, reinterpret_cast<caddr_t>(h.data()));
            seen.push_back(h[22]);
            EXPECT_EQ(get16(h, 0), p->m_pkthdr.len);
            EXPECT_LE(p->m_pkthdr.len, 65535);
            EXPECT_EQ(h[3], RTS_MSG_DFWSTATS);
            EXPECT_EQ(h[23], 6);
            EXPECT_EQ(0, memcmp(&h[40], "guard", 6)) << "each message repeats the name";
            EXPECT_EQ(get16(h, 24), p->m_pkthdr.len - 48);
            data += get16(h, 24);
        }
        EXPECT_EQ(seen, c.markers) << c.clusters;
        EXPECT_EQ(data, c.clusters * 2048);
        rts_free_mbuf_pktlist(out);
    }
    EXPECT_EQ(host::mbufs_in_use(), before);
}

TEST_F(DfwMsgs, LargeFilterInstalledInPiecesAndReadBackInPieces) {
    Sock d(true);
    roomy(d);
    Bytes blob = filter_blob(70000);
    ASSERT_EQ(blob.size(), 70000u);
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_ADD, 3, 70000, 0, slice(blob, 0, DFW_PIECE_MAX))), 0);
    EXPECT_EQ(send(d, dfw_msg(RTM_OP_GET, 3, 0, 0, {}, 0)), ENOENT) << "not installed before its last piece";
    // The get discarded the assembly: a continuation now has nothing to continue.
    EXPECT_EQ(send(d, dfw_msg(RTM_OP_ADD, 3, 70000, DFW_PIECE_MAX, slice(blob, DFW_PIECE_MAX, 70000 - DFW_PIECE_MAX))),
              EINVAL);
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_ADD, 3, 70000, 0, slice(blob, 0, DFW_PIECE_MAX))), 0);
    EXPECT_EQ(send(d, dfw_msg(RTM_OP_ADD, 3, 70000, 65000, slice(blob, 65000, 5000))), ENETRESET);
    EXPECT_EQ(d.cb.rtcb_pending_filter, nullptr);
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_ADD, 3, 70000, 0, slice(blob, 0, DFW_PIECE_MAX))), 0);
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_ADD, 3, 70000, DFW_PIECE_MAX, slice(blob, DFW_PIECE_MAX, 70000 - DFW_PIECE_MAX))),
              0);
    EXPECT_EQ(d.cb.rtcb_pending_filter, nullptr);
    EXPECT_TRUE(d.reply().empty());

    // Whole: two messages straight on the socket; header only: one of 364 bytes.
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_GET, 3, 0, 0, {}, 1)), 0);
    Bytes a = d.reply(), b = d.reply();
    ASSERT_EQ(a.size(), 40u + ((DFW_PIECE_MAX + 3) & ~3u)) << "the largest piece, padded";
    ASSERT_EQ(b.size(), 40u + ((70000 - DFW_PIECE_MAX + 3) & ~3u));
    EXPECT_EQ(get32(a, 24), 70000u);
    EXPECT_EQ(get32(b, 24), 70000u);
    EXPECT_EQ(get32(a, 28), 0u);
    EXPECT_EQ(get32(b, 28), DFW_PIECE_MAX);
    EXPECT_EQ(get32(a, 4), 4711u);
    EXPECT_EQ(0, memcmp(&b[40 + 4500], &blob[DFW_PIECE_MAX + 4500], 9)) << "the filter's own bytes";
    EXPECT_TRUE(d.reply().empty());
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_GET, 3, 0, 0, {}, 0)), 0);
    Bytes h = d.reply();
    ASSERT_EQ(h.size(), 364u);
    EXPECT_EQ(get32(h, 24), 70000u);
    EXPECT_EQ(0, memcmp(&h[40 + 9], "guard", 6));
    // A receive buffer that cannot hold both pieces refuses the whole read.
    Sock small(false, 61);
    EXPECT_EQ(send(small, dfw_msg(RTM_OP_GET, 3, 0, 0, {}, 1)), EMSGSIZE);
    EXPECT_TRUE(small.reply().empty());
    // Getnext from 0 finds it, and anyone may read.
    ASSERT_EQ(send(small, dfw_msg(RTM_OP_GETNEXT, 0, 0, 0, {}, 0)), 0);
    EXPECT_EQ(get16(small.reply(), 32), 3);
}

TEST_F(DfwMsgs, RefusalsInOrderWithTheirCells) {
    Sock d(true), user(false, 62);
    Bytes blob = filter_blob(440);
    const uint32_t n = static_cast<uint32_t>(blob.size());
    install(d, 4, blob);
    Bytes bad = blob;
    bad[0] ^= 0xff;  // no magic
    auto fixed24 = dfw_msg(RTM_OP_GET, 4, 0, 0, {}, 0);
    fixed24[12] = 24;
    auto beyond = dfw_msg(RTM_OP_GET, 4, 0, 0, {}, 0);
    beyond[36] = 8;  // claims 8 filter bytes that are not there
    int before = host::mbufs_in_use();
    struct Case {
        const char* what;
        Sock* s;
        Bytes msg;
        int op, err;
    } cases[] = {
        {"fixed part of 24", &d, fixed24, RTM_OP_GET, EINVAL},
        {"filter bytes beyond the message", &d, beyond, RTM_OP_GET, EMSGSIZE},
        {"first piece of 300", &d, dfw_msg(RTM_OP_ADD, 5, 300, 0, slice(blob, 0, 300)), RTM_OP_ADD, EMSGSIZE},
        {"total below the piece", &d, dfw_msg(RTM_OP_ADD, 5, 350, 0, blob), RTM_OP_ADD, EMSGSIZE},
        {"continuation alone", &d, dfw_msg(RTM_OP_ADD, 5, n, 100, slice(blob, 100, 300)), RTM_OP_ADD, EINVAL},
        {"get with 100 filter bytes", &d, dfw_msg(RTM_OP_GET, 4, 0, 0, slice(blob, 0, 100)), RTM_OP_GET, EINVAL},
        {"a filter that fails its check", &d, dfw_msg(RTM_OP_ADD, 5, n, 0, bad), RTM_OP_ADD, EINVAL},
        {"index 0", &d, dfw_msg(RTM_OP_ADD, 0, n, 0, blob), RTM_OP_ADD, EINVAL},
        {"huge total", &d, dfw_msg(RTM_OP_ADD, 5, 0xfffffff0u, 0, blob), RTM_OP_ADD, ENOMEM},
        {"missing filter", &d, dfw_msg(RTM_OP_DELETE, 6, 0, 0, {}, 0), RTM_OP_DELETE, ENOENT},
        {"unprivileged add", &user, dfw_msg(RTM_OP_ADD, 5, n, 0, blob), RTM_OP_ADD, EPERM},
        {"unprivileged change", &user, dfw_msg(RTM_OP_CHANGE, 4, n, 0, blob), RTM_OP_CHANGE, EPERM},
        {"unprivileged delete", &user, dfw_msg(RTM_OP_DELETE, 4, 0, 0, {}, 0), RTM_OP_DELETE, EPERM},
    };
    for (const Case& c : cases) {
        uint64_t cell = c.s->errors(RTS_MSG_DFW, c.op);
        EXPECT_EQ(send(*c.s, c.msg), c.err) << c.what;
        EXPECT_EQ(c.s->errors(RTS_MSG_DFW, c.op), cell + 1) << c.what;
        EXPECT_EQ(c.s->cb.rtcb_pending_filter, nullptr) << c.what;
        EXPECT_TRUE(c.s->reply().empty()) << c.what;
    }
    EXPECT_EQ(host::mbufs_in_use(), before);
    // Nothing changed: filter 4 is as installed and 5 does not exist.
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_GET, 4, 0, 0, {}, 1)), 0);
    Bytes r = d.reply();
    ASSERT_EQ(r.size(), 40u + n);
    EXPECT_EQ(0, memcmp(&r[40 + 9], "guard", 6));
    EXPECT_EQ(send(d, dfw_msg(RTM_OP_GET, 5, 0, 0, {}, 0)), ENOENT);
    // A filter in assembly does not survive a request of another type.
    ASSERT_EQ(send(d, dfw_msg(RTM_OP_ADD, 7, n, 0, slice(blob, 0, 200))), 0);
    EXPECT_NE(d.cb.rtcb_pending_filter, nullptr);
    auto stats = fixed_part<rts_dfwsmsg>(RTS_MSG_DFWSTATS, 9);
    EXPECT_EQ(send(d, message(stats, {})), EOPNOTSUPP);
    EXPECT_EQ(d.cb.rtcb_pending_filter, nullptr);
}

TEST_F(DfwMsgs, StatisticsAndLogRequests) {
    Sock d(true), user(false, 63);
    install(d, 8, filter_blob(0, "counted", 3));
    auto q = fixed_part<rts_dfwsmsg>(RTS_MSG_DFWSTATS, RTM_OP_GET);
    q.mode = 2;  // served as 1 on a plain PC
    q.af = AF_FW;
    q.index = 8;
    ASSERT_EQ(send(user, message(q, {})), 0);
    Bytes r = user.reply();
    ASSERT_EQ(r.size(), 40u + 8 + 3 * sizeof(dfw_counter_reply));
    EXPECT_EQ(r[3], RTS_MSG_DFWSTATS);
    EXPECT_EQ(r[22], DFW_SERIES_ONE);
    EXPECT_EQ(r[23], 8);
    EXPECT_EQ(0, memcmp(&r[40], "counted", 8));
    EXPECT_EQ(get16(r, 24), 3 * sizeof(dfw_counter_reply));
    EXPECT_STREQ(reinterpret_cast<const char*>(&r[48 + sizeof(dfw_counter_reply)]), "c1");
    // A filter named longer than a reply carries: the name is cut to 131 characters.
    install(d, 11, filter_blob(0, std::string(200, 'n'), 1));
    auto q11 = q;
    q11.index = 11;
    ASSERT_EQ(send(user, message(q11, {})), 0);
    r = user.reply();
    EXPECT_EQ(r[23], 132);
    ASSERT_EQ(r.size(), 40u + 132 + sizeof(dfw_counter_reply));
    EXPECT_EQ(r[40 + 130], 'n');
    EXPECT_EQ(r[40 + 131], 0);
    // Parts beyond the message, ops not served, and a reset only the superuser may ask for.
    auto longname = q;
    longname.namelen = 200;
    auto op9 = q;
    op9.h.op = RTM_OP_DELETE;
    auto reset = q;
    reset.h.op = RTM_OP_TYPE6;
    reset.index = 0;
    reset.namelen = 0;
    EXPECT_EQ(send(user, message(longname, {})), EMSGSIZE);
    EXPECT_EQ(send(d, message(op9, {})), EOPNOTSUPP);
    EXPECT_EQ(send(user, message(reset, {})), EPERM);
    EXPECT_EQ(send(d, message(reset, {})), 0);

    // The log answers as type 22; a version-36 request with a fixed part of 24 is refused.
    auto l = fixed_part<rts_dfwlmsg>(RTS_MSG_DFWLOG, RTM_OP_GET);
    l.mode = 1;
    l.af = AF_FW;
    l.index = 8;
    l.unit = 77;
    ASSERT_EQ(send(user, message(l, {})), 0);
    r = user.reply();
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(r[3], RTS_MSG_DFWSTATS);
    EXPECT_EQ(get16(r, 36), 77);
    EXPECT_EQ(get16(r, 20), 8);
    auto l24 = l;
    l24.h.fixedlen = 24;
    EXPECT_EQ(send(user, message(l24, {})), EINVAL);
    auto lvar = l;
    lvar.varlen = 4;
    EXPECT_EQ(send(user, message(lvar, {})), EMSGSIZE);
    l.h.op = RTM_OP_ADD;
    EXPECT_EQ(send(d, message(l, {})), EOPNOTSUPP);
}

TEST_F(DfwMsgs, ReportsToGroup15AndReplicationType7) {
    Sock d(true), listener(false, 64), client(true, 65);
    listener.cb.rtcb_family = 7;  // the filter reports have no family filter
    ASSERT_EQ(rts_setflags(&listener.cb, 1u << 15), 0);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 15), 0);
    client.drain();
    Bytes blob = filter_blob(500, "watched");
    install(d, 9, blob);
    Bytes rep = listener.reply();
    ASSERT_EQ(rep.size(), 364u);
    EXPECT_EQ(rep[14], RTM_OP_ADD);
    EXPECT_EQ(rep[15], AF_FW);
    EXPECT_EQ(get16(rep, 32), 9);
    EXPECT_EQ(get32(rep, 24), 500u);
    EXPECT_EQ(0, memcmp(&rep[40 + 9], "watched", 8));
    std::vector<Bytes> seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 364u);
    EXPECT_EQ(get32(seen[0], 24), 500u) << "324 plus the sections";
    ASSERT_NE(rts_ifstate_queue.last(), nullptr);
    ifstate* e = rts_ifstate_queue.last();
    ASSERT_EQ(ifs_type(e), IFS_KIND_DFW);
    uint8_t id[8] = {};
    ASSERT_EQ(rts_ifstate_info(e, id), 4);
    EXPECT_EQ(id[0] | id[1] << 8, 9);
    EXPECT_EQ(id[2], AF_FW);

    ASSERT_EQ(send(d, dfw_msg(RTM_OP_CHANGE, 9, 500, 0, blob)), 0);
    EXPECT_EQ(listener.reply()[14], RTM_OP_CHANGE);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][14], RTM_OP_CHANGE);

    ASSERT_EQ(send(d, dfw_msg(RTM_OP_DELETE, 9, 0, 0, {}, 0)), 0);
    EXPECT_EQ(listener.reply()[14], RTM_OP_DELETE);
    ASSERT_EQ(rts_ifstate_info(e, id), 4) << "the identity outlives the filter";
    EXPECT_EQ(id[0] | id[1] << 8, 9);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size(), 40u);
    EXPECT_EQ(seen[0][14], RTM_OP_DELETE);
    EXPECT_EQ(seen[0][15], AF_FW);
    EXPECT_EQ(get16(seen[0], 32), 9);

    // The own process hears of its changes only when it asks.
    Sock own(true, 50);
    ASSERT_EQ(rts_setflags(&own.cb, 1u << 15), 0);
    install(d, 10, blob);
    EXPECT_TRUE(own.reply().empty());
    EXPECT_EQ(listener.reply().size(), 364u);
}

}  // namespace
}  // namespace rk::rtt
