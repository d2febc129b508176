// Raw-interface sockets and the generic raw protocol: who may open them, the control-data walk,
// the refusals of the frame output (full, link-down and admin-down devices), the level the
// driver runs at, delivery of raw input to matching blocks, and nothing left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_proto.h"
#include "host.h"
#include "i386/intr/spl.h"
#include "ipc/mbuf/mbuf.h"
#include "kern/af.h"
#include "kern/errno.h"
#include "kern/spl.h"
#include "net/if/if_ether.h"
#include "net/if/raw_cb.h"
#include "net/if/raw_if.h"
#include "rt_fixture.h"

namespace rk {
extern domain rawifdomain;

namespace {

using host::User;

// A device whose output keeps the frames and notes whether splimp was held.
struct Sent {
    std::vector<uint8_t> bytes;
    uint16_t nh_index;
    bool at_splimp;
};
std::vector<Sent> sent;
int out_error;

int t_devoutput(ifd*, mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
    sent.push_back({b, m->m_pkthdr.nh_index, spl_held(splimp)});
    m_freem(m);
    return out_error;
}

ifd wire;
ifl* wire_unit;
uint32_t wire_stats[IF_TRAFFIC_WORDS];

void world() {
    static bool done;
    if (done) return;
    done = true;
    host::Fake::setup_once();
    rtt::world();
    host::add_domain_once(&rawifdomain);
    strlcpy(wire.ifd_name, "rw0", sizeof wire.ifd_name);
    wire.ifd_flags = IFDF_ATTACHED | IFDF_RUNNING;
    wire.ifd_procs_.devoutput = t_devoutput;
    ASSERT_EQ(ifd_attach(&wire), 0);
    wire_unit = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
    wire_unit->ifl_stats = wire_stats;
    ASSERT_EQ(ifl_attach(&wire, wire_unit), 0);
}

// Control data of headers {len, level, type} with their data, each padded to 4 bytes.
struct Cmsg {
    uint32_t len, level, type;
    std::vector<uint8_t> data;
};
mbuf* control_of(const std::vector<Cmsg>& list, int trailing = 0) {
    std::vector<uint8_t> b;
    for (const Cmsg& c : list) {
        size_t at = b.size();
        b.resize(at + 12 + ((c.data.size() + 3) & ~size_t(3)));
        memcpy(b.data() + at, &c.len, 4);
        memcpy(b.data() + at + 4, &c.level, 4);
        memcpy(b.data() + at + 8, &c.type, 4);
        memcpy(b.data() + at + 12, c.data.data(), c.data.size());
    }
    b.resize(b.size() + static_cast<size_t>(trailing));
    mbuf* m = m_get(M_DONTWAIT, MT_CONTROL);
    m->m_len = static_cast<int32_t>(b.size());
    memcpy(mtod<char*>(m), b.data(), b.size());
    return m;
}
Cmsg unit_msg(uint16_t index, uint32_t len = 16) {
    Cmsg c{len, RAW_IF_LEVEL, RAW_IF_UNIT_TYPE, {uint8_t(index), uint8_t(index >> 8), 0, 0}};
    return c;
}
mbuf* frame(const std::string& text) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(text.size());
    memcpy(mtod<char*>(m), text.data(), text.size());
    return m;
}

class RawIf : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world(); }
    void SetUp() override {
        counts_ = host::SocketCounts{};
        sent.clear();
        out_error = 0;
        wire.ifd_flags = IFDF_ATTACHED | IFDF_RUNNING;
        wire.ifd_state = 0;
        wire.ifd_snd.ifq_drops = 0;
        memset(wire_stats, 0, sizeof wire_stats);
    }
    void TearDown() override {
        for (socket* so : open_) EXPECT_EQ(soclose(so), 0);
        open_.clear();
        counts_.expect_same();
    }
    socket* open(User& u, int* err = nullptr, int type = SOCK_RAW) {
        socket* so = nullptr;
        int e = socreate(AF_RAWIF, &so, type, 0, &u.p);
        if (err != nullptr) *err = e;
        if (so != nullptr) open_.push_back(so);
        return so;
    }
    // A send through the socket layer, as sendmsg makes it.
    static int send(socket* so, const std::string& text, mbuf* control) {
        sockaddr to = {2, AF_RAWIF, {}};
        return sosend(so, &to, nullptr, frame(text), control, 0, nullptr);
    }
    User root_{0};
    User user_{1000};
    std::vector<socket*> open_;
    host::SocketCounts counts_;
};

TEST_F(RawIf, OnlyTheSuperuserOpensOne) {
    int err = -1;
    EXPECT_EQ(open(user_, &err), nullptr);
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(open(root_, &err, SOCK_DGRAM), nullptr);
    EXPECT_EQ(err, EPROTONOSUPPORT);
    socket* so = open(root_, &err);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->so_snd.sb_hiwat, RAW_IF_SPACE);
    EXPECT_EQ(so->so_rcv.sb_hiwat, RAW_IF_SPACE);
    EXPECT_EQ(sotorawcb(so)->rcb_proto.sp_family, AF_RAWIF);
    // The requests a daemon has no use for.
    sockaddr any = {2, AF_RAWIF, {}};
    EXPECT_EQ(sobind(so, &any, &root_.p), EOPNOTSUPP);
    EXPECT_EQ(soconnect(so, &any, &root_.p), EOPNOTSUPP);
    EXPECT_EQ(solisten(so, 1, &root_.p), EOPNOTSUPP);
}

TEST_F(RawIf, ControlDataWalk) {
    struct Case {
        const char* what;
        std::vector<Cmsg> list;
        int trailing;
        int err;
        uint16_t unit;
    } cases[] = {
        {"no headers", {}, 0, 0, 0},
        {"the unit message", {unit_msg(7)}, 0, 0, 7},
        {"another level first", {{12, 1, 20, {}}, unit_msg(9)}, 0, 0, 9},
        {"a header of 11 bytes", {{11, 0, 20, {}}}, 0, EMSGSIZE, 0},
        {"a header longer than the rest", {{64, 0, 3, {}}}, 0, EMSGSIZE, 0},
        {"a unit message of 14 bytes", {unit_msg(7, 14)}, 0, EMSGSIZE, 0},
        {"a header cut short", {unit_msg(7)}, 4, EMSGSIZE, 0},
        {"a zero length", {{0, 0, 20, {}}}, 0, EMSGSIZE, 0},
    };
    for (const Case& c : cases) {
        mbuf* m = control_of(c.list, c.trailing);
        uint16_t unit = 0xffff;
        EXPECT_EQ(parse_raw_if_control(m, &unit), c.err) << c.what;
        if (c.err == 0) EXPECT_EQ(unit, c.unit) << c.what;
        m_freem(m);
    }
    uint16_t unit = 0xffff;
    EXPECT_EQ(parse_raw_if_control(nullptr, &unit), 0);
    EXPECT_EQ(unit, 0);
}

TEST_F(RawIf, OutputRefusals) {
    struct Case {
        const char* what;
        uint16_t dflags, dstate;
        bool control;
        uint16_t unit;
        int err;
        bool dropped;
    } cases[] = {
        {"no control data: the local unit, which has no output", 0, 0, false, 0, ENETDOWN, false},
        {"an absent unit", 0, 0, true, 0x7ff0, ENETDOWN, false},
        {"transmit resources full", IFDF_OACTIVE, 0, true, 1, ENOBUFS, true},
        {"link down", 0, IFDS_LINKDOWN, true, 1, ENETDOWN, true},
        {"administratively down", 0, IFDS_ADMINDOWN, true, 1, ENETDOWN, true},
    };
    for (const Case& c : cases) {
        wire.ifd_flags = static_cast<uint16_t>(IFDF_ATTACHED | IFDF_RUNNING | c.dflags);
        wire.ifd_state = c.dstate;
        wire.ifd_snd.ifq_drops = 0;
        uint16_t unit = c.unit == 1 ? wire_unit->ifl_index : c.unit;
        mbuf* ctl = c.control ? control_of({unit_msg(unit)}) : nullptr;
        int mbufs = host::mbufs_in_use();
        EXPECT_EQ(raw_if_output(frame("refused"), ctl), c.err) << c.what;
        if (ctl != nullptr) m_freem(ctl);
        EXPECT_EQ(host::mbufs_in_use(), mbufs - (ctl != nullptr ? 1 : 0)) << c.what << ": the frame is freed";
        EXPECT_EQ(wire.ifd_snd.ifq_drops, c.dropped ? 1u : 0u) << c.what;
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(RawIf, FramesLeaveUnchangedAtTheDriversLevel) {
    socket* so = open(root_);
    ASSERT_NE(so, nullptr);
    // From process level, so that the level the output raises to shows.
    intrmask_t saved = cpl;
    cpl = 0;
    ASSERT_EQ(send(so, "\xff\xff\xff\xff\xff\xff" "frame one", control_of({unit_msg(wire_unit->ifl_index)})), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), "\xff\xff\xff\xff\xff\xff" "frame one");
    EXPECT_EQ(sent[0].nh_index, wire_unit->ifl_index);
    EXPECT_TRUE(sent[0].at_splimp) << "the transmit ring is touched below every caller's level";
    cpl = saved;
    EXPECT_EQ(wire_stats[IF_TRAFFIC_OPACKETS], 1u);
    EXPECT_EQ(wire_stats[IF_TRAFFIC_OBYTES], 15u);
    // A driver's refusal is the sender's; nothing is counted.
    out_error = ENOBUFS;
    EXPECT_EQ(send(so, "two", control_of({unit_msg(wire_unit->ifl_index)})), ENOBUFS);
    EXPECT_EQ(wire_stats[IF_TRAFFIC_OPACKETS], 1u);
    // Admin-down through the socket: refused, counted as a drop.
    out_error = 0;
    wire.ifd_state = IFDS_ADMINDOWN;
    EXPECT_EQ(send(so, "three", control_of({unit_msg(wire_unit->ifl_index)})), ENETDOWN);
    EXPECT_EQ(send(so, "four", control_of({unit_msg(wire_unit->ifl_index, 14)})), EMSGSIZE);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(wire.ifd_snd.ifq_drops, 1u);
    // A shut socket sends nothing more.
    EXPECT_EQ(soshutdown(so, 1), 0);
    EXPECT_EQ(send(so, "five", control_of({unit_msg(wire_unit->ifl_index)})), EPIPE);
}

TEST_F(RawIf, CloseAndAbortFreeTheBlock) {
    int32_t pcbs = M_PCB->ks_inuse;
    socket* a = open(root_);
    socket* b = open(root_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(M_PCB->ks_inuse, pcbs + 2);
    EXPECT_EQ(soabort(a), 0);
    EXPECT_EQ(a->so_pcb, nullptr);
    EXPECT_EQ(M_PCB->ks_inuse, pcbs + 1);
    EXPECT_EQ(b->so_proto->pr_usrreqs->pru_sense(b, nullptr), 0);
    EXPECT_EQ(a->so_proto->pr_usrreqs->pru_sense(a, nullptr), EINVAL);
    EXPECT_EQ(a->so_proto->pr_usrreqs->pru_detach(a), EINVAL);
}

// ---------------------------------------------------------------- the generic raw protocol

constexpr uint16_t AF_TEST = 30;
domain testdom;
protosw testsw;

// A protocol on the generic raw one: its attach sets the block the raw attach fills.
class RawProto : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        testdom = {AF_TEST, "rawtest", nullptr, nullptr, nullptr, &testsw, &testsw + 1, nullptr, nullptr, 0, 0};
        testsw = {SOCK_RAW, &testdom, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, &raw_usrreqs};
    }
    void SetUp() override { counts_ = host::SocketCounts{}; }
    void TearDown() override {
        for (socket* so : open_) EXPECT_EQ(soclose(so), 0);
        open_.clear();
        counts_.expect_same();
    }
    socket* open(int proto, User* u = nullptr, int* err = nullptr) {
        socket* so = soalloc();
        so->so_type = SOCK_RAW;
        so->so_proto = &testsw;
        so->so_cred = (u != nullptr ? u : &root_)->cr;
        crhold(so->so_cred);
        so->so_pcb = malloc(sizeof(rawcb), M_PCB, M_WAITOK | M_ZERO);
        int e = raw_usrreqs.pru_attach(so, proto, nullptr);
        if (err != nullptr) *err = e;
        if (e != 0) {
            free(so->so_pcb, M_PCB);
            so->so_pcb = nullptr;
            so->so_state |= SS_NOFDREF;
            sofree(so);
            return nullptr;
        }
        open_.push_back(so);
        return so;
    }
    static sockaddr addr(char tag) { return {4, uint8_t(AF_TEST), {tag, 0}}; }
    static mbuf* packet() {
        mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
        m->m_len = m->m_pkthdr.len = 8;
        memcpy(mtod<char*>(m), "rawinput", 8);
        return m;
    }
    User root_{0};
    User user_{1000};
    std::vector<socket*> open_;
    host::SocketCounts counts_;
};

TEST_F(RawProto, AttachNeedsTheBlockAndTheSuperuser) {
    int err = 0;
    EXPECT_EQ(open(5, &user_, &err), nullptr);
    EXPECT_EQ(err, EACCES);
    socket* so = soalloc();
    so->so_proto = &testsw;
    EXPECT_EQ(raw_usrreqs.pru_attach(so, 5, nullptr), EINVAL);
    so->so_state |= SS_NOFDREF;
    sofree(so);
    socket* ok = open(5);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->so_snd.sb_hiwat, RAW_SENDSPACE);
    EXPECT_EQ(sotorawcb(ok)->rcb_proto.sp_family, AF_TEST);
    EXPECT_EQ(sotorawcb(ok)->rcb_proto.sp_protocol, 5);
}

TEST_F(RawProto, InputReachesEveryMatchingBlock) {
    socket* any = open(0);
    socket* five = open(5);
    socket* six = open(6);
    socket* bound = open(0);
    socket* connected = open(0);
    sockaddr here = addr('h'), there = addr('t'), elsewhere = addr('e');
    sotorawcb(bound)->rcb_laddr = &elsewhere;
    sotorawcb(connected)->rcb_faddr = &there;
    sockproto p = {AF_TEST, 5};
    int mbufs = host::mbufs_in_use();
    raw_input(packet(), &p, &there, &here);
    // Records of address and data in every match; the last match took the packet itself.
    for (socket* so : {any, five, connected}) EXPECT_EQ(so->so_rcv.sb_cc, 4u + 8u);
    for (socket* so : {six, bound}) EXPECT_EQ(so->so_rcv.sb_cc, 0u);
    EXPECT_EQ(host::mbufs_in_use(), mbufs + 3 * 2);
    // Another family: nobody, and the packet is freed.
    sockproto other = {AF_TEST + 1, 5};
    raw_input(packet(), &other, &there, &here);
    EXPECT_EQ(host::mbufs_in_use(), mbufs + 3 * 2);
    sotorawcb(bound)->rcb_laddr = nullptr;
    sotorawcb(connected)->rcb_faddr = nullptr;
}

TEST_F(RawProto, RequestsOfAnUnconnectedBlock) {
    socket* so = open(0);
    const pr_usrreqs& u = raw_usrreqs;
    sockaddr* nam = nullptr;
    EXPECT_EQ(u.pru_peeraddr(so, &nam), ENOTCONN);
    EXPECT_EQ(u.pru_disconnect(so), ENOTCONN);
    EXPECT_EQ(u.pru_sense(so, nullptr), 0);
    // Control data, no address, no output: each refused with the packet freed.
    int mbufs = host::mbufs_in_use();
    sockaddr to = addr('t');
    EXPECT_EQ(u.pru_send(so, 0, packet(), &to, m_get(M_DONTWAIT, MT_CONTROL), nullptr), EOPNOTSUPP);
    EXPECT_EQ(u.pru_send(so, 0, packet(), nullptr, nullptr, nullptr), ENOTCONN);
    EXPECT_EQ(u.pru_send(so, 0, packet(), &to, nullptr, nullptr), EOPNOTSUPP);
    EXPECT_EQ(host::mbufs_in_use(), mbufs);
    EXPECT_EQ(sotorawcb(so)->rcb_faddr, nullptr);
    sotorawcb(so)->rcb_faddr = &to;
    EXPECT_EQ(u.pru_send(so, 0, packet(), &to, nullptr, nullptr), EISCONN);
    ASSERT_EQ(u.pru_peeraddr(so, &nam), 0);
    EXPECT_EQ(memcmp(nam, &to, to.sa_len), 0);
    free(nam, M_SONAME);
    sotorawcb(so)->rcb_faddr = nullptr;
    EXPECT_EQ(u.pru_accept(so, &nam), EOPNOTSUPP);
    EXPECT_EQ(u.pru_bind(so, &to, nullptr), EOPNOTSUPP);
    EXPECT_EQ(u.pru_connect(so, &to, nullptr), EOPNOTSUPP);
    EXPECT_EQ(u.pru_listen(so, nullptr), EOPNOTSUPP);
    EXPECT_EQ(u.pru_sockaddr(so, &nam), EOPNOTSUPP);
    // An unconnected block is still detached when its socket closes (TearDown counts it).
}

}  // namespace
}  // namespace rk
