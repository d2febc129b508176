// Virtual paths and receive and transmit labels: byte images of their writers, the ordered
// checks of their processors with the statistics cell of each refusal, path requests through
// a driver, the path reporter, and the replication of paths and labels (parents, suppression,
// identity records read by an unprivileged query).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host.h"
#include "rt_fixture.h"
#include "rts_sock.h"
#include "net/if/if_vc.h"
#include "netrtsock/msg/rtsock_ifpath.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/repl/rtsock_sysconf.h"

namespace rk::rtt {
namespace {

// What the test driver's path procedure does.
struct Driver {
    int words = 0;        // info size it announces
    int wrote = 0;        // bytes it claims to have written
    ifvp* found = nullptr;
    int op = -1;
    ifvp_req req = {};
    Bytes part_a;
} drv;

int vp_config(ifd*, int op, void* arg, void* req, void** out) {
    if (op == IFVP_OP_INFO) {
        auto* d = static_cast<ifvp_info_desc*>(req);
        if (d->vd_buf == nullptr) return drv.words;
        for (int i = 0; i < d->vd_len; i++) d->vd_buf[i] = static_cast<uint8_t>('A' + i);
        return drv.wrote;
    }
    drv.op = op;
    drv.req = *static_cast<ifvp_req*>(req);
    if (drv.req.vr_part_a != nullptr) drv.part_a.assign(drv.req.vr_part_a, drv.req.vr_part_a + 4);
    (void)arg;
    *out = drv.found;
    return 0;
}

mbuf* fresh(int len) { return rts_getbuf(len, nullptr, M_DONTWAIT); }
Bytes bytes_of(mbuf* m) {
    Bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
    m_freem(m);
    return b;
}
Bytes hex(const char* s) {
    Bytes b;
    for (; s[0] != '\0'; s++) {
        if (s[0] == ' ') continue;
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
        s++;
    }
    return b;
}

class IfPath : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) rts_init();
        inited = true;
    }
    void SetUp() override {
        host::console_take();
        saved_ = dev.ifd_procs_;
        dev.ifd_procs_.ifvpconfig = vp_config;
        drv = Driver{};
    }
    void TearDown() override {
        dev.ifd_procs_ = saved_;
        EXPECT_EQ(rts_current_request(), nullptr);
    }
    static Bytes query(Sock& s, const ifstate* e) {
        auto q = fixed_part<rts_ifsmsg>(RTS_MSG_IFSTRACE, RTM_OP_GET);
        q.seq_lo = static_cast<uint32_t>(e->ifs_h.ifs_seq);
        q.seq_hi = static_cast<uint32_t>(e->ifs_h.ifs_seq >> 32);
        EXPECT_EQ(rts_output(packet(message(q, {})), &s.so), 0);
        return s.reply();
    }
    ifd_procs saved_{};
};

// Expected images: hex with the device index patched in at `at` (none when at is 0).
Bytes image(const char* text, size_t at = 0) {
    Bytes b = hex(text);
    if (at != 0) {
        b[at] = static_cast<uint8_t>(dev.ifd_index);
        b[at + 1] = static_cast<uint8_t>(dev.ifd_index >> 8);
    }
    return b;
}

TEST_F(IfPath, WriterImagesAndTheLengthPutWalk) {
    ifvp vp = {0x0102, 0x0304, &dev, {}};
    drv.words = 2;
    drv.wrote = 8;
    ASSERT_EQ(rts_ifvpmlen(&vp, 2), 60);
    mbuf* m = fresh(60);
    ASSERT_EQ(rts_ifvpmput(RTM_OP_GET, 9, 2, &vp, m), 60);
    EXPECT_EQ(bytes_of(m), image("3c00 23 31 09000000 00000000 3000 04 00"  // header: 60 bytes, v35, type 49
                                 "00 00000000000000 0000 02 00 0403 0201"   // flags, device, kind, value, path
                                 "0000000000000000 04 00 00 0000000000"     // name length 4
                                 "66653000 4142434445464748",               // "fe0", the driver's 8 bytes
                                 24));
    rxlabel l = {0xdeadbeef, units[1], {}};
    m = fresh(32);
    ASSERT_EQ(rts_rxlmput(RTM_OP_GET, 7, &l, m), rts_rxlmlen(&l));
    Bytes lb = image("2000 24 1e 07000000 00000000 2000 04 00 00 00000000000000 0000 0000 efbeadde");
    lb[24] = static_cast<uint8_t>(units[1]->ifl_index);
    lb[25] = static_cast<uint8_t>(units[1]->ifl_index >> 8);
    EXPECT_EQ(bytes_of(m), lb);
    m = fresh(32);
    ASSERT_EQ(rts_rxldelmput(0x0506, 0x11223344, m), 32);
    EXPECT_EQ(bytes_of(m), image("2000 24 1e 00000000 00000000 2000 03 00 00 00000000000000 0605 0000 44332211"));
    m = fresh(48);
    ASSERT_EQ(rts_ifvpdelmput(0x0102, 0x0a0b, m), 48);
    EXPECT_EQ(bytes_of(m), image("3000 23 31 00000000 00000000 3000 03 00 00 00000000000000 0b0a 00 00 0000 0201"
                                 "0000000000000000 00 00 00 0000000000"));

    // Length and put agree whatever the driver announces or claims; a driver claiming more
    // than it announced leaves zeros; a path without a device has no message.
    struct Case {
        int words, wrote, len;
        bool zeros;
    } cases[] = {{0, 0, 52, false}, {1, 4, 56, false}, {2, 3, 60, false}, {2, 9, 60, true},
                 {3, -1, 64, true}, {-4, 0, 52, false}, {100000, 0, 52, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words * 100 + c.wrote);
        drv.words = c.words;
        drv.wrote = c.wrote;
        int len = rts_ifvpmlen(&vp, 1);
        ASSERT_EQ(len, c.len);
        m = fresh(len);
        ASSERT_EQ(rts_ifvpmput(RTM_OP_ADD, 0, 1, &vp, m), len);
        Bytes b = bytes_of(m);
        EXPECT_EQ(get16(b, 0), len);
        if (len > 52) EXPECT_EQ(b[52], c.zeros ? 0 : 'A');
    }
    EXPECT_NE(host::console_take().find("announced"), std::string::npos);
    ifd named = {};
    memset(named.ifd_name, 'n', sizeof named.ifd_name);  // 60 characters, no terminator
    ifvp wide = {1, 0, &named, {}};
    ASSERT_EQ(rts_ifvpmlen(&wide, 1), 48 + 64);
    m = fresh(48 + 64);
    ASSERT_EQ(rts_ifvpmput(RTM_OP_ADD, 0, 1, &wide, m), 48 + 64);
    Bytes b = bytes_of(m);
    EXPECT_EQ(b[40], 61);
    EXPECT_EQ(b[48 + 60], 0);
    ifvp lost = {3, 0, nullptr, {}};
    EXPECT_EQ(rts_ifvpmlen(&lost, 1), 0);
    EXPECT_NE(host::console_take().find("ifvpmlen IFD is NULL"), std::string::npos);
}

struct CheckCase {
    const char* what;
    Bytes msg;
    int err;
};

// Each request from the superuser: its answer, and a refusal counted in its type's and op's
// error cell.
void run_checks(const std::vector<CheckCase>& cases) {
    for (const CheckCase& c : cases) {
        Sock s(true);
        int type = c.msg[3], op = c.msg[14];
        EXPECT_EQ(rts_output(packet(c.msg), &s.so), c.err) << c.what;
        EXPECT_EQ(s.errors(type, op), c.err != 0 ? 1u : 0u) << c.what;
        if (c.err != 0) EXPECT_TRUE(s.reply().empty()) << c.what;
    }
}

rts_ifvpmsg path_fixed(int op, uint8_t namelen = 0) {
    auto f = fixed_part<rts_ifvpmsg>(RTS_MSG_IFVP, op);
    f.dev = static_cast<uint16_t>(dev.ifd_index);
    f.namelen = namelen;
    return f;
}

TEST_F(IfPath, PathRequestChecks) {
    auto short_of = [](Bytes b, size_t n) {
        b.resize(n);
        b[0] = static_cast<uint8_t>(n);
        return b;
    };
    rts_ifvpmsg f44 = path_fixed(RTM_OP_GET);
    f44.h.fixedlen = 44;
    rts_ifvpmsg over = path_fixed(RTM_OP_GET);
    over.h.fixedlen = 52;
    rts_ifvpmsg parta = path_fixed(RTM_OP_GET);
    parta.alen = 4;
    rts_ifvpmsg partb = path_fixed(RTM_OP_GET, 4);
    partb.blen = 8;
    rts_ifvpmsg nodev = path_fixed(RTM_OP_GET);
    nodev.dev = 0x7777;
    rts_ifvpmsg local = path_fixed(RTM_OP_GET);
    local.dev = 0;
    rts_ifvpmsg add0 = path_fixed(RTM_OP_ADD);
    add0.dev = 0;
    Bytes long_name(64, 'x');
    run_checks({
        {"shorter than 48", short_of(message(path_fixed(RTM_OP_GET), {}), 44), EMSGSIZE},
        {"fixed length below 48", message(f44, Bytes(4, 0)), EINVAL},
        {"fixed length beyond the message", message(over, {}), EMSGSIZE},
        {"name past the end", message(path_fixed(RTM_OP_GET, 8), {}), EMSGSIZE},
        {"part A past the end", message(parta, {}), EMSGSIZE},
        {"part B past the end", message(partb, name_part("fe0")), EMSGSIZE},
        {"op 7", message(path_fixed(RTM_OP_TYPE7), {}), EOPNOTSUPP},
        {"name longer than a device name", message(path_fixed(RTM_OP_GET, 64), long_name), EINVAL},
        {"unknown device", message(nodev, {}), ENOENT},
        {"a device without paths", message(local, {}), EINVAL},
        {"an add naming no device", message(add0, {}), EINVAL},
        {"a get the driver finds nothing for", message(path_fixed(RTM_OP_GET), {}), ENOENT},
    });
}

TEST_F(IfPath, PathRequestsReachTheDriver) {
    Sock s(true), user(false, 1000);
    ifvp vp = {0x22, 0x33, &dev, {}};
    drv.found = &vp;
    rts_ifvpmsg add = path_fixed(RTM_OP_ADD, 4);
    add.vpi = 0x22;
    add.value = 0x33;
    add.alen = 4;
    Bytes tail = name_part("fe0");
    for (uint8_t c : {1, 2, 3, 4}) tail.push_back(c);
    ASSERT_EQ(rts_output(packet(message(add, tail)), &s.so), 0);
    EXPECT_TRUE(s.reply().empty());
    EXPECT_EQ(drv.op, RTM_OP_ADD);
    EXPECT_EQ(drv.req.vr_vpi, 0x22);
    EXPECT_EQ(drv.req.vr_value, 0x33);
    EXPECT_EQ(drv.part_a, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(drv.req.vr_part_b, nullptr);
    EXPECT_EQ(rts_output(packet(message(add, tail)), &user.so), EPERM);
    EXPECT_EQ(user.errors(RTS_MSG_IFVP, RTM_OP_ADD), 1u);

    drv.words = 1;
    drv.wrote = 4;
    rts_ifvpmsg get = path_fixed(RTM_OP_GET);
    get.kind = 5;
    ASSERT_EQ(rts_output(packet(message(get, {})), &user.so), 0);
    Bytes r = user.reply();
    ASSERT_EQ(r.size(), 56u);
    EXPECT_EQ(get32(r, 4), 4711u);
    EXPECT_EQ(r[26], 5);
    EXPECT_EQ(get16(r, 30), 0x22);
    EXPECT_EQ(r[52], 'A');
    // The driver answers a path without a device: no message can be built.
    ifvp lost = {9, 0, nullptr, {}};
    drv.found = &lost;
    EXPECT_EQ(rts_output(packet(message(get, {})), &user.so), ENOBUFS);
    EXPECT_TRUE(user.reply().empty());
}

TEST_F(IfPath, PathReportsReachGroup23) {
    Sock listener(true, 70);
    ASSERT_EQ(rts_setflags(&listener.cb, 1u << 23), 0);
    ifvp vp = {0x44, 0, &dev, {}};
    ifvp_attached(&vp);
    Bytes r = listener.reply();
    ASSERT_EQ(r.size(), 52u);
    EXPECT_EQ(r[3], RTS_MSG_IFVP);
    EXPECT_EQ(r[14], RTM_OP_ADD);
    EXPECT_EQ(r[26], 1);
    EXPECT_EQ(get16(r, 30), 0x44);
    ifvp lost = {0x45, 0, nullptr, {}};
    ifvp_changed(&lost);
    EXPECT_TRUE(listener.reply().empty()) << "a path without a device has no report";
    ifvp_detaching(&vp);
    EXPECT_EQ(listener.reply()[14], RTM_OP_DELETE);
    ASSERT_EQ(rts_setflags(&listener.cb, 0), 0);

    // Reports caused by a request of the listener's own process: only when it asked for type 49.
    Sock daemon(true, 71), own(false, 71);
    ASSERT_EQ(rts_setflags(&own.cb, 1u << 23), 0);
    rts_set_current_request(&daemon.cb);
    own.cb.rtcb_ownmask = 1ull << 17;
    ifvp_changed(&vp);
    EXPECT_TRUE(own.reply().empty());
    own.cb.rtcb_ownmask = 1ull << 49;
    ifvp_changed(&vp);
    rts_set_current_request(nullptr);
    EXPECT_EQ(own.reply().size(), 52u);
    ASSERT_EQ(rts_setflags(&own.cb, 0), 0);
}

TEST_F(IfPath, LabelRequestChecks) {
    auto rx = [](int op, uint16_t ifl, size_t extra = 0) {
        auto f = fixed_part<rts_rxlmsg>(RTS_MSG_RXLABEL, op);
        f.ifl = ifl;
        f.label = 16;
        return message(f, Bytes(extra, 0));
    };
    auto tx = [](int op, uint16_t key1, uint8_t optlen = 0, size_t extra = 0) {
        auto f = fixed_part<rts_txlmsg>(RTS_MSG_TXLABEL, op);
        f.key1 = key1;
        f.optlen = optlen;
        return message(f, Bytes(extra, 0));
    };
    Bytes rx19 = rx(RTM_OP_DELETE, 1);
    rx19[12] = 19;
    Bytes tx20 = tx(RTM_OP_DELETE, 0);
    tx20[12] = 20;
    tx20[38] = 4;  // beyond the declared fixed part: not read
    run_checks({
        {"receive label of 33 bytes", rx(RTM_OP_DELETE, 1, 1), EMSGSIZE},
        {"receive label with a 19-byte fixed part", rx19, EINVAL},
        {"receive label add without a unit", rx(RTM_OP_ADD, 0), EOPNOTSUPP},
        {"receive label change", rx(RTM_OP_CHANGE, 1), EOPNOTSUPP},
        {"receive label add", rx(RTM_OP_ADD, 1), 0},
        {"receive label delete", rx(RTM_OP_DELETE, 0), 0},
        {"receive label get: no labels are kept", rx(RTM_OP_GET, 1), ENOENT},
        {"receive label get-next", rx(RTM_OP_GETNEXT, 1), ENOENT},
        {"transmit label of 44 bytes", tx(RTM_OP_DELETE, 1, 0, 4), EMSGSIZE},
        {"transmit label add without a key", tx(RTM_OP_ADD, 0), EOPNOTSUPP},
        {"transmit label get", tx(RTM_OP_GET, 1), EOPNOTSUPP},
        {"transmit label delete without a key", tx(RTM_OP_DELETE, 0), 0},
        {"transmit label change", tx(RTM_OP_CHANGE, 3), 0},
        {"transmit label optional part past the end", tx(RTM_OP_ADD, 3, 4), EMSGSIZE},
        {"transmit label with a 20-byte fixed part", tx20, 0},
    });
    Sock user(false, 1000);
    for (int op : {int(RTM_OP_ADD), int(RTM_OP_DELETE), int(RTM_OP_TYPE6)}) {
        EXPECT_EQ(rts_output(packet(rx(op, 1)), &user.so), EPERM);
        EXPECT_EQ(rts_output(packet(tx(op, 1)), &user.so), EPERM);
        EXPECT_EQ(user.errors(RTS_MSG_RXLABEL, op), 1u);
        EXPECT_EQ(user.errors(RTS_MSG_TXLABEL, op), 1u);
    }
}

TEST_F(IfPath, ReplicationOfPathsAndLabels) {
    Sock client(true, 65), user(false, 68);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 1u << 1), 0);
    client.drain();
    rts_ifstate_set_interesting(client.cb.rtcb_client, 1u << IFS_KIND_IFVP | 1u << IFS_KIND_RXL);

    ifvp vp = {0x66, 0x77, &dev, {}};
    rts_ifvp_ifstate_attach(&vp);
    ifstate* pe = vp.ifvp_ifstate.ifs_entry;
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->ifs_h.ifs_flags & IFS_HF_PRIVATE, 0);
    rxlabel l = {1234, units[1], {}};
    l.rxl_ifstate.ifs_flags = IFS_PRIVATE;
    rts_rxl_ifstate_attach(&l);
    ifstate* le = l.rxl_ifstate.ifs_entry;
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->ifs_h.ifs_flags & IFS_HF_PRIVATE, 0) << "labels are public";

    const rts_ifstate_methods* pm = rts_ifs_methods(IFS_KIND_IFVP);
    const rts_ifstate_methods* lm = rts_ifs_methods(IFS_KIND_RXL);
    ASSERT_NE(pm, nullptr);
    ASSERT_NE(lm, nullptr);
    EXPECT_EQ(lm->get_suppress, nullptr);
    char text[96];
    pm->log(pe, "p", text, sizeof text, 0);
    EXPECT_EQ(std::string(text), "p  IFVP: avpi 102, ifd index " + std::to_string(dev.ifd_index) + "\n");
    lm->log(le, "l", text, sizeof text, 0);
    EXPECT_EQ(std::string(text), "l  RXL: label 1234 idx " + std::to_string(units[1]->ifl_index) + "\n");

    std::vector<Bytes> seen = client.drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0][3], RTS_MSG_IFVP);
    EXPECT_EQ(seen[0][14], RTM_OP_ADD);
    EXPECT_EQ(get16(seen[0], 30), 0x66);
    EXPECT_EQ(seen[1][3], RTS_MSG_RXLABEL);
    EXPECT_EQ(seen[1].size(), 32u);
    EXPECT_EQ(get16(seen[1], 24), units[1]->ifl_index);
    EXPECT_EQ(get32(seen[1], 28), 1234u);

    // The identity records, read by a process that is not the superuser.
    Bytes r = query(user, pe);
    ASSERT_EQ(r.size(), 52u + 4);
    EXPECT_EQ(get16(r, 52), 0x66);
    EXPECT_EQ(get16(r, 54), dev.ifd_index);
    r = query(user, le);
    ASSERT_EQ(r.size(), 52u + 8);
    EXPECT_EQ(get16(r, 52), units[1]->ifl_index);
    EXPECT_EQ(get32(r, 56), 1234u);

    // A live path that lost its device: an empty record, no message, no fault.
    ifvp lost = {0x99, 0, &dev, {}};
    rts_ifvp_ifstate_attach(&lost);
    lost.ifvp_ifd = nullptr;
    r = query(user, lost.ifvp_ifstate.ifs_entry);
    ASSERT_EQ(r.size(), 52u + 4);
    EXPECT_EQ(Bytes(r.begin() + 52, r.end()), Bytes(4, 0));
    pm->log(lost.ifvp_ifstate.ifs_entry, "p", text, sizeof text, 0);
    EXPECT_EQ(std::string(text), "p  IFVP: avpi 0, ifd index 0\n");
    EXPECT_TRUE(client.drain().empty());
    ifstate* lost_e = lost.ifvp_ifstate.ifs_entry;
    rts_ifvp_ifstate_detach(&lost);
    EXPECT_EQ(pm->get_suppress(&lost_e->ifs_h), nullptr) << "no device: never suppressed";

    // Deletes come from the snapshot; a path's is suppressed by its device's.
    rts_ifvp_ifstate_detach(&vp);
    rts_rxl_ifstate_detach(&l);
    EXPECT_EQ(vp.ifvp_ifstate.ifs_entry, nullptr);
    EXPECT_EQ(pm->get_suppress(&pe->ifs_h), dev.ifd_ifstate.ifs_entry);
    ASSERT_EQ(rts_ifstate_info(le, nullptr), 8);
    seen = client.drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].size(), 48u);
    EXPECT_EQ(seen[0][14], RTM_OP_DELETE);
    EXPECT_EQ(get16(seen[0], 30), 0x99);
    EXPECT_EQ(get16(seen[0], 24), 0);
    EXPECT_EQ(get16(seen[1], 24), dev.ifd_index);
    EXPECT_EQ(get16(seen[1], 30), 0x66);
    EXPECT_EQ(seen[2].size(), 32u);
    EXPECT_EQ(seen[2][14], RTM_OP_DELETE);
    EXPECT_EQ(get16(seen[2], 24), units[1]->ifl_index);
    EXPECT_EQ(get32(seen[2], 28), 1234u);
    EXPECT_EQ(host::console_take().find("announced"), std::string::npos);
}

}  // namespace
}  // namespace rk::rtt
